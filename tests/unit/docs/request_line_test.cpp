// The documentation requests' line: turns one at a time in order of arrival, on the line's own
// thread; a waiting request that is cancelled or has waited past the limit leaves without its work
// ever running, while the turn in progress goes on; a line that goes fails those still waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "docs/request_line.h"
#include "platform/timer.h"
#include "wire/deadline.h"

using DocsClient::RequestLine;
using web::json::value;
using namespace std::chrono_literals;

namespace {

// A turn that holds the line until the test opens it.
struct Gate {
  std::promise<void> entered, opening;
  std::shared_future<void> opened = opening.get_future().share();
  RequestLine::Work Work(int result) {
    return [this, result] {
      entered.set_value();
      opened.wait_for(10s);
      return value::number(result);
    };
  }
  void Open() { opening.set_value(); }
};

bool EndsWithin(pplx::task<value>& task, std::chrono::milliseconds limit) {
  auto ended = std::make_shared<std::promise<void>>();
  auto seen = ended->get_future();
  task.then([ended](pplx::task<value>) { ended->set_value(); });
  return seen.wait_for(limit) == std::future_status::ready;
}

// What a task ended with: its number, or the text of its failure.
std::string Outcome(pplx::task<value>& task) {
  if (!EndsWithin(task, 10s)) return "<still waiting>";
  try {
    return std::to_string(task.get().as_integer());
  } catch (const wire::RequestCancelled&) {
    return "<cancelled>";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(RequestLine, TurnsComeOneAtATimeInOrderOfArrivalOnTheLinesOwnThread) {
  Gate gate;  // before the line, which waits for the turn that uses it
  RequestLine line(10s);
  std::mutex lock;
  std::vector<int> order;
  std::atomic<int> inTurn{0}, mostAtOnce{0};
  std::atomic<bool> onCallersThread{false};
  auto caller = std::this_thread::get_id();
  auto first = line.Enter(gate.Work(0));
  ASSERT_EQ(gate.entered.get_future().wait_for(10s), std::future_status::ready);
  std::vector<pplx::task<value>> tasks;
  for (int i = 1; i <= 20; ++i) {
    tasks.push_back(line.Enter([&, i] {
      int now = ++inTurn;
      mostAtOnce = std::max(mostAtOnce.load(), now);
      if (std::this_thread::get_id() == caller) onCallersThread = true;
      {
        std::lock_guard<std::mutex> guard(lock);
        order.push_back(i);
      }
      --inTurn;
      return value::number(i);
    }));
  }
  EXPECT_EQ(line.Waiting(), 20u);
  gate.Open();
  EXPECT_EQ(Outcome(first), "0");
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(Outcome(tasks[i - 1]), std::to_string(i));
  std::vector<int> expected;
  for (int i = 1; i <= 20; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(mostAtOnce.load(), 1);
  EXPECT_FALSE(onCallersThread.load());
  EXPECT_EQ(line.Waiting(), 0u);
}

TEST(RequestLine, AWaitingRequestLeavesWithoutItsWorkRunningWhileTheTurnInProgressGoesOn) {
  struct Case {
    const char* why;
    bool cancelFirst;   // the token is cancelled before the request enters
    bool cancelLater;   // the token is cancelled while it waits
    std::chrono::milliseconds limit;
    const char* outcome;
  } cases[] = {
      {"cancelled while waiting", false, true, 10s, "<cancelled>"},
      {"cancelled before it came", true, false, 10s, "<cancelled>"},
      {"waited past the limit", false, false, 200ms, "no answer within 200 ms to the requests before this one"},
  };
  for (const auto& c : cases) {
    Gate gate;
    RequestLine line(c.limit);
    auto first = line.Enter(gate.Work(1));
    ASSERT_EQ(gate.entered.get_future().wait_for(10s), std::future_status::ready) << c.why;
    pplx::cancellation_token_source cancel;
    if (c.cancelFirst) cancel.cancel();
    std::atomic<bool> ran{false};
    auto leaving = line.Enter([&] {
      ran = true;
      return value::number(2);
    }, cancel.get_token());
    if (c.cancelLater) cancel.cancel();
    EXPECT_EQ(Outcome(leaving), c.outcome) << c.why;
    EXPECT_FALSE(first.is_done()) << c.why << ": the turn in progress is not cut short";
    EXPECT_EQ(line.Waiting(), 0u) << c.why;
    gate.Open();
    EXPECT_EQ(Outcome(first), "1") << c.why;
    auto after = line.Enter([] { return value::number(3); });
    EXPECT_EQ(Outcome(after), "3") << c.why;
    EXPECT_FALSE(ran.load()) << c.why;
  }
}

TEST(RequestLine, AFailedTurnEndsOnlyItsOwnRequest) {
  RequestLine line(10s);
  auto failing = line.Enter([]() -> value { throw std::runtime_error("HTTP 500"); });
  auto next = line.Enter([] { return value::number(7); });
  EXPECT_EQ(Outcome(failing), "HTTP 500");
  EXPECT_EQ(Outcome(next), "7");
  // The line's thread ended with the line empty; the next request starts another.
  auto later = line.Enter([] { return value::number(8); });
  EXPECT_EQ(Outcome(later), "8");
}

TEST(RequestLine, ALineThatGoesFailsThoseWaitingAndWaitsForTheTurnInProgress) {
  Gate gate;
  auto line = std::make_unique<RequestLine>(10s);
  std::atomic<bool> ran{false};
  auto first = line->Enter(gate.Work(1));
  ASSERT_EQ(gate.entered.get_future().wait_for(10s), std::future_status::ready);
  auto waiting = line->Enter([&] {
    ran = true;
    return value::number(2);
  });
  auto gone = std::async(std::launch::async, [&] { line.reset(); });
  EXPECT_EQ(Outcome(waiting), "the documentation client has ended");
  EXPECT_EQ(gone.wait_for(50ms), std::future_status::timeout) << "the line went while a turn was in progress";
  gate.Open();
  ASSERT_EQ(gone.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(Outcome(first), "1");
  EXPECT_FALSE(ran.load());
}

TEST(RequestLine, TheLinesOneTimerRunsOnlyWhileRequestsWaitAndLeavesWithTheLast) {
  Gate gate;
  RequestLine line(1h);  // a limit that never comes in the test: only leaving may end the timer
  size_t before = platform::PendingOneShotTimers();
  auto first = line.Enter(gate.Work(0));
  ASSERT_EQ(gate.entered.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(platform::PendingOneShotTimers(), before) << "no one waits behind the turn: no timer";
  std::vector<pplx::cancellation_token_source> cancels(10);
  std::vector<pplx::task<value>> tasks;
  for (auto& cancel : cancels) tasks.push_back(line.Enter([] { return value::number(1); }, cancel.get_token()));
  EXPECT_EQ(platform::PendingOneShotTimers(), before + 1) << "one timer for the whole line";
  for (auto& cancel : cancels) cancel.cancel();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Outcome(tasks[i]), "<cancelled>");
  EXPECT_EQ(platform::PendingOneShotTimers(), before) << "the last one waiting took the timer with it";
  for (int i = 0; i < 10; ++i) tasks.push_back(line.Enter([] { return value::number(2); }));
  EXPECT_EQ(platform::PendingOneShotTimers(), before + 1);
  gate.Open();
  for (int i = 10; i < 20; ++i) EXPECT_EQ(Outcome(tasks[i]), "2");
  EXPECT_EQ(platform::PendingOneShotTimers(), before);
}

// The limit counts from the line's last movement: a turn beginning, or the turn in progress
// saying it made progress. A line that moves keeps those waiting however long they wait in all.
TEST(RequestLine, ALineThatKeepsMovingKeepsThoseWaiting) {
  struct Case {
    const char* why;
    int turns;          // turns of 40 % of the limit each, before the last request
    int stepsPerTurn;   // steps of a turn, each ending with a movement
  } cases[] = {
      {"turns that begin in time", 3, 1},
      {"one long turn that keeps saying it moves", 1, 3},
  };
  for (const auto& c : cases) {
    RequestLine line(1000ms);
    std::vector<pplx::task<value>> tasks;
    for (int i = 0; i < c.turns; ++i) {
      tasks.push_back(line.Enter([&line, c, i] {
        for (int step = 0; step < c.stepsPerTurn; ++step) {
          std::this_thread::sleep_for(400ms);  // the server at work
          if (step + 1 < c.stepsPerTurn) line.Moved();
        }
        return value::number(i);
      }));
    }
    auto last = line.Enter([] { return value::number(99); });  // waits 120 % of the limit in all
    for (int i = 0; i < c.turns; ++i) EXPECT_EQ(Outcome(tasks[i]), std::to_string(i)) << c.why;
    EXPECT_EQ(Outcome(last), "99") << c.why;
  }
}

// Once the line has stood still for the limit, those waiting fail together, unsent, and one that
// comes before the line moves again fails at once; the turn in progress goes on, and after it
// the line serves again.
TEST(RequestLine, ALineThatStoodStillForItsLimitFailsThoseWaitingAndThoseThatComeUntilItMoves) {
  Gate gate;
  RequestLine line(200ms);
  auto first = line.Enter(gate.Work(1));
  ASSERT_EQ(gate.entered.get_future().wait_for(10s), std::future_status::ready);
  std::atomic<int> ran{0};
  auto waitingA = line.Enter([&] { return value::number(++ran); });
  auto waitingB = line.Enter([&] { return value::number(++ran); });
  const std::string late = "no answer within 200 ms to the requests before this one";
  EXPECT_EQ(Outcome(waitingA), late);
  EXPECT_EQ(Outcome(waitingB), late);
  auto refused = line.Enter([&] { return value::number(++ran); });
  ASSERT_TRUE(refused.is_done()) << "a request that comes to a line standing still waits in vain";
  EXPECT_EQ(Outcome(refused), late);
  try {
    refused.get();
    ADD_FAILURE() << "refused";
  } catch (const DocsClient::NeverSent&) {
  }
  EXPECT_FALSE(first.is_done());
  gate.Open();
  EXPECT_EQ(Outcome(first), "1");
  // Its turn has ended: those that come now, together, are all served, whether the line's next
  // turn has begun yet or not.
  auto after = line.Enter([] { return value::number(3); });
  auto alsoAfter = line.Enter([] { return value::number(4); });
  EXPECT_EQ(Outcome(after), "3");
  EXPECT_EQ(Outcome(alsoAfter), "4");
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
