// The task table: the grace between a direct answer and a task handle, the states a task goes
// through, its cancellation, its time-to-live, the cap on tasks kept, and the room its result
// takes from the answer budget. Calls are played by completion events the test sets.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "mcp/tasks.h"
#include "wire/json.h"
#include "wire/json_wire.h"
#include "wire/jsonrpc.h"

using web::json::value;
using namespace std::chrono_literals;

namespace {

value Json(const std::string& text) { return wire::ParseJson(text); }
std::string Text(const value& v) { return wire::SerializeJson(v); }

// What the table told of its tasks' changes, waited for as they come.
class Heard {
 public:
  // The notifier points at this object. In the tests the Heard is declared before the table, so it
  // is destroyed after the table that calls it.
  TaskTable::Notifier Notifier() {
    return [this](const std::string& taskId, const std::string& detailed) {
      std::lock_guard<std::mutex> guard(lock_);
      seen_.emplace_back(taskId, detailed);
      changed_.notify_all();
    };
  }
  // The nth change (from 0), once it came; nullopt after ten seconds.
  std::optional<value> Wait(size_t nth) {
    // A change that came before the call is returned at once, since the condition looks at how
    // many were seen and not at a new signal.
    std::unique_lock<std::mutex> guard(lock_);
    if (!changed_.wait_for(guard, 10s, [&] { return seen_.size() > nth; })) return std::nullopt;
    return Json(seen_[nth].second);
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock_);
    return seen_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

// The answer a pending answer arrives with, once it came; nullopt after ten seconds.
std::optional<Answer> Arrived(const Answer& answer) {
  // An answer without a pending task has already arrived and is returned as it is.
  if (!answer.pending) return answer;
  // Shared with the continuation and not kept on the stack: if the wait gives up after ten
  // seconds, the continuation may still run and must find the lock and the slot alive.
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto arrived = std::make_shared<std::optional<Answer>>();
  answer.pending->then([done, arrived](PendingAnswer task) {
    Answer got;
    try {
      // get() throws what the task failed with. The failure is turned into a JSON-RPC error, so a
      // test sees it as an answer and does not wait for the full ten seconds.
      got = *task.get();
    } catch (const std::exception& e) {
      got.message = MakeError(value::null(), -32603, e.what());
    }
    std::lock_guard<std::mutex> guard(done->first);
    *arrived = std::move(got);
    done->second.notify_all();
  });
  std::unique_lock<std::mutex> guard(done->first);
  // The condition is checked before the wait begins, so an answer that arrived between then() and
  // this line is not missed.
  if (!done->second.wait_for(guard, 10s, [&] { return arrived->has_value(); })) return std::nullopt;
  return **arrived;
}

// One call on its way: its answer comes when the test gives it.
struct PlayedCall {
  // Stands for the request the call came with. Cancelling it reaches the call until the call
  // becomes a task.
  pplx::cancellation_token_source request;
  std::shared_ptr<ProductCallProgress> progress = std::make_shared<ProductCallProgress>("Mirrow", "list_grids");
  // Members are initialised in the order they are declared, so request and progress have to stand
  // above this line, which uses both.
  std::shared_ptr<TaskableCall> call = std::make_shared<TaskableCall>(request.get_token(), progress);
  pplx::task_completion_event<std::shared_ptr<Answer>> answer;

