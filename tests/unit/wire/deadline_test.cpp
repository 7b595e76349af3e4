// Deadlines that end a wait by themselves: the race between work and its deadline, decided by
// whichever comes first, with the token cancelled at the deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/timer.h"
#include "wire/deadline.h"

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Deadline, EndsTheWaitForWorkThatNeverEnds) {
  pplx::task_completion_event<int> never;
  wire::Deadline deadline(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(wire::RaceWithDeadline(pplx::task<int>(never), deadline).get(), pplx::task_canceled);
  EXPECT_GE(SecondsSince(start), 0.09);
  EXPECT_LT(SecondsSince(start), 3.0);
  EXPECT_TRUE(deadline.Token().is_canceled());
  EXPECT_TRUE(deadline.Expired().is_done());
}

TEST(Deadline, WorkThatEndsFirstGivesItsOwnOutcome) {
  wire::Deadline deadline(std::chrono::seconds(30));
  EXPECT_EQ(wire::RaceWithDeadline(pplx::task_from_result(7), deadline).get(), 7);
  auto failing = pplx::task_from_exception<int>(std::make_exception_ptr(std::runtime_error("refused")));
  EXPECT_THROW(wire::RaceWithDeadline(failing, deadline).get(), std::runtime_error);
  EXPECT_FALSE(deadline.Token().is_canceled());
}

TEST(Deadline, WorkThatFailsAfterLosingTheRaceIsDroppedQuietly) {
  pplx::task_completion_event<int> late;
  {
    wire::Deadline deadline(std::chrono::milliseconds(20));
    EXPECT_THROW(wire::RaceWithDeadline(pplx::task<int>(late), deadline).get(), pplx::task_canceled);
  }
  // An unobserved failure of a task ends the process when the task goes: this one is seen.
  late.set_exception(std::make_exception_ptr(std::runtime_error("too late")));
  auto ended = std::make_shared<std::promise<void>>();
  pplx::task<int>(late).then([ended](pplx::task<int> t) {
    try {
      t.wait();
    } catch (...) {
    }
    ended->set_value();
  });
  EXPECT_EQ(ended->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// What is registered on a deadline's token (a linked token, the HTTP request's cancellation) is
// held by the timer until it fires: the work's end lets all of it go.
TEST(Deadline, WorkThatEndsFirstStopsTheTimerWithWhatItsTokenHolds) {
  size_t before = platform::PendingOneShotTimers();
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  {
    wire::Deadline deadline(std::chrono::seconds(7200));
    EXPECT_EQ(platform::PendingOneShotTimers(), before + 1);
    deadline.Token().register_callback([held = std::move(held)] {});
    EXPECT_EQ(wire::RaceWithDeadline(pplx::task_from_result(7), deadline).get(), 7);
    EXPECT_EQ(platform::PendingOneShotTimers(), before);
  }
  // The race's own continuation lets go of its copy of the token just after it gave the outcome.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!watch.expired() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(watch.expired()) << "what was registered on the token is still held";
}

TEST(Deadline, AStoppedDeadlineNeverCancelsItsToken) {
  wire::Deadline deadline(std::chrono::milliseconds(50));
  deadline.Stop();
  wire::Deadline later(std::chrono::milliseconds(200));
  EXPECT_THROW(wire::RaceWithToken(pplx::task<int>(pplx::task_completion_event<int>()), later.Token()).get(),
               pplx::task_canceled);
  EXPECT_FALSE(deadline.Token().is_canceled());
  EXPECT_FALSE(deadline.Expired().is_done());
}

}  // namespace
