// The progress of a request: its token read from the request, the reporter that sends under it
// and never after it was closed, and the heartbeat table whose one timer serves every call.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "instances/forwarding.h"
#include "mcp/progress.h"
#include "platform/timer.h"
#include "wire/json.h"
#include "wire/json_wire.h"

using web::json::value;
using namespace std::chrono_literals;

namespace {

// The lines a reporter wrote, in order, with a wait for the next ones.
class Written {
 public:
  // The returned writer points at this object, so a Written has to outlive the last report made
  // through it. The tests declare it before the reporter that uses it.
  MessageWriter Writer() {
    return [this](const value& message) { Add(wire::SerializeJson(message)); };
  }
  // Public so that a test can put a line of its own, such as "answer", into the same sequence the
  // reporter writes to.
  void Add(std::string line) {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  // Returns a copy taken under the lock, so a caller can walk the lines while heartbeats go on
  // adding more.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_.size();
  }
  // Counts the lines since the start, not new ones: WaitFor(3) returns at once if three are
  // already there. False means the limit passed first.
  bool WaitFor(size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return lines_.size() >= count; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

value Params(const std::string& line) { return wire::At(wire::ParseJson(line), "params"); }

// Whole numbers pass, negative ones too, and strings pass. A fraction, a boolean, an object or
// null reads as no token, and so does a token outside _meta or a _meta that is not an object.
TEST(ProgressToken, IsAStringOrAnIntegerOfTheRequestsMeta) {
  struct Case {
    const char* params;
    const char* token;  // JSON text of the token read, "null" for none
  };
  const Case cases[] = {
      {R"({"_meta":{"progressToken":"abc"}})", R"("abc")"},
      {R"({"_meta":{"progressToken":42}})", "42"},
      {R"({"_meta":{"progressToken":-7}})", "-7"},
      {R"({"_meta":{"progressToken":1.5}})", "null"},
      {R"({"_meta":{"progressToken":true}})", "null"},
      {R"({"_meta":{"progressToken":{"a":1}}})", "null"},
      {R"({"_meta":{"progressToken":null}})", "null"},
      {R"({"_meta":{}})", "null"},
      {R"({"_meta":"progressToken"})", "null"},
      {R"({"progressToken":"outside _meta"})", "null"},
      {R"({})", "null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wire::SerializeJson(ProgressTokenOf(wire::ParseJson(c.params))), c.token) << c.params;
}

TEST(ProgressReporter, SendsUnderTheClientsTokenAndNothingOnceClosed) {
  Written written;
  // The token is parsed from JSON, hence the inner quotes. It must come back as the same string in
  // each notification.
  ProgressReporter reporter(wire::ParseJson(R"("tok-1")"), written.Writer());
  EXPECT_TRUE(reporter.Forward(wire::ParseJson(R"({"progress":1,"total":4,"message":"one of four"})")));
  EXPECT_TRUE(reporter.Heartbeat(2, "still at it"));
  // Both kinds of report succeeded before this line. After it both return false although 3 and 30
  // would rise above 2, so closing is what stops them.
  reporter.Close();
  EXPECT_TRUE(reporter.IsClosed());
  EXPECT_FALSE(reporter.Forward(wire::ParseJson(R"({"progress":3})")));
  EXPECT_FALSE(reporter.Heartbeat(30, "too late"));
  EXPECT_EQ(written.Lines(), (std::vector<std::string>{
                                 R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"one of four","progress":1,"progressToken":"tok-1","total":4}})",
                                 R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"still at it","progress":2,"progressToken":"tok-1"}})",
                             }));
}

