// One-shot platform timers: each fires once, in the order of their due times, whatever the order
// they were set in, and a callback that throws does not stop the others.
#include <gtest/gtest.h>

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

}  // namespace
