// Test support: capture of descriptor 2 and scoped environment variables.
#include "support/stderr_capture.h"

#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

#include "support/subprocess.h"

namespace testsupport {

// Swaps process-wide state for the length of a scope and puts it back in the destructors:
// descriptor 2 is pointed at a temporary file that can be read back by its path at any moment, and
// environment variables are recorded before they are overwritten. Nested objects must end in
// reverse order.
StderrCapture::StderrCapture() {
  char pattern[] = "/tmp/zelmora-stderr-XXXXXX";
  int fd = ::mkstemp(pattern);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  path_ = pattern;
  savedFd_ = ::dup(2);
  ::dup2(fd, 2);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  ::dup2(savedFd_, 2);
  ::close(savedFd_);
  ::unlink(path_.c_str());
}

std::string StderrCapture::Text() const { return ReadFile(path_); }

ScopedEnvironment::ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name.c_str());
    // nullopt records that the variable was unset, so the destructor removes it instead of leaving
    // it empty.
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
