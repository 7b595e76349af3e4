// Which product instances answer on this computer now: every slot of every listening product
// probed in parallel with server/discover; plus the window cache of product processes.
//
// Thread contract: DiscoverInstances blocks its calling thread (which must not be one of the HTTP
// library's pool threads) until every probe has finished, within the time limit plus half a
// second. It may run on several threads at once. The window cache has its own mutex, held only
// while the list is searched or rewritten.
#pragma once
#include <cpprest/json.h>
#include <cstdint>
#include <optional>
#include <string>

#include "instances/products.h"

// The Instance records, in product table order and then slot order. product nullptr: all.
web::json::value DiscoverInstances(const web::json::value& clientInfo, int timeLimitSeconds,
                                   const ProductInfo* product);
int ListenerPort(const ProductInfo& product);
std::string InstanceUrl(const ProductInfo& product, const std::string& instanceName);
// First non-empty of "label" and "windowTitle", else empty.
std::string InstanceDisplayName(const web::json::value& instance);

struct ProcessWindow {
  std::optional<uint64_t> window;
  std::string title;
};
ProcessWindow FindProcessWindow(uint32_t processId);
std::optional<uint64_t> WindowOfProcess(uint32_t processId);
