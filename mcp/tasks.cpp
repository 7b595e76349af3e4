// The task table of the tasks extension: the grace that decides between a direct answer and a
// task handle, the tasks and their states, their time-to-live and cap, and the answers of
// tasks/get, tasks/update and tasks/cancel.
#include "mcp/tasks.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include "mcp/subscriptions.h"
#include "platform/timer.h"
#include "trace/identity.h"
#include "trace/trace.h"
#include "wire/json.h"
#include "wire/json_members.h"
#include "wire/json_wire.h"
#include "wire/jsonrpc.h"

using web::json::value;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

constexpr int32_t kInvalidParams = -32602;

// An ISO 8601 time stamp in UTC with milliseconds, e.g. "2026-07-28T10:30:00.250Z".
std::string IsoTime(system_clock::time_point at) {
  auto day = std::chrono::floor<std::chrono::days>(at);
  std::chrono::year_month_day date{day};
  std::chrono::hh_mm_ss<milliseconds> time{std::chrono::duration_cast<milliseconds>(at - day)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

// A task id is the bearer of the call's result: 128 random bits, as a UUID's text shows them.
std::string NewTaskId() {
  static std::mutex lock;
  static std::mt19937_64 generator{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  uint64_t high, low;
  {
    std::lock_guard<std::mutex> guard(lock);
    high = generator();
    low = generator();
  }
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xffff), static_cast<unsigned>(high & 0xffff),
                static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xffffffffffffULL));
  return text;
}

const char* StatusName(int status) {
  static const char* const names[] = {"working", "completed", "failed", "cancelled"};
  return names[status];
}

long long Milliseconds(steady_clock::duration duration) {
  return std::chrono::duration_cast<milliseconds>(duration).count();
}

// The text of the member of that name of an answer given as a message or as text; empty when it
// has none.
std::string MemberText(const Answer& answer, std::string_view name) {
  if (!answer.text.empty()) {
    auto span = wire::FindMemberValue(answer.text, name);
    return span ? answer.text.substr(span->begin, span->end - span->begin) : std::string();
  }
  if (!answer.message.is_object()) return {};
  const value* member = wire::Find(answer.message, name);
  return member ? wire::SerializeJson(*member) : std::string();
}

std::optional<std::string> TaskIdOf(const value& params) {
  const value* member = StringMember(params, "taskId");
  if (member == nullptr) return std::nullopt;
  return std::string(wire::Text(*member));
}

Answer NoTaskId(const value& id) {
  return {MakeError(id, kInvalidParams, "Invalid params: taskId must be a string"), {}};
}

}  // namespace

bool DeclaresTasksExtension(const value& clientCapabilities) {
  const value* extensions = ObjectMember(clientCapabilities, "extensions");
  return extensions != nullptr && ObjectMember(*extensions, kTasksExtensionId) != nullptr;
}

TaskableCall::TaskableCall(pplx::cancellation_token requestCancel, std::shared_ptr<ProductCallProgress> progress)
    : requestCancel_(std::move(requestCancel)), progress_(std::move(progress)) {
  if (requestCancel_.is_cancelable()) {
    // Holds no pointer to this object: the callback may still run while the call goes.
    registration_ = requestCancel_.register_callback([source = source_, left = leftRequest_] {
      if (!left->load()) source.cancel();
    });
  }
}

TaskableCall::~TaskableCall() { LeaveRequest(); }

void TaskableCall::LeaveRequest() {
  if (leftRequest_->exchange(true)) return;
  if (requestCancel_.is_cancelable()) requestCancel_.deregister_callback(registration_);
}

