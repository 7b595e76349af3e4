// The tasks extension end to end, with the real hub and the demo product: a product call longer
// than the grace becomes a task that completes with the answer a direct call carries, a quick one
// is answered directly, a cancelled task ends the product exchange and its listen hears of it,
// and what a client that did not declare the extension asks of it is refused.
#include <gtest/gtest.h>

#include <regex>

#include "support/demo_product.h"
#include "support/hub_trace.h"
#include "support/loopback_server.h"
#include "support/mcp_session.h"
#include "support/subprocess.h"
#include "wire/json.h"
#include "wire/json_wire.h"

using namespace testsupport;
using namespace std::chrono_literals;
using web::json::value;

namespace {

// params with the stateless revision's _meta; declaring the tasks extension when tasks is true.
value Modern(value params, bool tasks) {
  std::string capabilities = tasks ? R"({"extensions":{"io.modelcontextprotocol/tasks":{}}})" : "{}";
  wire::Set(params, "_meta",
            wire::ParseJson(R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                            R"("io.modelcontextprotocol/clientCapabilities":)" + capabilities +
                            R"(,"io.modelcontextprotocol/clientInfo":{"name":"e2e-tasks","version":"1"}})"));
  return params;
}

value ToolCall(const std::string& name) { return wire::ParseJson(R"({"name":")" + name + R"("})"); }
value TaskParams(const std::string& taskId) { return wire::ParseJson(R"({"taskId":")" + taskId + R"("})"); }

std::string TextOf(const value& v, const char* name) { return wire::Text(wire::At(v, name)); }

class TasksEndToEnd : public ::testing::Test {
 protected:
  TempDir home;
  int mirrowPort = FreeListenerPort();
  void SetUp() override { WriteProductPorts(home.path(), {{"mirrow", mirrowPort}}); }
  void WaitForMirrow() {
    ASSERT_TRUE(WaitForTraceMessage(home.path(), "Catalog", "Learn", "mirrow: ", 10s));
  }
};

TEST_F(TasksEndToEnd, ASlowProductCallBecomesATaskThatCompletesWithWhatADirectAnswerCarries) {
  DemoProductAt mirrow("mirrow", mirrowPort, {"--delay-ms", "3000"});
  Subprocess hub(HubOptions(IsolatedEnvironment(home.path())));
  McpSession session(hub);
  WaitForMirrow();

  value handle = McpSession::ResultOf(session.Request("tools/call", Modern(ToolCall("mirrow_list_databases"), true)));
  EXPECT_EQ(TextOf(handle, "resultType"), "task") << wire::SerializeJson(handle);
  EXPECT_EQ(TextOf(handle, "status"), "working");
  EXPECT_EQ(TextOf(handle, "statusMessage").rfind("Mirrow is working on list_databases on mirrow: ", 0), 0u)
      << wire::SerializeJson(handle);
  EXPECT_EQ(wire::At(handle, "pollIntervalMs").as_integer(), 1000);
  EXPECT_EQ(wire::At(handle, "ttlMs").as_number().to_int64(), 7800000);
  std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  EXPECT_TRUE(std::regex_match(TextOf(handle, "createdAt"), iso)) << TextOf(handle, "createdAt");
  EXPECT_TRUE(wire::At(handle, "_meta").has_field(U("io.modelcontextprotocol/serverInfo")));
  std::string taskId = TextOf(handle, "taskId");
  ASSERT_EQ(taskId.size(), 36u) << taskId;

  value working = McpSession::ResultOf(session.Request("tasks/get", Modern(TaskParams(taskId), true)));
  EXPECT_EQ(TextOf(working, "resultType"), "complete");
  EXPECT_EQ(TextOf(working, "status"), "working");
  EXPECT_EQ(TextOf(working, "taskId"), taskId);
  EXPECT_FALSE(working.has_field(U("result")));

  // The same call without the extension: the answer the task must carry.
  value direct = McpSession::ResultOf(session.Request("tools/call", Modern(ToolCall("mirrow_list_databases"), false)));
  EXPECT_EQ(TextOf(direct, "resultType"), "complete");

  ASSERT_TRUE(WaitForTraceMessage(home.path(), "Hub", "Task", "task " + taskId + " completed", 10s));
  value completed = McpSession::ResultOf(session.Request("tasks/get", Modern(TaskParams(taskId), true)));
  EXPECT_EQ(TextOf(completed, "resultType"), "complete");
  EXPECT_EQ(TextOf(completed, "status"), "completed");
  EXPECT_EQ(wire::SerializeJson(wire::At(completed, "result")), wire::SerializeJson(direct));
  EXPECT_NE(TextOf(completed, "lastUpdatedAt"), "");
  hub.CloseStdin();
  EXPECT_EQ(hub.Wait(), 0);
}

TEST_F(TasksEndToEnd, AQuickProductCallIsAnsweredDirectly) {
  DemoProductAt mirrow("mirrow", mirrowPort);
  Subprocess hub(HubOptions(IsolatedEnvironment(home.path())));
  McpSession session(hub);
  WaitForMirrow();
  value result = McpSession::ResultOf(session.Request("tools/call", Modern(ToolCall("mirrow_list_databases"), true)));
  EXPECT_EQ(TextOf(result, "resultType"), "complete");
  EXPECT_FALSE(wire::At(result, "isError").as_bool());
  EXPECT_FALSE(result.has_field(U("taskId")));
  // The hub's own tools never become tasks either.
  value own = McpSession::ResultOf(session.Request("tools/call", Modern(ToolCall("list_instances"), true)));
  EXPECT_EQ(TextOf(own, "resultType"), "complete");
  hub.CloseStdin();
  EXPECT_EQ(hub.Wait(), 0);
  EXPECT_TRUE(TraceMessages(home.path(), "Hub", "Task").empty());
}

TEST_F(TasksEndToEnd, ACancelledTaskEndsTheProductExchangeReadsCancelledAndItsListenHearsIt) {
  DemoProductAt mirrow("mirrow", mirrowPort, {"--delay-ms", "60000"});
  Subprocess hub(HubOptions(IsolatedEnvironment(home.path())));
  McpSession session(hub);
  WaitForMirrow();
  value handle = McpSession::ResultOf(session.Request("tools/call", Modern(ToolCall("mirrow_list_databases"), true)));
  std::string taskId = TextOf(handle, "taskId");
  ASSERT_EQ(TextOf(handle, "resultType"), "task");

  // A listen for the task and for one the hub does not know: only the first is agreed to.
  hub.WriteLine(R"({"jsonrpc":"2.0","id":"L","method":"subscriptions/listen","params":)" +
                wire::SerializeJson(Modern(wire::ParseJson(R"({"notifications":{"taskIds":[")" + taskId +
                                                           R"(","no-such-task"]}})"),
                                           true)) +
                "}");
  ASSERT_TRUE(session.WaitForNotification("notifications/subscriptions/acknowledged", 5s));
  value ack = session.Notifications("notifications/subscriptions/acknowledged").at(0);
  EXPECT_EQ(wire::SerializeJson(wire::At(wire::At(ack, "params"), "notifications")),
            R"({"taskIds":[")" + taskId + R"("]})");

  value cancelled = session.Request("tasks/cancel", Modern(TaskParams(taskId), true));
  EXPECT_EQ(wire::SerializeJson(wire::At(cancelled, "result")),
            R"({"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"ZelmoraMCPHub","title":"Zelmora MCP hub",)"
            R"("version":"1.0.0.13"}},"resultType":"complete"})");
  EXPECT_TRUE(
      WaitForTraceMessage(home.path(), "Tools", "Call", "list_databases on mirrow: cancelled by the client", 5s));

  ASSERT_TRUE(session.WaitForNotification("notifications/tasks", 5s));
  value heard = wire::At(session.Notifications("notifications/tasks").at(0), "params");
  EXPECT_EQ(TextOf(heard, "taskId"), taskId);
  EXPECT_EQ(TextOf(heard, "status"), "cancelled");
  EXPECT_EQ(wire::SerializeJson(wire::At(heard, "_meta")), R"({"io.modelcontextprotocol/subscriptionId":"L"})");

  value read = McpSession::ResultOf(session.Request("tasks/get", Modern(TaskParams(taskId), true)));
  EXPECT_EQ(TextOf(read, "status"), "cancelled");
  EXPECT_EQ(TextOf(read, "statusMessage"), "Cancelled by the client.");
  // A second cancellation changes nothing and is acknowledged.
  EXPECT_TRUE(session.Request("tasks/cancel", Modern(TaskParams(taskId), true)).has_field(U("result")));
  hub.WriteLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"L"}})");
  hub.CloseStdin();
  EXPECT_EQ(hub.Wait(), 0);
}