  // The task completes when the event is set, either with an answer through Give() or with an
  // exception set on the event directly.
  Answer Pending() const {
    Answer pending;
    pending.pending = pplx::create_task(answer);
    return pending;
  }
  void Give(const std::string& resultJson) {
    // The id is 7 whatever id the call was offered under, so tests that read these answers look at
    // the result and not at the id.
    answer.set(std::make_shared<Answer>(Answer{MakeResult(Json("7"), Json(resultJson)), {}}));
  }
};

// The revision's edge, played: every finished result is marked.
Answer Finish(Answer answer) {
  // An error has no result member and passes through unmarked. The added "finished" lets a test
  // see whether the table ran this step on an answer.
  if (value* result = wire::Find(answer.message, "result")) wire::Set(*result, "finished", value::boolean(true));
  return answer;
}

value ResultOf(const Answer& answer) {
  // The table may answer as text or as a tree. Text is looked at first, since the tree carries
  // nothing when the text is filled.
  if (!answer.text.empty()) return wire::At(Json(answer.text), "result");
  return wire::At(answer.message, "result");
}

std::string TaskIdOf(const Answer& handle) { return wire::Text(wire::At(ResultOf(handle), "taskId")); }
value Params(const std::string& taskId) { return Json(R"({"taskId":")" + taskId + R"("})"); }
// Returns the whole message under id 9, so a test can read either its result or its error.
value Get(TaskTable& table, const std::string& taskId) {
  Answer answer = table.GetAnswer(Json("9"), Params(taskId));
  return answer.text.empty() ? answer.message : Json(answer.text);
}

// The budget is held by a shared pointer: the limits are copied into the table, and a test can
// still read Held() on the very budget the table draws from.
TaskLimits Limits(std::chrono::milliseconds grace) {
  TaskLimits limits;
  limits.grace = grace;
  limits.budget = std::make_shared<wire::BodyBudget>(1024 * 1024);
  return limits;
}

// The members are in name order, as the serializer writes them, so results can be compared as
// text.
constexpr const char* kResult = R"({"content":[{"text":"done","type":"text"}],"isError":false})";

// A grace of an hour cannot run out during the test, so the answer has to win. The result is
// marked by Finish, and the table neither keeps a task nor reports a change.
TEST(TaskTable, AnAnswerWithinTheGraceIsTheDirectAnswerAndNoTask) {
  Heard heard;
  TaskTable table(Limits(1h), heard.Notifier());
  PlayedCall call;
  Answer answer = table.AnswerOrOffer(Json("7"), call.Pending(), call.call, Finish);
  ASSERT_TRUE(answer.pending);
  call.Give(kResult);
  auto arrived = Arrived(answer);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(Text(ResultOf(*arrived)), R"({"content":[{"text":"done","type":"text"}],"finished":true,"isError":false})");
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(heard.Count(), 0u);
}

// With no pending task there is nothing to wait for: the answer is finished within the call, and
// the hour of grace plays no part.
TEST(TaskTable, AnAnswerAlreadyThereIsFinishedAtOnce) {
  TaskTable table(Limits(1h));
  Answer answer = table.AnswerOrOffer(Json("7"), Answer{MakeResult(Json("7"), Json(kResult)), {}},
                                      PlayedCall().call, Finish);
  EXPECT_FALSE(answer.pending);
  EXPECT_TRUE(wire::At(ResultOf(answer), "finished").as_bool());
}

TEST(TaskTable, AfterTheGraceTheCallIsATaskThatCompletesWithTheFinishedResult) {
  Heard heard;
  TaskTable table(Limits(1ms), heard.Notifier());
  PlayedCall call;
  call.progress->SetInstance("mirrow-2", "Sales db");
  // The call has not been answered yet, so once the grace of 1 ms is over what arrives is the task
  // handle and not the tool's result.
  auto handle = Arrived(table.AnswerOrOffer(Json("7"), call.Pending(), call.call, Finish));
  ASSERT_TRUE(handle);
  value task = ResultOf(*handle);
  EXPECT_EQ(wire::Text(wire::At(task, "resultType")), "task");
  EXPECT_EQ(wire::Text(wire::At(task, "status")), "working");
  std::string message = wire::Text(wire::At(task, "statusMessage"));
  EXPECT_EQ(message.rfind("Mirrow is working on list_grids on mirrow-2 (Sales db): ", 0), 0u) << message;
  EXPECT_TRUE(wire::At(task, "finished").as_bool()) << "a handle is finished as every answer of the revision";
  std::string taskId = TaskIdOf(*handle);

  value working = wire::At(Get(table, taskId), "result");
  EXPECT_EQ(wire::Text(wire::At(working, "status")), "working");
  // While the task works there is no result member at all, not even a null one.
  EXPECT_FALSE(working.has_field(U("result")));
  EXPECT_FALSE(working.has_field(U("resultType"))) << "tasks/get's resultType is the revision's edge's";

  call.Give(kResult);
  // The result is stored from a continuation, possibly on another thread. Waiting for the change
  // makes sure the task has ended before tasks/get reads it.
  auto changed = heard.Wait(0);
  ASSERT_TRUE(changed);
  EXPECT_EQ(wire::Text(wire::At(*changed, "status")), "completed");
  value completed = wire::At(Get(table, taskId), "result");
  EXPECT_EQ(wire::Text(wire::At(completed, "status")), "completed");
  EXPECT_EQ(Text(wire::At(completed, "result")),
            R"({"content":[{"text":"done","type":"text"}],"finished":true,"isError":false})");
  // The notification carries the same finished result that tasks/get returns, so a client that
  // hears the change need not ask again.
  EXPECT_EQ(Text(wire::At(*changed, "result")), Text(wire::At(completed, "result")));
}

TEST(TaskTable, ATaskFailsOnlyWhereADirectAnswerWouldHaveBeenAJsonRpcError) {
  Heard heard;
  TaskTable table(Limits(1ms), heard.Notifier());
  PlayedCall failing, toolError;
  std::string failingId = TaskIdOf(*Arrived(table.AnswerOrOffer(Json("7"), failing.Pending(), failing.call, Finish)));
  std::string toolErrorId =
      TaskIdOf(*Arrived(table.AnswerOrOffer(Json("8"), toolError.Pending(), toolError.call, Finish)));
  // The call ends with an exception and not with an answer. That becomes error -32603 with the
  // exception's text, which also serves as the status message.
  failing.answer.set_exception(std::runtime_error("the handler broke"));
  // Waiting here fixes the order of the changes: the failure is number 0 and the tool error number
  // 1.
  ASSERT_TRUE(heard.Wait(0));
  // A tool that reports isError has still given a proper result, so its task reads completed and
  // the flag stays inside the result.
  toolError.Give(R"({"content":[{"text":"no such grid","type":"text"}],"isError":true})");
  ASSERT_TRUE(heard.Wait(1));

  value failed = wire::At(Get(table, failingId), "result");
  EXPECT_EQ(wire::Text(wire::At(failed, "status")), "failed");
  EXPECT_EQ(Text(wire::At(failed, "error")), R"({"code":-32603,"message":"the handler broke"})");
  EXPECT_EQ(wire::Text(wire::At(failed, "statusMessage")), "the handler broke");
  value completed = wire::At(Get(table, toolErrorId), "result");
  EXPECT_EQ(wire::Text(wire::At(completed, "status")), "completed");
  EXPECT_TRUE(wire::At(wire::At(completed, "result"), "isError").as_bool());
}

TEST(TaskTable, CancelEndsTheCallsWaitAndTheTaskReadsCancelledWhateverComesAfter) {
  Heard heard;
  TaskLimits limits = Limits(1ms);
  TaskTable table(limits, heard.Notifier());
  PlayedCall call;
  std::string taskId = TaskIdOf(*Arrived(table.AnswerOrOffer(Json("7"), call.Pending(), call.call, Finish)));
  // Once a task, the call no longer belongs to its request.
  call.request.cancel();
  EXPECT_FALSE(call.call->Token().is_canceled());

  Answer ack = table.CancelAnswer(Json("10"), Params(taskId));
  // The acknowledgement is an empty result without the "finished" mark, so Finish is not applied
  // to it here.
  EXPECT_EQ(Text(ack.message), R"({"id":10,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(call.call->Token().is_canceled());
  auto changed = heard.Wait(0);
  ASSERT_TRUE(changed);
  EXPECT_EQ(wire::Text(wire::At(*changed, "status")), "cancelled");
  // The call's own end, which the cancellation brings, changes nothing and holds nothing.
  call.Give(kResult);
  // The late result is dropped: the status stays cancelled, no result member appears and no room
  // is taken from the budget.
  value read = wire::At(Get(table, taskId), "result");
  EXPECT_EQ(wire::Text(wire::At(read, "status")), "cancelled");
  EXPECT_FALSE(read.has_field(U("result")));
  EXPECT_EQ(limits.budget->Held(), 0u);
  // Cancelling it again is acknowledged, and tells nobody anything new.
  EXPECT_TRUE(HasMember(table.CancelAnswer(Json("11"), Params(taskId)).message, "result"));
  // One change in total. Neither the late answer nor the second cancellation was reported.
  EXPECT_EQ(heard.Count(), 1u);
}

TEST(TaskTable, ARequestCancelledWithinTheGraceCancelsTheCallAndMakesNoTask) {
  TaskTable table(Limits(1h));
  PlayedCall call;
  Answer answer = table.AnswerOrOffer(Json("7"), call.Pending(), call.call, Finish);
  // Within the grace the call still follows its request's token, unlike in the test above, where
  // it had already become a task.
  call.request.cancel();
  EXPECT_TRUE(call.call->Token().is_canceled());
  // The cancelled call still has to end with an answer, and that answer is passed on directly
  // without a task being made.
  call.Give(R"({"content":[],"isError":true})");
  ASSERT_TRUE(Arrived(answer));
  EXPECT_EQ(table.Size(), 0u);
}

TEST(TaskTable, UnknownAndExpiredIdsGetTheExtensionsErrors) {
  Heard heard;
  TaskLimits limits = Limits(1ms);
  // A finished task is kept for no time at all, so it has expired as soon as its end was reported.
  limits.keepAfterEnd = 0ms;
  TaskTable table(limits, heard.Notifier());
  PlayedCall call;
  std::string taskId = TaskIdOf(*Arrived(table.AnswerOrOffer(Json("7"), call.Pending(), call.call, Finish)));
  call.Give(kResult);
  ASSERT_TRUE(heard.Wait(0));
  // An id that once was a task is told apart from one that was not: "Task has expired" against
  // "Task not found". The table remembers that difference although its size is 0 below.
  EXPECT_EQ(Text(Get(table, taskId)), R"({"error":{"code":-32602,"message":"Failed to retrieve task: )"
                                      R"(Task has expired"},"id":9,"jsonrpc":"2.0"})");
  EXPECT_EQ(Text(Get(table, "no-such-task")),
            R"({"error":{"code":-32602,"message":"Failed to retrieve task: Task not found"},"id":9,"jsonrpc":"2.0"})");
  EXPECT_EQ(Text(table.CancelAnswer(Json("1"), Params(taskId)).message),
            R"({"error":{"code":-32602,"message":"Failed to cancel task: Task has expired"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(limits.budget->Held(), 0u) << "an expired task gives its result's room back";
}

TEST(TaskTable, PastTheCapTheOldestFinishedTaskGoesAndWithEveryTaskWorkingACallIsAnsweredDirectly) {
  Heard heard;
  TaskLimits limits = Limits(1ms);
  // Room for two tasks, so the third call needs a place and the fourth finds none.
  limits.maxTasks = 2;
  TaskTable table(limits, heard.Notifier());
  PlayedCall first, second, third, fourth;
  std::string firstId = TaskIdOf(*Arrived(table.AnswerOrOffer(Json("1"), first.Pending(), first.call, Finish)));
  std::string secondId = TaskIdOf(*Arrived(table.AnswerOrOffer(Json("2"), second.Pending(), second.call, Finish)));
  // One of the two tasks ends here. It now holds room for its result and is the one that may be
  // given up.
  first.Give(kResult);
  ASSERT_TRUE(heard.Wait(0));
  EXPECT_GT(limits.budget->Held(), 0u);

  // The table is full, yet this call still gets a handle, because the finished first task is
  // dropped for it. The room of that task's result goes back as well, so Held() returns to 0.
  std::string thirdId = TaskIdOf(*Arrived(table.AnswerOrOffer(Json("3"), third.Pending(), third.call, Finish)));
  EXPECT_EQ(table.Size(), 2u);
  EXPECT_FALSE(table.Knows(firstId)) << "the finished task made room";
  EXPECT_TRUE(table.Knows(secondId));
  EXPECT_TRUE(table.Knows(thirdId));
  EXPECT_EQ(limits.budget->Held(), 0u);

  // Two tasks work: the fourth call stays a request, answered when its answer comes.
  Answer fourthAnswer = table.AnswerOrOffer(Json("4"), fourth.Pending(), fourth.call, Finish);
  // Whether the grace ends before or after this line makes no difference: with two tasks working,
  // no handle can be offered and the result comes directly.
  fourth.Give(kResult);
  auto direct = Arrived(fourthAnswer);
  ASSERT_TRUE(direct);
  EXPECT_EQ(wire::Text(wire::At(ResultOf(*direct), "content").at(0).at(U("text"))), "done");
  EXPECT_EQ(table.Size(), 2u);
  second.Give(kResult);
  third.Give(kResult);
  // Changes 1 and 2 are the ends of the second and third task. Waiting for them lets both finish
  // before the table and its listener go away.
  ASSERT_TRUE(heard.Wait(2));
}

TEST(TaskTable, AHeldResultCountsTowardTheAnswerBudgetAndOneThatDoesNotFitSaysSo) {
  Heard heard;
  TaskLimits limits = Limits(1ms);
  // Large enough for one small result and too small for the large one. With its "finished" mark
  // the small one takes 75 bytes, while the 300 letters alone exceed 200.
  limits.budget = std::make_shared<wire::BodyBudget>(200);
  TaskTable table(limits, heard.Notifier());
  PlayedCall fits, tooLarge;
  std::string fitsId = TaskIdOf(*Arrived(table.AnswerOrOffer(Json("1"), fits.Pending(), fits.call, Finish)));
  std::string largeId = TaskIdOf(*Arrived(table.AnswerOrOffer(Json("2"), tooLarge.Pending(), tooLarge.call, Finish)));
  fits.Give(kResult);
  ASSERT_TRUE(heard.Wait(0));
  size_t held = limits.budget->Held();
  EXPECT_EQ(held, table.HeldBytes());
  // What is counted is the length of the finished result as JSON text, without the message and the
  // task members around it.
  EXPECT_EQ(held, Text(wire::At(wire::At(Get(table, fitsId), "result"), "result")).size());

  tooLarge.Give(R"({"content":[{"text":")" + std::string(300, 'x') + R"(","type":"text"}],"isError":false})");
  ASSERT_TRUE(heard.Wait(1));
  // The task still completes, but with a tool error that says the result could not be kept, so the
  // client learns why it is not there.
  value kept = wire::At(wire::At(Get(table, largeId), "result"), "result");
  EXPECT_TRUE(wire::At(kept, "isError").as_bool());
  EXPECT_NE(wire::Text(wire::At(kept, "content").at(0).at(U("text"))).find("could not be kept for its task"),
            std::string::npos);
  // The replacement takes nothing from the budget, so the held amount is still that of the first
  // result.
  EXPECT_EQ(limits.budget->Held(), held);
}

// The value has to be an object, and an empty one will do, while true is refused. The key counts
// just under "extensions", so a "tasks" member at the top level declares nothing.
TEST(TasksExtension, IsDeclaredByAnObjectUnderExtensions) {
  EXPECT_TRUE(DeclaresTasksExtension(Json(R"({"extensions":{"io.modelcontextprotocol/tasks":{}}})")));
  EXPECT_FALSE(DeclaresTasksExtension(Json(R"({"extensions":{"io.modelcontextprotocol/tasks":true}})")));
  EXPECT_FALSE(DeclaresTasksExtension(Json(R"({"extensions":{}})")));
  EXPECT_FALSE(DeclaresTasksExtension(Json(R"({"tasks":{}})")));
}

}  // namespace
