// The hub's standard streams as clients really leave them: non-blocking pipes, a reader that is
// slow to read, a reader that goes away.
#include <gtest/gtest.h>

#include <thread>

#include "support/hub_trace.h"
#include "support/subprocess.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

std::string Ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" "\n"; }
std::string Pong(int id) { return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})"; }

// The number of threads of a running process.
int ThreadsOf(int pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("\nThreads:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

class Streams : public ::testing::Test {
 protected:
  TempDir home;
  std::map<std::string, std::string> env = IsolatedEnvironment(home.path());
};

TEST_F(Streams, ANonBlockingInputWithNothingToReadYetIsNotTheEndOfInput) {
  auto options = HubOptions(env);
  options.nonBlockingStdio = true;
  Subprocess hub(options);
  std::this_thread::sleep_for(300ms);  // the hub finds nothing to read at first
  EXPECT_FALSE(hub.Wait(0ms).has_value()) << "the hub must still be serving";
  hub.Write(Ping(1));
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
  for (int i = 0; i < kPings; ++i) all += Ping(i);
  hub.Write(all);
  hub.CloseStdin();
  std::this_thread::sleep_for(500ms);  // the client reads late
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
  hub.Write(Ping(1));
  EXPECT_EQ(hub.ReadLine(10s), Pong(1));
  hub.CloseStdout();
  for (int i = 2; i < 50; ++i) hub.Write(Ping(i));  // answers to nobody: the writes fail
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(hub.Wait(0ms).has_value()) << "a failed write must not end the hub";
  hub.CloseStdin();
  EXPECT_EQ(hub.Wait(10s), 0);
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
  for (int i = 0; i < 20000; ++i) all += Ping(i);  // answers far beyond what the pipe holds
  hub.Write(all);
  std::this_thread::sleep_for(300ms);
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
