// The worker pool: a blocked task never keeps another from running, and a task whose thread
// cannot be started is reported to the caller and never run behind its back.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <system_error>
#include <thread>

#include "app/worker_pool.h"

using namespace std::chrono_literals;

namespace {

// Pool threads outlive every test (idle ones wait for work until the process ends), so each test's
// pool is never destroyed, as the process's own pool is not.
WorkerPool& NewPool(WorkerPool::ThreadStarter starter = {}, WorkerPool::Limits limits = {}) {
  return *new WorkerPool(std::move(starter), limits);
}

TEST(WorkerPool, ABurstOfQuickTasksRunsOnTheFewThreadsOfTheRunningCap) {
  WorkerPool::Limits limits;
  limits.runningCap = 4;
  limits.stallInterval = std::chrono::hours(1);  // no thread added for a stall in this test
  WorkerPool& pool = NewPool({}, limits);
  constexpr int kTasks = 10000;
  auto* ran = new std::atomic<int>{0};
  auto* all = new std::promise<void>;
  for (int i = 0; i < kTasks; ++i)
    pool.Submit([ran, all] {
      if (++*ran == kTasks) all->set_value();
    });
  ASSERT_EQ(all->get_future().wait_for(30s), std::future_status::ready);
  EXPECT_LE(pool.Threads(), 4u);
}

TEST(WorkerPool, TasksQueuedBehindBlockedThreadsStartOnceThePoolSeesItStalled) {
  WorkerPool::Limits limits;
  limits.runningCap = 2;
  limits.stallInterval = 5ms;
  WorkerPool& pool = NewPool({}, limits);
  std::promise<void> release;
  auto released = release.get_future().share();
  constexpr int kBlocked = 6;
  for (int i = 0; i < kBlocked; ++i) pool.Submit([released] { released.wait_for(30s); });
  std::promise<void> ran;
  pool.Submit([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready)
      << "a task behind blocked ones still starts";
  EXPECT_LE(pool.Threads(), static_cast<size_t>(kBlocked + 1));
  release.set_value();
}

// Starting a thread can take longer than the stall interval (a loaded machine, wine): a thread on
// its way to its first task must not be read as a stalled pool and doubled.
TEST(WorkerPool, AThreadSlowToStartIsNotTakenForAStall) {
  auto* gate = new std::promise<void>;
  auto opened = gate->get_future().share();
  auto* started = new std::atomic<int>{0};
  WorkerPool::Limits limits;
  limits.runningCap = 1;
  limits.stallInterval = 1ms;
  // The first worker and the watcher start at once; every thread after them waits at the gate.
  WorkerPool& pool = NewPool(
      [opened, started](std::function<void()> body) {
        bool slow = ++*started > 2;
        std::thread([slow, opened, body = std::move(body)] {
          if (slow) opened.wait();
          body();
        }).detach();
      },
      limits);
  std::promise<void> release;
  auto released = release.get_future().share();
  pool.Submit([released] { released.wait_for(30s); });
  std::promise<void> ran;
  pool.Submit([&] { ran.set_value(); });
  std::this_thread::sleep_for(50ms);  // fifty stall intervals while the added thread is starting
  gate->set_value();
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pool.Threads(), 2u);
  EXPECT_EQ(started->load(), 3) << "the blocked worker, the watcher and one thread added";
  release.set_value();
}

TEST(WorkerPool, ATaskBlockedForLongNeverHoldsUpTheNext) {
  WorkerPool& pool = NewPool();
  std::promise<void> release, secondRan;
  auto released = release.get_future().share();
  pool.Submit([released] { released.wait_for(30s); });
  pool.Submit([&] { secondRan.set_value(); });
  EXPECT_EQ(secondRan.get_future().wait_for(10s), std::future_status::ready);
  release.set_value();
}

TEST(WorkerPool, ATaskWhoseThreadCannotStartIsReportedAndNeverRun) {
  auto* refuse = new std::atomic<bool>{false};
  WorkerPool& pool = NewPool([refuse](std::function<void()> body) {
    if (*refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(body)).detach();
  });
  std::promise<void> release;
  auto released = release.get_future().share();
  pool.Submit([released] { released.wait_for(30s); });  // the one thread, busy

  *refuse = true;
  auto* refusedRuns = new std::atomic<int>{0};
  EXPECT_THROW(pool.Submit([refusedRuns] { ++*refusedRuns; }), std::system_error);

  release.set_value();  // the busy thread frees up: the refused task must not run on it
  *refuse = false;
  std::promise<void> laterRan;
  pool.Submit([&] { laterRan.set_value(); });
  ASSERT_EQ(laterRan.get_future().wait_for(10s), std::future_status::ready);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(refusedRuns->load(), 0);
}

}  // namespace
