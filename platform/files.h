// Files as the trace and the catalog cache use them: opened, written and closed per operation.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Size of the file by name, or -1 when it cannot be read (for instance it does not exist).
int64_t FileSize(const std::string& path);
bool FileExists(const std::string& path);
// Renames, replacing an existing target atomically.
bool RenameReplacing(const std::string& from, const std::string& to);
bool DeleteFileAt(const std::string& path);

// The names of the entries of a folder (no "." or ".."); empty when it cannot be read.
std::vector<std::string> FileNamesIn(const std::string& folder);

// A file opened for appending (created when missing); renames and deletes of the file by
// others while it is open are harmless. Not opened when the name is a link that another user
// owns, or names a file of another user or anything but a regular file. A file this user may
// write but not read is opened for appending only: its Tail is then empty.
class AppendFile {
 public:
  explicit AppendFile(const std::string& path);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  bool IsOpen() const { return fd_ >= 0; }
  // Whether the open file can be read too (Tail).
  bool IsReadable() const { return fd_ >= 0 && readable_; }
  // Why the file was not opened, in words for the user ("it is a symbolic link of another user").
  const std::string& Refusal() const { return refusal_; }
  // Size of the open file, or -1.
  int64_t Size() const;
  // The last count bytes of the open file (all of it when it is shorter); empty when they
  // cannot be read.
  std::string Tail(size_t count) const;
  // Writes all bytes with one append; false on failure.
  bool Append(std::string_view bytes);

 private:
  bool readable_ = false;
  std::string refusal_;
  int fd_ = -1;
};

// The whole content of a file, or nothing when it cannot be opened or read.
std::optional<std::string> ReadWholeFile(const std::string& path);

// The whole content of a regular file of this user's own, read without following a link; nothing
// for anything else (another user's file planted in a folder others could write to, a link, a FIFO).
std::optional<std::string> ReadOwnFile(const std::string& path);

// Creates the file anew, private to this user (whatever had its name before is replaced, a link
// never followed), writes the bytes and makes them durable before returning, so that a later
// rename over another file never leaves an empty or cut file behind. A file that could not be
// written whole is removed at once.
bool WriteFileDurably(const std::string& path, std::string_view bytes);

}  // namespace platform
