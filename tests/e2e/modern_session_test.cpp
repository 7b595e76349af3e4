// The stateless revision end to end with a demo product: each request's own clientInfo is the
// identity the hub gives the product for that request, and a listen hears of a product started
// meanwhile until it is cancelled, while a client of that revision never gets an unsolicited
// notification.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/demo_product.h"
#include "support/hub_trace.h"
#include "support/loopback_server.h"
#include "support/mcp_session.h"
#include "support/subprocess.h"
#include "wire/json.h"
#include "wire/json_wire.h"
#include "support/hub_version.h"

using namespace testsupport;
using web::json::value;

namespace {

std::string Meta(const std::string& clientInfo) {
  std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                     R"("io.modelcontextprotocol/clientCapabilities":{})";
  if (!clientInfo.empty()) meta += R"(,"io.modelcontextprotocol/clientInfo":)" + clientInfo;
  return meta + "}";
}

// The _meta of every tools/call the product was sent, in order.
std::vector<value> ToolCallMetas(const std::string& log) {
  std::vector<value> metas;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    value body = wire::ParseJson(wire::Text(wire::At(wire::ParseJson(line), "body")));
    if (wire::Text(wire::At(body, "method")) == "tools/call") metas.push_back(wire::At(wire::At(body, "params"), "_meta"));
  }
  return metas;
}

class ModernSessionEndToEnd : public ::testing::Test {
 protected:
  TempDir home;
  int mirrowPort = FreeListenerPort();
  int dovrinPort = FreeListenerPort();
  int tessavoPort = FreeListenerPort();
  void SetUp() override {
    WriteProductPorts(home.path(), {{"mirrow", mirrowPort}, {"dovrin", dovrinPort}, {"tessavo", tessavoPort}});
  }
};

TEST_F(ModernSessionEndToEnd, EachRequestsClientInfoIsTheIdentityOfTheCallsItMakes) {
  std::string log = home.path() + "/requests.log";
  DemoProductAt mirrow("mirrow", mirrowPort, {"--log-requests", log});
  Subprocess hub(HubOptions(IsolatedEnvironment(home.path())));
  ASSERT_TRUE(WaitForTraceMessage(home.path(), "Catalog", "Learn", "mirrow: ", std::chrono::seconds(10)));
  const std::string call = R"(,"method":"tools/call","params":{"name":"mirrow_list_databases",)";
  hub.WriteLine(R"({"jsonrpc":"2.0","id":1)" + call + Meta(R"({"name":"codex-mcp-client","version":"0.177.0"})") + "}}");
  ASSERT_TRUE(hub.ReadLineContaining(R"("id":1,)"));
  hub.WriteLine(R"({"jsonrpc":"2.0","id":2)" + call + Meta("") + "}}");
  ASSERT_TRUE(hub.ReadLineContaining(R"("id":2,)"));
  hub.CloseStdin();
  EXPECT_EQ(hub.Wait(), 0);

  auto metas = ToolCallMetas(log);
  ASSERT_EQ(metas.size(), 2u);
  EXPECT_EQ(wire::SerializeJson(metas[0]),
            R"({"io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":)"
            R"j({"name":"codex-mcp-client (via ZelmoraMCPHub)","version":"0.177.0"},)j"
            R"("io.modelcontextprotocol/protocolVersion":"2026-07-28"})");
  // Nothing of the first request's client is kept for the second.
  EXPECT_EQ(wire::SerializeJson(wire::At(metas[1], "io.modelcontextprotocol/clientInfo")),
            R"({"name":"ZelmoraMCPHub","version":")" + testsupport::kHubVersion + R"("})");
  EXPECT_TRUE(WaitForTraceMessage(home.path(), "Hub", "Client", "started by Codex", std::chrono::seconds(1)));
}

TEST_F(ModernSessionEndToEnd, AListenHearsOfAProductStartedUntilItIsCancelledAndNothingElseIsSent) {
  DemoProductAt mirrow("mirrow", mirrowPort);
  Subprocess hub(HubOptions(IsolatedEnvironment(home.path())));
  ASSERT_TRUE(WaitForTraceMessage(home.path(), "Catalog", "Learn", "mirrow: ", std::chrono::seconds(10)));
  // A modern tools/list arms no unsolicited notification.
  hub.WriteLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)" + Meta("") + "}}");
  ASSERT_TRUE(hub.ReadLineContaining(R"("id":1,)"));
  hub.WriteLine(R"({"jsonrpc":"2.0","id":"L","method":"subscriptions/listen","params":{"notifications":)"
                R"({"toolsListChanged":true},)" + Meta("") + "}}");
  EXPECT_EQ(hub.ReadLine(), R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":)"
                            R"({"_meta":{"io.modelcontextprotocol/subscriptionId":"L"},"notifications":)"
                            R"({"toolsListChanged":true}}})");

  const std::string listInstances =
      R"(,"method":"tools/call","params":{"name":"list_instances",)" + Meta("") + "}}";
  {
    DemoProductAt dovrin("dovrin", dovrinPort);
    hub.WriteLine(R"({"jsonrpc":"2.0","id":2)" + listInstances);
    // The change comes before or after the answer that learned it; both come.
    std::vector<std::string> lines;
    for (int i = 0; i < 2; ++i) {
      auto line = hub.ReadLine();
      ASSERT_TRUE(line);
      lines.push_back(*line);
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{"_meta":)"
                        R"({"io.modelcontextprotocol/subscriptionId":"L"}}})");
    EXPECT_EQ(lines[0].rfind(R"({"id":2,)", 0), 0u) << lines[0];
  }
  hub.WriteLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"L"}})");
  ASSERT_TRUE(WaitForTraceMessage(home.path(), "Hub", "Subscribe", R"(subscription "L" ended)", std::chrono::seconds(5)));
  // Another change, a third product learned, is heard by nobody now.
  DemoProductAt tessavo("tessavo", tessavoPort);
  hub.WriteLine(R"({"jsonrpc":"2.0","id":3)" + listInstances);
  auto answer = hub.ReadLine();  // the change was learned before this answer: nothing comes first
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind(R"({"id":3,)", 0), 0u) << *answer;
  EXPECT_TRUE(WaitForTraceMessage(home.path(), "Catalog", "Learn", "tessavo: ", std::chrono::seconds(5)));
  hub.CloseStdin();
  EXPECT_EQ(hub.RemainingStdout(), "");
  EXPECT_EQ(hub.Wait(), 0);
}

}  // namespace
