// Discovery against the demo product and misbehaving listeners on loopback, and the reading of
// discover answers and listener ports.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>

#include "instances/discovery.h"
#include "instances/window_cache.h"
#include "platform/tcp.h"
#include "wire/http.h"
#include "wire/json.h"
#include "wire/json_wire.h"
#include "support/loopback_server.h"
#include "support/test_settings.h"
#include "support/json_text.h"

using testsupport::DemoProduct;
using testsupport::LoopbackServer;
using web::json::value;

using testsupport::ClientInfo;
namespace {

// The table must hold the id "mirrow", since the pointer that comes back is dereferenced directly.
// Returning a reference lets the tests pass &Mirrow() where DiscoverInstances takes the one
// product to probe.
const ProductInfo& Mirrow() { return *FindProductById("mirrow"); }

// Keeps the order of the records, so comparing the result with a list checks their order as well
// as which instances were found.
std::vector<std::string> Names(const value& records) {
  std::vector<std::string> names;
  for (const auto& record : records.as_array()) names.push_back(wire::Text(wire::At(record, "instance")));
  return names;
}

// The steady clock never goes back, so a change of the system time during a test cannot distort
// the measured span.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The ports written by a test are settings that later tests would read too, so TearDown clears
// them after every test of this fixture, even after one that failed an ASSERT.
class Discovery : public ::testing::Test {
 protected:
  // The entry is keyed by the display name, not by the id, and the port is written as text:
  // ListenerPort ignores a JSON number and falls back to the product's default port.
  void PointAt(const ProductInfo& product, int port) {
    testsupport::WriteListenerPorts({{product.displayName, std::to_string(port)}});
  }
  void TearDown() override { testsupport::ClearSettings(); }
};

TEST_F(Discovery, RecordsComeInSlotOrderWithBusyAndFailingSlotsDescribed) {
  // The slots are given out of order, so the order 1, 3, 5, 7, 12 in the expected text has to come
  // from discovery. It is numeric: sorted as text, mirrow-12 would come before mirrow-3. The fixed
  // pid keeps the expected text constant.
  DemoProduct demo("mirrow", {"--slot", "12", "--slot", "3", "--slot", "1", "--label", "3=Finance", "--busy", "5",
                              "--error", "7=database locked", "--pid", "4242"});
  PointAt(Mirrow(), demo.port());
  auto start = std::chrono::steady_clock::now();
  auto records = DiscoverInstances(ClientInfo(), 1, &Mirrow());
  // Slot 5 is busy, so this bound shows that one slot without an answer does not hold up the whole
  // discovery for long.
  EXPECT_LT(SecondsSince(start), 3.0);
  std::string url = "http://localhost:" + std::to_string(demo.port()) + "/";
  // Members stand in name order. Slot 1 has no number in its name or path, while slot 3 is
  // mirrow-3. Available records carry pid, version and windowTitle, and a label only where one was
  // set; unavailable ones carry a reason in their place.
  std::string expected =
      R"([{"available":true,"family":"Ombrel Suite","instance":"mirrow","pid":4242,"product":"Mirrow","url":")" +
      url + R"(mirrow/","version":"24.1.0","windowTitle":""},)"
            R"({"available":true,"family":"Ombrel Suite","instance":"mirrow-3","label":"Finance","pid":4242,)"
            R"("product":"Mirrow","url":")" +
      url + R"(mirrow-3/","version":"24.1.0","windowTitle":""},)"
            R"({"available":false,"family":"Ombrel Suite","instance":"mirrow-5","product":"Mirrow",)"
            R"("reason":"busy: no answer within a few seconds. Try again later.","url":")" +
      url + R"(mirrow-5/"},)"
            R"({"available":false,"family":"Ombrel Suite","instance":"mirrow-7","product":"Mirrow",)"
            R"("reason":"database locked","url":")" +
      url + R"(mirrow-7/"},)"
            R"({"available":true,"family":"Ombrel Suite","instance":"mirrow-12","pid":4242,"product":"Mirrow","url":")" +
      url + R"(mirrow-12/","version":"24.1.0","windowTitle":""}])";
  // Comparing the whole text also catches a member too many, one missing, or a record out of
  // place, which checks of single members would let through.
  EXPECT_EQ(wire::SerializeJson(records), expected);
}

