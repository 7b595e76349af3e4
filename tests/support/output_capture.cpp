// Test support: capture of descriptor 2 and scoped environment variables.
#include "support/output_capture.h"

#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

#include "support/subprocess.h"
#include "trace/error_echo.h"

namespace testsupport {

namespace {

// The trace's echo reaches descriptor 2 through a writer thread of its own: what was queued
// before a capture began must not land in it, and what the code under test echoed must be
// written before it is read.
void FlushEchoIfStandardError(int fd) {
  if (fd == 2) FlushStandardErrorEcho(std::chrono::seconds(5));
}

}  // namespace

OutputCapture::OutputCapture(int fd) : fd_(fd) {
  FlushEchoIfStandardError(fd_);
  char pattern[] = "/tmp/zelmora-stderr-XXXXXX";
  int file = ::mkstemp(pattern);
  if (file < 0) throw std::runtime_error("mkstemp failed");
  path_ = pattern;
  savedFd_ = ::dup(fd_);
  ::dup2(file, fd_);
  ::close(file);
}

OutputCapture::~OutputCapture() {
  FlushEchoIfStandardError(fd_);
  ::dup2(savedFd_, fd_);
  ::close(savedFd_);
  ::unlink(path_.c_str());
}

std::string OutputCapture::Text() const {
  FlushEchoIfStandardError(fd_);
  return ReadFile(path_);
}

ScopedEnvironment::ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

}  // namespace testsupport