namespace {

enum class Status { kWorking, kCompleted, kFailed, kCancelled };

struct Task {
  std::string id;
  Status status = Status::kWorking;
  // While it works: the call, whose token tasks/cancel cancels and whose progress tells its state.
  std::shared_ptr<TaskableCall> call;
  std::string statusMessage;
  // Once completed: the result's text; once failed: the error's.
  std::shared_ptr<const std::string> payload;
  size_t heldBytes = 0;
  system_clock::time_point createdAt = system_clock::now();
  system_clock::time_point lastUpdatedAt = createdAt;
  steady_clock::time_point created = steady_clock::now();
  steady_clock::time_point ended{};
  platform::OneShotTimer expiry;
};

// A task as it stands, taken under the lock: its shape, and its result's text shared, not copied.
// The text of the two together is made after the lock is let go (a result may be megabytes).
struct TaskShape {
  value handle;
  Status status = Status::kWorking;
  std::shared_ptr<const std::string> payload;
};

// Which of the two came first for a call offered as a task: its answer or the end of the grace.
struct Offer {
  enum class Decision { kOpen, kDirect, kTask };
  std::mutex lock;  // guards decision and taskId
  Decision decision = Decision::kOpen;
  std::string taskId;
  pplx::task_completion_event<std::shared_ptr<Answer>> reply;
  platform::OneShotTimer grace;
};

struct State {
  std::mutex lock;
  std::map<std::string, Task> tasks;
  // Ids of tasks dropped after their time-to-live, newest last, as many as tasks are kept: they
  // are told from ids that never were.
  std::deque<std::string> expired;
  std::shared_ptr<wire::BodyBudget> budget;
  milliseconds keepAfterEnd{0};
  size_t maxTasks = 0;

  bool IsExpired(const std::string& taskId) const {
    return std::find(expired.begin(), expired.end(), taskId) != expired.end();
  }
  void Forget(std::map<std::string, Task>::iterator task, bool asExpired) {
    task->second.expiry.Stop();
    if (task->second.heldBytes > 0) budget->Give(task->second.heldBytes);
    if (asExpired) {
      expired.push_back(task->first);
      if (expired.size() > maxTasks) expired.pop_front();
    }
    tasks.erase(task);
  }
  // Under the lock.
  void DropExpired(steady_clock::time_point now) {
    for (auto task = tasks.begin(); task != tasks.end();) {
      auto next = std::next(task);
      if (task->second.status != Status::kWorking && now - task->second.ended >= keepAfterEnd)
        Forget(task, true);
      task = next;
    }
  }
};

}  // namespace

class TaskTable::Core : public std::enable_shared_from_this<TaskTable::Core> {
 public:
  Core(TaskLimits limits, Notifier notify);
  ~Core();

  Answer AnswerOrOffer(const value& id, Answer answer, std::shared_ptr<TaskableCall> call,
                       std::function<Answer(Answer)> finish);
  Answer GetAnswer(const value& id, const value& params);
  Answer CancelAnswer(const value& id, const value& params);
  Answer UpdateAnswer(const value& id, const value& params);
  bool Knows(const std::string& taskId);
  std::string DetailedTaskText(const std::string& taskId);
  size_t Size();
  size_t HeldBytes();

 private:
  std::string CreateTask(const std::shared_ptr<TaskableCall>& call);
  void DropTask(const std::string& taskId);
  void Finish(const std::string& taskId, Status status, std::string payload, std::string statusMessage,
              size_t heldBytes);
  void TakeAnswer(const std::string& taskId, pplx::task<std::shared_ptr<Answer>> arrived,
                  const std::function<Answer(Answer)>& finish);
  bool IsWorking(const std::string& taskId);
  void OfferAsTask(Offer& offer, const std::shared_ptr<TaskableCall>& call, const value& id,
                   const std::function<Answer(Answer)>& finish);
  bool MakeRoom();
  void Notify(const std::string& taskId, const std::string& detailed);
  TaskShape ShapeOf(const Task& task) const;
  static std::string DetailedText(const TaskShape& shape);
  value HandleOf(const Task& task) const;
  Answer TaskError(const value& id, const std::string& taskId, const char* doing);

