// The tasks extension end to end, with the real hub and the demo product: a product call longer
// than the grace becomes a task that completes with the answer a direct call carries, a quick one
// is answered directly, a cancelled task ends the product exchange and its listen hears of it,
// and what a client that did not declare the extension asks of it is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "support/demo_product.h"
#include "support/hub_trace.h"
#include "support/loopback_server.h"
#include "support/mcp_session.h"
#include "support/subprocess.h"
#include "wire/json.h"
#include "wire/json_members.h"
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

// A gate the test opens: a product call held at it waits until then (twenty seconds at most).
struct Gate {
  std::mutex lock;
  std::condition_variable opened;
  bool open = false;
  void Open() {
    std::lock_guard<std::mutex> guard(lock);
    open = true;
    opened.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> guard(lock);
    opened.wait_for(guard, 20s, [this] { return open; });
  }
};

// A tessavo listener whose first tools/call is answered once the gate opens, every later one at
// once, all with the same answer.
LoopbackServer::Handler TessavoHoldingItsFirstCall(std::shared_ptr<Gate> gate, const std::string& answer) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto response = std::make_shared<std::string>(LoopbackServer::HttpResponse(200, "application/json", answer));
  return [gate, calls, response](const ReceivedRequest& request, LoopbackServer::Connection& c) {
    std::string method = request.Header("Mcp-Method").value_or("");
    if (request.path != "/tessavo/") {
      c.Send(LoopbackServer::HttpResponse(404, "text/html", "<html>no such instance</html>"));
    } else if (method == "tools/call") {
      if (calls->fetch_add(1) == 0) gate->Pass();
      c.Send(*response);
    } else if (method == "tools/list") {
      c.Send(LoopbackServer::HttpResponse(200, "application/json",
          R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"get_grid_state","inputSchema":{"type":"object"}}]}})"));
    } else {
      c.Send(LoopbackServer::HttpResponse(200, "application/json",
          R"({"jsonrpc":"2.0","id":1,"result":{"_meta":{"io.modelcontextprotocol/serverInfo":)"
          R"({"name":"tessavo","version":"9.1","pid":4242}}}})"));
    }
  };
}

// The text of the "result" member of an answer line.
std::string ResultText(const std::string& line) {
  auto span = wire::FindMemberValue(line, "result");
  return span ? line.substr(span->begin, span->end - span->begin) : std::string();
}

// Reads lines until the answer of that id (notifications may come in between).
std::string AnswerLine(Subprocess& hub, const std::string& id) {
  for (;;) {
    auto line = hub.ReadLine(20s);
    if (!line) return {};
    if (line->rfind(R"({"id":)" + id + ",", 0) == 0) return *line;
  }
}

TEST(LargeTaskResults, AnAnswerPassedOnAsTextIsTheTasksResultByteForByte) {
  // Past the size from which a product's answer is passed on as the text it came in, written as
  // a product may write it: its members in its own order, escapes, resultType and _meta.
  std::string text;
  while (text.size() < 2u * 1024 * 1024) text += R"(row \"quoted\"\tcaf\u00e9 \ud83d\ude00 \/ end\n)";
  std::string answer = R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete","isError":false,)"
                       R"("_meta":{"io.zelmora/elapsed":12},"content":[{"type":"text","text":")" + text + R"("}]}})";
  auto gate = std::make_shared<Gate>();
  LoopbackServer product(TessavoHoldingItsFirstCall(gate, answer));
  TempDir home;
  WriteProductPorts(home.path(), {{"tessavo", product.port()}});
  Subprocess hub(HubOptions(IsolatedEnvironment(home.path())));
  ASSERT_TRUE(WaitForTraceMessage(home.path(), "Catalog", "Learn", "tessavo: ", 10s));

  auto call = [](const std::string& id, bool tasks) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":)" +
           wire::SerializeJson(Modern(ToolCall("tessavo_get_grid_state"), tasks)) + "}";
  };
  hub.WriteLine(call("1", true));
  value handle = wire::ParseJson(ResultText(AnswerLine(hub, "1")));
  ASSERT_EQ(TextOf(handle, "resultType"), "task");
  std::string taskId = TextOf(handle, "taskId");
  gate->Open();
  ASSERT_TRUE(WaitForTraceMessage(home.path(), "Hub", "Task", "task " + taskId + " completed", 20s));

  hub.WriteLine(call("2", false));
  std::string direct = ResultText(AnswerLine(hub, "2"));
  ASSERT_GT(direct.size(), 2u * 1024 * 1024);
  hub.WriteLine(R"({"jsonrpc":"2.0","id":3,"method":"tasks/get","params":)" +
                wire::SerializeJson(Modern(TaskParams(taskId), true)) + "}");
  std::string got = ResultText(AnswerLine(hub, "3"));
  auto completed = wire::FindMemberValue(got, "result");
  ASSERT_TRUE(completed);
  EXPECT_TRUE(got.substr(completed->begin, completed->end - completed->begin) == direct)
      << "the task's result differs from the direct answer's";
  auto status = wire::FindMemberValue(got, "status");
  ASSERT_TRUE(status);
  EXPECT_EQ(got.substr(status->begin, status->end - status->begin), R"("completed")");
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
