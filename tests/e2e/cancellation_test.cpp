// notifications/cancelled end to end: a product tool call that the product holds is cancelled by
// the client, in either revision; the hub stops waiting for it at once and writes nothing for it.
#include <gtest/gtest.h>

#include "support/demo_product.h"
#include "support/hub_trace.h"
#include "support/loopback_server.h"
#include "support/mcp_session.h"
#include "support/subprocess.h"

using namespace testsupport;
using web::json::value;

namespace {

constexpr const char* kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"e2e-modern","version":"1"}})";

struct Case {
  const char* name;
  bool handshake;  // the session opens with initialize
  const char* id;  // the slow call's id, as JSON text
  bool modern;     // the call carries the stateless revision's _meta
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CancellationEndToEnd : public ::testing::TestWithParam<Case> {
 protected:
  TempDir home;
  int mirrowPort = FreeListenerPort();
  void SetUp() override { WriteProductPorts(home.path(), {{"mirrow", mirrowPort}}); }
};

TEST_P(CancellationEndToEnd, ACancelledProductCallStopsAtOnceAndIsNeverAnswered) {
  const Case& c = GetParam();
  // The product would answer after a minute: far beyond what the test waits.
  DemoProductAt mirrow("mirrow", mirrowPort, {"--delay-ms", "60000"});
  Subprocess hub(HubOptions(IsolatedEnvironment(home.path())));
  McpSession session(hub);
  if (c.handshake) session.Initialize();
  ASSERT_TRUE(WaitForTraceMessage(home.path(), "Catalog", "Learn", "mirrow: ", std::chrono::seconds(10)));

  hub.WriteLine(std::string(R"({"jsonrpc":"2.0","id":)") + c.id +
                R"(,"method":"tools/call","params":{"name":"mirrow_list_databases")" +
                (c.modern ? std::string(",") + kModernMeta : std::string()) + "}}");
  ASSERT_TRUE(WaitForTraceMessage(home.path(), "Tools", "Call", "list_databases on mirrow: sent",
                                  std::chrono::seconds(10)));
  auto cancelledAt = std::chrono::steady_clock::now();
  hub.WriteLine(std::string(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)") + c.id +
                R"(,"reason":"the user stopped it"}})");
  EXPECT_TRUE(WaitForTraceMessage(home.path(), "Tools", "Call", "list_databases on mirrow: cancelled by the client",
                                  std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, std::chrono::seconds(5));
  EXPECT_TRUE(WaitForTraceMessage(home.path(), "Hub", "Request",
                                  std::string("request ") + c.id + " cancelled by the client", std::chrono::seconds(5)));

  // The next answer is the ping's: nothing was written for the cancelled call, and nothing is
  // left in flight, so the hub ends at once with its input.
  hub.WriteLine(R"({"jsonrpc":"2.0","id":"after","method":"ping"})");
  EXPECT_EQ(hub.ReadLine(), R"({"id":"after","jsonrpc":"2.0","result":{}})");
  hub.CloseStdin();
  EXPECT_EQ(hub.RemainingStdout(), "");
  EXPECT_EQ(hub.Wait(std::chrono::seconds(5)), 0);
}

INSTANTIATE_TEST_SUITE_P(BothRevisions, CancellationEndToEnd,
                         ::testing::Values(Case{"Handshake", true, "60", false},
                                           Case{"Stateless", false, R"("slow")", true},
                                           Case{"StatelessAfterAHandshake", true, "7", true},
                                           Case{"HandshakeWithAnIdBeyondSixtyFourBits", true, "18446744073709551616", false},
                                           Case{"StatelessWithAnIdBelowTheSmallestDouble", false, "1e-400", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
