// One-shot timers of the system's thread pool: a short callback run once, a while from now.
//
// Thread contract: StartOneShotTimer may be called from any thread and never waits. The callback
// runs on a timer thread of the platform, never on the caller's; it must be short and must not
// block or throw (it sets an event or cancels a token). A timer is never stopped: it fires at its
// time even when what it guarded has long ended.
#pragma once
#include <chrono>
#include <functional>

namespace platform {

// Runs fire once, delay from now. False when no timer could be made (fire is then never run).
bool StartOneShotTimer(std::chrono::milliseconds delay, std::function<void()> fire);

}  // namespace platform
