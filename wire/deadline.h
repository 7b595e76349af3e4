// Deadlines that end a wait by themselves. A one-shot timer of the platform, at the deadline,
// completes an event and cancels a token (handed to the HTTP request, which stops it where the
// HTTP stack honours cancellation); RaceWithDeadline gives whichever ends first, the work or the
// deadline, so the wait ends at its limit even where the HTTP stack ignores its own time-out and
// the cancellation. Expired() is the event itself, for a caller's own when_any.
//
// A deadline whose work has ended is stopped: its timer leaves the platform's queue with all it
// holds (the token's source, and through it whatever was registered on the token), instead of
// keeping it until its time, which for a product call is two hours away.
//
// Thread contract: any thread; nothing here waits. The timer's callback only sets the event and
// cancels the token, which settles a race the deadline wins (its continuations are scheduled,
// never run on the timer's thread); the work's end is seen on the task scheduler's threads.
#pragma once
#include <pplx/pplxtasks.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include "platform/timer.h"
#include "wire/inline_continuation.h"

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
  // The work it bounds has ended: the timer goes with what it holds, the token is never cancelled
  // and Expired() never completes. Nothing changes once the time has come. Copies of a deadline
  // are the same deadline.
  void Stop() const { timer_.Stop(); }

 private:
  pplx::cancellation_token token_ = pplx::cancellation_token::none();
  // Kept here too, not only by the timer: an event dropped unset would end Expired() cancelled.
  pplx::task_completion_event<void> reached_;
  pplx::task<void> expired_;
  platform::OneShotTimer timer_;
};

// The work's own outcome, or pplx::task_canceled once the token (a deadline's, or a request's
// own) is cancelled before it ends: one completion event that the work's end and the
// cancellation both try to set, the first one winning.
// The work itself runs on (stop it through the deadline's token); a failure it meets later is
// observed and dropped.
template <class T>
pplx::task<T> RaceWithToken(pplx::task<T> work, pplx::cancellation_token token,
                            const Deadline* stopAtEnd = nullptr) {
  pplx::task_completion_event<T> outcome;
  if (!token.is_cancelable()) return work;
  std::optional<Deadline> deadline;
  if (stopAtEnd != nullptr) deadline = *stopAtEnd;
  // Runs on the timer's thread at the deadline (at once if it has passed); a late set is a no-op.
  auto registration =
      token.register_callback([outcome] { outcome.set_exception(std::make_exception_ptr(pplx::task_canceled())); });
  // The token keeps its callbacks until it is cancelled, which for a deadline is long after most
  // work has ended: the work's end takes its callback back, so that the outcome it holds (the
  // answer) is not kept until then.
  work.then([outcome, token, registration, deadline](pplx::task<T> ended) {
    token.deregister_callback(registration);
    if (deadline) deadline->Stop();
    // A token cancelled before the work ended wins, even where the work's end took the callback
    // back before it ran (the cancellation may itself be what ended the work).
    if (token.is_canceled()) outcome.set_exception(std::make_exception_ptr(pplx::task_canceled()));
    try {
      outcome.set(ended.get());
    } catch (...) {
      // Also seen here when the work lost the race, so that its failure is not left unobserved.
      outcome.set_exception(std::current_exception());
    }
  }, WhereItEnds());
  return pplx::task<T>(outcome);
}

// Whichever ends first, the work or the deadline; the work's end stops the deadline. A deadline
// that bounds several steps in turn races each with RaceWithToken and its Token() instead, and is
// stopped by its owner once the last has ended.
template <class T>
pplx::task<T> RaceWithDeadline(pplx::task<T> work, const Deadline& deadline) {
  return RaceWithToken(std::move(work), deadline.Token(), &deadline);
}

// A token cancelled as soon as either one is; either may be the token that is never cancelled.
pplx::cancellation_token EitherToken(const pplx::cancellation_token& first, const pplx::cancellation_token& second);

// What a wait ends with when the AI client cancelled the request it serves (notifications/cancelled).
struct RequestCancelled : std::runtime_error {
  RequestCancelled() : std::runtime_error("cancelled by the client") {}
};

}  // namespace wire
