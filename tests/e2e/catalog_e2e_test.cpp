// The catalog end to end: the real hub with demo products on loopback ports, the cache file
// across restarts, change notifications, and saves cut off by SIGKILL.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "support/demo_product.h"
#include "support/hub_trace.h"
#include "support/mcp_session.h"
#include "support/loopback_server.h"
#include "support/subprocess.h"
#include "support/json_text.h"

using namespace testsupport;
using web::json::value;

namespace {

// Drives the hub as a child process over its standard input and output and checks what a client is
// told, what the cache file holds and what the trace records. The fixture gives each test its own
// home folder, with the product ports written there before a hub starts, so a second hub in the
// same test meets the cache the first one left. The order of starts matters: a product already up
// is found by the startup scan, one started afterwards by a later call. The last test swaps in a
// server whose tools keep changing and kills the hub while it saves.
class CatalogEndToEnd : public ::testing::Test {
 protected:
  TempDir home;
  int mirrowPort = FreeListenerPort();
  int tessavoPort = FreeListenerPort();
  void SetUp() override { WriteProductPorts(home.path(), {{"mirrow", mirrowPort}, {"tessavo", tessavoPort}}); }
  std::unique_ptr<Subprocess> StartHub() {
    return std::make_unique<Subprocess>(HubOptions(IsolatedEnvironment(home.path())));
  }
  std::string CachePath() const { return home.path() + "/.local/state/Zelmora/ZelmoraMCPHub.catalog.json"; }
};

TEST_F(CatalogEndToEnd, ProductToolsAreListedWithPrefixAndInstanceArgument) {
  DemoProductAt mirrow("mirrow", mirrowPort, {"--slot", "1", "--slot", "2"});
  auto hub = StartHub();
  McpSession session(*hub);
  session.Initialize();
  value tools = McpSession::ResultOf(session.Request("tools/list")).at("tools");
  // Two tools are the hub's own, so a third proves that a product was learned; with fewer, the
  // loop below would check nothing.
  ASSERT_GT(tools.size(), 2u);
  EXPECT_EQ(tools[0].at("name").as_string(), "zelmora_get_started");
  EXPECT_EQ(tools[1].at("name").as_string(), "list_instances");
  for (size_t i = 2; i < tools.size(); ++i) {
    // rfind from position 0 can match only at the very start, so this is a starts-with test.
    EXPECT_EQ(tools[i].at("name").as_string().rfind("mirrow_", 0), 0u);
    EXPECT_EQ(tools[i].at("description").as_string().rfind("Mirrow: ", 0), 0u);
    EXPECT_EQ(tools[i].at("inputSchema").at("properties").at("instance").at("type").as_string(), "string");
  }
}

TEST_F(CatalogEndToEnd, CachedToolsOutliveTheProductAndSayItIsNotRunning) {
  std::string someTool;
  {
    // This scope ends the product and the first hub, so the second hub has only the cache file to
    // learn mirrow's tools from.
    DemoProductAt mirrow("mirrow", mirrowPort);
    auto hub = StartHub();
    McpSession session(*hub);
    session.Initialize();
    for (const auto& name : session.ToolNames()) {
      if (name.rfind("mirrow_", 0) == 0) someTool = name;
    }
    ASSERT_FALSE(someTool.empty());
    hub->CloseStdin();
    // The exit is waited for so that the file read next is no longer being written by this hub.
    ASSERT_EQ(hub->Wait(), 0);
  }
  // Without this entry in the file, the second hub would have no source for the tool, and the
  // checks below would fail for a less obvious reason.
  ASSERT_NE(ReadFile(CachePath()).find("\"mirrow\":["), std::string::npos);
  auto hub = StartHub();
  McpSession session(*hub);
  session.Initialize();
  EXPECT_TRUE(Contains(session.ToolNames(), someTool));
  value result = session.CallTool(someTool);
  // A product that is not running gives an ordinary tool result marked as an error, whose text
  // tells the model what to ask of the user.
  EXPECT_TRUE(result.at("isError").as_bool());
  EXPECT_EQ(McpSession::ResultText(result),
            "Mirrow is not running on this computer: ask the user to start it, with its AI listener on (AI Settings), "
            "then call the tool again.");
}

TEST_F(CatalogEndToEnd, SeveralInstancesNeedTheInstanceArgument) {
  // The slot decides the instance name and the label is shown beside it: slot 1 becomes "mirrow
  // (Sales db)", slot 2 becomes "mirrow-2 (Archive db)".
  DemoProductAt mirrow("mirrow", mirrowPort, {"--slot", "1", "--slot", "2", "--label", "1=Sales db", "--label",
                                            "2=Archive db"});
  DemoProductAt tessavo("tessavo", tessavoPort);
  auto hub = StartHub();
  McpSession session(*hub);
  session.Initialize();
  std::string tool;
  for (const auto& name : session.ToolNames()) {
    if (name == "mirrow_get_started") tool = name;
  }
  ASSERT_EQ(tool, "mirrow_get_started");
  value ambiguous = session.CallTool(tool);
  EXPECT_TRUE(ambiguous.at("isError").as_bool());
  EXPECT_EQ(McpSession::ResultText(ambiguous),
            "Several Mirrow instances run: pass instance, one of mirrow (Sales db); mirrow-2 (Archive db).");
  value arguments = value::object();
  // The instance is listed as mirrow-2; upper case here checks that the argument is matched
  // without regard to case.
  arguments["instance"] = value::string("MIRROW-2");
  value chosen = session.CallTool(tool, arguments);
  EXPECT_FALSE(chosen.at("isError").as_bool()) << chosen.serialize();
  // A session opened with initialize must get its result without these two fields.
  EXPECT_FALSE(chosen.has_field("resultType"));
  EXPECT_FALSE(chosen.has_field("_meta"));
  value listed = value::parse(McpSession::ResultText(session.CallTool("list_instances")));
  std::vector<std::string> names;
  for (const auto& record : listed.at("instances").as_array()) names.push_back(record.at("instance").as_string());
  // Comparing whole vectors checks the order as well: tessavo comes first although mirrow was
  // started first and stands first in the port settings.
  EXPECT_EQ(names, (std::vector<std::string>{"tessavo", "mirrow", "mirrow-2"}));
}

TEST_F(CatalogEndToEnd, AProductStartedAfterTheFirstListIsAnnouncedOnce) {
  auto hub = StartHub();
  McpSession session(*hub);
  session.Initialize();
  // Only the hub's own two tools are there yet. This call is also the client's first list, without
  // which the later change would not be announced.
  EXPECT_EQ(session.ToolNames().size(), 2u);
  DemoProductAt tessavo("tessavo", tessavoPort);
  // This call makes the hub look for instances again, and so find the product that started after
  // its startup scan.
  value listed = value::parse(McpSession::ResultText(session.CallTool("list_instances")));
  EXPECT_EQ(listed.at("instances").size(), 1u);
  // The announcement need not come before the answer to the call that caused it, so it gets a time
  // limit of its own.
  ASSERT_TRUE(session.WaitForNotification("notifications/tools/list_changed", std::chrono::seconds(5)));
  EXPECT_TRUE(Contains(session.ToolNames(), "tessavo_get_started"));
  // Learning the same list again announces nothing more.
  session.CallTool("list_instances");
  // The ping is a barrier: an announcement written before its answer has been read by the time the
  // count is taken.
  session.Request("ping");
  EXPECT_EQ(session.NotificationCount("notifications/tools/list_changed"), 1);
}

TEST_F(CatalogEndToEnd, ChangesBeforeTheFirstListAreNotAnnounced) {
  DemoProductAt tessavo("tessavo", tessavoPort);
  auto hub = StartHub();
  McpSession session(*hub);
  session.Initialize();
  // The startup scan learns tessavo's tools before the client has listed any.
  EXPECT_TRUE(Contains(session.ToolNames(), "tessavo_get_started"));
  session.Request("ping");
  EXPECT_EQ(session.NotificationCount("notifications/tools/list_changed"), 0);
}

TEST_F(CatalogEndToEnd, AToolsListWithNothingMissingMakesNoInstanceCall) {
  std::string log = home.path() + "/requests.log";
  DemoProductAt mirrow("mirrow", mirrowPort, {"--log-requests", log});
  auto hub = StartHub();
  McpSession session(*hub);
  session.Initialize();
  EXPECT_TRUE(Contains(session.ToolNames(), "mirrow_list_grids"));  // waits for the startup scan
  std::string before = ReadFile(log);
  // Proves that the log records requests at all; two empty logs would also compare equal below.
  EXPECT_NE(before.find("tools/list"), std::string::npos);
  for (int i = 0; i < 3; ++i) session.ToolNames();
  // The whole log is compared, so a request of another kind made by the three lists would fail
  // this too, not just another tools/list.
  EXPECT_EQ(ReadFile(log), before);
}

TEST_F(CatalogEndToEnd, ASlowProductToolNeverHoldsUpAPing) {
  DemoProductAt mirrow("mirrow", mirrowPort, {"--delay-ms", "1500"});
  auto hub = StartHub();
  McpSession session(*hub);
  session.Initialize();
  ASSERT_TRUE(Contains(session.ToolNames(), "mirrow_list_databases"));
  hub->WriteLine(R"({"jsonrpc":"2.0","id":50,"method":"tools/call","params":{"name":"mirrow_list_databases"}})");
  hub->WriteLine(R"({"jsonrpc":"2.0","id":51,"method":"ping"})");
  // The ping was sent second but must be the first line read; the product holds the call's answer
  // back for 1.5 seconds.
  EXPECT_EQ(hub->ReadLine(), R"({"id":51,"jsonrpc":"2.0","result":{}})");
  auto slow = hub->ReadLine(std::chrono::seconds(10));
  ASSERT_TRUE(slow.has_value());
  value answer = value::parse(*slow);
  EXPECT_EQ(answer.at("id").as_integer(), 50);
  EXPECT_FALSE(answer.at("result").at("isError").as_bool()) << *slow;
  // End of input while a call runs: its answer is still written before the hub exits.
  hub->WriteLine(R"({"jsonrpc":"2.0","id":52,"method":"tools/call","params":{"name":"mirrow_list_databases"}})");
  hub->CloseStdin();
  auto last = hub->ReadLine(std::chrono::seconds(10));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(value::parse(*last).at("id").as_integer(), 52);
  EXPECT_EQ(hub->Wait(), 0);
}

TEST_F(CatalogEndToEnd, ListInstancesAndGetStartedReportWhatRunsAndWhatIsKnown) {
  {
    // A first session leaves tessavo's tools in the cache file.
    DemoProductAt tessavo("tessavo", tessavoPort);
    auto hub = StartHub();
    McpSession session(*hub);
    session.Initialize();
    ASSERT_TRUE(Contains(session.ToolNames(), "tessavo_get_started"));
    hub->CloseStdin();
    ASSERT_EQ(hub->Wait(), 0);
  }
  // Slot 1 answers and slot 2 is there but busy, so the two counts below differ: two instances
  // listed, one answering.
  DemoProductAt mirrow("mirrow", mirrowPort, {"--slot", "1", "--busy", "2"});
  auto hub = StartHub();
  McpSession session(*hub);
  session.Initialize();
  value listed = value::parse(McpSession::ResultText(session.CallTool("list_instances")));
  ASSERT_EQ(listed.at("instances").size(), 2u);
  // The hint belongs to an empty list; a busy instance is enough to leave it out.
  EXPECT_FALSE(listed.has_field("hint"));
  EXPECT_EQ(listed.at("instances").at(1).at("reason").as_string(),
            "busy: no answer within a few seconds. Try again later.");

  value report = value::parse(McpSession::ResultText(session.CallTool("zelmora_get_started")));
  value products = report.at("products");
  ASSERT_EQ(products.size(), 2u);
  EXPECT_EQ(products.at(0).at("product").as_string(), "tessavo");
  // tessavo is known from the cache file alone: no instance answers, yet its getStarted tool is
  // still named.
  EXPECT_EQ(products.at(0).at("instancesAnswering").as_integer(), 0);
  EXPECT_EQ(products.at(0).at("getStarted").as_string(), "tessavo_get_started");
  EXPECT_EQ(products.at(1).at("product").as_string(), "Mirrow");
  EXPECT_EQ(products.at(1).at("instancesAnswering").as_integer(), 1);
  EXPECT_EQ(report.at("nextSteps").at(0).as_string(),
            "Call the getStarted tool of the product the task is about, passing instance when several of it run.");
  // The documentation server refuses: the report says so, with the endpoint and no instructions.
  const std::string docsStatus = report.at("documentation").at("status").as_string();
  // What follows the last colon is the reason of the failure, which can vary, so only the
  // beginning is fixed here. The full text is compared with the trace below.
  EXPECT_EQ(docsStatus.rfind(std::string("unreachable at ") + kUnreachableDocsUrl + ": ", 0), 0u) << docsStatus;
  EXPECT_FALSE(report.at("documentation").has_field("instructions"));
  hub->CloseStdin();
  // The trace is read after the exit, when the hub can add no more lines to it.
  ASSERT_EQ(hub->Wait(), 0);

  auto listLines = TraceMessages(home.path(), "Tools", "list_instances");
  // One line for the one list_instances call: zelmora_get_started reports instances too, but must
  // not trace under this name.
  ASSERT_EQ(listLines.size(), 1u);
  // The line ends with the time taken, which differs from run to run, so its beginning and its
  // unit are checked separately.
  EXPECT_EQ(listLines[0].rfind("2 instance(s): mirrow, mirrow-2, ", 0), 0u) << listLines[0];
  EXPECT_NE(listLines[0].find(" ms"), std::string::npos);
  auto startedLines = TraceMessages(home.path(), "Tools", "zelmora_get_started");
  ASSERT_EQ(startedLines.size(), 1u);
  EXPECT_EQ(startedLines[0].rfind("2 instance(s), 2 product(s) known, docs " + docsStatus + ", ", 0), 0u)
      << startedLines[0];
}

TEST_F(CatalogEndToEnd, NothingRunningAndNothingKnownGivesTheHintAndTheNoProductStep) {
  auto hub = StartHub();
  McpSession session(*hub);
  session.Initialize();
  // The raw text is compared, so the order of the keys counts too: hint stands before instances.
  EXPECT_EQ(McpSession::ResultText(session.CallTool("list_instances")),
            R"({"hint":"No Zelmora product instance answers on this computer. Start tessavo or an Ombrel Suite )"
            R"(product, with its AI listener on (AI Settings), then call list_instances again.","instances":[]})");
  value report = value::parse(McpSession::ResultText(session.CallTool("zelmora_get_started")));
  EXPECT_EQ(report.at("instances").size(), 0u);
  EXPECT_EQ(report.at("products").size(), 0u);
  EXPECT_EQ(report.at("nextSteps").at(0).as_string(),
            "No Zelmora product answers now: ask the user to start the one the task needs. The docs_ tools work "
            "meanwhile.");
  EXPECT_EQ(report.at("rules").size(), 5u);
}

