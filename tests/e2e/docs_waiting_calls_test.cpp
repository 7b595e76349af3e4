// The real hub in front of a documentation server that never answers. Documentation requests take
// turns with the server, so every docs_ call waits behind the one the server holds: waiting must
// hold no thread (pings are answered, the hub's threads stay few), a waiting call the client
// cancels leaves at once and is never answered, and a get-started that comes while the startup
// scan learns the docs tools waits for that learning (holding no thread either) instead of asking
// the server again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/hub_trace.h"
#include "support/loopback_server.h"
#include "support/mcp_session.h"
#include "support/subprocess.h"

using namespace testsupport;
using namespace std::chrono_literals;
using web::json::value;

namespace {

constexpr const char* kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"e2e-modern","version":"1"}})";

// A documentation server that takes every request and never answers: each connection is held
// open until the hub leaves. Keeps the JSON-RPC method of each request it got.
class SilentDocsServer {
 public:
  SilentDocsServer()
      : server_([this](const ReceivedRequest& request, LoopbackServer::Connection& connection) {
          std::string method;
          try {
            method = value::parse(request.body).at("method").as_string();
          } catch (const std::exception&) {
            method = "<no JSON-RPC request>";
          }
          {
            std::lock_guard<std::mutex> guard(lock_);
            methods_.push_back(method);
          }
          arrived_.notify_all();
          connection.HoldUntilStopped();
        }) {}
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/mcp/"; }
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return arrived_.wait_for(guard, limit, [&] { return methods_.size() >= count; });
  }
  std::vector<std::string> Methods() {
    std::lock_guard<std::mutex> guard(lock_);
    return methods_;
  }

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<std::string> methods_;
  LoopbackServer server_;  // last: its threads are joined before what they use goes
};

int TraceCount(const std::string& home, const std::string& component, const std::string& area,
               const std::string& messageStart) {
  auto messages = TraceMessages(home, component, area);
  return static_cast<int>(std::count_if(messages.begin(), messages.end(),
                                        [&](const std::string& m) { return m.rfind(messageStart, 0) == 0; }));
}

class DocsServerThatNeverAnswers : public ::testing::Test {
 protected:
  TempDir home;
  SilentDocsServer server;
  std::map<std::string, std::string> env = IsolatedEnvironment(home.path());
  void SetUp() override {
    env["ZELMORAMCPHUB_PORT"] = std::to_string(FreeListenerPort());
    env["ZELMORAMCPHUB_DOCS_URL"] = server.Url();
    // The docs tools come from the cache: the server never lists them.
    std::filesystem::create_directories(home.path() + "/.local/state/Zelmora");
    WriteFile(home.path() + "/.local/state/Zelmora/ZelmoraMCPHub.catalog.json",
              R"({"docs":[{"name":"search","inputSchema":{"type":"object"}}]})");
  }
};

// What a burst of calls waiting behind the server costs the hub: pings answered within a second
// while they wait, and the hub's threads.
struct WhileCallsWait {
  int pingsAnswered = 0;
  std::chrono::duration<double, std::milli> slowestPing{0};
  long idleThreads = 0, waitingThreads = 0, peakThreads = 0;
};

// Sends `calls` calls of the tool (ids from firstId on; the odd ones of the stateless revision)
// once the startup scan's learning holds the server, then pings the hub `pings` times.
WhileCallsWait SendCallsThenPing(Subprocess& hub, SilentDocsServer& server, const std::string& tool,
                                 const std::string& arguments, int firstId, int calls, int pings) {
  WhileCallsWait figures;
  // The startup scan's learning now holds the server, and every docs call waits behind it.
  EXPECT_TRUE(server.WaitForRequests(1, 20s));
  figures.idleThreads = ThreadsOf(hub.pid());
  std::atomic<long> peakThreads{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peakThreads = std::max(peakThreads.load(), static_cast<long>(ThreadsOf(hub.pid())));
      std::this_thread::sleep_for(5ms);
    }
  });
  std::string burst;
  for (int i = 0; i < calls; ++i)
    burst += R"({"jsonrpc":"2.0","id":)" + std::to_string(firstId + i) + R"(,"method":"tools/call","params":{"name":")" +
             tool + R"(","arguments":)" + arguments + (i % 2 ? std::string(",") + kModernMeta : std::string()) +
             "}}\n";
  hub.Write(burst);
  // Lines are taken in order: once this ping is answered, every call of the burst has been read
  // and waits (a loaded machine may take a while for 300 calls; the pings after them may not).
  hub.WriteLine(R"({"jsonrpc":"2.0","id":"read","method":"ping"})");
  EXPECT_EQ(hub.ReadLine(10s), R"({"id":"read","jsonrpc":"2.0","result":{}})");
  for (int i = 0; i < pings; ++i) {
    auto sent = std::chrono::steady_clock::now();
    hub.WriteLine(R"({"jsonrpc":"2.0","id":"p)" + std::to_string(i) + R"(","method":"ping"})");
    auto line = hub.ReadLine(1s);
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - sent;
    if (line) {
      EXPECT_EQ(*line, R"({"id":"p)" + std::to_string(i) + R"(","jsonrpc":"2.0","result":{}})");
      ++figures.pingsAnswered;
      figures.slowestPing = std::max(figures.slowestPing, took);
    }
  }
  sampling = false;
  sampler.join();
  figures.waitingThreads = ThreadsOf(hub.pid());
  figures.peakThreads = std::max(peakThreads.load(), figures.waitingThreads);
  return figures;
}