TEST_F(Discovery, OnlyTheSlotThatAnswersIsListed) {
  // The listener is up, yet only slot 3 exists on it: the other slots must be dropped entirely and
  // not be listed as unavailable.
  DemoProduct demo("mirrow", {"--slot", "3"});
  PointAt(Mirrow(), demo.port());
  EXPECT_EQ(Names(DiscoverInstances(ClientInfo(), 1, &Mirrow())), std::vector<std::string>{"mirrow-3"});
}

// A probe whose answer the budget of all answers has no room for says nothing of whether its
// slot runs: its slot is told as the hub's trouble, never left out as if nothing ran there (a
// call would then read "not running"). With the room back, the same discovery finds the one slot.
TEST_F(Discovery, ASlotWhoseAnswerTheBudgetRefusedIsToldAsTheHubsTroubleNotLeftOut) {
  DemoProduct demo("mirrow", {"--slot", "1"});
  PointAt(Mirrow(), demo.port());
  // The budget is shared by the process, so whatever this test takes must be given back or later
  // answers would be refused as well.
  auto& budget = *wire::BodyBudget::Shared();
  // Takes exactly what is left. With a cap of 100 and 30 held, 70 would be taken, leaving no room
  // for even a small answer.
  size_t filled = budget.Cap() - budget.Held();
  // An ASSERT, because going on after a refused Take would give back bytes that were never taken
  // and spoil the count.
  ASSERT_TRUE(budget.Take(filled));
  auto refused = DiscoverInstances(ClientInfo(), 3, &Mirrow());
  // Given back before the checks below: a failing ASSERT leaves the test at once and would
  // otherwise keep the budget full for the tests after it.
  budget.Give(filled);
  // Only slot 1 runs, but all 20 probes were refused, so the hub cannot tell running slots from
  // empty ones and has to describe every one of them.
  ASSERT_EQ(refused.size(), 20u);
  for (const auto& record : refused.as_array()) {
    EXPECT_FALSE(wire::At(record, "available").as_bool());
    EXPECT_EQ(wire::Text(wire::At(record, "reason")),
              "not heard out: the hub is receiving other large answers now; calling again shortly may succeed.");
  }
  EXPECT_EQ(Names(DiscoverInstances(ClientInfo(), 3, &Mirrow())), std::vector<std::string>{"mirrow"});
}

TEST_F(Discovery, AProductWithNoListeningSocketYieldsNothing) {
  // With no socket listening the result is an empty array. This differs from a listener that
  // accepts and stays silent, which gives 20 busy records.
  PointAt(Mirrow(), testsupport::FreeListenerPort());
  EXPECT_EQ(DiscoverInstances(ClientInfo(), 1, &Mirrow()).size(), 0u);
}

TEST_F(Discovery, AllProductsAreProbedInTableOrder) {
  DemoProduct tessavo("tessavo", {"--slot", "2"});
  // No slot is named here; the expected list below shows that the demo then serves slot 1, called
  // plain "rostel".
  DemoProduct rostel("rostel", {});
  DemoProduct dovrin("dovrin", {"--slot", "1", "--slot", "20"});
  // Every other product points at a port where nothing listens.
  std::map<std::string, std::string> ports;
  int closed = testsupport::FreeListenerPort();
  // A product without an entry would be probed on its default port, where something on the
  // computer may really listen. Giving each one the closed port first keeps the result independent
  // of the machine.
  for (const auto& row : ProductTable()) ports[row.displayName] = std::to_string(closed);
  ports["tessavo"] = std::to_string(tessavo.port());
  ports["Rostel"] = std::to_string(rostel.port());
  ports["Dovrin"] = std::to_string(dovrin.port());
  testsupport::WriteListenerPorts(ports);
  // A null product means all of them. The expected order is neither alphabetical (dovrin would
  // lead) nor that in which the demos were started (rostel came second), so it can only follow the
  // product table. Within dovrin, slot 1 precedes slot 20.
  EXPECT_EQ(Names(DiscoverInstances(ClientInfo(), 1, nullptr)),
            (std::vector<std::string>{"tessavo-2", "dovrin", "dovrin-20", "rostel"}));
}

