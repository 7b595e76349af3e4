// Deadlines that end a wait by themselves. A one-shot timer of the platform, at the deadline,
// cancels a token (handed to the HTTP request, which stops it where the HTTP stack honours
// cancellation) and completes an event; the result is the winner of a race between the work and
// that event, so the wait ends at its limit even where the HTTP stack ignores its own time-out
// and the cancellation.
//
// Thread contract: any thread; nothing here waits. The timer's callback only cancels the token
// and sets the event; the race's continuations run on the task scheduler's threads. A deadline's
// timer is never stopped: it fires at its time even after the work has ended, harmlessly.
#pragma once
#include <pplx/pplxtasks.h>

#include <chrono>
#include <exception>
#include <memory>
#include <vector>

namespace wire {

class Deadline {
 public:
  // Starts the timer. If no timer can be made the deadline never comes, and the work is bounded
  // by its own time-out alone.
  explicit Deadline(std::chrono::milliseconds after);

  // Cancelled when the time has come.
  pplx::cancellation_token Token() const { return token_; }
  // Completes when the time has come.
  pplx::task<void> Expired() const { return expired_; }

 private:
  pplx::cancellation_token token_ = pplx::cancellation_token::none();
  pplx::task<void> expired_;
};

// The work's own outcome, or pplx::task_canceled once the deadline has come before it. The work
// itself runs on (stop it through the deadline's token); a failure it meets later is observed
// and dropped.
template <class T>
pplx::task<T> RaceWithDeadline(pplx::task<T> work, const Deadline& deadline) {
  auto workEnded = work.then([](pplx::task<T> ended) {
    try {
      ended.wait();
    } catch (...) {
      // Seen here so that a failure of work that lost the race is not left unobserved.
    }
  });
  std::vector<pplx::task<void>> racers{workEnded, deadline.Expired()};
  return pplx::when_any(racers.begin(), racers.end()).then([work](size_t) -> pplx::task<T> {
    if (!work.is_done()) throw pplx::task_canceled();
    return work;
  });
}

}  // namespace wire
