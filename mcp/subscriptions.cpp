// subscriptions/listen: the acknowledgement, the table of listens, and the tagged notifications.
#include "mcp/subscriptions.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "mcp/cancellation.h"
#include "trace/identity.h"
#include "trace/trace.h"
#include "wire/json.h"
#include "wire/json_wire.h"
#include "wire/jsonrpc.h"

using web::json::value;

namespace {

constexpr const char* kSubscriptionIdKey = "io.modelcontextprotocol/subscriptionId";

struct Subscription {
  value id;
  bool toolsListChanged = false;
  std::vector<std::string> taskIds;  // the tasks it hears of
  uint64_t serial = 0;  // tells two listens of one id apart
  // Until its acknowledgement is out, a listen only notes that a change came; the notification
  // follows the acknowledgement, never goes before it.
  bool acknowledged = false;
  bool changedBeforeAcknowledgement = false;
};

// One entry per open listen, keyed by the text RequestIdKey makes of its id. The container would
// hold several entries under one key, but OpenSubscription refuses a key already present. The lock
// covers byId and nextSerial; callers let go of it before they write a message, so a slow writer
// never holds up the table.
struct Subscriptions {
  std::mutex lock;
  std::multimap<std::string, Subscription> byId;
  uint64_t nextSerial = 1;
};

Subscriptions& Table() {
  static Subscriptions* table = new Subscriptions;  // never destroyed: tasks may run until _exit
  return *table;
}

MessageWriterSlot& Writer() {
  static MessageWriterSlot* slot = new MessageWriterSlot;  // never destroyed: tasks may run until _exit
  return *slot;
}

MessageWriterSlot& TaskWriter() {
  static MessageWriterSlot* slot = new MessageWriterSlot;  // never destroyed: tasks may run until _exit
  return *slot;
}

// Read at each send of a task notification, so a task writer handed down late takes over from the
// next message on.
std::atomic<bool> taskWriterSet{false};

// Builds {"_meta": {kSubscriptionIdKey: id}}. The id goes in as the JSON value the client sent, so
// a number stays a number and the client can match it to its listen.
value TaggedParams(const value& id) {
  value meta = value::object();
  wire::Set(meta, kSubscriptionIdKey, id);
  value params = value::object();
  wire::Set(params, "_meta", meta);
  return params;
}

// Called without the table's lock. A failed write is traced and swallowed here, so the remaining
// listens in NotifyToolListSubscribers still get their notification.
void WriteToolListChanged(const value& id) {
  value notification = MakeNotification("notifications/tools/list_changed");
  wire::Set(notification, "params", TaggedParams(id));
  WriteTrace("Catalog", "Notify", FormatText("tools/list_changed sent on subscription %s", {RequestIdKey(id)}));
  try {
    Writer().Write(notification);
  } catch (const std::exception& e) {
    WriteTrace("Catalog", "Notify", FormatText("not sent: %s", {WidenText(e.what())}));
  }
}

bool AsksForToolListChanges(const value& params) {
  const value* filter = ObjectMember(params, "notifications");
  const value* tools = filter ? wire::Find(*filter, "toolsListChanged") : nullptr;
  // Only a JSON true counts; a missing member, a string or a number reads as not asked for.
  return tools != nullptr && tools->is_boolean() && tools->as_bool();
}

// The task ids the listen asks for that the hub agrees to send changes of.
std::vector<std::string> AgreedTaskIds(const value& params, const std::function<bool(const std::string&)>& agrees) {
  std::vector<std::string> agreed;
  const value* filter = ObjectMember(params, "notifications");
  const value* asked = filter ? ArrayMember(*filter, "taskIds") : nullptr;
  if (asked == nullptr || !agrees) return agreed;
  for (const value& taskId : asked->as_array()) {
    // The cap counts the ids agreed to, not those asked for: refused, repeated and non-string ones
    // use up no place.
    if (agreed.size() >= kMaxTaskIdsPerListen) break;
    if (!taskId.is_string()) continue;
    std::string text = wire::Text(taskId);
    // The duplicate check comes first, so a repeated id is not put to agrees again. Asked for
    // ["a", "a", "b"] with only "a" agreed to, the result is ["a"].
    if (std::find(agreed.begin(), agreed.end(), text) == agreed.end() && agrees(text)) agreed.push_back(text);
  }
  return agreed;
}

// True for an empty array too, which lets the acknowledgement tell "asked, none agreed" from "not
// asked".
bool AsksForTasks(const value& params) {
  const value* filter = ObjectMember(params, "notifications");
  return filter != nullptr && ArrayMember(*filter, "taskIds") != nullptr;
}

}  // namespace

