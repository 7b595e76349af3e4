// Test support on Windows: what the code under test writes to standard error (or output) while
// the object lives, by pointing the process's standard handle at a temporary file, and the
// process environment as the Win32 calls read it (tests/support/output_capture.h).
#include "support/output_capture.h"

#include <windows.h>

#include <chrono>
#include <stdexcept>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/windows/wide_text.h"
#include "trace/error_echo.h"

namespace testsupport {

namespace {

DWORD StandardHandleOf(int fd) { return fd == 1 ? STD_OUTPUT_HANDLE : fd == 0 ? STD_INPUT_HANDLE : STD_ERROR_HANDLE; }

// The trace's echo reaches standard error through a writer thread of its own: what was queued
// before a capture began must not land in it, and what was echoed must be written before it is read.
void FlushEchoIfStandardError(int fd) {
  if (fd == 2) FlushStandardErrorEcho(std::chrono::seconds(5));
}

}  // namespace

// savedFd_ keeps the handle that was standard before (a kernel handle fits 32 bits).
OutputCapture::OutputCapture(int fd) : fd_(fd) {
  FlushEchoIfStandardError(fd_);
  wchar_t folder[MAX_PATH], file[MAX_PATH];
  ::GetTempPathW(MAX_PATH, folder);
  if (::GetTempFileNameW(folder, L"zel", 0, file) == 0) throw std::runtime_error("GetTempFileNameW failed");
  path_ = platform::windows::Narrow(file);
  HANDLE capture = ::CreateFileW(file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (capture == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create the capture file");
  savedFd_ = static_cast<int>(::HandleToLong(::GetStdHandle(StandardHandleOf(fd_))));
  ::SetStdHandle(StandardHandleOf(fd_), capture);
}

OutputCapture::~OutputCapture() {
  FlushEchoIfStandardError(fd_);
  HANDLE capture = ::GetStdHandle(StandardHandleOf(fd_));
  ::SetStdHandle(StandardHandleOf(fd_), ::LongToHandle(savedFd_));
  ::CloseHandle(capture);
  ::DeleteFileW(platform::windows::Widen(path_).c_str());
}

std::string OutputCapture::Text() const {
  FlushEchoIfStandardError(fd_);
  return platform::ReadWholeFile(path_).value_or("");
}

ScopedEnvironment::ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
  for (const auto& [name, value] : values) {
    saved_[name] = platform::EnvironmentVariable(name.c_str());
    std::wstring wide = platform::windows::Widen(value.value_or(""));
    ::SetEnvironmentVariableW(platform::windows::Widen(name).c_str(), value ? wide.c_str() : nullptr);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  for (const auto& [name, value] : saved_) {
    std::wstring wide = platform::windows::Widen(value.value_or(""));
    ::SetEnvironmentVariableW(platform::windows::Widen(name).c_str(), value ? wide.c_str() : nullptr);
  }
}

}  // namespace testsupport
