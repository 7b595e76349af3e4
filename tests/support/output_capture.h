// Test support: what the code under test writes to file descriptor 2 while the object lives,
// and the process environment set for the length of a test.
#pragma once
#include <map>
#include <optional>
#include <string>

namespace testsupport {

// Redirects a descriptor (standard error unless told) into a temporary file; Text() gives
// everything written to it since.
class OutputCapture {
 public:
  explicit OutputCapture(int fd = 2);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  std::string Text() const;

 private:
  int fd_;
  int savedFd_ = -1;
  std::string path_;
};

// Sets environment variables for the object's lifetime and restores the previous values.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace testsupport
