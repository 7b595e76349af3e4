// How real AI clients end the hub, and a client that never reads standard error: the real hub
// binary ended by SIGTERM, SIGINT and SIGHUP (with calls in flight, with its input closed at the
// same moment, with the trace lock held by another process meanwhile), and a long session whose
// standard error pipe fills up and stays full.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "support/demo_product.h"
#include "support/hub_trace.h"
#include "support/loopback_server.h"
#include "support/subprocess.h"
#include "trace/trace.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The lines of the trace (markers and blanks left out).
std::vector<TraceEntry> TraceLines(const std::string& path) {
  std::vector<TraceEntry> lines;
  for (const auto& entry : ReadTrace(path))
    if (entry.isLine) lines.push_back(entry);
  return lines;
}

std::vector<std::string> ExitMessages(const std::string& path) {
  std::vector<std::string> messages;
  for (const auto& line : TraceLines(path))
    if (line.component == "Hub" && line.area == "Exit") messages.push_back(line.message);
  return messages;
}

// The trace ends with the exit line of this reason and the end marker, as after every exit.
void ExpectTraceEndsWithExit(const std::string& path, const std::string& reason) {
  auto trace = ReadTrace(path);
  ASSERT_GE(trace.size(), 3u);
  const auto& exit = trace[trace.size() - 3];
  EXPECT_EQ(exit.component + "::" + exit.area + " " + exit.message, "Hub::Exit " + reason + ", exiting");
  EXPECT_EQ(trace[trace.size() - 2].raw.rfind(" *** END AT ", 0), 0u) << trace[trace.size() - 2].raw;
}

// The startup scan ends with its documentation attempt (refused at once in these homes): waiting
// for its line keeps the scan from tracing while an exit is under way, after the end marker.
bool StartupScanEnded(const std::string& home) { return WaitForTraceLine(home, "Docs", "Learn", 20s); }