TEST(ProgressReporter, ForwardsTheServersProgressTotalAndMessageUnderTheClientsToken) {
  struct Case {
    const char* forwarded;
    const char* sent;  // the params sent, or "" for nothing
  };
  // One reporter runs through the cases in order, so each depends on the progress sent before it.
  // After 1, 1.5 and 2 are sent, another 2 and a 1 are refused. The refused 1e400 must not count
  // as the last progress, or the final 3 would be refused too. As a total, 1e400 is just left out
  // and the report still goes.
  const Case cases[] = {
      {R"({"progress":1,"total":3,"message":"reading","progressToken":99})",
       R"({"message":"reading","progress":1,"progressToken":7,"total":3})"},
      {R"({"progress":1.5,"progressToken":99,"_meta":{"x":1},"extra":true})", R"({"progress":1.5,"progressToken":7})"},
      {R"({"progress":2,"total":"three","message":4})", R"({"progress":2,"progressToken":7})"},
      {R"({"progress":2})", ""},          // does not rise
      {R"({"progress":1})", ""},          // falls
      {R"({"progress":"3"})", ""},        // no number
      {R"({"total":10})", ""},            // no progress at all
      {R"({"progress":1e400})", ""},      // cannot be written again
      {R"({"progress":3,"total":1e400})", R"({"progress":3,"progressToken":7})"},
  };
  Written written;
  ProgressReporter reporter(value::number(7), written.Writer());
  for (const auto& c : cases) {
    size_t before = written.Count();
    bool sent = reporter.Forward(wire::ParseJson(c.forwarded));
    // An empty string in the table stands for a report that must be refused, so the return value
    // has to agree with whether a line is expected.
    EXPECT_EQ(sent, *c.sent != '\0') << c.forwarded;
    if (*c.sent == '\0') {
      EXPECT_EQ(written.Count(), before) << c.forwarded;
      continue;
    }
    // This has to stop the test on failure, because back() below would otherwise read an older
    // line, or none at all.
    ASSERT_EQ(written.Count(), before + 1) << c.forwarded;
    EXPECT_EQ(wire::SerializeJson(Params(written.Lines().back())), c.sent) << c.forwarded;
  }
}

// Progress has to rise with each notification, so a heartbeat that would not rise goes out as the
// last value plus one. Here 10 is sent as 10, the second 10 as 11 and 9 as 12, while 20 is above
// 12 and goes out unchanged.
TEST(ProgressReporter, HeartbeatsRiseEvenWhenTheSecondsWaitedDoNot) {
  Written written;
  ProgressReporter reporter(value::number(1), written.Writer());
  EXPECT_TRUE(reporter.Heartbeat(10, "a"));
  EXPECT_TRUE(reporter.Heartbeat(10, "b"));
  EXPECT_TRUE(reporter.Heartbeat(9, "c"));
  EXPECT_TRUE(reporter.Heartbeat(20, "d"));
  std::vector<std::string> progress;
  for (const auto& line : written.Lines()) {
    value params = Params(line);
    EXPECT_FALSE(wire::Find(params, "total") != nullptr) << line;
    progress.push_back(wire::SerializeJson(wire::At(params, "progress")));
  }
  EXPECT_EQ(progress, (std::vector<std::string>{"10", "11", "12", "20"}));
}

// The answer is queued right after Close(): whatever reports race with it, none follows it.
TEST(ProgressReporter, NoReportFollowsTheAnswerQueuedAfterClose) {
  // The outcome depends on how the threads happen to interleave, so the race is run many times.
  for (int round = 0; round < 200; ++round) {
    Written written;
    ProgressReporter reporter(value::number(round), written.Writer());
    // Holds the threads back until all three are created, so that they report at the same time.
    std::atomic<bool> go{false};
    std::vector<std::thread> reporters;
    for (int t = 0; t < 3; ++t)
      reporters.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        // The values differ between threads: thread 0 sends 10 to 500 and thread 2 sends 12 to
        // 502. A value that arrives after a higher one is refused, so fewer than 150 lines may be
        // written.
        for (int i = 1; i <= 50; ++i)
          reporter.Forward(wire::ParseJson("{\"progress\":" + std::to_string(i * 10 + t) + "}"));
      });
    go = true;
    ASSERT_TRUE(written.WaitFor(1));  // reports are under way
    // Close() must not return while a report is between its check for closed and its write.
    // Otherwise that report could land behind the answer added on the next line.
    reporter.Close();
    written.Add("answer");
    // The threads finish before the lines are read, so a late report would be among them and would
    // show up as the last line.
    for (auto& thread : reporters) thread.join();
    auto lines = written.Lines();
    ASSERT_EQ(lines.back(), "answer") << "round " << round << ": a report came after the answer";
  }
}

