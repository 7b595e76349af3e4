// Refreshing the catalog from instances: which instance is asked, and which answers are learned;
// the change notification written through the writer handed down; the wait for the startup scan.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <stdexcept>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/refresh.h"
#include "catalog/tool_pages.h"
#include "wire/json.h"
#include "wire/json_wire.h"
#include "support/loopback_server.h"
#include "support/json_text.h"

using testsupport::LoopbackServer;
using web::json::value;

using testsupport::Json;
namespace {

// A listener that answers tools/list of each instance path with the body given for it.
class ToolsListener {
 public:
  explicit ToolsListener(std::map<std::string, std::string> bodies)
      : bodies_(std::move(bodies)), server_([this](const testsupport::ReceivedRequest& request,
                                                   LoopbackServer::Connection& connection) {
          auto body = bodies_.find(request.path);
          connection.Send(body == bodies_.end()
                              ? LoopbackServer::HttpResponse(404, "text/html", "<html>Not Found</html>")
                              : LoopbackServer::HttpResponse(200, "application/json", body->second));
        }) {}
  // An instance record of discovery for a path of this listener.
  value Record(const std::string& instance, bool available = true) const {
    value record = value::object();
    wire::Set(record, "instance", wire::String(instance));
    wire::Set(record, "available", value::boolean(available));
    wire::Set(record, "url", wire::String(server_.Url("/" + instance + "/")));
    return record;
  }
  size_t RequestsTo(const std::string& path) {
    size_t count = 0;
    for (const auto& request : server_.Requests()) count += request.path == path;
    return count;
  }

 private:
  std::map<std::string, std::string> bodies_;
  LoopbackServer server_;
};

class Refresh : public ::testing::Test {
 protected:
  std::atomic<int> changes{0};
  value clientInfo = Json(R"({"name":"test","version":"1"})");
  void SetUp() override {
    ReplaceCatalog(value::object());
    SetChangeCallback([this] { ++changes; });
  }
  void TearDown() override {
    SetChangeCallback(nullptr);
    ReplaceCatalog(value::object());
  }
};

TEST_F(Refresh, OnlyAToolsArrayIsLearnedAndEveryOtherAnswerChangesNothing) {
  const std::string before = R"({"mirrow":[{"name":"kept"}]})";
  struct Case {
    const char* body;
    bool learned;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"new","extra":{"x":[1,2]}}]}})", true},
      {R"({"jsonrpc":"2.0","id":1,"result":{"tools":{"name":"new"}}})", false},
      {R"({"jsonrpc":"2.0","id":1,"result":{"tools":"none"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"result":[]})", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"locked"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"n","inputSchema":{"maximum":1e400}}]}})", false},
      {R"([1,2])", false},
      {R"(not json)", false},
  };
  for (const auto& c : cases) {
    ReplaceCatalog(Json(before));
    changes = 0;
    ToolsListener listener(std::map<std::string, std::string>{{"/mirrow/", c.body}});
    RefreshFromInstances(value::array({listener.Record("mirrow")}), clientInfo);
    if (c.learned) {
      EXPECT_EQ(wire::SerializeJson(CatalogSnapshot()), R"({"mirrow":[{"extra":{"x":[1,2]},"name":"new"}]})");
      EXPECT_EQ(changes, 1);
    } else {
      EXPECT_EQ(wire::SerializeJson(CatalogSnapshot()), before) << c.body;
      EXPECT_EQ(changes, 0) << c.body;
    }
  }
}

TEST_F(Refresh, OnlyTheFirstAvailableInstanceOfAProductIsAsked) {
  ToolsListener listener({
      {"/mirrow-3/", R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"from3"}]}})"},
      {"/mirrow-4/", R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"from4"}]}})"},
  });
  // mirrow-2 is busy (never asked); mirrow fails (404), and then mirrow-3 is not tried either.
  RefreshFromInstances(value::array({listener.Record("mirrow-2", false), listener.Record("MIRROW"),
                                     listener.Record("mirrow-3"), listener.Record("mirrow-4")}),
                       clientInfo);
  EXPECT_EQ(listener.RequestsTo("/mirrow-2/"), 0u);
  EXPECT_EQ(listener.RequestsTo("/MIRROW/"), 1u);
  EXPECT_EQ(listener.RequestsTo("/mirrow-3/"), 0u);
  EXPECT_EQ(listener.RequestsTo("/mirrow-4/"), 0u);
  EXPECT_EQ(wire::SerializeJson(CatalogSnapshot()), "{}");
  EXPECT_EQ(changes, 0);
}