  const TaskLimits limits_;
  const Notifier notify_;
  // Shared with the timers of finished tasks, which hold it weakly.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TaskTable::Core::Core(TaskLimits limits, Notifier notify)
    : limits_(std::move(limits)), notify_(std::move(notify)) {
  state_->budget = limits_.budget;
  state_->keepAfterEnd = limits_.keepAfterEnd;
  state_->maxTasks = limits_.maxTasks;
}

TaskTable::Core::~Core() {
  std::lock_guard<std::mutex> guard(state_->lock);
  while (!state_->tasks.empty()) state_->Forget(state_->tasks.begin(), false);
}

TaskTable::TaskTable(TaskLimits limits, Notifier notify)
    : core_(std::make_shared<Core>(std::move(limits), std::move(notify))) {}

TaskTable::~TaskTable() = default;

Answer TaskTable::AnswerOrOffer(const value& id, Answer answer, std::shared_ptr<TaskableCall> call,
                                std::function<Answer(Answer)> finish) {
  return core_->AnswerOrOffer(id, std::move(answer), std::move(call), std::move(finish));
}
Answer TaskTable::GetAnswer(const value& id, const value& params) { return core_->GetAnswer(id, params); }
Answer TaskTable::CancelAnswer(const value& id, const value& params) { return core_->CancelAnswer(id, params); }
Answer TaskTable::UpdateAnswer(const value& id, const value& params) { return core_->UpdateAnswer(id, params); }
bool TaskTable::Knows(const std::string& taskId) { return core_->Knows(taskId); }
std::string TaskTable::DetailedTaskText(const std::string& taskId) { return core_->DetailedTaskText(taskId); }
size_t TaskTable::Size() { return core_->Size(); }
size_t TaskTable::HeldBytes() { return core_->HeldBytes(); }

TaskTable& TaskTable::Process() {
  // Never destroyed: answers of calls may arrive until _exit.
  static TaskTable* table = new TaskTable(TaskLimits{}, [](const std::string& taskId, const std::string& detailed) {
    NotifyTaskSubscribers(taskId, detailed);
  });
  return *table;
}

std::string TaskTable::Core::CreateTask(const std::shared_ptr<TaskableCall>& call) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->DropExpired(steady_clock::now());
  if (state_->tasks.size() >= limits_.maxTasks && !MakeRoom()) return {};
  std::string taskId = NewTaskId();
  Task task;
  task.id = taskId;
  task.call = call;
  state_->tasks.emplace(taskId, std::move(task));
  return taskId;
}

// Under the lock: drops the finished task that ended first; false when every task still works.
bool TaskTable::Core::MakeRoom() {
  auto oldest = state_->tasks.end();
  for (auto task = state_->tasks.begin(); task != state_->tasks.end(); ++task) {
    if (task->second.status == Status::kWorking) continue;
    if (oldest == state_->tasks.end() || task->second.ended < oldest->second.ended) oldest = task;
  }
  if (oldest == state_->tasks.end()) return false;
  state_->Forget(oldest, true);
  return true;
}

void TaskTable::Core::DropTask(const std::string& taskId) {
  std::lock_guard<std::mutex> guard(state_->lock);
  auto task = state_->tasks.find(taskId);
  if (task != state_->tasks.end()) state_->Forget(task, false);
}

void TaskTable::Core::Finish(const std::string& taskId, Status status, std::string payload,
                             std::string statusMessage, size_t heldBytes) {
  bool finished = false;
  std::optional<TaskShape> ended;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    auto found = state_->tasks.find(taskId);
    if (found != state_->tasks.end() && found->second.status == Status::kWorking) {
      Task& task = found->second;
      task.status = status;
      task.call.reset();
      task.statusMessage = std::move(statusMessage);
      if (!payload.empty()) task.payload = std::make_shared<const std::string>(std::move(payload));
      task.heldBytes = heldBytes;
      task.ended = steady_clock::now();
      task.lastUpdatedAt = system_clock::now();
      // What it holds is let go at its time even when nobody asks the table again.
      std::weak_ptr<State> state = state_;
      task.expiry = platform::StartOneShotTimer(limits_.keepAfterEnd, [state] {
        pplx::create_task([state] {
          if (auto alive = state.lock()) {
            std::lock_guard<std::mutex> guard(alive->lock);
            alive->DropExpired(steady_clock::now());
          }
        });
      });
      // Its end is told as it stands now: a task kept for no time may be gone before the notice goes.
      if (notify_) ended = ShapeOf(task);
      finished = true;
    }
  }
  // A task cancelled or dropped meanwhile keeps nothing of the answer.
  if (!finished) {
    if (heldBytes > 0) limits_.budget->Give(heldBytes);
    return;
  }
  WriteTrace("Hub", "Task", FormatText("task %s %s", {taskId, StatusName(static_cast<int>(status))}));
  if (ended) Notify(taskId, DetailedText(*ended));
}

