// The startup scan.
#include "app/startup_scan.h"

#include <future>
#include <mutex>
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

constexpr int kProbeSeconds = 3;

std::mutex scanLock;
std::shared_future<void> scanFinished;  // invalid until the scan is started

}  // namespace

void StartupScan() {
  try {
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
  auto done = std::make_shared<std::promise<void>>();
  {
    std::lock_guard<std::mutex> guard(scanLock);
    scanFinished = done->get_future().share();
  }
  std::thread([done] {
    StartupScan();
    done->set_value();
  }).detach();
}

void WaitForStartupScan(std::chrono::milliseconds limit) {
  std::shared_future<void> finished;
  {
    std::lock_guard<std::mutex> guard(scanLock);
    finished = scanFinished;
  }
  if (finished.valid()) finished.wait_for(limit);
}