struct Refusal {
  const char* name;
  const char* method;
  const char* params;  // without _meta
  bool declared;       // the request declares the extension
  const char* error;   // the whole error object expected
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class TaskRefusals : public ::testing::TestWithParam<Refusal> {};

constexpr const char* kMissingCapability =
    R"({"code":-32021,"data":{"requiredCapabilities":{"extensions":{"io.modelcontextprotocol/tasks":{}}}},)"
    R"("message":"Missing required client capability"})";

TEST_P(TaskRefusals, AreTheExtensionsErrors) {
  const Refusal& r = GetParam();
  TempDir home;
  WriteProductPorts(home.path(), {});
  Subprocess hub(HubOptions(IsolatedEnvironment(home.path())));
  McpSession session(hub);
  value answer = session.Request(r.method, Modern(wire::ParseJson(r.params), r.declared));
  ASSERT_TRUE(answer.has_field(U("error"))) << wire::SerializeJson(answer);
  EXPECT_EQ(wire::SerializeJson(wire::At(answer, "error")), r.error);
  hub.CloseStdin();
  EXPECT_EQ(hub.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TaskRefusals,
    ::testing::Values(
        Refusal{"GetWithoutTheExtension", "tasks/get", R"({"taskId":"x"})", false, kMissingCapability},
        Refusal{"CancelWithoutTheExtension", "tasks/cancel", R"({"taskId":"x"})", false, kMissingCapability},
        Refusal{"UpdateWithoutTheExtension", "tasks/update", R"({"taskId":"x","inputResponses":{}})", false,
                kMissingCapability},
        Refusal{"ListenForTasksWithoutTheExtension", "subscriptions/listen", R"({"notifications":{"taskIds":["x"]}})",
                false, kMissingCapability},
        Refusal{"GetOfAnUnknownTask", "tasks/get", R"({"taskId":"x"})", true,
                R"({"code":-32602,"message":"Failed to retrieve task: Task not found"})"},
        Refusal{"CancelOfAnUnknownTask", "tasks/cancel", R"({"taskId":"x"})", true,
                R"({"code":-32602,"message":"Failed to cancel task: Task not found"})"},
        Refusal{"UpdateOfAnUnknownTask", "tasks/update", R"({"taskId":"x","inputResponses":{}})", true,
                R"({"code":-32602,"message":"Failed to update task: Task not found"})"},
        Refusal{"GetWithoutATaskId", "tasks/get", R"({})", true,
                R"({"code":-32602,"message":"Invalid params: taskId must be a string"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TasksExtension, IsDeclaredByServerDiscoverAndUnknownToTheHandshake) {
  TempDir home;
  WriteProductPorts(home.path(), {});
  Subprocess hub(HubOptions(IsolatedEnvironment(home.path())));
  McpSession session(hub);
  value discover = McpSession::ResultOf(session.Request("server/discover", Modern(value::object(), false)));
  EXPECT_EQ(wire::SerializeJson(wire::At(discover, "capabilities")),
            R"({"extensions":{"io.modelcontextprotocol/tasks":{}},"tools":{"listChanged":true}})");
  session.Initialize();
  value answer = session.Request("tasks/get", wire::ParseJson(R"({"taskId":"x"})"));
  EXPECT_EQ(wire::At(wire::At(answer, "error"), "code").as_integer(), -32601);
  hub.CloseStdin();
  EXPECT_EQ(hub.Wait(), 0);
}

}  // namespace