// A product listener whose tool list changes at every tools/list, so every refresh is a save. A
// plain loopback server of the tests: a hub killed in the middle of its exchanges leaves
// connections cut at any point, which this server takes as any peer's going.
class ChangingProduct {
 public:
  // The handler holds its own shared pointer to the counter, not a pointer to this object, and
  // counts a round before its answer is sent: rounds() tells of requests received, not of saves
  // finished.
  ChangingProduct()
      : server_([rounds = rounds_](const ReceivedRequest& request, LoopbackServer::Connection& connection) {
          value body;
          try {
            body = value::parse(request.body);
          } catch (const std::exception&) {
            // A body that is not whole JSON gets no answer.
            return;
          }
          value result = value::object();
          // Other methods get an empty result and leave the round alone, so the count stands for
          // tool lists only.
          if (body.has_field("method") && body.at("method").as_string() == "tools/list")
            result["tools"] = ChangedTools(++*rounds);
          value answer = value::object();
          answer["jsonrpc"] = value::string("2.0");
          // The answer must carry the id of its request for the hub to match them; a message
          // without one is answered with null.
          answer["id"] = body.has_field("id") ? body.at("id") : value::null();
          answer["result"] = result;
          connection.Send(LoopbackServer::HttpResponse(200, "application/json", answer.serialize()));
        }) {}
  int port() const { return server_.port(); }
  int rounds() const { return *rounds_; }
  static value ChangedTools(int round) {
    value tools = value::array();
    for (int i = 0; i < 400; ++i) {
      value tool = value::object();
      tool["name"] = value::string("tool_" + std::to_string(i));
      // The round number makes each list differ from the last, and the padding makes the file
      // large: in round 7 a description has 207 characters, so 400 tools hold 82,800 in
      // descriptions alone. A longer write is easier to cut off in the middle.
      tool["description"] = value::string("round " + std::to_string(round) + std::string(200, 'x'));
      tools[i] = tool;
    }
    return tools;
  }

