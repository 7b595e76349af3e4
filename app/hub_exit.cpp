// The exit path every serving hub ends through.
#include "app/hub_exit.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "app/output_writer.h"
#include "catalog/cache_file.h"
#include "platform/process.h"
#include "trace/error_echo.h"
#include "trace/trace.h"
#include "tray/tray.h"

namespace {

constexpr auto kLineBeingWrittenLimit = std::chrono::seconds(5);
// The echo of the last trace lines gets a moment to reach a client that reads standard error;
// one that does not read it costs the exit no more than this.
constexpr auto kEchoFlushLimit = std::chrono::seconds(1);
// A catalog change being written to the cache file (a durable write: a few milliseconds, longer
// on a slow disk) is waited for at exit, but not on a disk that hangs.
constexpr auto kCatalogSaveLimit = std::chrono::seconds(2);

std::atomic<bool> exitUnderWay{false};

// A second way out (a signal while the input ends, or a second signal) waits for the first one
// to end the process, so that the exit is traced once and its steps are never interleaved.
[[noreturn]] void WaitForTheExitUnderWay() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void ExitHub(const std::string& reason) {
  if (exitUnderWay.exchange(true)) WaitForTheExitUnderWay();
  RemoveTrayIcon();
  (void)WaitForCatalogSaves(kCatalogSaveLimit);
  WriteTrace("Hub", "Exit", reason + ", exiting");
  EndTrace();
  FlushStandardErrorEcho(kEchoFlushLimit);
  // Never released: no line may begin after this point. The line being written is waited for,
  // but not forever: a client that stopped reading without closing its end would otherwise
  // keep the writer, and so the hub, blocked for good.
  (void)OutputLock().try_lock_for(kLineBeingWrittenLimit);
  platform::ExitProcessNow(0);
}
