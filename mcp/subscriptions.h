// The change notifications of the stateless revision: a client opens a subscriptions/listen
// request naming what it wants to hear of, gets the acknowledgement first, and from then on
// every change of the tool list as notifications/tools/list_changed tagged with the listen's id,
// and of the tasks it names (a client of the tasks extension) each change as notifications/tasks.
// A listen lasts until notifications/cancelled names it or the input ends (with the process).
// Clients of the handshake keep their own unsolicited notification (catalog/refresh.h).
//
// Thread contract: any thread. The subscriptions are guarded by their own lock, held only to
// read or change the table, never while a message is written. Messages go through the writers
// app/ hands down at start (each slot has a lock of its own, held only to copy it); a task's
// change is told on the HTTP library's pool, through the writer that never blocks.
#pragma once
#include <cpprest/json.h>

#include <cstddef>
#include <functional>
#include <string>

#include "wire/message_writer.h"

// What became of a listen's opening.
enum class ListenOpening {
  kOpened,    // acknowledged and kept (or already cancelled: nothing to keep)
  kTooMany,   // kMaxSubscriptions listens are open already
  kIdInUse,   // a listen of the same request id is open: the two could not be told apart
};

// Opens a listen for the request id with its params ("notifications" the filter): writes the
// acknowledgement, which lists only what the hub honours (toolsListChanged; of the "taskIds"
// asked for, those agreesToTask agrees to, at most kMaxTaskIdsPerListen), then keeps the
// subscription. The listen's answer is never written while it lasts. Refused, with nothing
// written and the open listens left as they are, when kMaxSubscriptions listens are open already
// (a client that never cancels its listens must not grow the hub without end), or when a listen
// of that id is still open (every change would go out twice under one id, and one cancellation
// would end both).
ListenOpening OpenSubscription(const web::json::value& id, const web::json::value& params,
                               const std::function<bool(const std::string& taskId)>& agreesToTask = nullptr);
constexpr size_t kMaxSubscriptions = 64;
constexpr size_t kMaxTaskIdsPerListen = 256;
// Ends the listen of that request id; true when there was one.
bool EndSubscription(const web::json::value& id);
// The change callback's part for listens: one tagged notification per listen that asked for
// tool list changes.
void NotifyToolListSubscribers();
// A task's change for the listens that named it: notifications/tasks whose params are the task
// as tasks/get gives it (detailedTask, a JSON object text), tagged with each listen's id.
void NotifyTaskSubscribers(const std::string& taskId, const std::string& detailedTask);
// The writer of the acknowledgements and notifications: standard output's, handed down at start.
void SetSubscriptionWriter(MessageWriter write);
// The writer of notifications/tasks, which are sent on the HTTP library's pool as a call's answer
// arrives: one that never blocks on the output (it queues the line). Until one is handed, the
// writer of the other notifications.
void SetTaskNotificationWriter(MessageWriter write);
