// One-shot platform timers: each fires once, in the order of their due times, whatever the order
// they were set in, and a callback that throws does not stop the others.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/timer.h"

namespace {

TEST(OneShotTimer, FiresInDueOrderWhateverTheOrderSet) {
  struct Fired {
    std::mutex lock;
    std::vector<int> order;
    std::promise<void> all;
  };
  auto fired = std::make_shared<Fired>();
  const int delays[] = {120, 40, 80, 0, 160};
  for (int delay : delays) {
    ASSERT_TRUE(platform::StartOneShotTimer(std::chrono::milliseconds(delay), [fired, delay] {
      std::lock_guard<std::mutex> hold(fired->lock);
      fired->order.push_back(delay);
      if (fired->order.size() == 5) fired->all.set_value();
    }));
  }
  ASSERT_EQ(fired->all.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::lock_guard<std::mutex> hold(fired->lock);
  EXPECT_EQ(fired->order, (std::vector<int>{0, 40, 80, 120, 160}));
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
