// The documentation requests' line: entries in order of arrival, one thread for the turn, and one
// timer for the line's limit, armed while requests wait.
#include "docs/request_line.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "wire/deadline.h"

namespace DocsClient {

namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
  Entry(RequestLine::Work work, pplx::cancellation_token cancel) : work(std::move(work)), cancel(std::move(cancel)) {}
  RequestLine::Work work;
  pplx::cancellation_token cancel;
  pplx::task_completion_event<web::json::value> done;
};

using Entries = std::map<uint64_t, std::shared_ptr<Entry>>;

void FailAll(Entries& entries, const std::exception_ptr& error) {
  for (auto& [number, entry] : entries) entry->done.set_exception(error);
}

void StopTimer(std::optional<wire::Deadline>& timer) {
  if (timer) timer->Stop();
}

}  // namespace

struct RequestLine::State : std::enable_shared_from_this<State> {
  explicit State(std::chrono::milliseconds waitLimit) : waitLimit(waitLimit) {}

  const std::chrono::milliseconds waitLimit;
  mutable std::mutex lock;  // guards every field below
  std::condition_variable idle;  // the line's thread has ended its last turn
  Entries waiting;  // by number, so in order of arrival
  uint64_t nextNumber = 0;
  bool running = false;  // the line's thread is there
  bool closed = false;   // the line is being destroyed: no more entries
  Clock::time_point lastMoved;   // a turn began, or the turn in progress made progress
  uint64_t movements = 0;        // counts the movements, so that a timer of an earlier one is known
  std::optional<wire::Deadline> stillness;  // at lastMoved + waitLimit, while entries wait
  bool standingStill = false;    // the limit passed since the last movement

  std::exception_ptr LateError() const {
    return std::make_exception_ptr(
        NeverSent("no answer within " + std::to_string(waitLimit.count()) + " ms to the requests before this one"));
  }

  // Under lock: the line moves now. Gives the timer of the last movement, for stopping outside.
  std::optional<wire::Deadline> MoveLocked() {
    lastMoved = Clock::now();
    ++movements;
    standingStill = false;
    return std::exchange(stillness, std::nullopt);
  }

  // Under lock: how long the line may still stand still, when entries wait and no timer is armed.
  std::optional<std::chrono::milliseconds> TimerToArmLocked() const {
    if (waiting.empty() || stillness || standingStill) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lastMoved + waitLimit - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

  // Arms the line's timer for the movement counted as movement; outside the lock. A timer made
  // for a movement that is no longer the last is stopped at once.
  void ArmTimer(uint64_t movement, std::chrono::milliseconds after) {
    wire::Deadline timer(after);
    bool current;
    {
      std::lock_guard<std::mutex> guard(lock);
      current = movement == movements && !stillness && !waiting.empty();
      if (current) stillness = timer;
    }
    if (!current) {
      timer.Stop();
      return;
    }
    // It holds nothing of the entries: only the line's state, weakly, and the movement's count.
    std::weak_ptr<State> line = shared_from_this();
    pplx::cancellation_token late = timer.Token();
    if (late.is_cancelable()) {
      late.register_callback([line, movement] {
        if (auto state = line.lock()) state->StoodStill(movement);
      });
    }
  }

  // The limit has passed since that movement: every entry waiting then fails.
  void StoodStill(uint64_t movement) {
    Entries late;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (movement != movements) return;
      standingStill = true;
      stillness.reset();
      late.swap(waiting);
    }
    FailAll(late, LateError());
  }

  void Moved() {
    std::optional<wire::Deadline> previous;
    std::optional<std::chrono::milliseconds> arm;
    uint64_t movement;
    {
      std::lock_guard<std::mutex> guard(lock);
      previous = MoveLocked();
      arm = TimerToArmLocked();
      movement = movements;
    }
    StopTimer(previous);
    if (arm) ArmTimer(movement, *arm);
  }

  // The entry leaves the line with error, unless its turn has come (or it left) already.
  void Leave(uint64_t number, const std::exception_ptr& error) {
    std::shared_ptr<Entry> gone;
    std::optional<wire::Deadline> unneeded;
    {
      std::lock_guard<std::mutex> guard(lock);
      auto found = waiting.find(number);
      if (found == waiting.end()) return;
      gone = std::move(found->second);
      waiting.erase(found);
      // No one waits any more: the timer leaves the platform's queue now, not at its time.
      if (waiting.empty()) unneeded = std::exchange(stillness, std::nullopt);
    }
    StopTimer(unneeded);
    gone->done.set_exception(error);
  }

