// Windows: one-shot timers of the system's thread pool. Each timer owns its callback and closes
// itself once it has fired.
#include "platform/timer.h"

#include <windows.h>

#include <exception>

namespace platform {

namespace {

struct TimerContext {
  std::function<void()> fire;
};

void CALLBACK OnTimer(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER timer) {
  auto* own = static_cast<TimerContext*>(context);
  try {
    own->fire();
  } catch (...) {
    // A callback must not throw; if one does, the pool's thread carries on.
  }
  delete own;
  ::CloseThreadpoolTimer(timer);
}

}  // namespace

bool StartOneShotTimer(std::chrono::milliseconds delay, std::function<void()> fire) {
  if (!fire) return false;
  TimerContext* context;
  try {
    context = new TimerContext{std::move(fire)};
  } catch (const std::exception&) {
    return false;
  }
  PTP_TIMER timer = ::CreateThreadpoolTimer(OnTimer, context, nullptr);
  if (timer == nullptr) {
    delete context;
    return false;
  }
  // A relative due time: negative, in units of 100 ns.
  long long ticks = -static_cast<long long>(delay.count() < 0 ? 0 : delay.count()) * 10000;
  ULARGE_INTEGER due;
  due.QuadPart = static_cast<ULONGLONG>(ticks);
  FILETIME dueTime{due.LowPart, due.HighPart};
  ::SetThreadpoolTimer(timer, &dueTime, 0, 0);
  return true;
}

}  // namespace platform
