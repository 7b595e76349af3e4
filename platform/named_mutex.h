// A mutex shared by name between the processes of one user.
#pragma once
#include <memory>
#include <string>

namespace platform {

class NamedMutex {
 public:
  enum class WaitResult { Acquired, Abandoned, TimedOut, Failed };

  // Creates or opens the mutex; nothing when it cannot be created.
  static std::unique_ptr<NamedMutex> Create(const std::string& name);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Waits at most timeoutMs for ownership. A holder that ended without releasing counts
  // as released; a build that cannot tell reports Acquired in that case.
  WaitResult Wait(int timeoutMs);
  void Release();

 private:
  explicit NamedMutex(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace platform