ListenOpening OpenSubscription(const value& id, const value& params,
                               const std::function<bool(const std::string& taskId)>& agreesToTask) {
  // Its cancellation may have been handled first (each line has a task of its own).
  if (TakeEarlyCancellation(id)) return ListenOpening::kOpened;
  std::string key = RequestIdKey(id);
  // Built before the lock is taken, so agreesToTask, the caller's code, never runs under the
  // table's lock.
  Subscription subscription{id, AsksForToolListChanges(params), AgreedTaskIds(params, agreesToTask)};
  Subscriptions& table = Table();
  {
    std::lock_guard<std::mutex> guard(table.lock);
    // Checked before the cap, so a repeated id is reported as in use even when the table is full.
    // Both checks and the insertion share one lock, so two listens opening at once cannot both
    // pass.
    if (table.byId.count(key) > 0) return ListenOpening::kIdInUse;
    if (table.byId.size() >= kMaxSubscriptions) return ListenOpening::kTooMany;
    subscription.serial = table.nextSerial++;
    table.byId.emplace(key, subscription);
  }
  value honoured = value::object();
  if (subscription.toolsListChanged) wire::Set(honoured, "toolsListChanged", value::boolean(true));
  // Present, as an empty array if need be, when the client sent a taskIds array and a callback was
  // given to judge it.
  if (agreesToTask && AsksForTasks(params)) wire::Set(honoured, "taskIds", MakeStringArray(subscription.taskIds));
  value ackParams = TaggedParams(id);
  wire::Set(ackParams, "notifications", honoured);
  value ack = MakeNotification("notifications/subscriptions/acknowledged");
  wire::Set(ack, "params", ackParams);
  WriteTrace("Hub", "Subscribe", FormatText("subscription %s opened", {key}));
  // The entry is already in the table, unacknowledged, so a tool list change during this write is
  // noted in it rather than lost or sent too early.
  Writer().Write(ack);
  bool notifyNow = false;
  {
    std::lock_guard<std::mutex> guard(table.lock);
    // The entry may have ended in the meantime (a cancellation right after the listen).
    for (auto [first, last] = table.byId.equal_range(key); first != last; ++first) {
      // During the write the listen may have been cancelled and its id opened again; the entry
      // under this key is then another listen's, whose own acknowledgement may not be out yet.
      if (first->second.serial != subscription.serial) continue;
      first->second.acknowledged = true;
      // Read under the same lock that sets acknowledged, so a change is either noted before this
      // point and sent below, or sent by the notifier. Several changes noted meanwhile make one
      // notification.
      notifyNow = first->second.changedBeforeAcknowledgement;
    }
  }
  if (notifyNow) WriteToolListChanged(id);
  return ListenOpening::kOpened;
}

// Stops future notifications only: a notifier that copied the id out of the table before the erase
// may still write its message.
bool EndSubscription(const value& id) {
  std::string key = RequestIdKey(id);
  Subscriptions& table = Table();
  size_t ended;
  {
    std::lock_guard<std::mutex> guard(table.lock);
    ended = table.byId.erase(key);
  }
  if (ended > 0) WriteTrace("Hub", "Subscribe", FormatText("subscription %s ended", {key}));
  return ended > 0;
}

// Collects the ids under the lock and writes after letting it go. Listens not yet acknowledged are
// only flagged, and OpenSubscription sends their notification.
void NotifyToolListSubscribers() {
  std::vector<value> ids;
  Subscriptions& table = Table();
  {
    std::lock_guard<std::mutex> guard(table.lock);
    for (auto& [key, subscription] : table.byId) {
      if (!subscription.toolsListChanged) continue;
      if (subscription.acknowledged) ids.push_back(subscription.id);
      else subscription.changedBeforeAcknowledgement = true;
    }
  }
  for (const value& id : ids) WriteToolListChanged(id);
}

void NotifyTaskSubscribers(const std::string& taskId, const std::string& detailedTask) {
  std::vector<value> ids;
  Subscriptions& table = Table();
  {
    std::lock_guard<std::mutex> guard(table.lock);
    for (auto& [key, subscription] : table.byId) {
      if (!subscription.acknowledged) continue;
      const auto& named = subscription.taskIds;
      if (std::find(named.begin(), named.end(), taskId) != named.end()) ids.push_back(subscription.id);
    }
  }
  // The task's text is parsed only when some listen wants it, and once for all of them.
  if (ids.empty()) return;
  value params = wire::ParseJson(detailedTask);
  for (const value& id : ids) {
    value notification = MakeNotification("notifications/tasks");
    // Each listen gets its own copy, since the "_meta" set next carries that listen's id.
    value tagged = params;
    wire::Set(tagged, "_meta", wire::At(TaggedParams(id), "_meta"));
    wire::Set(notification, "params", std::move(tagged));
    WriteTrace("Hub", "Task",
               FormatText("task %s: notifications/tasks sent on subscription %s", {taskId, RequestIdKey(id)}));
    // Caught for each listen, so one failed write does not keep the change from the others.
    try {
      if (taskWriterSet.load()) TaskWriter().Write(notification);
      else Writer().Write(notification);
    } catch (const std::exception& e) {
      WriteTrace("Hub", "Task", FormatText("not sent: %s", {WidenText(e.what())}));
    }
  }
}

void SetSubscriptionWriter(MessageWriter write) { Writer().Set(std::move(write)); }

void SetTaskNotificationWriter(MessageWriter write) {
  // The slot is filled before the flag is raised, so a sender that sees the flag finds the writer
  // in place.
  TaskWriter().Set(std::move(write));
  taskWriterSet.store(true);
}
