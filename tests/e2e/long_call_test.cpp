// A product tool call that the product answers only after a minute: longer than any client's
// default wait and than every other limit of the hub, yet well inside a product call's own. The
// hub keeps waiting, stays responsive meanwhile, and forwards the answer when it comes.
// CTest runs this test first and beside the others (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include "support/demo_product.h"
#include "support/hub_trace.h"
#include "support/loopback_server.h"
#include "support/mcp_session.h"
#include "support/subprocess.h"

using namespace testsupport;
using namespace std::chrono_literals;
using web::json::value;

namespace {

TEST(LongProductCalls, AnAnswerThatComesAfterSixtyOneSecondsIsForwarded) {
  TempDir home;
  int port = FreeListenerPort();
  WriteProductPorts(home.path(), {{"mirrow", port}});
  DemoProductAt mirrow("mirrow", port, {"--delay-ms", "61000"});
  Subprocess hub(HubOptions(IsolatedEnvironment(home.path())));
  McpSession session(hub);
  session.Initialize();
  ASSERT_TRUE(WaitForTraceMessage(home.path(), "Catalog", "Learn", "mirrow: ", 10s));

  auto sent = std::chrono::steady_clock::now();
  hub.WriteLine(R"({"jsonrpc":"2.0","id":61,"method":"tools/call","params":{"name":"mirrow_list_databases"}})");
  ASSERT_TRUE(WaitForTraceMessage(home.path(), "Tools", "Call", "list_databases on mirrow: sent", 10s));
  // While the call waits, the hub answers.
  hub.WriteLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(hub.ReadLine(10s), R"({"id":1,"jsonrpc":"2.0","result":{}})");

  auto line = hub.ReadLine(120s);
  auto waited = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(line) << "no answer within two minutes; " << hub.Stderr();
  value answer = value::parse(*line);
  EXPECT_EQ(answer.at("id").as_integer(), 61);
  ASSERT_TRUE(answer.has_field("result")) << *line;
  EXPECT_FALSE(answer.at("result").at("isError").as_bool()) << *line;
  EXPECT_EQ(McpSession::ResultText(answer.at("result")).rfind(R"([{"database":)", 0), 0u) << *line;
  EXPECT_GE(waited, 61s) << "the answer came before the product gave it";
  EXPECT_TRUE(WaitForTraceMessage(home.path(), "Tools", "Call", "list_databases on mirrow: answered", 5s));
  hub.CloseStdin();
  EXPECT_EQ(hub.Wait(15s), 0);
}

}  // namespace
