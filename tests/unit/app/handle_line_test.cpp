// One line in, one whole answer line out on standard output, or nothing at all.
#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "app/stdio_transport.h"
#include "platform/process.h"
#include "wire/json.h"
#include "wire/jsonrpc.h"
#include "support/output_capture.h"

using namespace testsupport;
using web::json::value;

namespace {

struct Written {
  std::string out, err;
};

Written Handle(const std::string& line) {
  OutputCapture err(2);
  OutputCapture out(1);
  HandleLine(line);
  return {out.Text(), err.Text()};
}

TEST(HandleLine, AnswersARequestWithOneCompactLine) {
  auto w = Handle(R"( { "jsonrpc" : "2.0", "method" : "ping", "id" : 7 } )");
  EXPECT_EQ(w.out, "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(w.err, "");
}

TEST(HandleLine, ALineThatIsNotJsonGetsTheParseErrorAndItsTrace) {
  for (std::string line : {"\xFF", "not json", "{\"id\":1,\"method\":\"ping\"} x", "   "}) {
    auto w = Handle(line);
    EXPECT_EQ(w.out, "{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n");
    EXPECT_EQ(w.err, "ZelmoraMCPHub: parse error: the line is not JSON\n") << "the line itself is not traced";
  }
}

// No answer could carry such an id back (it is read as infinite): without an answer the client
// would wait for ever, so it is told that its request was unusable, with the id null.
TEST(HandleLine, AnIdJsonCannotCarryIsRefusedWithIdNull) {
  for (const std::string& id : {std::string("1e400"), std::string("-1e400"), std::string(400, '9')}) {
    auto w = Handle(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})");
    EXPECT_EQ(w.out, "{\"error\":{\"code\":-32600,\"message\":\"Invalid Request: the id is a number beyond what JSON "
                     "can carry\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n")
        << id;
    EXPECT_EQ(w.err, "ZelmoraMCPHub: refused: the id is a number beyond what JSON can carry\n") << id;
  }
}

// The parser reads a number id as the nearest integer or double; the answer carries the text the
// client sent, on the answer of a method and on an error alike.
TEST(HandleLine, ANumericIdIsEchoedAsItWasWritten) {
  const std::string ids[] = {"18446744073709551616", "-9223372036854775809", "1e-400", "1.50", "1E2", "-0",
                             "0.1", "123456789012345678901234567890", "7"};
  for (const auto& id : ids) {
    EXPECT_EQ(Handle(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})").out,
              "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":{}}\n")
        << id;
    EXPECT_EQ(Handle(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"no/such"})").out,
              "{\"error\":{\"code\":-32601,\"message\":\"Method not found: no/such\"},\"id\":" + id +
                  ",\"jsonrpc\":\"2.0\"}\n")
        << id;
    EXPECT_EQ(Handle(R"({"jsonrpc":"2.0","id":)" + id + "}").out,
              "{\"error\":{\"code\":-32600,\"message\":\"Invalid Request: no method\"},\"id\":" + id +
                  ",\"jsonrpc\":\"2.0\"}\n")
        << id;
  }
  // Where the id comes after a large member, or its text is not JSON's own, it is written as read.
  EXPECT_EQ(Handle(R"({"jsonrpc":"2.0","params":{"a":[1,{"id":5}],"s":"}\"{"},"method":"ping","id":1.0})").out,
            "{\"id\":1.0,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(Handle(R"({"jsonrpc":"2.0","method":"ping","id":01})").out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(HandleLine, NotificationsGetNothingAtAll) {
  auto w = Handle(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(w.out, "");
  EXPECT_EQ(w.err, "");
}

// A large answer line leaves its text, and the tree it was made from, free once written: the hub
// asks for that memory to go back to the system; a small answer does not.
TEST(WriteMessage, ALargeAnswerAsksForItsMemoryBackOnceWrittenAndASmallOneDoesNot) {
  struct Case {
    size_t textBytes;
    bool asks;
  } cases[] = {{100, false}, {kLargeLineBytes, true}};
  for (const auto& c : cases) {
    OutputCapture out(1);
    auto before = platform::FreeMemoryReturnsAsked();
    WriteMessage(wire::String(std::string(c.textBytes, 'a')));
    EXPECT_EQ(platform::FreeMemoryReturnsAsked() > before, c.asks) << c.textBytes;
    EXPECT_EQ(out.Text().size(), c.textBytes + 3) << "the string's quotes and the line feed";
  }
}