TEST_F(Discovery, ReadsTheListenerTablesOnceWhateverTheProductsAndTheirPorts) {
  DemoProduct tessavo("tessavo", {"--slot", "1"});
  DemoProduct rostel("rostel", {"--slot", "1"});
  int closed = testsupport::FreeListenerPort();
  // The cases vary the number of listening products and distinct ports, since a reading made per
  // product or per port would only show up as a higher count in some of them.
  struct Case {
    const char* name;
    std::vector<std::string> listening;  // display names of the products pointed at a demo product
    const ProductInfo* product;           // nullptr: every product
  } cases[] = {{"no product listening", {}, nullptr},
               {"two products listening", {"tessavo", "Rostel"}, nullptr},
               {"every product on one listening port", {"*"}, nullptr},
               {"one product", {"tessavo"}, FindProductById("tessavo")}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> ports;
    for (const auto& row : ProductTable()) ports[row.displayName] = std::to_string(closed);
    for (const auto& name : c.listening) {
      if (name == "*") {
        for (const auto& row : ProductTable()) ports[row.displayName] = std::to_string(rostel.port());
      } else {
        // Names other than "tessavo" get the port of the rostel demo, so a new case naming a third
        // product would need its own branch here.
        ports[name] = std::to_string(name == "tessavo" ? tessavo.port() : rostel.port());
      }
    }
    testsupport::WriteListenerPorts(ports);
    // The counter runs on across discoveries, so only the difference counts: 6 before and 8 after
    // passes. The records themselves do not matter in this test.
    auto before = platform::ListenerTableReads();
    DiscoverInstances(ClientInfo(), 1, c.product);
    EXPECT_EQ(platform::ListenerTableReads() - before, 2u) << c.name << ": one reading of IPv4 and of IPv6";
  }
}

TEST_F(Discovery, ListenersThatAnswerNoJsonRpcLeaveTheirSlotsOut) {
  // In turn: a page that is not JSON, an empty body, an object without a "jsonrpc" member, and an
  // array that holds the word only as an element. None may pass as a product's answer.
  const char* bodies[][2] = {{"text/html", "<html><body>Not Found</body></html>"},
                             {"application/json", ""},
                             {"application/json", R"({"result":{}})"},
                             {"application/json", R"(["jsonrpc"])"}};
  for (const auto& body : bodies) {
    LoopbackServer server(LoopbackServer::Answering(404, body[0], body[1]));
    PointAt(Mirrow(), server.port());
    EXPECT_EQ(DiscoverInstances(ClientInfo(), 1, &Mirrow()).size(), 0u) << body[1];
    // Every slot must still be asked: an unusable answer on one path says nothing of the others,
    // so discovery may not stop at the first.
    EXPECT_EQ(server.Requests().size(), 20u);
  }
}

TEST_F(Discovery, AHangingListenerGivesBusyRecordsWithinTheLimitAndAHalfSecond) {
  // The connection is accepted but no answer follows, so something is known to be there, and each
  // slot is told as busy and not left out.
  LoopbackServer server(LoopbackServer::NeverAnswering());
  PointAt(Mirrow(), server.port());
  auto start = std::chrono::steady_clock::now();
  auto records = DiscoverInstances(ClientInfo(), 1, &Mirrow());
  // Twenty silent slots must not add up their waiting times; the bound holds only if the probes
  // wait side by side.
  EXPECT_LT(SecondsSince(start), 2.5);
  ASSERT_EQ(records.size(), 20u);
  for (const auto& record : records.as_array()) {
    EXPECT_FALSE(wire::At(record, "available").as_bool());
    EXPECT_EQ(wire::Text(wire::At(record, "reason")), "busy: no answer within a few seconds. Try again later.");
  }
  // Index 19 is slot 20, so the records keep slot order even when every probe ends by running out
  // of time.
  EXPECT_EQ(wire::Text(wire::At(records.at(19), "instance")), "mirrow-20");
}

