// One-shot platform timers: each fires once, in the order of their due times, whatever the order
// they were set in, and a callback that throws does not stop the others; a timer stopped before
// its time never fires and lets go of its callback at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/timer.h"

namespace {

TEST(OneShotTimer, FiresInDueOrderWhateverTheOrderSet) {
  using Clock = std::chrono::steady_clock;
  struct Fired {
    std::mutex lock;
    std::vector<int> order;
    std::promise<void> all;
  };
  auto fired = std::make_shared<Fired>();
  const int delays[] = {120, 40, 80, 0, 160};
  // When each timer falls due lies between the clock read just before it was set and just after,
  // plus its delay: a loaded machine that is slow to set them moves the due times, and the order
  // expected is that of the due times as they came out.
  std::map<int, std::pair<Clock::time_point, Clock::time_point>> due;
  for (int delay : delays) {
    auto before = Clock::now();
    ASSERT_TRUE(platform::StartOneShotTimer(std::chrono::milliseconds(delay), [fired, delay] {
      std::lock_guard<std::mutex> hold(fired->lock);
      fired->order.push_back(delay);
      if (fired->order.size() == 5) fired->all.set_value();
    }));
    due[delay] = {before + std::chrono::milliseconds(delay), Clock::now() + std::chrono::milliseconds(delay)};
  }
  ASSERT_EQ(fired->all.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::lock_guard<std::mutex> hold(fired->lock);
  ASSERT_EQ(fired->order.size(), 5u);
  for (size_t i = 0; i < fired->order.size(); ++i) {
    for (size_t j = i + 1; j < fired->order.size(); ++j) {
      int first = fired->order[i], later = fired->order[j];
      EXPECT_FALSE(due[later].second < due[first].first)
          << "the timer of " << later << " ms was due before that of " << first << " ms and fired after it";
    }
  }
}

TEST(OneShotTimer, ACallbackThatThrowsDoesNotStopTheOthers) {
  auto after = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(platform::StartOneShotTimer(std::chrono::milliseconds(10), [] { throw std::runtime_error("x"); }));
  ASSERT_TRUE(platform::StartOneShotTimer(std::chrono::milliseconds(30), [after] { after->set_value(); }));
  EXPECT_EQ(after->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(OneShotTimer, AnEmptyCallbackIsRefused) {
  EXPECT_FALSE(platform::StartOneShotTimer(std::chrono::milliseconds(1), {}));
}

TEST(OneShotTimer, AStoppedTimerNeverFiresAndLetsGoOfWhatItHoldsAtOnce) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  auto fired = std::make_shared<std::atomic<bool>>(false);
  size_t before = platform::PendingOneShotTimers();
  auto timer = platform::StartOneShotTimer(std::chrono::milliseconds(100),
                                           [held = std::move(held), fired] { *fired = true; });
  ASSERT_TRUE(timer);
  EXPECT_EQ(platform::PendingOneShotTimers(), before + 1);
  EXPECT_TRUE(timer.Stop());
  EXPECT_TRUE(watch.expired()) << "the callback and what it holds are gone when Stop returns";
  EXPECT_EQ(platform::PendingOneShotTimers(), before);
  EXPECT_FALSE(timer.Stop()) << "stopped once only";
  // A later timer fires after the stopped one's time: by then the stopped one would have fired.
  auto later = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(platform::StartOneShotTimer(std::chrono::milliseconds(200), [later] { later->set_value(); }));
  ASSERT_EQ(later->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(*fired);
}

TEST(OneShotTimer, StoppingATimerThatFiredChangesNothing) {
  auto fired = std::make_shared<std::promise<void>>();
  auto timer = platform::StartOneShotTimer(std::chrono::milliseconds(0), [fired] { fired->set_value(); });
  ASSERT_EQ(fired->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(timer.Stop());
  EXPECT_FALSE(platform::OneShotTimer().Stop()) << "an empty timer stands for none";
}

TEST(OneShotTimer, StoppingOneOfManyLeavesTheOthersToFireInOrder) {
  struct Fired {
    std::mutex lock;
    std::vector<int> order;
    std::promise<void> all;
  };
  auto fired = std::make_shared<Fired>();
  std::vector<platform::OneShotTimer> timers;
  for (int delay : {10, 20, 30, 40, 50}) {
    timers.push_back(platform::StartOneShotTimer(std::chrono::milliseconds(delay * 2), [fired, delay] {
      std::lock_guard<std::mutex> hold(fired->lock);
      fired->order.push_back(delay);
      if (fired->order.size() == 3) fired->all.set_value();
    }));
  }
  // The earliest and one in the middle: the thread, asleep until the earliest, still wakes.
  EXPECT_TRUE(timers[0].Stop());
  EXPECT_TRUE(timers[2].Stop());
  ASSERT_EQ(fired->all.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::lock_guard<std::mutex> hold(fired->lock);
  EXPECT_EQ(fired->order, (std::vector<int>{20, 40, 50}));
}

TEST(OneShotTimer, ATimerStoppedFromAnotherTimersCallbackNeverFires) {
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto target = platform::StartOneShotTimer(std::chrono::milliseconds(150), [fired] { *fired = true; });
  auto stopped = std::make_shared<std::promise<bool>>();
  ASSERT_TRUE(platform::StartOneShotTimer(std::chrono::milliseconds(10),
                                          [target, stopped] { stopped->set_value(target.Stop()); }));
  auto result = stopped->get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(result.get());
  auto later = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(platform::StartOneShotTimer(std::chrono::milliseconds(300), [later] { later->set_value(); }));
  ASSERT_EQ(later->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(*fired);
}

}  // namespace
