// The real hub under load that only waits: many product calls held open by a slow product, and a
// burst of traced requests while another process holds the trace file's lock. Nothing that only
// waits may hold a thread of its own: the hub's threads stay few, a ping is answered meanwhile,
// every request is answered exactly once, and every trace line reaches the file in order.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/named_mutex.h"
#include "support/demo_product.h"
#include "support/hub_trace.h"
#include "support/loopback_server.h"
#include "support/mcp_session.h"
#include "support/output_capture.h"
#include "support/scripted_tessavo.h"
#include "support/subprocess.h"
#include "trace/trace.h"
#include "wire/json.h"
#include "wire/jsonrpc.h"
#include "wire/json_wire.h"

using namespace testsupport;
using namespace std::chrono_literals;
using web::json::value;

namespace {

const char* kCallAnswer = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"the report"}]}})";

// Each held call first makes a discovery of twenty probes, each with its time limit. The calls
// are sent in waves, the next when the product holds every call of the last, so that a loaded
// 2-core machine (or the sanitizer build, where every exchange costs several times as much) never
// has more discoveries at once than it can make in time: a probe that overran would count its slot
// as busy, and the call would be answered at once instead of being held. What is held at the end
// is the same: every call, all at once, each waiting for the product.
constexpr int kHeldCalls = 200;
constexpr int kCallsPerWave = 20;

// A tessavo listener that holds every tools/call until the test opens the gate.
class GatedTessavo {
 public:
  GatedTessavo()
      : tessavo_(
            [this](const ReceivedRequest&, LoopbackServer::Connection& c) {
              {
                std::unique_lock<std::mutex> guard(lock_);
                ++held_;
                changed_.notify_all();
                changed_.wait_for(guard, 120s, [this] { return open_; });
              }
              c.Send(LoopbackServer::HttpResponse(200, "application/json", kCallAnswer));
            },
            {"slow_report"}) {}
  ~GatedTessavo() { Open(); }
  int port() const { return tessavo_.port(); }
  bool WaitUntilHeld(int calls, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return held_ >= calls; });
  }
  int Held() {
    std::lock_guard<std::mutex> guard(lock_);
    return held_;
  }
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = false;
  ScriptedTessavo tessavo_;  // last: its threads are joined before the gate goes
};

std::string CallLine(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"tessavo_slow_report","arguments":{}}})";
}

// Reads answer lines until every id in [first, first + count) has come; the ids seen, counted.
std::map<int, int> ReadAnswers(Subprocess& hub, int first, int count, std::chrono::milliseconds limit,
                               std::vector<value>* answers = nullptr) {
  std::map<int, int> seen;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int inRange = 0;
  while (inRange < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = left.count() > 0 ? hub.ReadLine(left) : std::nullopt;
    if (!line) break;
    value message = value::parse(*line);
    if (!HasMember(message, "id") || !wire::At(message, "id").is_integer()) continue;
    int id = wire::At(message, "id").as_integer();
    if (id < first || id >= first + count) continue;
    if (++seen[id] == 1) ++inRange;
    if (answers) answers->push_back(message);
  }
  return seen;
}

TEST(HeldCalls, ManyCallsHeldByASlowProductHoldNoThreadAndAreAllAnsweredWhenItAnswers) {
  constexpr int kCalls = kHeldCalls;
  TempDir home;
  GatedTessavo tessavo;
  WriteProductPorts(home.path(), {{"tessavo", tessavo.port()}});
  Subprocess hub(HubOptions(IsolatedEnvironment(home.path())));
  McpSession session(hub);
  session.Initialize();
  auto tools = session.ToolNames();
  ASSERT_NE(std::find(tools.begin(), tools.end(), "tessavo_slow_report"), tools.end());
  long idleThreads = ThreadsOf(hub.pid());

  for (int sent = 0; sent < kCalls; sent += kCallsPerWave) {
    std::string wave;
    for (int i = sent; i < sent + kCallsPerWave; ++i) wave += CallLine(1000 + i) + "\n";
    hub.Write(wave);
    ASSERT_TRUE(tessavo.WaitUntilHeld(sent + kCallsPerWave, 60s))
        << "every call reaches the product (" << tessavo.Held() << " of " << sent + kCallsPerWave << " held)";
  }

  long heldThreads = ThreadsOf(hub.pid());
  // A thread per held call would add kCalls; the margin is for the pool's own growth on a busy machine.
  EXPECT_LT(heldThreads, idleThreads + kCalls / 2) << "a held call must not keep a thread of its own (idle: " << idleThreads
                                           << ", " << kCalls << " calls held: " << heldThreads << ")";
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    value pong = session.Request("ping", value::object(), 5s);
    EXPECT_TRUE(HasMember(pong, "result"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a ping is answered while calls are held";
  }

  tessavo.Open();
  std::vector<value> answers;
  auto seen = ReadAnswers(hub, 1000, kCalls, 60s, &answers);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kCalls)) << "every held call is answered when the product answers";
  for (const auto& [id, times] : seen) EXPECT_EQ(times, 1) << "id " << id << " answered once";
  for (const auto& answer : answers) {
    ASSERT_TRUE(HasMember(answer, "result")) << wire::SerializeUnchecked(answer);
    EXPECT_EQ(McpSession::ResultText(wire::At(answer, "result")), "the report");
  }
  hub.CloseStdin();
  EXPECT_EQ(hub.Wait(20s), 0);
}