// A null token yields a null pointer, so callers have to check for it before they report.
TEST(MakeProgressReporter, GivesNoneForARequestWithoutToken) {
  EXPECT_EQ(MakeProgressReporter(value::null()), nullptr);
  EXPECT_NE(MakeProgressReporter(value::number(3)), nullptr);
}

// A call under way, as the forwarding describes it once it has chosen the instance.
std::shared_ptr<ProductCallProgress> CallOnMirrow() {
  // The product and tool names are given at construction and the instance afterwards. Together
  // they make the message "Mirrow is working on list_grids on mirrow-2 (Sales db): ".
  auto call = std::make_shared<ProductCallProgress>("Mirrow", "list_grids");
  call->SetInstance("mirrow-2", "Sales db");
  return call;
}

TEST(HeartbeatTable, BeatsForEachCallWithItsDescriptionAndNoTotal) {
  HeartbeatTable table(20ms);
  Written written;
  auto reporter = std::make_shared<ProgressReporter>(wire::ParseJson(R"("held")"), written.Writer());
  table.Start(reporter, CallOnMirrow());
  ASSERT_TRUE(written.WaitFor(3)) << "no three heartbeats";
  // Starts below zero so that a first heartbeat with progress 0 is accepted. From then on each
  // value must be strictly higher than the one before.
  double last = -1;
  for (const auto& line : written.Lines()) {
    value params = Params(line);
    EXPECT_EQ(wire::SerializeJson(wire::At(params, "progressToken")), R"("held")");
    EXPECT_FALSE(wire::Find(params, "total") != nullptr) << line;
    EXPECT_GT(wire::At(params, "progress").as_double(), last) << line;
    last = wire::At(params, "progress").as_double();
    // rfind with position 0 tests whether the message begins with this text. What follows the
    // colon is left unchecked.
    EXPECT_EQ(wire::Text(wire::At(params, "message")).rfind("Mirrow is working on list_grids on mirrow-2 (Sales db): ", 0), 0u)
        << line;
  }
}

TEST(HeartbeatTable, AStoppedCallBeatsNoMoreWhileOthersGoOn) {
  HeartbeatTable table(20ms);
  Written stopped, going;
  auto stoppedReporter = std::make_shared<ProgressReporter>(value::number(1), stopped.Writer());
  auto goingReporter = std::make_shared<ProgressReporter>(value::number(2), going.Writer());
  auto first = table.Start(stoppedReporter, CallOnMirrow());
  ASSERT_TRUE(stopped.WaitFor(1));
  table.Stop(first);
  table.Stop(first);  // twice does nothing more
  // A round under way when it was stopped may still make its one heartbeat.
  size_t atStop = stopped.Count() + 1;
  table.Start(goingReporter, CallOnMirrow());
  // Five heartbeats of the second call give the table several more rounds, in which the stopped
  // call would have beaten if it were still listed.
  ASSERT_TRUE(going.WaitFor(5));
  EXPECT_LE(stopped.Count(), atStop);
  EXPECT_EQ(table.Pending(), 1u);
}

TEST(HeartbeatTable, OneTimerServesAThousandCalls) {
  // The platform's count covers timers from outside this table too, so the test compares against
  // the count before it and not against fixed numbers.
  size_t timersBefore = platform::PendingOneShotTimers();
  // With an hour between heartbeats none falls due during the test, which the empty Written at the
  // end confirms.
  auto table = std::make_unique<HeartbeatTable>(1h);
  Written written;
  std::vector<HeartbeatTable::CallId> calls;
  for (int i = 0; i < 1000; ++i)
    calls.push_back(table->Start(std::make_shared<ProgressReporter>(value::number(i), written.Writer()),
                                 std::make_shared<ProductCallProgress>("Mirrow", "list_grids")));
  EXPECT_EQ(table->Pending(), 1000u);
  // An upper bound and not an equality, as a timer counted earlier may have ended in the meantime.
  EXPECT_LE(platform::PendingOneShotTimers(), timersBefore + 1);
  for (auto call : calls) table->Stop(call);
  EXPECT_EQ(table->Pending(), 0u);
  // With no call left, its timer is gone too.
  EXPECT_LE(platform::PendingOneShotTimers(), timersBefore);
  EXPECT_EQ(written.Count(), 0u);
}

}  // namespace