void TaskTable::Core::TakeAnswer(const std::string& taskId, pplx::task<std::shared_ptr<Answer>> arrived,
                                 const std::function<Answer(Answer)>& finish) {
  // A task cancelled (or dropped) before its answer came keeps nothing of it.
  if (!IsWorking(taskId)) return;
  Status status = Status::kCompleted;
  std::string payload, statusMessage;
  try {
    Answer answer = finish(std::move(*arrived.get()));
    if (answer.IsNothing()) {
      Finish(taskId, Status::kCancelled, {}, "Cancelled by the client.", 0);
      return;
    }
    payload = MemberText(answer, "result");
    if (payload.empty()) {
      // The error a direct answer would have been.
      status = Status::kFailed;
      payload = MemberText(answer, "error");
      if (answer.message.is_object()) {
        const value* error = ObjectMember(answer.message, "error");
        const value* message = error ? StringMember(*error, "message") : nullptr;
        if (message != nullptr) statusMessage = wire::Text(*message);
      }
    }
  } catch (const std::exception& e) {
    // A direct answer would have been the line task's internal error.
    status = Status::kFailed;
    statusMessage = WidenText(e.what());
    value error = value::object();
    wire::Set(error, "code", value::number(-32603));
    wire::Set(error, "message", wire::String(statusMessage));
    payload = wire::SerializeJson(error);
  }
  size_t held = payload.size();
  if (!limits_.budget->Take(held)) {
    // Held beside every body still arriving, a result may not take the hub past its cap: the
    // task completes with a failed tool result that says so.
    WriteTrace("Hub", "Task",
               FormatText("task %s: its result (%s bytes) is more than the hub may hold now",
                          {taskId, std::to_string(payload.size())}));
    status = Status::kCompleted;
    statusMessage.clear();
    Answer failed = finish(Answer{MakeResult(value::null(), MakeToolResult(FormatText(
        "The result (%s bytes) could not be kept for its task: the hub holds as many answers as it may at once. "
        "Call the tool again.", {std::to_string(payload.size())}), true)), {}});
    payload = MemberText(failed, "result");
    held = 0;  // a few hundred bytes, held outside the budget so that the task always tells why
  }
  Finish(taskId, status, std::move(payload), std::move(statusMessage), held);
}

Answer TaskTable::Core::AnswerOrOffer(const value& id, Answer answer, std::shared_ptr<TaskableCall> call,
                                      std::function<Answer(Answer)> finish) {
  if (!answer.pending) return finish(std::move(answer));
  auto offer = std::make_shared<Offer>();
  PendingAnswer pending = std::move(*answer.pending);
  pplx::task_completion_event<void> graceEnded;
  offer->grace = platform::StartOneShotTimer(limits_.grace, [graceEnded] { graceEnded.set(); });

  auto self = shared_from_this();
  pending.then([self, offer, finish](PendingAnswer arrived) {
    std::string taskId;
    {
      std::lock_guard<std::mutex> guard(offer->lock);
      if (offer->decision == Offer::Decision::kOpen) offer->decision = Offer::Decision::kDirect;
      else taskId = offer->taskId;
    }
    if (taskId.empty()) {
      offer->grace.Stop();
      try {
        offer->reply.set(std::make_shared<Answer>(finish(std::move(*arrived.get()))));
      } catch (...) {
        offer->reply.set_exception(std::current_exception());
      }
      return;
    }
    self->TakeAnswer(taskId, std::move(arrived), finish);
  });

  pplx::create_task(graceEnded).then([self, offer, call, id, finish] {
    self->OfferAsTask(*offer, call, id, finish);
  });

  Answer later;
  later.pending = pplx::create_task(offer->reply);
  return later;
}