TEST_F(Refresh, EachProductIsAskedOnceAndUnknownInstancesAreSkipped) {
  ToolsListener listener({
      {"/tessavo/", R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"t"}]}})"},
      {"/dovrin-20/", R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})"},
      {"/dovrin-21/", R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"no such slot"}]}})"},
  });
  RefreshFromInstances(value::array({listener.Record("dovrin-21"), listener.Record("tessavo"),
                                     listener.Record("dovrin-20"), listener.Record("tessavo")}),
                       clientInfo);
  EXPECT_EQ(listener.RequestsTo("/dovrin-21/"), 0u);
  EXPECT_EQ(listener.RequestsTo("/tessavo/"), 1u);
  EXPECT_EQ(wire::SerializeJson(CatalogSnapshot()), R"({"dovrin":[],"tessavo":[{"name":"t"}]})");
  EXPECT_EQ(changes, 2);
  // The same lists again: nothing changes, nothing is announced.
  RefreshFromInstances(value::array({listener.Record("tessavo"), listener.Record("dovrin-20")}), clientInfo);
  EXPECT_EQ(changes, 2);
}

// A product naming one more page after every page: the list is read to the page cap, each page
// asked with the cursor the one before named, and learned as far as it was read.
TEST_F(Refresh, AProductThatNeverEndsItsPagesIsReadToThePageCap) {
  std::atomic<int> pagesServed{0};
  LoopbackServer endless([&](const testsupport::ReceivedRequest&, LoopbackServer::Connection& connection) {
    std::string n = std::to_string(++pagesServed);
    connection.Send(LoopbackServer::HttpResponse(
        200, "application/json",
        R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"t)" + n + R"("}],"nextCursor":"c)" + n + R"("}})"));
  });
  value record = value::object();
  wire::Set(record, "instance", wire::String("mirrow"));
  wire::Set(record, "available", value::boolean(true));
  wire::Set(record, "url", wire::String(endless.Url("/mirrow/")));
  RefreshFromInstances(value::array({record}), clientInfo);
  EXPECT_EQ(pagesServed, static_cast<int>(kMaxToolListPages));
  EXPECT_EQ(wire::At(CatalogSnapshot(), "mirrow").size(), kMaxToolListPages);
  auto requests = endless.Requests();
  ASSERT_EQ(requests.size(), kMaxToolListPages);
  EXPECT_EQ(wire::Find(wire::At(Json(requests[0].body), "params"), "cursor"), nullptr);
  EXPECT_EQ(wire::Text(wire::At(wire::At(Json(requests[1].body), "params"), "cursor")), "c1");
}

// The notification goes out through the writer the catalog was handed, and only once the client
// has listed tools; a writer that fails costs the notification, never the change that caused it.
TEST(ChangeNotification, GoesThroughTheWriterHandedDownOnceToolsWereListed) {
  std::vector<std::string> written;
  SetNotificationWriter([&written](const value& message) { written.push_back(wire::SerializeJson(message)); });
  // Each test runs in a process of its own under ctest, where no tools/list has been seen yet.
  if (!ToolListSeen()) {
    NotifyToolListChanged();
    EXPECT_TRUE(written.empty());
  }
  MarkToolListSeen();
  NotifyToolListChanged();
  EXPECT_EQ(written, (std::vector<std::string>{R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"}));
  SetNotificationWriter([](const value&) { throw std::runtime_error("the output is gone"); });
  EXPECT_NO_THROW(NotifyToolListChanged());
  SetNotificationWriter(nullptr);
  EXPECT_NO_THROW(NotifyToolListChanged());
}

TEST(StartupScanWait, WaitsForTheScanHandedDownAtMostItsLimitAndNotAtAllOnceItFinished) {
  using std::chrono::steady_clock;
  std::promise<void> scan;
  SetStartupScan(scan.get_future().share());
  auto start = steady_clock::now();
  WaitForStartupScan(std::chrono::milliseconds(50));
  EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(50));
  scan.set_value();
  start = steady_clock::now();
  WaitForStartupScan(std::chrono::seconds(60));
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(30));
  // No scan handed down (a unit under test): nothing to wait for.
  SetStartupScan({});
  start = steady_clock::now();
  WaitForStartupScan(std::chrono::seconds(60));
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
