// One-shot timers of the system's thread pool: a short callback run once, a while from now,
// unless the timer is stopped first.
//
// Thread contract: StartOneShotTimer and OneShotTimer::Stop may be called from any thread, also
// from a timer's callback. The callback runs on a timer thread of the platform, never on the
// caller's; it must be short and must not block or throw (it sets an event or cancels a token).
// Stop never waits for another timer's callback; it waits at most for this timer's own callback
// to see that it lost, a matter of instructions.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace platform {

// A timer set by StartOneShotTimer; copies stand for the same timer. An empty one stands for
// none (no timer could be made).
class OneShotTimer {
 public:
  struct Entry;  // each platform's own
  OneShotTimer() = default;
  explicit OneShotTimer(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}

  explicit operator bool() const { return entry_ != nullptr; }
  // Takes the timer off the system's queue if it has not fired: its callback then never runs,
  // and what the callback holds is let go before Stop returns. True when it was stopped so;
  // false when it had fired (or was firing) already, was stopped before, or is empty.
  bool Stop() const;

 private:
  std::shared_ptr<Entry> entry_;
};

// Runs fire once, delay from now. Empty when no timer could be made (fire is then never run).
OneShotTimer StartOneShotTimer(std::chrono::milliseconds delay, std::function<void()> fire);

// How many timers are set and neither fired nor stopped: what the process's timers hold.
size_t PendingOneShotTimers();

}  // namespace platform
