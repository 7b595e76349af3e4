// Linux: the one-shot timers are kept by one timer thread of the process, started on first use,
// which sleeps until the earliest due time and runs each callback outside its lock. A stopped
// timer leaves the queue at once, with its callback.
#include "platform/timer.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
// The due time, then the order of setting: timers of one due time fire in the order they were set.
using DueKey = std::pair<Clock::time_point, uint64_t>;

// The process's timers; never destroyed, since its thread runs until the process ends.
class TimerThread {
 public:
  static TimerThread* Shared() {
    static TimerThread* shared = Start();
    return shared;
  }

  DueKey Add(Clock::time_point at, std::function<void()> fire) {
    bool earliest;
    DueKey key;
    {
      std::lock_guard<std::mutex> hold(lock_);
      key = DueKey{at, nextOrder_++};
      earliest = queue_.empty() || key < queue_.begin()->first;
      queue_.emplace(key, std::move(fire));
    }
    // The thread sleeps until the earliest due time: only a new earliest one needs to wake it
    // (discovery sets hundreds of timers at once, each later than those before).
    if (earliest) wake_.notify_one();
    return key;
  }

  bool Remove(const DueKey& key) {
    std::function<void()> fire;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto it = queue_.find(key);
      if (it == queue_.end()) return false;
      fire = std::move(it->second);
      queue_.erase(it);
    }
    // What the callback holds goes here, outside the lock: letting it go may end other work.
    // The thread, if it sleeps until this one's time, wakes then and finds the next one.
    return true;
  }

  size_t Pending() {
    std::lock_guard<std::mutex> hold(lock_);
    return queue_.size();
  }

 private:
  static TimerThread* Start() {
    auto* timers = new TimerThread();
    try {
      std::thread([timers] { timers->Run(); }).detach();
    } catch (const std::exception&) {
      delete timers;
      return nullptr;
    }
    return timers;
  }

  [[noreturn]] void Run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      if (queue_.empty()) {
        wake_.wait(hold);
        continue;
      }
      auto at = queue_.begin()->first.first;
      if (Clock::now() < at) {
        // Woken by an earlier timer or by the due time, whichever comes first.
        wake_.wait_until(hold, at);
        continue;
      }
      auto fire = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      hold.unlock();
      try {
        fire();
      } catch (...) {
        // A callback must not throw; if one does, the other timers still fire.
      }
      fire = nullptr;  // what it held goes before the lock is taken again
      hold.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::map<DueKey, std::function<void()>> queue_;
  uint64_t nextOrder_ = 0;
};

}  // namespace

struct OneShotTimer::Entry {
  DueKey key;
};

bool OneShotTimer::Stop() const {
  if (!entry_) return false;
  TimerThread* timers = TimerThread::Shared();
  return timers != nullptr && timers->Remove(entry_->key);
}

OneShotTimer StartOneShotTimer(std::chrono::milliseconds delay, std::function<void()> fire) {
  TimerThread* timers = TimerThread::Shared();
  if (timers == nullptr || !fire) return {};
  try {
    auto entry = std::make_shared<OneShotTimer::Entry>();
    entry->key = timers->Add(Clock::now() + delay, std::move(fire));
    return OneShotTimer(std::move(entry));
  } catch (const std::exception&) {
    return {};
  }
}

size_t PendingOneShotTimers() {
  TimerThread* timers = TimerThread::Shared();
  return timers == nullptr ? 0 : timers->Pending();
}

}  // namespace platform
