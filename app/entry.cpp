// Process entry: start the trace, tell a client's start from a start by hand, and either serve
// or explain. A serving hub first hands the units below app/ the one writer of standard output.
#include "app/entry.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "app/hub_exit.h"
#include "app/startup_scan.h"
#include "app/stdio_transport.h"
#include "catalog/cache_file.h"
#include "catalog/refresh.h"
#include "instances/products.h"
#include "mcp/initialize.h"
#include "mcp/progress.h"
#include "mcp/subscriptions.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "trace/identity.h"
#include "trace/error_echo.h"
#include "trace/text.h"
#include "trace/trace.h"
#include "tray/tray.h"
#include "wire/http.h"
#include "wire/json_wire.h"

namespace {

constexpr size_t kHttpThreads = 4;
// The echo of the trace lines gets a moment to reach a client that reads standard error before
// the explanation is shown; one that does not read it costs no more than this.
constexpr auto kEchoFlushLimit = std::chrono::seconds(1);

// Clients end their servers with signals (SIGINT, SIGTERM, with or without closing standard
// input first). They are blocked in every thread and taken here, outside any handler, so that
// the hub ends through the same steps as on every other path.
void StartSignalWatch() {
  try {
    std::thread([] { ExitHub(platform::WaitForTerminationSignal() + " received"); }).detach();
  } catch (const std::system_error& e) {
    // Without the watch a signal stays blocked and the hub still ends when its input ends.
    WriteTrace("Hub", "Start", FormatText("no thread for the termination signals: %s", {WidenText(e.what())}));
  }
}

}  // namespace

bool IsStartedByClient() { return platform::IsStdinPipeOrFile(); }

std::string NotStartedByHandText(const std::string& programPath) {
  return FormatText(
      "The Zelmora MCP hub is not started by hand: an AI client starts it, once it is registered there as an MCP "
      "server, and stops it when its session ends.\n"
      "\n"
      "Register this file as the command of an MCP server named mcp-zelmora-hub:\n"
      "%s\n"
      "\n"
      "In Claude Code, for instance:\n"
      "claude mcp add --scope user mcp-zelmora-hub -- \"%s\"\n"
      "\n"
      "While an AI client uses it, its icon stays in the notification area.",
      {programPath, programPath});
}

void ShowNotStartedByHand() {
  platform::ShowMessageBox("Zelmora MCP hub", NotStartedByHandText(ProgramPath()), platform::MessageIcon::Information);
}

std::string ReadGroupName() {
  auto group = platform::EnvironmentVariable("ZELMORAMCPHUB_GROUP");
  // The Windows build reads it into 64 wide characters: a longer value does not fit and counts as unset.
  if (!group || text::Utf16Length(*group) >= 64) return {};
  return *group;
}

int RunHub() {
  // Before any thread exists, so that every thread started from here on inherits the mask.
  platform::BlockTerminationSignals();
  platform::OpenMissingStandardStreams();
  platform::IgnoreBrokenPipeSignal();
  platform::RestoreChildExitSignal();
  platform::TuneAllocatorForLargeMessages();
  // Before the first file or socket: every connection of the calls to come takes a descriptor.
  platform::RaiseOpenFileLimit();
  // Before anything starts an exchange or a task (and after the mask, which its threads take):
  // the HTTP library's own default of 40 threads, all woken for every completion, costs a
  // discovery of 220 probes more in contention than the probes themselves. Nothing ever blocks
  // these threads, so a few keep up with any load.
  wire::SizeHttpThreadPool(kHttpThreads);
  StartTrace();
  WriteTrace("Hub", "Start",
             FormatText("version %s started from %s, %s products",
                        {ProgramVersion(), ProgramPath(), DecimalText(static_cast<long long>(ProductTable().size()))}));
  if (IsStartedByClient()) {
    StartSignalWatch();
    // What the catalog and the listens tell the client goes through the one writer of standard output.
    SetNotificationWriter(WriteMessage);
    SetSubscriptionWriter(WriteMessage);
    // Progress is reported from the HTTP library's pool, which must never wait for the client.
    SetProgressWriter(QueueMessage);
    // A task's change is told as the call's answer arrives, on the HTTP library's pool, which must
    // never wait for a client that reads slowly: its notification is queued for the output.
    SetTaskNotificationWriter(QueueMessage);
    LoadCatalogCache(ReadGroupName());
    StartStartupScan();
    StartTrayThread({ReadGroupName(), ExitHub, OutgoingClientInfo});
    RunStdinLoop();
  }
  // Started by hand, Ctrl-C ends the hub as it ends any program.
  platform::UnblockTerminationSignals();
  WriteTrace("Hub", "Start", "started without an AI client: explained to the user, exiting");
  FlushStandardErrorEcho(kEchoFlushLimit);  // the explanation follows the trace's echo
  ShowNotStartedByHand();
  EndTrace();
  return 0;
}
