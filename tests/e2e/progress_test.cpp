// Progress of product calls through the real hub: a call that asks for progress with its token
// hears the heartbeat while the product works, in either revision, and never after its answer;
// a call that does not ask hears nothing.
#include <gtest/gtest.h>

#include <map>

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

constexpr const char* kModernMeta =
    R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{})";

// What the hub wrote for the calls, in order: each answer by id, each progress notification by token.
struct Seen {
  std::vector<std::string> events;  // "answer <id>" or "progress <token>"
  std::vector<value> progress;      // the params of each progress notification
};

Seen ReadUntilAnswered(Subprocess& hub, size_t answers, std::chrono::seconds limit) {
  Seen seen;
  size_t answered = 0;
  auto end = std::chrono::steady_clock::now() + limit;
  while (answered < answers) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    auto line = hub.ReadLine(std::max(left, std::chrono::milliseconds(1)));
    if (!line) break;
    value message = wire::ParseJson(*line);
    if (const value* id = wire::Find(message, "id")) {
      seen.events.push_back("answer " + wire::SerializeJson(*id));
      ++answered;
    } else if (const value* method = wire::Find(message, "method");
               method && wire::Text(*method) == "notifications/progress") {
      const value& params = wire::At(message, "params");
      seen.events.push_back("progress " + wire::SerializeJson(wire::At(params, "progressToken")));
      seen.progress.push_back(params);
    }
  }
  return seen;
}

TEST(ProgressOfProductCalls, ACallWithATokenHearsTheHeartbeatUntilItsAnswerAndOneWithoutHearsNothing) {
  TempDir home;
  int port = FreeListenerPort();
  WriteProductPorts(home.path(), {{"mirrow", port}});
  // Longer than one heartbeat interval of the hub.
  DemoProductAt mirrow("mirrow", port, {"--delay-ms", "11500"});
  Subprocess hub(HubOptions(IsolatedEnvironment(home.path())));
  McpSession session(hub);
  session.Initialize();
  ASSERT_TRUE(WaitForTraceMessage(home.path(), "Catalog", "Learn", "mirrow: ", 10s));

  hub.WriteLine(
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"mirrow_list_databases","_meta":{"progressToken":"p-7"}}})");
  hub.WriteLine(R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"mirrow_list_databases"}})");
  hub.WriteLine(std::string(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"mirrow_list_databases",)") +
                R"("_meta":{"progressToken":9,)" + kModernMeta + "}}}");
  Seen seen = ReadUntilAnswered(hub, 3, 60s);

  auto position = [&](const std::string& event) {
    return std::find(seen.events.begin(), seen.events.end(), event) - seen.events.begin();
  };
  auto last = [&](const std::string& event) {
    auto it = std::find(seen.events.rbegin(), seen.events.rend(), event);
    return it == seen.events.rend() ? -1 : static_cast<long>(seen.events.rend() - it - 1);
  };
  std::string all;
  for (const auto& event : seen.events) all += event + "; ";
  ASSERT_LT(static_cast<size_t>(position("answer 7")), seen.events.size()) << all;
  ASSERT_LT(static_cast<size_t>(position("answer 9")), seen.events.size()) << all;
  // Each call with a token heard from its call before its answer, and nothing after it.
  EXPECT_GE(last(R"(progress "p-7")"), 0) << all;
  EXPECT_LT(last(R"(progress "p-7")"), position("answer 7")) << all;
  EXPECT_GE(last("progress 9"), 0) << all;
  EXPECT_LT(last("progress 9"), position("answer 9")) << all;
  for (const auto& params : seen.progress) {
    std::string text = wire::SerializeJson(params);
    std::string token = wire::SerializeJson(wire::At(params, "progressToken"));
    // The call without a token got none, and no token but the two asked for came.
    EXPECT_TRUE(token == R"("p-7")" || token == "9") << text;
    EXPECT_EQ(wire::Find(params, "total"), nullptr) << text;
    EXPECT_GE(wire::At(params, "progress").as_double(), 9) << "a heartbeat well before its interval: " << text;
    EXPECT_EQ(wire::Text(wire::At(params, "message")).rfind("Mirrow is working on list_databases on mirrow: ", 0), 0u)
        << text;
  }
  hub.CloseStdin();
  EXPECT_EQ(hub.Wait(15s), 0);
}

}  // namespace
