// Linux: whole-file reads, appends and durable writes.
#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

bool WriteAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool DeleteFileAt(const std::string& path) { return ::unlink(path.c_str()) == 0; }

std::vector<std::string> FileNamesIn(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

namespace {

// Opens without following a symbolic link, unless this user owns the link (as the kernel's
// protected-symlink rule does in sticky folders).
int OpenFollowingOnlyOwnLinks(const std::string& path, int flags, std::string* refusal) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW, 0600);
  if (fd >= 0 || errno != ELOOP) return fd;
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) || link.st_uid != ::geteuid()) {
    *refusal = "it is a symbolic link of another user";
    errno = ELOOP;
    return -1;
  }
  return ::open(path.c_str(), flags, 0600);
}

// The file may sit in a folder others can write to (/tmp): a link is followed only when this user
// owns it, and a file of another user, or anything but a regular file, is never written. A file
// the user may write but not read (mode 0200) is opened for writing only.
int OpenForAppendSafely(const std::string& path, bool* readable, std::string* refusal) {
  constexpr int kFlags = O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK;
  *readable = true;
  int fd = OpenFollowingOnlyOwnLinks(path, O_RDWR | kFlags, refusal);
  if (fd < 0 && errno == EACCES) {
    *readable = false;
    fd = OpenFollowingOnlyOwnLinks(path, O_WRONLY | kFlags, refusal);
  }
  if (fd < 0) {
    if (refusal->empty()) *refusal = std::strerror(errno);
    return -1;
  }
  struct stat file {};
  if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != ::geteuid()) {
    *refusal = S_ISREG(file.st_mode) ? "it is a file of another user" : "it is not a regular file";
    ::close(fd);
    return -1;
  }
  // Appends block as usual; O_NONBLOCK only kept a planted FIFO from holding up the open.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

AppendFile::AppendFile(const std::string& path) : fd_(OpenForAppendSafely(path, &readable_, &refusal_)) {}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t AppendFile::Size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

std::string AppendFile::Tail(size_t count) const {
  if (!readable_) return {};
  int64_t size = Size();
  if (size <= 0) return {};
  size_t want = static_cast<size_t>(size) < count ? static_cast<size_t>(size) : count;
  std::string tail(want, '\0');
  ssize_t n;
  do {
    n = ::pread(fd_, tail.data(), want, static_cast<off_t>(size - static_cast<int64_t>(want)));
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(want)) return {};
  return tail;
}

bool AppendFile::Append(std::string_view bytes) {
  if (fd_ < 0) return false;
  // One write call: with O_APPEND the text lands whole at the end, even beside other writers.
  ssize_t n;
  do {
    n = ::write(fd_, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(bytes.size());
}

namespace {

// Everything from the descriptor's position to the end, which it closes; nothing on a read error.
std::optional<std::string> ReadToEndAndClose(int fd) {
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return ReadToEndAndClose(fd);
}

std::optional<std::string> ReadOwnFile(const std::string& path) {
  // O_NONBLOCK: a FIFO planted under the name must not hold the open up; it is refused below, and
  // what is read is the file examined (a regular file reads alike without blocking).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat file {};
  if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != ::geteuid()) {
    ::close(fd);
    return std::nullopt;
  }
  return ReadToEndAndClose(fd);
}

namespace {

// A new file of this user's own, mode 0600: never an existing file, nor through a link. What had
// the name before (a file left by an earlier process of the same id, a planted link) is removed
// first, the link itself and not what it names.
int CreateNewFile(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, 0600);
  if (fd < 0 && errno == EEXIST && ::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), kFlags, 0600);
  return fd;
}

}  // namespace

bool WriteFileDurably(const std::string& path, std::string_view bytes) {
  int fd = CreateNewFile(path);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  // A file cut short (the disk ran full) is of no use to anyone: it goes at once.
  if (!ok) ::unlink(path.c_str());
  return ok;
}

}  // namespace platform
