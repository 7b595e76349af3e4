// Tasks of the stateless revision (the extension io.modelcontextprotocol/tasks): a product tool
// call that a client declaring the extension makes, and that is not answered within a short
// grace, is answered with a task handle instead of holding the request open; the client then
// polls tasks/get for the call's state, may end it with tasks/cancel, and may hear of its changes
// on a listen. A call answered within the grace is answered directly, so quick calls cost
// nothing, and a client that did not declare the extension never reaches this unit.
//
// The unit owns the task table, its lock and its timers. The modern era hands it what it needs
// and nothing more: the request's cancellation token and the call's progress before the call is
// routed (a TaskableCall), then the call's answer and the edge that finishes an answer of the
// revision (AnswerOrOffer); tasks/get, tasks/update and tasks/cancel are answered by the table.
//
// Thread contract: any thread; nothing here waits. The table's lock guards the tasks and the
// list of expired ids, and is held only to read or change them: never while a notification is
// written, a call's token is cancelled or an answer is finished. The grace and each finished
// task's time-to-live are one-shot timers of the platform whose callbacks only complete an event
// or schedule a task on the HTTP library's pool; the end of a grace and the answer of a call
// reach the table on that pool, where the task is made or filled in and its listeners told (through
// a writer that never blocks).
#pragma once
#include <cpprest/json.h>
#include <pplx/pplxtasks.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "instances/forwarding.h"
#include "mcp/answer.h"
#include "wire/http.h"

constexpr const char* kTasksExtensionId = "io.modelcontextprotocol/tasks";

// Whether a request's client capabilities (its "_meta" entry of them) declare the extension: an
// object under "extensions" named kTasksExtensionId.
bool DeclaresTasksExtension(const web::json::value& clientCapabilities);

// The limits of a table; the process's table has the defaults.
struct TaskLimits {
  // How long a call may take before its request is answered with a task handle: about a second,
  // long enough for a product's quick answer (most come in well under 100 ms, with discovery)
  // to go out directly, short enough that a client never waits near its own limit.
  std::chrono::milliseconds grace{1000};
  // How long a task is kept after it ended: a client that polls at the suggested interval reads
  // the result within seconds; ten minutes leave room for one that was busy or reconnecting, and
  // bound what finished tasks hold.
  std::chrono::milliseconds keepAfterEnd{std::chrono::minutes(10)};
  // The most tasks kept at once; past it a finished task is dropped (the oldest ended first),
  // and when every task still works the call is answered directly, as without the extension.
  size_t maxTasks = 4096;
  // What a client is asked to poll at: a product call takes seconds to hours.
  std::chrono::milliseconds pollInterval{1000};
  // Where the room for held results is taken from, with the bodies of every exchange.
  std::shared_ptr<wire::BodyBudget> budget = wire::BodyBudget::Shared();
  // How long a call may work at most (the forwarding's own limit): a working task's ttlMs.
  std::chrono::milliseconds longestCall{std::chrono::hours(2)};
};

// One product call that may become a task, made before the call is routed: its token is the one
// the call waits with. Until the call is offered as a task the request's own cancellation
// cancels it; once it is a task only tasks/cancel does (notifications/cancelled names requests,
// never tasks).
class TaskableCall {
 public:
  TaskableCall(pplx::cancellation_token requestCancel, std::shared_ptr<ProductCallProgress> progress);
  ~TaskableCall();
  TaskableCall(const TaskableCall&) = delete;
  TaskableCall& operator=(const TaskableCall&) = delete;

  pplx::cancellation_token Token() const { return source_.get_token(); }
  const std::shared_ptr<ProductCallProgress>& Progress() const { return progress_; }
  // From now on only the task's cancellation ends the call.
  void LeaveRequest();
  void Cancel() { source_.cancel(); }

 private:
  pplx::cancellation_token_source source_;
  pplx::cancellation_token requestCancel_;
  pplx::cancellation_token_registration registration_;
  // Shared with the request token's callback, which may run while the call goes.
  std::shared_ptr<std::atomic<bool>> leftRequest_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ProductCallProgress> progress_;
};

class TaskTable {
 public:
  // What the table tells of a task's change: the task id and its state as tasks/get gives it
  // (without resultType and _meta), as a JSON object text.
  using Notifier = std::function<void(const std::string& taskId, const std::string& detailedTask)>;

  explicit TaskTable(TaskLimits limits = {}, Notifier notify = nullptr);
  // Lets go of every task; the answers of calls still on their way are dropped when they come.
  ~TaskTable();
  TaskTable(const TaskTable&) = delete;
  TaskTable& operator=(const TaskTable&) = delete;

  // The process's table, whose changes go to the listens that asked for them.
  static TaskTable& Process();

  // The tools/call answer of a client that declared the extension: the call's own answer,
  // finished, when it arrives within the grace; a task handle (resultType "task"), finished,
  // when the grace ends first, the task then taking the call's answer when it comes. A call that
  // could not be kept as a task (the table full of working tasks) is answered directly whenever
  // its answer comes. finish is the revision's edge for the answers of tools/call.
  Answer AnswerOrOffer(const web::json::value& id, Answer answer, std::shared_ptr<TaskableCall> call,
                       std::function<Answer(Answer)> finish);

  // tasks/get: the task as it is now (working with its status message; completed with the result
  // a direct answer would have carried; failed with the error it would have been; cancelled), as
  // an answer text without resultType and _meta; the error -32602 for an unknown or expired id.
  Answer GetAnswer(const web::json::value& id, const web::json::value& params);
  // tasks/cancel: a working task's call is cancelled, as a cancelled request's is, and the task
  // reads cancelled; a finished one stays as it is. An empty acknowledgement, or -32602.
  Answer CancelAnswer(const web::json::value& id, const web::json::value& params);
  // tasks/update: no task of the hub ever asks for input, so there is nothing outstanding to
  // answer; acknowledged for a known task, -32602 otherwise.
  Answer UpdateAnswer(const web::json::value& id, const web::json::value& params);

  // Whether a task of that id is kept (a listen agrees to hear only of those).
  bool Knows(const std::string& taskId);
  // The task's state as a notification of it carries it; empty when there is no such task.
  std::string DetailedTaskText(const std::string& taskId);
  // How many tasks are kept, and the bytes their results hold.
  size_t Size();
  size_t HeldBytes();

 private:
  // Everything the table holds, shared with the continuations of the calls offered to it and
  // with its timers, so that an answer arriving late never meets a table gone.
  class Core;
  std::shared_ptr<Core> core_;
};
