// Numeric ids end to end: the real hub answers a product call (an answer that comes later) and
// the tool list (written as text) with each id as the client wrote it, and tells apart, when a
// client cancels, two requests whose ids the parser reads as one number.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/demo_product.h"
#include "support/hub_trace.h"
#include "support/loopback_server.h"
#include "support/mcp_session.h"
#include "support/subprocess.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr const char* kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

class RequestIds : public ::testing::Test {
 protected:
  TempDir home;
  int mirrowPort = FreeListenerPort();
  void SetUp() override { WriteProductPorts(home.path(), {{"mirrow", mirrowPort}}); }

  static std::string Call(const std::string& id, bool modern) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":"mirrow_list_databases")" +
           (modern ? std::string(",") + kModernMeta : std::string()) + "}}";
  }
  static std::string Cancel(const std::string& id) {
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id + "}}";
  }
  // Waits until the trace holds count messages of Tools::Call with that text; false after the limit.
  bool WaitForCallMessages(const std::string& text, size_t count, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto messages = TraceMessages(home.path(), "Tools", "Call");
      size_t seen = static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&text](const std::string& m) {
        return m.find(text) != std::string::npos;
      }));
      if (seen >= count) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
};

TEST_F(RequestIds, AnswersThatComeLaterOrAsTextCarryTheIdAsSent) {
  DemoProductAt mirrow("mirrow", mirrowPort);
  Subprocess hub(HubOptions(IsolatedEnvironment(home.path())));
  McpSession session(hub);
  session.Initialize();
  ASSERT_TRUE(WaitForTraceMessage(home.path(), "Catalog", "Learn", "mirrow: ", 10s));
  struct Case {
    std::string line, id;
  } cases[] = {
      {Call("18446744073709551616", false), "18446744073709551616"},
      {Call("1e-400", true), "1e-400"},
      {R"({"jsonrpc":"2.0","id":2.50,"method":"tools/list"})", "2.50"},
      {R"({"jsonrpc":"2.0","id":-0,"method":"tools/list","params":{)" + std::string(kModernMeta) + "}}", "-0"},
      // A line too large to be kept whole while it is answered keeps its id's text.
      {R"({"jsonrpc":"2.0","id":3.50,"method":"tools/call","params":{"name":"mirrow_list_databases","arguments":{"pad":")" +
           std::string(2 * 1024 * 1024, 'x') + R"("}}})",
       "3.50"},
  };
  for (const auto& c : cases) {
    hub.WriteLine(c.line);
    auto answer = hub.ReadLineContaining("\"result\"");
    ASSERT_TRUE(answer) << c.line;
    EXPECT_EQ(answer->rfind("{\"id\":" + c.id + ",\"jsonrpc\":\"2.0\",\"result\":{", 0), 0u) << *answer;
  }
}

TEST_F(RequestIds, TwoIdsReadAsOneNumberAreCancelledOneByOne) {
  // The product would answer after a minute: far beyond what the test waits.
  DemoProductAt mirrow("mirrow", mirrowPort, {"--delay-ms", "60000"});
  Subprocess hub(HubOptions(IsolatedEnvironment(home.path())));
  McpSession session(hub);
  session.Initialize();
  ASSERT_TRUE(WaitForTraceMessage(home.path(), "Catalog", "Learn", "mirrow: ", 10s));
  const std::string first = "18446744073709551616", second = "18446744073709551617";
  hub.WriteLine(Call(first, false));
  hub.WriteLine(Call(second, false));
  ASSERT_TRUE(WaitForCallMessages("list_databases on mirrow: sent", 2, 10s));

  hub.WriteLine(Cancel(first));
  EXPECT_TRUE(WaitForTraceMessage(home.path(), "Hub", "Request", "request " + first + " cancelled by the client", 5s));
  // The second was still in flight: its own cancellation finds it.
  hub.WriteLine(Cancel(second));
  EXPECT_TRUE(WaitForTraceMessage(home.path(), "Hub", "Request", "request " + second + " cancelled by the client", 5s));
  EXPECT_TRUE(WaitForCallMessages("list_databases on mirrow: cancelled by the client", 2, 5s));

  hub.WriteLine(Ping(3));
  EXPECT_EQ(hub.ReadLine(), Pong(3));
  hub.CloseStdin();
  EXPECT_EQ(hub.RemainingStdout(), "");
  EXPECT_EQ(hub.Wait(5s), 0);
}

}  // namespace
