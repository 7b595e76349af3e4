// Deadlines on the platform's one-shot timers.
#include "wire/deadline.h"

#include "platform/timer.h"

namespace wire {

Deadline::Deadline(std::chrono::milliseconds after) {
  pplx::cancellation_token_source source;
  pplx::task_completion_event<void> reached;
  expired_ = pplx::task<void>(reached);
  // The event first: whoever the cancellation wakes already finds the deadline expired.
  if (platform::StartOneShotTimer(after, [source, reached]() mutable {
        reached.set();
        source.cancel();
      }))
    token_ = source.get_token();
}

}  // namespace wire