 private:
  // Must stay declared before server_: members are initialised in this order, and the handler
  // given to server_ copies this pointer.
  std::shared_ptr<std::atomic<int>> rounds_ = std::make_shared<std::atomic<int>>(0);
  LoopbackServer server_;
};

// A cache file read at any moment is a whole catalog, old or new: never empty, never cut.
bool IsWholeCatalog(const std::string& content) {
  // Empty or cut text makes parse throw and a missing "mirrow" makes at throw; both count as not
  // whole.
  try {
    value catalog = value::parse(content);
    // 400 is the number of tools ChangedTools makes; change the two together.
    return catalog.is_object() && catalog.at("mirrow").size() == 400;
  } catch (const std::exception&) {
    return false;
  }
}

TEST_F(CatalogEndToEnd, SigkillDuringSavesLeavesAWholeCacheFile) {
  ChangingProduct product;
  // Replaces the mirrow port written by SetUp with the one this server chose, before the first hub
  // starts.
  WriteProductPorts(home.path(), {{"mirrow", product.port()}, {"tessavo", tessavoPort}});
  // The runs share one home, so the second and third hub start from the file that a killed hub
  // left, and the wait for a first save is then over at once.
  for (int run = 0; run < 3; ++run) {
    auto hub = StartHub();
    McpSession session(*hub);
    session.Initialize();
    // The first save of the startup scan makes the file; from then on it must always be whole.
    auto firstSave = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadFile(CachePath()).empty() && std::chrono::steady_clock::now() < firstSave) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Another hub of the group starting now would read the file: so does this reader, all along.
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, broken{0};
    // The reader uses stop, reads and broken by reference, so it must be joined before this pass
    // of the loop ends. No ASSERT may stand between here and the join: it would return from the
    // test, and destroying a thread not yet joined ends the whole program.
    std::thread reader([&] {
      while (!stop) {
        if (!IsWholeCatalog(ReadFile(CachePath()))) ++broken;
        ++reads;
      }
    });
    int roundsBefore = product.rounds();
    // Keep the hub learning and saving, then cut it off in the middle.
    for (int i = 0; i < 12; ++i) {
      hub->WriteLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(1000 + i) +
                     R"(,"method":"tools/call","params":{"name":"list_instances"}})");
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for 6, 7 and then 8 further lists, so that the kill falls at a different point in each
    // run. The twelve calls were sent together, so more work is waiting when it comes.
    while (product.rounds() < roundsBefore + 6 + run && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // SIGKILL cannot be caught: the hub gets no chance to finish a save or tidy up.
    hub->Kill(SIGKILL);
    // Once the process is gone it can write no more, so the last check below sees the file just as
    // the kill left it.
    hub->Wait();
    stop = true;
    reader.join();
    ASSERT_GE(product.rounds(), roundsBefore + 6 + run) << "the hub never refreshed";
    // With no reads at all, the zero broken ones below would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(broken.load(), 0) << "run " << run << ": a reader met a cut or empty cache file";
    EXPECT_TRUE(IsWholeCatalog(ReadFile(CachePath()))) << "run " << run;
  }
}

}  // namespace
