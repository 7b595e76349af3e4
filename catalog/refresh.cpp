// Catalog refresh from product instances and change notification.
#include "catalog/refresh.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <set>

#include "catalog/cache_file.h"
#include "catalog/catalog.h"
#include "catalog/tool_pages.h"
#include "instances/discovery.h"
#include "instances/instance_call.h"
#include "instances/products.h"
#include "wire/http.h"
#include "wire/json.h"
#include "wire/json_wire.h"
#include "wire/jsonrpc.h"
#include "trace/identity.h"
#include "trace/trace.h"

using web::json::value;

namespace {

std::atomic<bool> toolListSeen{false};

MessageWriterSlot& NotificationWriter() {
  static MessageWriterSlot* slot = new MessageWriterSlot;  // never destroyed: tasks may run until _exit
  return *slot;
}

struct StartupScanHandle {
  std::mutex lock;
  std::shared_future<void> finished;  // invalid until the scan is started
};

StartupScanHandle& StartupScanState() {
  static StartupScanHandle* handle = new StartupScanHandle;  // never destroyed: waited on until _exit
  return *handle;
}

constexpr int kToolsListLimitSeconds = 10;
constexpr int kMissingProductsProbeSeconds = 1;

// A tool list the hub could not write back out (a number beyond JSON's range) would break every
// later tools/list and the cache file; such an answer is treated like any other unusable one.
bool CanBeWritten(const value& tools) {
  try {
    wire::SerializeJson(tools);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// An instance's whole tool list, page after page, each page a call with the time limit of one;
// nullopt when a page is no usable answer (nothing is learned from part of a list).
std::optional<value> ReadToolList(const std::string& url, const std::string& key, const value& clientInfo) {
  ToolListPages pages(wire::kMaxHttpBodyBytes);
  std::optional<std::string> cursor;
  do {
    value answer = CallInstance(url, "tools/list", ToolListParams(cursor), clientInfo, kToolsListLimitSeconds).get();
    const value* tools = ToolsOfListAnswer(answer);
    if (tools == nullptr) return std::nullopt;
    cursor = pages.Take(*ObjectMember(answer, "result"), *tools);
  } while (cursor);
  if (pages.CutShort())
    WriteTrace("Catalog", "Learn",
               FormatText("%s: the tool list was read to its first %s pages",
                          {key, DecimalText(static_cast<long long>(pages.Pages()))}));
  return pages.Tools();
}

}  // namespace

const value* ToolsOfListAnswer(const value& answer) {
  const value* result = ObjectMember(answer, "result");
  const value* tools = result ? ArrayMember(*result, "tools") : nullptr;
  return tools && CanBeWritten(*tools) ? tools : nullptr;
}

void MarkToolListSeen() { toolListSeen.exchange(true); }
bool ToolListSeen() { return toolListSeen.load(); }

void LearnTools(const std::string& key, const value& tools) {
  CatalogChange change;
  {
    // From before the store: a client may see the change as soon as it is stored, and end.
    CatalogSaveUnderWay save;
    if (!StoreToolsIfChanged(key, tools, change)) return;
    WriteTrace("Catalog", "Learn",
               FormatText("%s: %s tools", {key, DecimalText(static_cast<long long>(tools.size()))}));
    SaveCatalogCache(*change.snapshot, change.generation);
  }
  if (change.callback) change.callback();
}

void RefreshFromInstances(const value& instances, const value& clientInfo) {
  if (!instances.is_array()) return;
  std::set<std::string> handled;
  for (const value& record : instances.as_array()) {
    if (!IsAvailableInstance(record)) continue;
    const value* instanceName = StringMember(record, "instance");
    if (instanceName == nullptr) continue;
    auto found = FindProductByInstanceName(wire::Text(*instanceName));
    if (!found) continue;
    const ProductInfo& product = *found->first;
    if (!handled.insert(product.id).second) continue;
    const value* url = StringMember(record, "url");
    try {
      if (auto tools = ReadToolList(url ? wire::Text(*url) : std::string(), product.id, clientInfo))
        LearnTools(product.id, *tools);
    } catch (const ToolListTooLarge& e) {
      // The product answered: it is running, its list is only more than the hub takes.
      WriteTrace("Catalog", "Learn", FormatText("%s: %s", {found->second, e.what()}));
    } catch (const std::exception&) {
      WriteTrace("Catalog", "Learn", CallFailureText(found->second, std::current_exception()));
    }
  }
}

void LearnMissingProducts(const value& clientInfo) {
  // Products that already have an entry are never asked here, so they need no probes either: a
  // tools/list with nothing missing makes no call to any instance.
  std::set<std::string> missing;
  for (const ProductInfo& product : ProductTable()) {
    if (!CatalogHasKey(product.id)) missing.insert(product.id);
  }
  if (missing.empty()) return;
  value instances = DiscoverInstancesOf(clientInfo, kMissingProductsProbeSeconds,
                                        [&missing](const ProductInfo& row) { return missing.count(row.id) > 0; });
  value toAsk = value::array();
  for (const value& record : instances.as_array()) {
    const value* instanceName = StringMember(record, "instance");
    if (instanceName == nullptr) continue;
    auto found = FindProductByInstanceName(wire::Text(*instanceName));
    if (found && !CatalogHasKey(found->first->id)) toAsk[toAsk.size()] = record;
  }
  if (toAsk.size() > 0) RefreshFromInstances(toAsk, clientInfo);
}

void NotifyToolListChanged() {
  if (!toolListSeen.load()) return;
  WriteTrace("Catalog", "Notify", "tools/list_changed sent");
  try {
    NotificationWriter().Write(MakeNotification("notifications/tools/list_changed"));
  } catch (const std::exception& e) {
    WriteTrace("Catalog", "Notify", FormatText("not sent: %s", {WidenText(e.what())}));
  }
}

void SetNotificationWriter(MessageWriter write) { NotificationWriter().Set(std::move(write)); }

void SetStartupScan(std::shared_future<void> finished) {
  StartupScanHandle& scan = StartupScanState();
  std::lock_guard<std::mutex> guard(scan.lock);
  scan.finished = std::move(finished);
}

void WaitForStartupScan(std::chrono::milliseconds limit) {
  StartupScanHandle& scan = StartupScanState();
  std::shared_future<void> finished;
  {
    std::lock_guard<std::mutex> guard(scan.lock);
    finished = scan.finished;
  }
  if (finished.valid()) finished.wait_for(limit);
}
