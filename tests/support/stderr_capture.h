// Test support: what the code under test writes to file descriptor 2 while the object lives,
// and the process environment set for the length of a test.
#pragma once
#include <map>
#include <optional>
#include <string>

namespace testsupport {

// Redirects descriptor 2 into a temporary file; Text() gives everything written since.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string Text() const;

 private:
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
