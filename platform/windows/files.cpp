// Windows: whole-file reads, appends and durable writes, with every file opened so that others
// may read, rename and delete it while it is open (the trace's rotation by another hub).
#include "platform/files.h"

#include <windows.h>

#include <string>

#include "platform/windows/wide_text.h"

namespace platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A kernel handle fits 32 bits on 64-bit Windows, so the open file is kept in the int the header
// declares; INVALID_HANDLE_VALUE becomes -1, the closed state.
HANDLE HandleOf(int fd) { return ::LongToHandle(fd); }

bool WriteAll(HANDLE file, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(file, p, chunk, &written, nullptr) || written == 0) return false;
    p += written;
    left -= written;
  }
  return true;
}

// Opens a file on disk for appending, never through a link or junction.
HANDLE OpenFileForAppend(const std::string& path, DWORD access) {
  return ::CreateFileW(windows::Widen(path).c_str(), access, kShareAll, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// A link or junction is never followed into a file the hub would then write, and only a file on
// disk is ever written: the same rule as for a symbolic link of another user elsewhere. A file the
// user may append to but not read is opened for appending only.
int OpenForAppendSafely(const std::string& path, bool* readable, std::string* refusal) {
  *readable = true;
  HANDLE file = OpenFileForAppend(path, FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES);
  if (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
    *readable = false;
    file = OpenFileForAppend(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES);
  }
  if (file == INVALID_HANDLE_VALUE) {
    *refusal = "it cannot be opened (error " + std::to_string(::GetLastError()) + ")";
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  bool regular = ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &info) &&
                 (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  if (!regular) {
    *refusal = "it is not a regular file";
    ::CloseHandle(file);
    return -1;
  }
  return static_cast<int>(::HandleToLong(file));
}

}  // namespace

int64_t FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(windows::Widen(path).c_str(), GetFileExInfoStandard, &data)) return -1;
  return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool FileExists(const std::string& path) {
  return ::GetFileAttributesW(windows::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  return ::MoveFileExW(windows::Widen(from).c_str(), windows::Widen(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool DeleteFileAt(const std::string& path) { return ::DeleteFileW(windows::Widen(path).c_str()) != 0; }

std::vector<std::string> FileNamesIn(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW(windows::Widen(folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(windows::Narrow(name));
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return names;
}

AppendFile::AppendFile(const std::string& path) : fd_(OpenForAppendSafely(path, &readable_, &refusal_)) {}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::CloseHandle(HandleOf(fd_));
}

int64_t AppendFile::Size() const {
  LARGE_INTEGER size{};
  if (fd_ < 0 || !::GetFileSizeEx(HandleOf(fd_), &size)) return -1;
  return size.QuadPart;
}

std::string AppendFile::Tail(size_t count) const {
  if (!readable_) return {};
  int64_t size = Size();
  if (size <= 0) return {};
  size_t want = static_cast<size_t>(size) < count ? static_cast<size_t>(size) : count;
  if (want > 0xFFFFFFFFu) return {};
  std::string tail(want, '\0');
  // A read at an offset leaves the handle's appends where they were: at the end.
  OVERLAPPED at{};
  ULARGE_INTEGER offset;
  offset.QuadPart = static_cast<ULONGLONG>(size - static_cast<int64_t>(want));
  at.Offset = offset.LowPart;
  at.OffsetHigh = offset.HighPart;
  DWORD got = 0;
  if (!::ReadFile(HandleOf(fd_), tail.data(), static_cast<DWORD>(want), &got, &at) || got != want) return {};
  return tail;
}

bool AppendFile::Append(std::string_view bytes) {
  if (fd_ < 0 || bytes.size() > 0xFFFFFFFFu) return false;
  // One write on a handle opened for appending only: the text lands whole at the end of the file.
  DWORD written = 0;
  return ::WriteFile(HandleOf(fd_), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

namespace {

// Everything from the handle's position to the end, which it closes; nothing on a read error.
std::optional<std::string> ReadToEndAndClose(HANDLE file) {
  std::string content;
  char buffer[65536];
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file, buffer, sizeof buffer, &read, nullptr)) {
      ::CloseHandle(file);
      return std::nullopt;
    }
    if (read == 0) break;
    content.append(buffer, read);
  }
  ::CloseHandle(file);
  return content;
}

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path) {
  HANDLE file = ::CreateFileW(windows::Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  return ReadToEndAndClose(file);
}

// The profile folder is the user's own: a file there is trusted as long as it is a file on disk
// (no link or junction), the one examined being the one read.
std::optional<std::string> ReadOwnFile(const std::string& path) {
  HANDLE file = ::CreateFileW(windows::Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  bool regular = ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &info) &&
                 (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  if (!regular) {
    ::CloseHandle(file);
    return std::nullopt;
  }
  return ReadToEndAndClose(file);
}

namespace {

// A new file, never one that had the name before: what had it (a file left by an earlier process
// of the same id, a link) is deleted first, a link itself and not what it names.
HANDLE CreateNewFile(const std::wstring& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  if (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS && ::DeleteFileW(path.c_str()))
    file = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  return file;
}

}  // namespace

bool WriteFileDurably(const std::string& path, std::string_view bytes) {
  HANDLE file = CreateNewFile(windows::Widen(path));
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = WriteAll(file, bytes) && ::FlushFileBuffers(file);
  if (!::CloseHandle(file)) ok = false;
  // A file cut short (the disk ran full) is of no use to anyone: it goes at once.
  if (!ok) ::DeleteFileW(windows::Widen(path).c_str());
  return ok;
}

}  // namespace platform
