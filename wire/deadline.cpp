// Deadlines on the platform's one-shot timers.
#include "wire/deadline.h"

#include <iterator>


namespace wire {

Deadline::Deadline(std::chrono::milliseconds after) {
  pplx::cancellation_token_source source;
  pplx::task_completion_event<void> reached = reached_;
  expired_ = pplx::task<void>(reached);
  // The event first: whoever the cancellation wakes already finds the deadline expired.
  timer_ = platform::StartOneShotTimer(after, [source, reached]() mutable {
    reached.set();
    source.cancel();
  });
  if (timer_) token_ = source.get_token();
}

pplx::cancellation_token EitherToken(const pplx::cancellation_token& first, const pplx::cancellation_token& second) {
  if (!first.is_cancelable()) return second;
  if (!second.is_cancelable()) return first;
  pplx::cancellation_token tokens[] = {first, second};
  return pplx::cancellation_token_source::create_linked_source(std::begin(tokens), std::end(tokens)).get_token();
}

}  // namespace wire
