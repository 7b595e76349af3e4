// A mutex shared by name between the processes of one user.
//
// Thread contract: Wait and Release may be called from any thread, one owner at a time: a
// second thread of the process that waits while another owns it waits like another process.
// Release is called by the owner only. A timed wait does not poll: where the system can only
// wait without a limit, a helper thread of the mutex does that wait and hands ownership over.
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
  struct Waiter;
  explicit NamedMutex(int fd) : fd_(fd) {}
  int fd_;
  std::shared_ptr<Waiter> waiter_;  // where a system needs one: what a timed wait shares with its helper
};

}  // namespace platform