  std::shared_ptr<Entry> NextTurn() {
    std::shared_ptr<Entry> next;
    std::optional<wire::Deadline> previous;
    std::optional<std::chrono::milliseconds> arm;
    uint64_t movement;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (waiting.empty()) {
        running = false;
        idle.notify_all();
        return nullptr;
      }
      next = std::move(waiting.begin()->second);
      waiting.erase(waiting.begin());
      // A turn beginning is the line moving: those behind it have the whole limit again.
      previous = MoveLocked();
      arm = TimerToArmLocked();
      movement = movements;
    }
    StopTimer(previous);
    if (arm) ArmTimer(movement, *arm);
    return next;
  }

  void RunTurns() {
    while (auto entry = NextTurn()) {
      // A cancellation whose callback lost the race with the turn still keeps the work from running.
      if (entry->cancel.is_canceled()) {
        entry->done.set_exception(std::make_exception_ptr(wire::RequestCancelled()));
        continue;
      }
      web::json::value answered;
      std::exception_ptr failure;
      try {
        answered = entry->work();
      } catch (...) {
        failure = std::current_exception();
      }
      // The turn has ended, before its requester hears of it: what comes now is no longer
      // behind a line standing still, whether a next turn begins or the line goes idle.
      TurnEnded();
      if (failure)
        entry->done.set_exception(failure);
      else
        entry->done.set(std::move(answered));
    }
  }

  void TurnEnded() {
    std::lock_guard<std::mutex> guard(lock);
    standingStill = false;
  }

  // Called with running just set: on failure every waiting entry fails with the reason.
  void StartThread() {
    std::exception_ptr failure;
    try {
      std::thread([self = shared_from_this()] { self->RunTurns(); }).detach();
      return;
    } catch (const std::system_error&) {
      failure = std::current_exception();
    }
    Entries stranded;
    std::optional<wire::Deadline> unneeded;
    {
      std::lock_guard<std::mutex> guard(lock);
      stranded.swap(waiting);
      unneeded = std::exchange(stillness, std::nullopt);
      running = false;
      idle.notify_all();
    }
    StopTimer(unneeded);
    FailAll(stranded, failure);
  }
};

RequestLine::RequestLine(std::chrono::milliseconds waitLimit) : state_(std::make_shared<State>(waitLimit)) {}

namespace {

std::exception_ptr EndedError() {
  return std::make_exception_ptr(NeverSent("the documentation client has ended"));
}

}  // namespace

RequestLine::~RequestLine() {
  Entries left;
  std::optional<wire::Deadline> unneeded;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->closed = true;
    left.swap(state_->waiting);
    unneeded = std::exchange(state_->stillness, std::nullopt);
  }
  StopTimer(unneeded);
  FailAll(left, EndedError());
  // The work in its turn may still use its owner: it must end before the owner goes.
  std::unique_lock<std::mutex> guard(state_->lock);
  state_->idle.wait(guard, [this] { return !state_->running; });
}

pplx::task<web::json::value> RequestLine::Enter(Work work, const pplx::cancellation_token& cancel) {
  auto entry = std::make_shared<Entry>(std::move(work), cancel);
  pplx::task<web::json::value> outcome(entry->done);
  uint64_t number = 0, movement = 0;
  bool start = false;
  std::optional<std::chrono::milliseconds> arm;
  std::exception_ptr refused;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (state_->closed) {
      refused = EndedError();
    } else if (state_->running && state_->standingStill) {
      // The server has not answered for the whole limit: this one would wait in vain.
      refused = state_->LateError();
    } else {
      number = state_->nextNumber++;
      state_->waiting.emplace(number, entry);
      if (!state_->running) {
        start = state_->running = true;
        // The line moves now, as its thread is started: the limit of those that come before the
        // thread's first turn counts from here, not from an earlier idle time.
        state_->lastMoved = Clock::now();
      } else {
        arm = state_->TimerToArmLocked();
      }
      movement = state_->movements;
    }
  }
  if (refused) {
    entry->done.set_exception(refused);
    return outcome;
  }
  // The callback keeps only the line, weakly, and the number: a request that ended long ago
  // leaves nothing of itself in the token of its client's request.
  std::weak_ptr<State> line = state_;
  if (cancel.is_cancelable()) {
    cancel.register_callback([line, number] {
      if (auto state = line.lock()) state->Leave(number, std::make_exception_ptr(wire::RequestCancelled()));
    });
  }
  entry.reset();
  if (arm) state_->ArmTimer(movement, *arm);
  if (start) state_->StartThread();
  return outcome;
}

void RequestLine::Moved() { state_->Moved(); }

size_t RequestLine::Waiting() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->waiting.size();
}

}  // namespace DocsClient
