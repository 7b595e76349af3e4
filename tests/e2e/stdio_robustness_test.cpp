// The hub's standard streams as clients really leave them: non-blocking pipes, a reader that is
// slow to read, a reader that goes away.
#include <gtest/gtest.h>

#include "support/hub_trace.h"
#include "support/mcp_session.h"
#include "support/subprocess.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

class Streams : public ::testing::Test {
 protected:
  TempDir home;
  std::map<std::string, std::string> env = IsolatedEnvironment(home.path());
};

TEST_F(Streams, ANonBlockingInputWithNothingToReadYetIsNotTheEndOfInput) {
  auto options = HubOptions(env);
  options.nonBlockingStdio = true;
  Subprocess hub(options);
  ASSERT_TRUE(hub.WaitUntilMainThreadPolls()) << "the hub finds nothing to read at first, and waits";
  EXPECT_FALSE(hub.Wait(0ms).has_value()) << "the hub must still be serving";
  hub.WriteLine(Ping(1));
  EXPECT_EQ(hub.ReadLine(10s), Pong(1));
  hub.CloseStdin();
  EXPECT_EQ(hub.Wait(10s), 0);
}

TEST_F(Streams, ANonBlockingOutputThatFillsUpLosesAndCutsNoAnswer) {
  auto options = HubOptions(env);
  options.nonBlockingStdio = true;
  Subprocess hub(options);
  constexpr int kPings = 20000;  // far more answers than a pipe holds
  std::string all;
  for (int i = 0; i < kPings; ++i) all += Ping(i) + "\n";
  hub.Write(all);
  hub.CloseStdin();
  ASSERT_TRUE(hub.WaitUntilStdoutFull(30s)) << "the client reads late, once the pipe is full";
  std::vector<bool> seen(kPings, false);
  int answers = 0;
  while (auto line = hub.ReadLine(30s)) {
    int id = -1;
    if (line->rfind(R"({"id":)", 0) == 0) id = std::atoi(line->c_str() + 6);
    ASSERT_TRUE(id >= 0 && id < kPings && *line == Pong(id)) << "cut or mixed line: " << line->substr(0, 100);
    ASSERT_FALSE(seen[id]);
    seen[id] = true;
    ++answers;
  }
  EXPECT_EQ(answers, kPings);
  EXPECT_EQ(hub.Wait(15s), 0);
}

TEST_F(Streams, AClientThatStopsReadingDoesNotEndTheHubBeforeItsInputEnds) {
  Subprocess hub(HubOptions(env));
  hub.WriteLine(Ping(1));
  EXPECT_EQ(hub.ReadLine(10s), Pong(1));
  hub.CloseStdout();
  for (int i = 2; i < 50; ++i) hub.WriteLine(Ping(i));  // answers to nobody: the writes fail
  // A request after them is still served (its trace line is written), and the hub still runs.
  hub.WriteLine(R"({"jsonrpc":"2.0","id":50,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})");
  EXPECT_TRUE(WaitForTraceLine(home.path(), "Hub", "Initialize", 10s));
  EXPECT_FALSE(hub.Wait(0ms).has_value()) << "a failed write must not end the hub";
  hub.CloseStdin();
  EXPECT_EQ(hub.Wait(10s), 0);
  auto trace = ReadTrace(DefaultTracePath(home.path()));
  EXPECT_EQ(ExitMessageOf(trace), "stdin closed, exiting") << "the hub ends with its input, not before";
}

}  // namespace

namespace {

TEST_F(Streams, AClientThatNeverReadsItsAnswersStillSeesTheHubEndAfterItsInput) {
  Subprocess hub(HubOptions(env));
  // The startup scan's documentation attempt starts the HTTP library's threads: the pool of 4 the
  // hub gives it and the two of its name resolution. The bound below is on the hub's threads
  // besides those, as it was before the documentation client made any request.
  constexpr int kHttpLibraryThreads = 6;
  hub.WriteLine(Ping(-1));
  ASSERT_TRUE(hub.ReadLine(10s));
  ASSERT_TRUE(WaitForTraceLine(home.path(), "Docs", "Learn", 10s));
  ASSERT_GE(ThreadsOf(hub.pid()), kHttpLibraryThreads);
  std::string all;
  for (int i = 0; i < 20000; ++i) all += Ping(i) + "\n";  // answers far beyond what the pipe holds
  hub.Write(all);
  ASSERT_TRUE(hub.WaitUntilStdoutFull(30s));
  // Answers nobody reads wait in the hub, not a thread each.
  EXPECT_LT(ThreadsOf(hub.pid()) - kHttpLibraryThreads, 64);
  auto start = std::chrono::steady_clock::now();
  hub.CloseStdin();
  // Nothing is read: the writer of the answers is stuck. Ten seconds of draining, then a bounded
  // wait for the line being written, then the exit.
  EXPECT_EQ(hub.Wait(40s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
