// Linux: the one-shot timers are kept by one timer thread of the process, started on first use,
// which sleeps until the earliest due time and runs each callback outside its lock.
#include "platform/timer.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

struct Due {
  Clock::time_point at;
  uint64_t order;  // keeps timers of one due time in the order they were set
  std::function<void()> fire;
  bool operator>(const Due& other) const { return at != other.at ? at > other.at : order > other.order; }
};

// The process's timers; never destroyed, since its thread runs until the process ends.
class TimerThread {
 public:
  static TimerThread* Shared() {
    static TimerThread* shared = Start();
    return shared;
  }

  void Add(Clock::time_point at, std::function<void()> fire) {
    bool earliest;
    {
      std::lock_guard<std::mutex> hold(lock_);
      earliest = queue_.empty() || at < queue_.top().at;
      queue_.push(Due{at, nextOrder_++, std::move(fire)});
    }
    // The thread sleeps until the earliest due time: only a new earliest one needs to wake it
    // (discovery sets hundreds of timers at once, each later than those before).
    if (earliest) wake_.notify_one();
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
      auto at = queue_.top().at;
      if (Clock::now() < at) {
        // Woken by an earlier timer or by the due time, whichever comes first.
        wake_.wait_until(hold, at);
        continue;
      }
      auto fire = std::move(const_cast<Due&>(queue_.top()).fire);
      queue_.pop();
      hold.unlock();
      try {
        fire();
      } catch (...) {
        // A callback must not throw; if one does, the other timers still fire.
      }
      hold.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> queue_;
  uint64_t nextOrder_ = 0;
};

}  // namespace

bool StartOneShotTimer(std::chrono::milliseconds delay, std::function<void()> fire) {
  TimerThread* timers = TimerThread::Shared();
  if (timers == nullptr || !fire) return false;
  try {
    timers->Add(Clock::now() + delay, std::move(fire));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace platform
