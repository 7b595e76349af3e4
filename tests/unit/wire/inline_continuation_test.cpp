// Continuations run where their task ends: in place on the HTTP library's pool threads, scheduled
// from every other thread, and never nested without bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/timer.h"
#include "wire/inline_continuation.h"

namespace {

// Where a continuation ran, against the thread that ended its task.
struct Seen {
  std::thread::id endedOn;
  std::thread::id ranOn;
  bool ranWithinTheEnd = false;  // on that thread, before the set that ended the task had returned
};

// Ends `ended` by the function given and waits for the continuation; where it ran comes back.
template <class EndIt>
Seen RunContinuationEndedBy(EndIt endIt) {
  pplx::task_completion_event<int> ended;
  auto inside = std::make_shared<std::atomic<bool>>(false);
  auto seen = std::make_shared<Seen>();
  auto continuation = pplx::task<int>(ended).then(
      [seen, inside](int) {
        seen->ranOn = std::this_thread::get_id();
        seen->ranWithinTheEnd = inside->load() && seen->ranOn == seen->endedOn;
      },
      wire::WhereItEnds());
  endIt([ended, inside, seen] {
    seen->endedOn = std::this_thread::get_id();
    inside->store(true);
    ended.set(1);
    inside->store(false);
  });
  EXPECT_EQ(continuation.wait(), pplx::completed);
  return *seen;
}

TEST(WhereItEnds, AContinuationOfATaskEndedOnThePoolRunsThereWithinTheEnd) {
  auto seen = RunContinuationEndedBy([](auto end) { pplx::create_task(end).wait(); });
  EXPECT_EQ(seen.ranOn, seen.endedOn);
  EXPECT_TRUE(seen.ranWithinTheEnd);
}

TEST(WhereItEnds, AContinuationOfATaskEndedOffThePoolIsScheduledThere) {
  struct Case {
    const char* where;
    std::function<void(std::function<void()>)> endIt;
  } cases[] = {
      {"the caller's thread", [](std::function<void()> end) { end(); }},
      {"a thread of its own", [](std::function<void()> end) { std::thread(end).join(); }},
      {"a one-shot timer",
       [](std::function<void()> end) {
         auto fired = std::make_shared<pplx::task_completion_event<void>>();
         auto timer = platform::StartOneShotTimer(std::chrono::milliseconds(1), [end, fired] {
           end();
           fired->set();
         });
         pplx::task<void>(*fired).wait();
       }},
  };
  for (const auto& c : cases) {
    auto seen = RunContinuationEndedBy(c.endIt);
    EXPECT_NE(seen.ranOn, seen.endedOn) << c.where;
    EXPECT_FALSE(seen.ranWithinTheEnd) << c.where;
  }
}

// A long chain of continuations of tasks that end at once, begun on the pool: in place all the
// way down, it would take a stack frame set for each.
TEST(WhereItEnds, ALongChainEndedOnThePoolRunsToItsEndOnABoundedStack) {
  constexpr int kLinks = 100000;
  pplx::task_completion_event<int> first;
  pplx::task<int> chain(first);
  for (int i = 0; i < kLinks; ++i) chain = chain.then([](int n) { return n + 1; }, wire::WhereItEnds());
  pplx::create_task([first] { first.set(0); }).wait();
  EXPECT_EQ(chain.get(), kLinks);
}

}  // namespace