// Waits until the hub's standard error holds the text (the echo of a trace line).
bool WaitForEcho(Subprocess& hub, const std::string& text, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (hub.Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class ClientEndings : public ::testing::Test {
 protected:
  TempDir home;
  std::map<std::string, std::string> env = IsolatedEnvironment(home.path());
  std::string TracePath() const { return DefaultTracePath(home.path()); }
};

struct SignalCase {
  int signal;
  const char* name;
};

// The case's name, so that a test's name reads the same in every build (the default print
// shows the struct's bytes, heap addresses included).
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class EndedBySignal : public ClientEndings, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(EndedBySignal, WithACallInFlightTheHubExitsAtOnceThroughItsExitPath) {
  int port = FreeListenerPort();
  WriteProductPorts(home.path(), {{"mirrow", port}});
  DemoProductAt mirrow("mirrow", port, {"--delay-ms", "60000"});
  Subprocess hub(HubOptions(env));
  hub.WriteLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"mirrow_list_grids"}})");
  ASSERT_TRUE(WaitForEcho(hub, "list_grids on mirrow: sent")) << hub.Stderr();
  hub.WriteLine(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  ASSERT_EQ(hub.ReadLine(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  ASSERT_TRUE(StartupScanEnded(home.path()));

  auto start = std::chrono::steady_clock::now();
  hub.Kill(GetParam().signal);
  EXPECT_EQ(hub.Wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the call in flight is not waited for";
  EXPECT_EQ(hub.RemainingStdout(1s), "") << "no answer is written after the exit began";
  std::string reason = std::string(GetParam().name) + " received";
  ExpectTraceEndsWithExit(TracePath(), reason);
  EXPECT_NE(hub.Stderr().find("ZelmoraMCPHub: " + reason + ", exiting\n"), std::string::npos) << hub.Stderr();
}

INSTANTIATE_TEST_SUITE_P(TerminationSignals, EndedBySignal,
                         ::testing::Values(SignalCase{SIGTERM, "SIGTERM"}, SignalCase{SIGINT, "SIGINT"},
                                           SignalCase{SIGHUP, "SIGHUP"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientEndings, InputClosedAndASignalTogetherExitOnceWithCodeZero) {
  // Codex closes standard input and sends SIGTERM a millisecond later.
  for (int round = 0; round < 5; ++round) {
    TempDir roundHome;
    Subprocess hub(HubOptions(IsolatedEnvironment(roundHome.path())));
    hub.WriteLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    ASSERT_EQ(hub.ReadLine(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    ASSERT_TRUE(StartupScanEnded(roundHome.path()));
    hub.CloseStdin();
    hub.Kill(SIGTERM);
    ASSERT_EQ(hub.Wait(10s), 0) << "round " << round;
    auto exits = ExitMessages(DefaultTracePath(roundHome.path()));
    ASSERT_EQ(exits.size(), 1u) << "round " << round;
    EXPECT_TRUE(exits[0] == "stdin closed, exiting" || exits[0] == "SIGTERM received, exiting") << exits[0];
    auto trace = ReadTrace(DefaultTracePath(roundHome.path()));
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(trace[trace.size() - 2].raw.rfind(" *** END AT ", 0), 0u);
  }
}

TEST_F(ClientEndings, FurtherSignalsWhileTheHubExitsChangeNothing) {
  Subprocess hub(HubOptions(env));
  hub.WriteLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  ASSERT_EQ(hub.ReadLine(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  ASSERT_TRUE(StartupScanEnded(home.path()));
  // Another process holds the trace lock, so the exit waits in its first trace line while more
  // ways out arrive: the end of input and two more signals.
  std::string lockPath = home.path() + "/run/Zelmora/" + TraceMutexName(TracePath()) + ".lock";
  int lock = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0) << lockPath;
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  hub.Kill(SIGTERM);
  hub.CloseStdin();
  hub.Kill(SIGINT);
  hub.Kill(SIGHUP);
  EXPECT_FALSE(hub.Wait(300ms).has_value()) << "the exit waits for the trace lock";
  ::flock(lock, LOCK_UN);
  ::close(lock);
  ASSERT_EQ(hub.Wait(10s), 0);
  auto exits = ExitMessages(TracePath());
  ASSERT_EQ(exits.size(), 1u) << "one exit, traced once";
  // Signals that are pending together are taken in the system's order, not the order sent.
  EXPECT_TRUE(exits[0] == "SIGTERM received, exiting" || exits[0] == "SIGINT received, exiting" ||
              exits[0] == "SIGHUP received, exiting" || exits[0] == "stdin closed, exiting")
      << exits[0];
  auto trace = ReadTrace(TracePath());
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[trace.size() - 2].raw.rfind(" *** END AT ", 0), 0u);
}

TEST_F(ClientEndings, AClientThatNeverReadsStandardErrorIsAnsweredThroughoutAndSeesTheHubExit) {
  // Every request here traces a line, whose echo fills the unread pipe within about a thousand
  // requests; the session goes on far beyond that, one request at a time as a client sends them.
  constexpr int kRequests = 5000;
  auto options = HubOptions(env);
  options.unreadStderr = true;
  Subprocess hub(options);
  for (int id = 1; id <= kRequests; ++id) {
    hub.WriteLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"no/such/method"})");
    auto answer = hub.ReadLine(5s);
    ASSERT_TRUE(answer.has_value()) << "request " << id << " got no answer";
    ASSERT_EQ(*answer, R"({"error":{"code":-32601,"message":"Method not found: no/such/method"},"id":)" +
                           std::to_string(id) + R"(,"jsonrpc":"2.0"})");
  }
  ASSERT_TRUE(StartupScanEnded(home.path()));
  auto start = std::chrono::steady_clock::now();
  hub.CloseStdin();
  ASSERT_EQ(hub.Wait(12s), 0) << "the hub must exit within the end-of-input limits";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The trace file is unaffected: every line and the exit are there.
  auto lines = TraceLines(TracePath());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const TraceEntry& e) { return e.message == "unknown method no/such/method"; }),
            kRequests);
  ExpectTraceEndsWithExit(TracePath(), "stdin closed");
}

}  // namespace