// At the end of the grace, when the answer has not come: the call becomes a task, and the
// request is answered with its handle.
void TaskTable::Core::OfferAsTask(Offer& offer, const std::shared_ptr<TaskableCall>& call, const value& id,
                                  const std::function<Answer(Answer)>& finish) {
  {
    std::lock_guard<std::mutex> guard(offer.lock);
    if (offer.decision != Offer::Decision::kOpen) return;
  }
  // A call its request cancelled ends as a cancelled request does: it is no task of anyone's.
  if (call->Token().is_canceled()) return;
  std::string taskId = CreateTask(call);
  if (taskId.empty()) {
    WriteTrace("Hub", "Task", FormatText("no task: %s tasks work already", {std::to_string(limits_.maxTasks)}));
    return;  // answered directly, whenever its answer comes
  }
  bool offered = false;
  {
    std::lock_guard<std::mutex> guard(offer.lock);
    if (offer.decision == Offer::Decision::kOpen) {
      offer.decision = Offer::Decision::kTask;
      offer.taskId = taskId;
      offered = true;
    }
  }
  if (!offered) {  // the answer came meanwhile, and went out directly
    DropTask(taskId);
    return;
  }
  call->LeaveRequest();
  value handle;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    auto task = state_->tasks.find(taskId);
    if (task != state_->tasks.end()) handle = HandleOf(task->second);
  }
  if (handle.is_null()) {
    // Finished and dropped already (a table of a tiny time-to-live): the handle of a task gone.
    handle = value::object();
    wire::Set(handle, "resultType", wire::String("task"));
    wire::Set(handle, "taskId", wire::String(taskId));
    wire::Set(handle, "status", wire::String("working"));
    wire::Set(handle, "createdAt", wire::String(IsoTime(system_clock::now())));
    wire::Set(handle, "lastUpdatedAt", wire::String(IsoTime(system_clock::now())));
    wire::Set(handle, "ttlMs", value::number(static_cast<int64_t>(limits_.keepAfterEnd.count())));
  }
  WriteTrace("Hub", "Task", FormatText("task %s working: %s", {taskId, call->Progress()->Describe()}));
  try {
    offer.reply.set(std::make_shared<Answer>(finish(Answer{MakeResult(id, std::move(handle)), {}})));
  } catch (...) {
    offer.reply.set_exception(std::current_exception());
  }
}

// Under the lock. The members every shape of the task has, by name.
value TaskTable::Core::HandleOf(const Task& task) const {
  value handle = value::object();
  wire::Set(handle, "resultType", wire::String("task"));
  wire::Set(handle, "taskId", wire::String(task.id));
  wire::Set(handle, "status", wire::String(StatusName(static_cast<int>(task.status))));
  std::string message = task.status == Status::kWorking && task.call && task.call->Progress()
                            ? task.call->Progress()->Describe()
                            : task.statusMessage;
  if (!message.empty()) wire::Set(handle, "statusMessage", wire::String(message));
  wire::Set(handle, "createdAt", wire::String(IsoTime(task.createdAt)));
  wire::Set(handle, "lastUpdatedAt", wire::String(IsoTime(task.lastUpdatedAt)));
  // From its creation: a working task lasts at most as long as the longest call, then is kept.
  long long ttl = task.status == Status::kWorking ? limits_.longestCall.count()
                                                   : Milliseconds(task.ended - task.created);
  wire::Set(handle, "ttlMs", value::number(static_cast<int64_t>(ttl + limits_.keepAfterEnd.count())));
  wire::Set(handle, "pollIntervalMs", value::number(static_cast<int64_t>(limits_.pollInterval.count())));
  return handle;
}

// Under the lock.
TaskShape TaskTable::Core::ShapeOf(const Task& task) const { return {HandleOf(task), task.status, task.payload}; }

