// The startup scan.
#include "app/startup_scan.h"

#include <future>
#include <thread>

#include "catalog/catalog.h"
#include "catalog/refresh.h"
#include "docs/docs_client.h"
#include "instances/discovery.h"
#include "mcp/initialize.h"
#include "mcp/subscriptions.h"
#include "trace/identity.h"
#include "trace/trace.h"

namespace {

// A detached thread discovers instances, refreshes the catalog from them, then learns the
// documentation tools; a shared future signals the end, even after a failure caught here.
constexpr int kProbeSeconds = 3;

}  // namespace

void StartupScan() {
  try {
    // The steps share one try, so a throw in discovery also skips the refresh and the
    // documentation tools.
    web::json::value clientInfo = OutgoingClientInfo();
    web::json::value instances = DiscoverInstances(clientInfo, kProbeSeconds, nullptr);
    RefreshFromInstances(instances, clientInfo);
    DocsClient::LearnDocsTools(clientInfo);
  } catch (const std::exception& e) {
    WriteTrace("Hub", "Scan", FormatText("startup scan failed: %s", {WidenText(e.what())}));
  }
}

void StartStartupScan() {
  SetChangeCallback([] {
    NotifyToolListChanged();
    NotifyToolListSubscribers();
  });
  // Shared with the detached thread, which outlives this call and still has to fulfil the promise.
  auto done = std::make_shared<std::promise<void>>();
  SetStartupScan(done->get_future().share());
  std::thread([done] {
    StartupScan();
    done->set_value();
  }).detach();
}