TEST_F(Discovery, EveryProbeIsAServerDiscoverWithTheHubMetadata) {
  // An empty result object is enough for a slot to count as available, so this one answer makes
  // all 20 slots appear.
  LoopbackServer server(LoopbackServer::Answering(200, "application/json", R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  PointAt(Mirrow(), server.port());
  auto records = DiscoverInstances(ClientInfo(), 1, &Mirrow());
  EXPECT_EQ(records.size(), 20u);
  // A set, so its size of 20 further down shows that 20 different paths were asked, not one path
  // several times.
  std::set<std::string> paths;
  for (const auto& request : server.Requests()) {
    paths.insert(request.path);
    EXPECT_EQ(request.Header("Mcp-Method"), "server/discover");
    // Mcp-Name must be absent, as a probe calls no tool. Forwarded tool calls do carry it, with
    // the tool's name.
    EXPECT_FALSE(request.Header("Mcp-Name"));
    // Only params are compared, serialized with their members in name order, so the request's id
    // stays free. The client name and version come from the ClientInfo() passed to discovery.
    EXPECT_EQ(wire::SerializeJson(wire::At(wire::ParseJson(request.body), "params")),
              R"({"_meta":{"io.modelcontextprotocol/clientCapabilities":{},)"
              R"("io.modelcontextprotocol/clientInfo":{"name":"test client","version":"1"},)"
              R"("io.modelcontextprotocol/protocolVersion":"2026-07-28"}})");
  }
  EXPECT_EQ(paths.size(), 20u);
  // Each path counts 0 or 1 in a set, so the sum is 3 only if all three are there: slot 1 without
  // a number, then the second and the last.
  EXPECT_EQ(paths.count("/mirrow/") + paths.count("/mirrow-2/") + paths.count("/mirrow-20/"), 3u);
}

TEST_F(Discovery, ProbesReachTheListenerWhereTheCheckFoundItWhileUrlAndHostSayLocalhost) {
  // On 127.0.0.1, and on ::1 alone, which "localhost" reaches by name only where the system's
  // hosts file lists it for IPv6.
  for (bool ipv6Only : {false, true}) {
    LoopbackServer server(LoopbackServer::Answering(200, "application/json", R"({"jsonrpc":"2.0","id":1,"result":{}})"),
                          ipv6Only);
    PointAt(Mirrow(), server.port());
    auto records = DiscoverInstances(ClientInfo(), 1, &Mirrow());
    ASSERT_EQ(records.size(), 20u) << (ipv6Only ? "::1" : "127.0.0.1");
    std::string authority = "localhost:" + std::to_string(server.port());
    // Index 1 is slot 2. The record's url says localhost on both rounds, even when the listener is
    // bound to ::1 alone.
    EXPECT_EQ(wire::Text(wire::At(records.at(1), "url")), "http://" + authority + "/mirrow-2/");
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 20u);
    // The Host header must name localhost and the port, although the connection itself goes to the
    // numeric address at which the listener was found.
    for (const auto& request : requests) EXPECT_EQ(request.Header("Host"), authority);
  }
}

// --- the reading of one answer ---

std::string Read(const char* answer) {
  // Product, instance and url are fixed, so the records differ only by the answer. A null record
  // is serialized as "null", which marks an answer that is not taken for a product's.
  return wire::SerializeJson(ReadDiscoverAnswer(Mirrow(), "mirrow-2", "u", wire::ParseJson(answer)));
}

TEST(DiscoverAnswer, IsReadIntoARecordAsTheListenerDescribesItself) {
  // Every record starts with these members, in name order around the ones each case adds.
  const std::string who = R"("family":"Ombrel Suite","instance":"mirrow-2")";
  // This piece fits only records without a reason. In name order "reason" falls between "product"
  // and "url", so the failing cases spell those members out.
  const std::string where = R"("product":"Mirrow","url":"u")";
  // The "jsonrpc" member only has to exist; even null will do. A pid of 12.9 becomes 12, the
  // string "12" is dropped, and 4294967295 comes out as -1. windowTitle appears only with a
  // numeric pid. An empty label is left out, and so is version "1.0", while an empty version
  // stays. A result that is no object gives an unavailable record quoting the answer.
  struct Case {
    const char* answer;
    std::string record;
  } cases[] = {
      {R"([1])", "null"},
      {R"({"id":1,"result":{}})", "null"},
      {R"({"jsonrpc":null,"result":{}})", "{\"available\":true," + who + "," + where + "}"},
      {R"({"jsonrpc":"2.0","result":{"_meta":{}}})", "{\"available\":true," + who + "," + where + "}"},
      {R"({"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":5}}})",
       "{\"available\":true," + who + "," + where + "}"},
      {R"({"jsonrpc":"2.0","result":5})", "{\"available\":false," + who + "," +
                                               R"("product":"Mirrow","reason":"unexpected answer: )"
                                               R"({\"jsonrpc\":\"2.0\",\"result\":5}","url":"u"})"},
      {R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"locked"}})",
       "{\"available\":false," + who + R"(,"product":"Mirrow","reason":"locked","url":"u"})"},
      {R"({"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"pid":12.9,"label":"",)"
       R"("version":"1.0"}}}})",
       "{\"available\":true," + who + ",\"pid\":12," + where + ",\"windowTitle\":\"\"}"},
      {R"({"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"pid":"12","label":"Sales",)"
       R"("version":""}}}})",
       "{\"available\":true," + who + ",\"label\":\"Sales\"," + where + ",\"version\":\"\"}"},
      {R"({"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"pid":4294967295,)"
       R"("version":"24.1.0"}}}})",
       "{\"available\":true," + who + ",\"pid\":-1," + where + ",\"version\":\"24.1.0\",\"windowTitle\":\"\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.answer), c.record) << c.answer;
}