// The task as tasks/get and its notifications give it, resultType aside; the result as text.
std::string TaskTable::Core::DetailedText(const TaskShape& shape) {
  value handle = shape.handle;
  wire::Erase(handle, "resultType");
  std::string text = wire::SerializeJson(handle);
  if (shape.payload && shape.status == Status::kCompleted) return wire::SetMembers(text, {{"result", *shape.payload}});
  if (shape.payload && shape.status == Status::kFailed) return wire::SetMembers(text, {{"error", *shape.payload}});
  return text;
}

std::string TaskTable::Core::DetailedTaskText(const std::string& taskId) {
  std::optional<TaskShape> shape;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    auto task = state_->tasks.find(taskId);
    if (task != state_->tasks.end()) shape = ShapeOf(task->second);
  }
  return shape ? DetailedText(*shape) : std::string();
}

void TaskTable::Core::Notify(const std::string& taskId, const std::string& detailed) {
  if (!notify_ || detailed.empty()) return;
  try {
    notify_(taskId, detailed);
  } catch (const std::exception& e) {
    WriteTrace("Hub", "Task", FormatText("task %s: not notified: %s", {taskId, WidenText(e.what())}));
  }
}

Answer TaskTable::Core::TaskError(const value& id, const std::string& taskId, const char* doing) {
  bool expired;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    expired = state_->IsExpired(taskId);
  }
  std::string message = FormatText("Failed to %s task: %s", {doing, expired ? "Task has expired" : "Task not found"});
  WriteTrace("Hub", "Task", FormatText("task %s: %s", {taskId, message}));
  return {MakeError(id, kInvalidParams, message), {}};
}

Answer TaskTable::Core::GetAnswer(const value& id, const value& params) {
  auto taskId = TaskIdOf(params);
  if (!taskId) return NoTaskId(id);
  std::optional<TaskShape> shape;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->DropExpired(steady_clock::now());
    auto task = state_->tasks.find(*taskId);
    if (task != state_->tasks.end()) shape = ShapeOf(task->second);
  }
  if (!shape) return TaskError(id, *taskId, "retrieve");
  std::string text = "{\"id\":" + wire::SerializeUnchecked(id) + ",\"jsonrpc\":\"2.0\",\"result\":";
  return {value::null(), text + DetailedText(*shape) + "}"};
}

Answer TaskTable::Core::CancelAnswer(const value& id, const value& params) {
  auto taskId = TaskIdOf(params);
  if (!taskId) return NoTaskId(id);
  std::string cancelledId = *taskId;
  std::shared_ptr<TaskableCall> call;
  bool known = false;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->DropExpired(steady_clock::now());
    auto task = state_->tasks.find(cancelledId);
    if (task != state_->tasks.end()) {
      known = true;
      call = task->second.status == Status::kWorking ? task->second.call : nullptr;
    }
  }
  if (!known) return TaskError(id, cancelledId, "cancel");
  if (call) {
    // The task reads cancelled first, so that the call's own end, which the cancellation brings,
    // finds it ended and keeps nothing of it.
    Finish(cancelledId, Status::kCancelled, {}, "Cancelled by the client.", 0);
    call->Cancel();
  }
  return {MakeResult(id, value::object()), {}};
}

Answer TaskTable::Core::UpdateAnswer(const value& id, const value& params) {
  auto taskId = TaskIdOf(params);
  if (!taskId) return NoTaskId(id);
  std::string updatedId = *taskId;
  if (!Knows(updatedId)) return TaskError(id, updatedId, "update");
  return {MakeResult(id, value::object()), {}};
}

bool TaskTable::Core::IsWorking(const std::string& taskId) {
  std::lock_guard<std::mutex> guard(state_->lock);
  auto task = state_->tasks.find(taskId);
  return task != state_->tasks.end() && task->second.status == Status::kWorking;
}

bool TaskTable::Core::Knows(const std::string& taskId) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->DropExpired(steady_clock::now());
  return state_->tasks.count(taskId) > 0;
}

size_t TaskTable::Core::Size() {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->tasks.size();
}

size_t TaskTable::Core::HeldBytes() {
  std::lock_guard<std::mutex> guard(state_->lock);
  size_t held = 0;
  for (const auto& [taskId, task] : state_->tasks) held += task.heldBytes;
  return held;
}
