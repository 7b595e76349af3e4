// Windows: one-shot timers of the system's thread pool. The callback and Stop race for the timer
// through one state: whichever moves it from set first owns the end. A callback that wins runs,
// then closes its timer; a Stop that wins unsets the timer, waits until no callback of it runs
// any more (one that lost only looks at the state), then closes it and lets the callback go.
#include "platform/timer.h"

#include <windows.h>

#include <atomic>
#include <exception>

namespace platform {

namespace {

enum : int { kSet = 0, kFiring = 1, kStopped = 2 };

std::atomic<size_t> pendingTimers{0};

}  // namespace

struct OneShotTimer::Entry {
  std::function<void()> fire;
  std::atomic<int> state{kSet};
  PTP_TIMER timer = nullptr;
  // The pool's own reference to this entry, the timer's context; freed by the side that wins.
  std::shared_ptr<Entry>* poolReference = nullptr;
};

namespace {

void CALLBACK OnTimer(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER timer) {
  auto* reference = static_cast<std::shared_ptr<OneShotTimer::Entry>*>(context);
  int expected = kSet;
  // Stopped meanwhile: Stop owns the end, this reference included, and waits for this to return.
  if (!(*reference)->state.compare_exchange_strong(expected, kFiring)) return;
  --pendingTimers;
  std::shared_ptr<OneShotTimer::Entry> entry = std::move(*reference);
  delete reference;
  try {
    entry->fire();
  } catch (...) {
    // A callback must not throw; if one does, the pool's thread carries on.
  }
  entry->fire = nullptr;
  // Closing from the timer's own callback is allowed: the pool frees it once the callback returns.
  ::CloseThreadpoolTimer(timer);
}

}  // namespace

bool OneShotTimer::Stop() const {
  if (!entry_) return false;
  int expected = kSet;
  if (!entry_->state.compare_exchange_strong(expected, kStopped)) return false;
  --pendingTimers;
  ::SetThreadpoolTimer(entry_->timer, nullptr, 0, 0);
  // A callback already queued or running has lost the state: it only returns.
  ::WaitForThreadpoolTimerCallbacks(entry_->timer, TRUE);
  ::CloseThreadpoolTimer(entry_->timer);
  // The timer can no longer call back: its context goes, and what the callback holds.
  delete entry_->poolReference;
  entry_->poolReference = nullptr;
  entry_->fire = nullptr;
  return true;
}

OneShotTimer StartOneShotTimer(std::chrono::milliseconds delay, std::function<void()> fire) {
  if (!fire) return {};
  std::shared_ptr<OneShotTimer::Entry> entry;
  try {
    entry = std::make_shared<OneShotTimer::Entry>();
    entry->fire = std::move(fire);
    entry->poolReference = new std::shared_ptr<OneShotTimer::Entry>(entry);
  } catch (const std::exception&) {
    return {};
  }
  entry->timer = ::CreateThreadpoolTimer(OnTimer, entry->poolReference, nullptr);
  if (entry->timer == nullptr) {
    delete entry->poolReference;
    return {};
  }
  ++pendingTimers;
  // A relative due time: negative, in units of 100 ns.
  long long ticks = -static_cast<long long>(delay.count() < 0 ? 0 : delay.count()) * 10000;
  ULARGE_INTEGER due;
  due.QuadPart = static_cast<ULONGLONG>(ticks);
  FILETIME dueTime{due.LowPart, due.HighPart};
  ::SetThreadpoolTimer(entry->timer, &dueTime, 0, 0);
  return OneShotTimer(std::move(entry));
}

size_t PendingOneShotTimers() { return pendingTimers.load(); }

}  // namespace platform
