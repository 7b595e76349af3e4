// Requests in flight by id, and their cancellation by notifications/cancelled.
#include "mcp/cancellation.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "wire/json_wire.h"

namespace {

struct EarlyCancellation {
  std::string key;
  std::chrono::steady_clock::time_point at;
};

struct Registry {
  std::mutex lock;
  std::multimap<std::string, pplx::cancellation_token_source> inFlight;
  // Cancellations whose request was not in flight yet, oldest first.
  std::deque<EarlyCancellation> early;
  // Ids of requests that ended lately, oldest first: a cancellation that arrives after its
  // request ended must not be kept for a later request that reuses the id.
  std::deque<std::string> ended;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: line tasks may run until _exit
  return *registry;
}

void DropStaleEarly(Registry& registry, std::chrono::steady_clock::time_point now) {
  while (!registry.early.empty() && now - registry.early.front().at > kEarlyCancellationLimit)
    registry.early.pop_front();
}

// Takes an early cancellation of that key out of the list; true when there was one.
bool TakeEarly(Registry& registry, const std::string& key) {
  DropStaleEarly(registry, std::chrono::steady_clock::now());
  auto found = std::find_if(registry.early.begin(), registry.early.end(),
                            [&key](const EarlyCancellation& early) { return early.key == key; });
  if (found == registry.early.end()) return false;
  registry.early.erase(found);
  return true;
}

// Cancels what is in flight under the key an id is known by (RequestIdKey, RequestId::Text).
bool CancelRequestKeyed(const std::string& key) {
  if (key.empty()) return false;
  Registry& registry = TheRegistry();
  std::vector<pplx::cancellation_token_source> toCancel;
  {
    std::lock_guard<std::mutex> guard(registry.lock);
    auto [first, last] = registry.inFlight.equal_range(key);
    for (auto entry = first; entry != last; ++entry) toCancel.push_back(entry->second);
    if (toCancel.empty()) {
      bool endedLately = std::find(registry.ended.begin(), registry.ended.end(), key) != registry.ended.end();
      if (!endedLately) {
        auto now = std::chrono::steady_clock::now();
        DropStaleEarly(registry, now);
        registry.early.push_back({key, now});
        if (registry.early.size() > kEarlyCancellations) registry.early.pop_front();
      }
      return false;
    }
  }
  // The callbacks of a cancellation (the waits it ends) run here, outside the lock.
  for (auto& source : toCancel) source.cancel();
  return true;
}

}  // namespace

std::string RequestIdKey(const web::json::value& id) {
  try {
    return wire::SerializeJson(id);
  } catch (const std::exception&) {
    return std::string();  // an id JSON cannot carry is never matched
  }
}

RequestInFlight::RequestInFlight(const web::json::value& id) : RequestInFlight(RequestIdKey(id)) {}

RequestInFlight::RequestInFlight(const RequestId& id) : RequestInFlight(id.Text()) {}

RequestInFlight::RequestInFlight(std::string key) : key_(std::move(key)) {
  Registry& registry = TheRegistry();
  bool cancelledEarly;
  {
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.inFlight.emplace(key_, source_);
    registry.ended.erase(std::remove(registry.ended.begin(), registry.ended.end(), key_), registry.ended.end());
    cancelledEarly = TakeEarly(registry, key_);
  }
  if (cancelledEarly) source_.cancel();
}

RequestInFlight::~RequestInFlight() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  auto [first, last] = registry.inFlight.equal_range(key_);
  for (auto entry = first; entry != last; ++entry) {
    if (entry->second == source_) {
      registry.inFlight.erase(entry);
      break;
    }
  }
  registry.ended.push_back(key_);
  if (registry.ended.size() > kEarlyCancellations) registry.ended.pop_front();
}

bool CancelRequest(const web::json::value& requestId) { return CancelRequestKeyed(RequestIdKey(requestId)); }

bool CancelRequest(const RequestId& requestId) { return CancelRequestKeyed(requestId.Text()); }

bool TakeEarlyCancellation(const web::json::value& requestId) {
  std::string key = RequestIdKey(requestId);
  if (key.empty()) return false;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  return TakeEarly(registry, key);
}
