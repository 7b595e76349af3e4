// Which product instances answer on this computer now: every slot of every listening product
// probed in parallel with server/discover; plus the window cache of product processes.
//
// Thread contract: DiscoverInstances blocks its calling thread (which must not be one of the HTTP
// library's pool threads) until every probe has finished, within the time limit plus half a
// second. DiscoverInstancesAsync gives the same records through a task and blocks nobody: its
// continuations run on the HTTP library's pool. Both may run on several threads at once. The window cache has its own mutex, held only
// while the list is searched or rewritten.
#pragma once
#include <cpprest/json.h>
#include <cstdint>
#include <functional>
#include <optional>
#include <pplx/pplxtasks.h>
#include <string>

#include "instances/products.h"

// The Instance records, in product table order and then slot order. product nullptr: all.
web::json::value DiscoverInstances(const web::json::value& clientInfo, int timeLimitSeconds,
                                   const ProductInfo* product);
// The same for the products that wanted accepts, in table order.
web::json::value DiscoverInstancesOf(const web::json::value& clientInfo, int timeLimitSeconds,
                                     const std::function<bool(const ProductInfo&)>& wanted);
// The same records through a task that completes when every probe has ended (or its bound came).
pplx::task<web::json::value> DiscoverInstancesAsync(const web::json::value& clientInfo, int timeLimitSeconds,
                                                    const ProductInfo* product);
pplx::task<web::json::value> DiscoverInstancesOfAsync(const web::json::value& clientInfo, int timeLimitSeconds,
                                                      const std::function<bool(const ProductInfo&)>& wanted);
int ListenerPort(const ProductInfo& product);
std::string InstanceUrl(const ProductInfo& product, const std::string& instanceName);
// The record of one slot from the body its listener answered with; JSON null when the body is no
// JSON-RPC answer (the slot is then left out). Records the reported window in the window cache.
web::json::value ReadDiscoverAnswer(const ProductInfo& product, const std::string& instanceName,
                                    const std::string& url, const web::json::value& answer);
// The record of a slot whose probe ran out of time.
web::json::value BusyInstance(const ProductInfo& product, const std::string& instanceName, const std::string& url);
// Whether an Instance record answered its probe ("available" is true).
bool IsAvailableInstance(const web::json::value& instance);
// First non-empty of "label" and "windowTitle", else empty.
std::string InstanceDisplayName(const web::json::value& instance);

struct ProcessWindow {
  std::optional<uint64_t> window;
  std::string title;
};
ProcessWindow FindProcessWindow(uint32_t processId);
std::optional<uint64_t> WindowOfProcess(uint32_t processId);