TEST(HeldCalls, EndOfInputWaitsForAHeldCallThatIsAnsweredInTime) {
  TempDir home;
  GatedTessavo tessavo;
  WriteProductPorts(home.path(), {{"tessavo", tessavo.port()}});
  Subprocess hub(HubOptions(IsolatedEnvironment(home.path())));
  McpSession session(hub);
  session.Initialize();
  session.ToolNames();
  hub.WriteLine(CallLine(77));
  ASSERT_TRUE(tessavo.WaitUntilHeld(1, 30s));
  hub.CloseStdin();  // the drain at end of input waits for the call in flight
  tessavo.Open();
  auto seen = ReadAnswers(hub, 77, 1, 15s);
  EXPECT_EQ(seen.count(77), 1u) << "the held call's answer is written before the hub exits";
  EXPECT_EQ(hub.Wait(15s), 0);
}

TEST(TraceBurst, ABurstWhileAnotherProcessHoldsTheTraceLockIsAnsweredOnceAndTracedWholeInOrder) {
  constexpr int kRequests = 3000;
  TempDir home;
  auto env = IsolatedEnvironment(home.path());
  Subprocess hub(HubOptions(env));
  McpSession session(hub);
  session.Initialize();
  // The startup scan has ended with the documentation server refused: the HTTP library's threads run.
  ASSERT_TRUE(WaitForTraceLine(home.path(), "Docs", "Learn", 10s));
  long idleThreads = ThreadsOf(hub.pid());

  // This test process stands for another hub holding the trace file's lock.
  ScopedEnvironment runtime{{{"XDG_RUNTIME_DIR", env["XDG_RUNTIME_DIR"]}}};
  auto lock = platform::NamedMutex::Create(TraceMutexName(DefaultTracePath(home.path())));
  ASSERT_TRUE(lock);
  ASSERT_EQ(lock->Wait(5000), platform::NamedMutex::WaitResult::Acquired);

  std::string burst;
  for (int id = 1; id <= kRequests; ++id)
    burst += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"burst/)" + std::to_string(id) + "\"}\n";
  auto sent = std::chrono::steady_clock::now();
  std::atomic<long> peakThreads{0};
  std::atomic<bool> reading{true};
  std::thread sampler([&] {
    while (reading) {
      peakThreads = std::max(peakThreads.load(), static_cast<long>(ThreadsOf(hub.pid())));
      std::this_thread::sleep_for(2ms);
    }
  });
  hub.Write(burst);
  std::vector<value> answers;
  auto seen = ReadAnswers(hub, 1, kRequests, 20s, &answers);
  bool answeredWhileHeld = std::chrono::steady_clock::now() - sent < 4s;
  reading = false;
  sampler.join();
  lock->Release();

  EXPECT_EQ(seen.size(), static_cast<size_t>(kRequests)) << "every request is answered";
  for (const auto& [id, times] : seen) EXPECT_EQ(times, 1) << "id " << id << " answered once";
  for (const auto& answer : answers) EXPECT_EQ(wire::At(wire::At(answer, "error"), "code").as_integer(), -32601);
  EXPECT_TRUE(answeredWhileHeld) << "no answer waits for the trace lock";
  EXPECT_LT(peakThreads.load(), idleThreads + 64)
      << "a request waiting for the trace lock must not hold a thread (idle: " << idleThreads << ")";

  hub.CloseStdin();
  ASSERT_EQ(hub.Wait(20s), 0);
  // Every line is in the file, once; the lines of each thread in the order it traced them.
  std::set<std::string> methods;
  std::map<std::string, std::string> lastTimeOfThread;
  bool endMarkerLast = false;
  for (const auto& entry : ReadTrace(DefaultTracePath(home.path()))) {
    if (!entry.isLine) {
      if (entry.raw.find("*** END AT") != std::string::npos) endMarkerLast = true;
      continue;
    }
    endMarkerLast = false;
    if (entry.message.rfind("unknown method burst/", 0) != 0) continue;
    EXPECT_TRUE(IsWellFormedTraceLine(entry.raw)) << entry.raw;
    EXPECT_TRUE(methods.insert(entry.message).second) << "traced twice: " << entry.message;
    // [ ZELMORAMCPHUB - (T) - pid - tid]\t[dd/mm/yyyy hh:mm:ss mmm]
    std::string thread = entry.raw.substr(0, entry.raw.find(']'));
    std::string time = entry.raw.substr(entry.raw.find("\t[") + 2 + 11, 12);
    EXPECT_LE(lastTimeOfThread[thread], time) << "a thread's lines keep their order: " << entry.raw;
    lastTimeOfThread[thread] = time;
  }
  EXPECT_EQ(methods.size(), static_cast<size_t>(kRequests)) << "no trace line is lost";
  EXPECT_TRUE(endMarkerLast) << "the end marker follows every line the hub traced";
}

}  // namespace