TEST(WriteMessage, WritesOneLineOrNothing) {
  OutputCapture out(1);
  WriteMessage(MakeNotification("notifications/tools/list_changed"));
  value bad = value::object();
  wire::Set(bad, "n", value::number(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_ANY_THROW(WriteMessage(bad));
  EXPECT_ANY_THROW(WriteMessage(wire::String("\xC0\xAF")));
  WriteMessage(wire::String("line\nbreak"));
  EXPECT_EQ(out.Text(), "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\"line\\nbreak\"\n");
}

// Holds the output lock while another thread, not a line task (as the startup scan announcing a
// change), has become the writer of the moment and waits for it. The lock is held and let go by a
// thread of its own: a mutex is unlocked only by the thread that locked it.
class BlockedWriter {
 public:
  BlockedWriter() {
    holder_ = std::thread([this] {
      std::unique_lock<std::timed_mutex> output(OutputLock());
      std::unique_lock<std::mutex> guard(lock_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(guard, [this] { return released_; });
    });
    {
      std::unique_lock<std::mutex> guard(lock_);
      changed_.wait(guard, [this] { return held_; });
    }
    writer_ = std::thread([] { WriteMessage(MakeNotification("notifications/tools/list_changed")); });
    // The writer has taken its line and waits for the lock: the output is no longer idle.
    for (int i = 0; i < 5000 && WaitForQueuedOutput(std::chrono::steady_clock::now()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    changed_.notify_all();
  }
  ~BlockedWriter() {
    Release();
    holder_.join();
    writer_.join();
  }

 private:
  std::mutex lock_;  // guards held_, released_
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  std::thread holder_;
  std::thread writer_;
};

std::function<long(char*, unsigned long)> OneLineThenEnd(const std::string& line) {
  auto sent = std::make_shared<bool>(false);
  return [sent, line](char* buffer, unsigned long size) -> long {
    if (*sent || size < line.size()) return 0;
    *sent = true;
    line.copy(buffer, line.size());
    return static_cast<long>(line.size());
  };
}

TEST(EndOfInput, AnAnswerLeftQueuedBehindAnotherWriterIsStillInFlight) {
  OutputCapture out(1);
  BlockedWriter blocked;
  ASSERT_FALSE(WaitForQueuedOutput(std::chrono::steady_clock::now()));
  auto start = std::chrono::steady_clock::now();
  bool drained = RunLineLoop(OneLineThenEnd("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"), HandleLine,
                             std::chrono::milliseconds(300), WaitForQueuedOutput);
  EXPECT_FALSE(drained) << "the line task finished, but its answer was never written";
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  blocked.Release();
  EXPECT_TRUE(WaitForQueuedOutput(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(out.Text(), "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n"
                        "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(EndOfInput, TheDrainEndsOnceTheQueuedAnswerIsWritten) {
  OutputCapture out(1);
  BlockedWriter blocked;
  // As the hub runs its input: the line task counts itself out once its answer is queued, and
  // the output is let go when the drain has begun to wait for what the tasks left queued.
  auto handle = [](std::string line, std::function<void()> done) { HandleLineThen(line, std::move(done)); };
  auto releaseThenWait = [&](std::chrono::steady_clock::time_point deadline) {
    blocked.Release();
    return WaitForQueuedOutput(deadline);
  };
  bool drained = RunLineLoop(OneLineThenEnd("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n"), handle,
                             std::chrono::seconds(10), releaseThenWait);
  EXPECT_TRUE(drained);
  // Written before the drain ended, not merely queued.
  EXPECT_NE(out.Text().find("{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n"), std::string::npos) << out.Text();
}

TEST(AnswerPingHere, AnswersOnlyAHandshakePingAndLeavesEveryOtherLineToATask) {
  struct Case {
    const char* name;
    std::string line;
    std::string answer;  // empty: left to a task, nothing written here
  } cases[] = {
      {"a ping", R"({"jsonrpc":"2.0","id":3,"method":"ping"})", R"({"id":3,"jsonrpc":"2.0","result":{}})"},
      {"a ping with params", R"({"jsonrpc":"2.0","id":"p","method":"ping","params":{}})",
       R"({"id":"p","jsonrpc":"2.0","result":{}})"},
      {"a ping whose id is echoed as sent", R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})",
       R"({"id":1.50,"jsonrpc":"2.0","result":{}})"},
      {"a ping of the stateless revision", R"({"jsonrpc":"2.0","id":4,"method":"ping","params":{"_meta":{}}})", ""},
      {"a ping without id", R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {"another method", R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})", ""},
      {"ping as an argument", R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"ping"}})", ""},
      {"not JSON", R"({"jsonrpc":"2.0","id":7,"method":"ping"} x)", ""},
      {"longer than a ping", R"({"jsonrpc":"2.0","id":8,"method":"ping","x":")" + std::string(2000, 'x') + "\"}", ""},
  };
  for (const auto& c : cases) {
    OutputCapture out(1);
    EXPECT_EQ(AnswerPingHere(c.line), !c.answer.empty()) << c.name;
    EXPECT_TRUE(WaitForQueuedOutput(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    EXPECT_EQ(out.Text(), c.answer.empty() ? "" : c.answer + "\n") << c.name;
  }
}

TEST(AnswerPingHere, NeverWaitsForAnotherWriterAndItsAnswerIsStillInFlightUntilWritten) {
  OutputCapture out(1);
  BlockedWriter blocked;
  // Returns while the output is held: the reading thread goes on reading.
  ASSERT_TRUE(AnswerPingHere(R"({"jsonrpc":"2.0","id":9,"method":"ping"})"));
  EXPECT_FALSE(WaitForQueuedOutput(std::chrono::steady_clock::now())) << "the answer is queued, not lost";
  blocked.Release();
  EXPECT_TRUE(WaitForQueuedOutput(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(out.Text(), "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n"
                        "{\"id\":9,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

#ifndef _WIN32
// Standard output on a pipe that the client does not read: full to the last byte.
class FullPipeOnStandardOutput {
 public:
  FullPipeOnStandardOutput() {
    EXPECT_EQ(::pipe(ends_), 0);
    saved_ = ::dup(1);
    ::dup2(ends_[1], 1);
    int flags = ::fcntl(1, F_GETFL);
    ::fcntl(1, F_SETFL, flags | O_NONBLOCK);
    std::string block(4096, 'f');
    while (::write(1, block.data(), block.size()) > 0) filled_ += block.size();
    while (::write(1, "f", 1) > 0) ++filled_;
    ::fcntl(1, F_SETFL, flags);
  }
  ~FullPipeOnStandardOutput() {
    ::dup2(saved_, 1);
    ::close(saved_);
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  // Reads everything the pipe holds until the output is idle again.
  std::string ReadAll() {
    std::string read;
    std::thread reader([&] {
      char buffer[65536];
      for (;;) {
        ssize_t n = ::read(ends_[0], buffer, sizeof buffer);
        if (n <= 0) return;
        read.append(buffer, static_cast<size_t>(n));
        if (read.size() > filled_ && read.back() == '\n') return;
      }
    });
    reader.join();
    return read.substr(filled_);
  }

 private:
  int ends_[2] = {-1, -1};
  int saved_ = -1;
  size_t filled_ = 0;
};

TEST(AnswerPingHere, NeverWaitsForAClientThatDoesNotReadAndTheAnswerFollowsOnceItDoes) {
  FullPipeOnStandardOutput output;
  ASSERT_TRUE(AnswerPingHere(R"({"jsonrpc":"2.0","id":10,"method":"ping"})"));
  EXPECT_EQ(output.ReadAll(), "{\"id\":10,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_TRUE(WaitForQueuedOutput(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}
#endif

}  // namespace