TEST(DiscoverAnswer, AReportedWindowIsRecordedForItsProcess) {
  // Reading an answer also feeds the window cache. The same pid is reported twice, first with
  // window 5 and then with 6, so the later window has to replace the earlier one.
  Read(R"({"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"pid":777001,"window":5}}}})");
  Read(R"({"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"pid":777001,"window":6}}}})");
  // The cache belongs to the whole process and may hold pairs from elsewhere, so the checks look
  // at the last pair and at this pid, not at the total number.
  auto pairs = ProcessWindowCache().Pairs();
  ASSERT_FALSE(pairs.empty());
  EXPECT_EQ(pairs.back(), (std::pair<uint32_t, uint64_t>{777001, 6}));
  EXPECT_EQ(std::count_if(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == 777001; }), 1);
}

// A label counts only when it is a string with text in it: "" and the number 5 both fall through
// to the window title. With neither, or with a record that is no object, the name is empty.
TEST(InstanceDisplayName, IsTheLabelElseTheWindowTitle) {
  struct Case {
    const char* record;
    const char* name;
  } cases[] = {
      {R"({"label":"Sales tenant","windowTitle":"tessavo - x"})", "Sales tenant"},
      {R"({"label":"","windowTitle":"tessavo - x"})", "tessavo - x"},
      {R"({"label":5,"windowTitle":"w"})", "w"},
      {R"({"windowTitle":""})", ""},
      {R"({})", ""},
      {R"([])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(InstanceDisplayName(wire::ParseJson(c.record)), c.name) << c.record;
}

// --- listener ports ---

TEST(ListenerPortSetting, IsUsedOnlyWhenItIsAStringPortInRange) {
  const auto& felmot = *FindProductById("felmot");
  // The range is 1024 to 49151, both included; anything else gives felmot's default, 33380. The
  // value must be a JSON string. Leading space, a plus sign and trailing text are tolerated, so "
  // +40000x" reads as 40000. Length matters too: 40000 padded to 15 characters is accepted, padded
  // to 16 it is not.
  struct Case {
    const char* value;  // JSON of the AIListenerPort value
    int port;
  } cases[] = {
      {R"("33381")", 33381},  {R"("1024")", 1024},        {R"("49151")", 49151},  {R"("1023")", 33380},
      {R"("49152")", 33380},  {"33381", 33380},           {R"("")", 33380},       {R"(" +40000x")", 40000},
      {R"("abc")", 33380},    {R"("000000000040000")", 40000}, {R"("0000000000040000")", 33380},
  };
  for (const auto& c : cases) {
    // The key is the display name (FelmotPane), compared ignoring case like a registry key.
    testsupport::WriteSettingsFile(std::string(R"({"software\\zelmora\\FELMOTPANE\\User_Settings":{"AIListenerPort":)") +
                                   c.value + "}}");
    // The file changes on each round within one process, so the setting has to be read afresh on
    // every call, unlike the override tested below.
    EXPECT_EQ(ListenerPort(felmot), c.port) << c.value;
  }
  // The key here is the product's id, which is not its display name, so the valid port 40000 under
  // it must go unnoticed.
  testsupport::WriteSettingsFile(R"({"SOFTWARE\\Zelmora\\felmot\\User_Settings":{"AIListenerPort":"40000"}})");
  EXPECT_EQ(ListenerPort(felmot), 33380);
  testsupport::ClearSettings();
  EXPECT_EQ(ListenerPort(felmot), 33380);
  EXPECT_EQ(InstanceUrl(felmot, "felmot-2"), "http://localhost:33380/felmot-2/");
}

// The override is read once per process: each case runs in a fresh child process.
void ExpectPortsWithOverride(const char* overrideText, int tessavoPort, int mirrowPort) {
  // The child reports its verdict through the exit code: 0 only if both ports match and a second
  // reading is unchanged after the variable was altered. Only tessavo has a port in the settings,
  // so mirrow shows the default when the override is not used. The empty pattern accepts whatever
  // the child prints.
  EXPECT_EXIT(
      {
        testsupport::WriteListenerPorts({{"tessavo", "40001"}});
        ::setenv("ZELMORAMCPHUB_PORT", overrideText, 1);
        int tessavo = ListenerPort(*FindProductById("tessavo"));
        int mirrow = ListenerPort(Mirrow());
        ::setenv("ZELMORAMCPHUB_PORT", "45000", 1);  // too late: the first reading stands
        bool kept = ListenerPort(Mirrow()) == mirrow;
        std::fprintf(stderr, "ports %d %d kept %d\n", tessavo, mirrow, kept);
        std::exit(tessavo == tessavoPort && mirrow == mirrowPort && kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "")
      << "ZELMORAMCPHUB_PORT=" << overrideText;
}

TEST(ListenerPortOverride, AValidPortServesEveryProductAndIsReadOncePerProcess) {
  // The "threadsafe" style starts the test program anew for each child. A plain fork would inherit
  // an override already read by an earlier test in this process, and the new value would never be
  // seen.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both products get 41000, so the override wins over tessavo's own setting of 40001 as well as
  // over mirrow's default.
  ExpectPortsWithOverride("41000", 41000, 41000);
  ExpectPortsWithOverride("1024", 1024, 1024);
  ExpectPortsWithOverride("49151", 49151, 49151);
  ExpectPortsWithOverride(" 41000", 41000, 41000);
}

TEST(ListenerPortOverride, AnUnusableValueLeavesTheSettingsInCharge) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Below the range, above it, no number, empty, and a port in range but padded with too many
  // zeros. Each leaves tessavo on its setting, 40001, and mirrow on the default, 33380.
  for (const char* text : {"80", "49152", "text", "", "000000000000041000"})
    ExpectPortsWithOverride(text, 40001, 33380);
}

}  // namespace
