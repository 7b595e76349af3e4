// Linux: a named mutex is a lock file in the user's runtime folder, locked with flock.
// The kernel drops the lock when its holder ends, however it ends.
//
// flock has no time limit: a timed wait that does not get the lock at once leaves the waiting
// to a helper thread of the mutex, blocked in flock(LOCK_EX) without polling, and waits on a
// condition variable with the limit. When the helper gets the lock it hands it to the waiter
// that still wants it, or, when nobody does any more (every wait ran out), releases it at once.
// The lock belongs to the open file, not to a thread, so the waiter owns it from then on.
#include "platform/named_mutex.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/folders.h"

namespace platform {

// Shared by the mutex and its helper thread; the last of them to go closes the file, so the
// descriptor is never closed under a flock that still blocks on it.
struct NamedMutex::Waiter {
  explicit Waiter(int fd) : fd(fd) {}
  ~Waiter() { ::close(fd); }

  const int fd;
  std::mutex lock;  // guards every field below; never held across a blocking flock
  std::condition_variable handedOver;  // waiters: the helper holds the lock for them, or failed
  std::condition_variable helperWake;  // the helper: someone wants the lock, or it was taken
  int wanted = 0;           // waits that have not ended yet
  bool owned = false;       // a caller of this mutex owns the lock
  bool helperBusy = false;  // the helper is in flock, or holds the lock for a waiter
  bool offered = false;     // the helper holds the lock and a waiter may take it
  bool failed = false;      // the helper's flock failed: the waits end with Failed
  bool helperStarted = false;
  bool closing = false;     // the mutex is gone: the helper ends

  void RunHelper();
};

// The helper thread's loop: blocks in flock for the waits that want the lock, hands it over.
void NamedMutex::Waiter::RunHelper() {
  Waiter* w = this;
  std::unique_lock<std::mutex> guard(w->lock);
  for (;;) {
    w->helperWake.wait(guard, [&] { return w->closing || (w->wanted > 0 && !w->owned); });
    if (w->closing) break;
    w->helperBusy = true;
    guard.unlock();
    int result = ::flock(w->fd, LOCK_EX);
    int error = errno;
    guard.lock();
    if (result != 0) {
      w->helperBusy = false;
      if (error == EINTR) continue;
      w->failed = true;
      w->handedOver.notify_all();
      // The waits see the failure and end; the helper waits for the next one.
      w->helperWake.wait(guard, [&] { return w->closing || w->wanted == 0; });
      w->failed = false;
      continue;
    }
    if (w->wanted > 0 && !w->closing) {
      w->offered = true;
      w->handedOver.notify_all();
      w->helperWake.wait(guard, [&] { return !w->offered || w->wanted == 0 || w->closing; });
    }
    if (w->offered || w->wanted == 0 || w->closing) {
      // Nobody took it: a wait that ran out must not leave the lock held for nobody.
      if (!w->owned) ::flock(w->fd, LOCK_UN);
      w->offered = false;
    }
    w->helperBusy = false;
  }
}

std::unique_ptr<NamedMutex> NamedMutex::Create(const std::string& name) {
  auto folder = RuntimeFolder();
  if (!folder) return nullptr;
  std::string path = *folder + "/" + FileNamePart(name) + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  std::unique_ptr<NamedMutex> mutex(new NamedMutex(fd));
  mutex->waiter_ = std::make_shared<Waiter>(fd);  // from here on the waiter owns the descriptor
  return mutex;
}

NamedMutex::~NamedMutex() {
  if (!waiter_) {
    ::close(fd_);
    return;
  }
  std::lock_guard<std::mutex> guard(waiter_->lock);
  waiter_->closing = true;
  waiter_->helperWake.notify_all();
}

NamedMutex::WaitResult NamedMutex::Wait(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  Waiter& w = *waiter_;
  std::unique_lock<std::mutex> guard(w.lock);
  // An uncontended lock is taken at once. While the helper is at work, or another thread of this
  // process owns the lock (flock on the same open file would grant it again), only the helper
  // may take it.
  if (!w.helperBusy && !w.owned) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      w.owned = true;
      return WaitResult::Acquired;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return WaitResult::Failed;
  }
  if (timeoutMs <= 0) return WaitResult::TimedOut;
  if (!w.helperStarted) {
    try {
      std::thread([shared = waiter_] { shared->RunHelper(); }).detach();
      w.helperStarted = true;
    } catch (const std::system_error&) {
      return WaitResult::Failed;
    }
  }
  ++w.wanted;
  w.helperWake.notify_all();
  bool ended = w.handedOver.wait_until(guard, deadline, [&] { return w.offered || w.failed; });
  --w.wanted;
  WaitResult result = WaitResult::TimedOut;
  if (ended && w.offered) {
    w.offered = false;
    w.owned = true;
    result = WaitResult::Acquired;
  } else if (ended) {
    result = WaitResult::Failed;
  }
  w.helperWake.notify_all();
  return result;
}

void NamedMutex::Release() {
  std::lock_guard<std::mutex> guard(waiter_->lock);
  if (!waiter_->owned) return;
  waiter_->owned = false;
  ::flock(fd_, LOCK_UN);
  waiter_->helperWake.notify_all();
}

}  // namespace platform