// Cancels the calls the burst sent and checks that none is answered or left in flight: the next
// answer is a ping's, and the hub ends at once with its input.
void CancelCallsAndEnd(Subprocess& hub, const std::string& home, int firstId, int calls) {
  for (int i = 0; i < calls; ++i)
    hub.WriteLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                  std::to_string(firstId + i) + "}}");
  EXPECT_TRUE(WaitForTraceMessage(home, "Hub", "Request",
                                  "request " + std::to_string(firstId + calls - 1) + " cancelled by the client", 10s));
  hub.WriteLine(R"({"jsonrpc":"2.0","id":"after","method":"ping"})");
  EXPECT_EQ(hub.ReadLine(10s), R"({"id":"after","jsonrpc":"2.0","result":{}})");
  hub.CloseStdin();
  EXPECT_EQ(hub.RemainingStdout(), "");
  EXPECT_EQ(hub.Wait(5s), 0);
}

void PrintFigures(const std::string& what, int calls, int pings, const WhileCallsWait& f) {
  std::cout << "[ figures  ] " << calls << " " << what << ": " << f.pingsAnswered << " of " << pings
            << " pings answered within 1 s, slowest " << f.slowestPing.count() << " ms; threads idle "
            << f.idleThreads << ", waiting " << f.waitingThreads << ", peak " << f.peakThreads << "\n";
}

TEST_F(DocsServerThatNeverAnswers, WaitingCallsHoldNoThreadAndCancelledOnesLeaveUnanswered) {
  constexpr int kCalls = 300;
  constexpr int kPings = 10;
  Subprocess hub(HubOptions(env));
  McpSession session(hub);
  session.Initialize();
  auto figures = SendCallsThenPing(hub, server, "docs_search", R"({"q":"x"})", 1000, kCalls, kPings);
  PrintFigures("docs calls waiting", kCalls, kPings, figures);
  EXPECT_EQ(figures.pingsAnswered, kPings) << "a ping is answered within a second while docs calls wait";
  EXPECT_LT(figures.peakThreads, 64) << "a docs call waiting for its turn must not hold a thread (idle: "
                                     << figures.idleThreads << ")";
  CancelCallsAndEnd(hub, home.path(), 1000, kCalls);
  // None of them reached the server.
  EXPECT_EQ(server.Methods(), std::vector<std::string>{"initialize"});
  EXPECT_EQ(TraceCount(home.path(), "Docs", "Call", "search: cancelled by the client"), kCalls);
}

// Get-started calls that come while the startup scan's learning holds the server wait for that
// learning as continuations: no thread each, pings answered meanwhile, and a cancelled one ends
// at once without an answer.
TEST_F(DocsServerThatNeverAnswers, GetStartedCallsWaitingForTheLearningHoldNoThreadAndLeaveWhenCancelled) {
  constexpr int kCalls = 300;
  constexpr int kPings = 10;
  Subprocess hub(HubOptions(env));
  McpSession session(hub);
  session.Initialize();
  auto figures = SendCallsThenPing(hub, server, "zelmora_get_started", "{}", 2000, kCalls, kPings);
  PrintFigures("get-started calls waiting for the learning", kCalls, kPings, figures);
  EXPECT_EQ(figures.pingsAnswered, kPings) << "a ping is answered within a second while get-started calls wait";
  EXPECT_LT(figures.peakThreads, 64) << "a get-started waiting for the learning must not hold a thread (idle: "
                                     << figures.idleThreads << ")";
  CancelCallsAndEnd(hub, home.path(), 2000, kCalls);
  EXPECT_EQ(server.Methods(), std::vector<std::string>{"initialize"}) << "get-started asked the server nothing of its own";
  EXPECT_EQ(TraceMessages(home.path(), "Tools", "zelmora_get_started").size(), 0u) << "a cancelled one reported";
}

TEST_F(DocsServerThatNeverAnswers, GetStartedDuringTheStartupScansLearningWaitsForItsOutcome) {
  auto started = std::chrono::steady_clock::now();
  Subprocess hub(HubOptions(env));
  McpSession session(hub);
  session.Initialize();
  ASSERT_TRUE(server.WaitForRequests(1, 20s));
  // The scan's learning gives up at the exchange's limit (20 s, at most 20.5 s): the report comes
  // then, not after a second learning of its own.
  value report = value::parse(McpSession::ResultText(session.CallTool("zelmora_get_started", value::object(), 30s)));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::cout << "[ figures  ] get-started answered " << took.count() << " ms after the hub started\n";
  std::string status = report.at("documentation").at("status").as_string();
  EXPECT_EQ(status.rfind("unreachable at " + server.Url() + ": ", 0), 0u) << status;
  hub.CloseStdin();
  EXPECT_EQ(hub.Wait(15s), 0);
  // The scan's learning is the only one, and its outcome is what get-started reported.
  EXPECT_EQ(TraceMessages(home.path(), "Docs", "Learn"), std::vector<std::string>{status});
  EXPECT_EQ(server.Methods(), std::vector<std::string>{"initialize"}) << "get-started asked the server nothing of its own";
}

}  // namespace
