// The line of discovery probes: never more in flight than the bound, every one started in the
// order it came, and a place given back however an exchange ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "instances/probe_gate.h"

using namespace std::chrono_literals;

namespace {

// Exchanges the test ends by hand, in any order; the gate is told when each has ended.
struct Exchanges {
  std::mutex lock;
  std::vector<int> startOrder;
  std::vector<pplx::task_completion_event<void>> ends;
  std::atomic<int> inFlight{0};
  std::atomic<int> mostInFlight{0};

  ProbeGate::Start Exchange(int id) {
    return [this, id] {
      int now = ++inFlight;
      for (int most = mostInFlight; now > most && !mostInFlight.compare_exchange_weak(most, now);) {
      }
      pplx::task_completion_event<void> end;
      {
        std::lock_guard<std::mutex> guard(lock);
        startOrder.push_back(id);
        ends.push_back(end);
      }
      return pplx::create_task(end).then([this] { --inFlight; });
    };
  }
  size_t Started() {
    std::lock_guard<std::mutex> guard(lock);
    return startOrder.size();
  }
  // Ends the exchange started n-th.
  void End(size_t n) {
    pplx::task_completion_event<void> end;
    {
      std::lock_guard<std::mutex> guard(lock);
      end = ends.at(n);
    }
    end.set();
  }
};

bool WaitFor(const std::function<bool()>& condition) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ProbeGate, ProbesPastTheBoundWaitAndStartInTheirOrderAsEarlierOnesEnd) {
  ProbeGate gate(3);
  Exchanges exchanges;
  for (int id = 0; id < 10; ++id) gate.Enter(exchanges.Exchange(id));
  EXPECT_EQ(exchanges.Started(), 3u);
  EXPECT_EQ(gate.Waiting(), 7u);

  exchanges.End(1);  // not the first: whichever ends, its place goes to the next in line
  ASSERT_TRUE(WaitFor([&] { return exchanges.Started() == 4; }));
  size_t ended = 1;
  for (size_t n = 0; n < 10; ++n) {
    if (n == 1) continue;
    exchanges.End(n);
    ++ended;
    ASSERT_TRUE(WaitFor([&] { return exchanges.Started() == std::min<size_t>(10, 3 + ended); })) << n;
  }
  ASSERT_TRUE(WaitFor([&] { return gate.InFlight() == 0; }));
  EXPECT_EQ(exchanges.mostInFlight.load(), 3);
  EXPECT_EQ(exchanges.startOrder, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(gate.Waiting(), 0u);
}

TEST(ProbeGate, AnExchangeThatFailsOrCannotStartGivesItsPlaceToTheNext) {
  ProbeGate gate(1);
  Exchanges exchanges;
  gate.Enter(exchanges.Exchange(0));
  // A long line of starts that throw before their exchange begins, then one that fails, then one
  // more: each gives its place on, without a call deeper for each.
  std::atomic<int> thrown{0};
  for (int i = 0; i < 100000; ++i)
    gate.Enter([&thrown]() -> pplx::task<void> {
      ++thrown;
      throw std::runtime_error("no socket");
    });
  gate.Enter([] { return pplx::task_from_exception<void>(std::runtime_error("refused")); });
  gate.Enter(exchanges.Exchange(1));

  exchanges.End(0);
  ASSERT_TRUE(WaitFor([&] { return exchanges.Started() == 2; }));
  EXPECT_EQ(thrown.load(), 100000);
  exchanges.End(1);
  ASSERT_TRUE(WaitFor([&] { return gate.InFlight() == 0; }));
}

}  // namespace
