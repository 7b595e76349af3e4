// The documentation requests' line: entries in order of arrival, and one thread for the turn.
#include "docs/request_line.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "wire/deadline.h"

namespace DocsClient {

namespace {

struct Entry {
  Entry(RequestLine::Work work, pplx::cancellation_token cancel, std::chrono::milliseconds waitLimit)
      : work(std::move(work)), cancel(std::move(cancel)), waitEnds(waitLimit) {}
  RequestLine::Work work;
  pplx::cancellation_token cancel;
  pplx::task_completion_event<web::json::value> done;
  // Its timer holds nothing of the entry: only the line's state, weakly, and the entry's number.
  wire::Deadline waitEnds;
};

}  // namespace

struct RequestLine::State : std::enable_shared_from_this<State> {
  explicit State(std::chrono::milliseconds waitLimit) : waitLimit(waitLimit) {}

  const std::chrono::milliseconds waitLimit;
  mutable std::mutex lock;  // guards every field below
  std::condition_variable idle;  // the line's thread has ended its last turn
  std::map<uint64_t, std::shared_ptr<Entry>> waiting;  // by number, so in order of arrival
  uint64_t nextNumber = 0;
  bool running = false;  // the line's thread is there
  bool closed = false;   // the line is being destroyed: no more entries

  std::exception_ptr LateError() const {
    return std::make_exception_ptr(std::runtime_error("no answer within " + std::to_string(waitLimit.count()) +
                                                      " ms to the requests before this one"));
  }

  // The entry leaves the line with error, unless its turn has come (or it left) already.
  void Leave(uint64_t number, const std::exception_ptr& error) {
    std::shared_ptr<Entry> gone;
    {
      std::lock_guard<std::mutex> guard(lock);
      auto found = waiting.find(number);
      if (found == waiting.end()) return;
      gone = std::move(found->second);
      waiting.erase(found);
    }
    // Its wait-limit timer leaves the platform's queue now, not at its time.
    gone->waitEnds.Stop();
    gone->done.set_exception(error);
  }

  std::shared_ptr<Entry> NextTurn() {
    std::lock_guard<std::mutex> guard(lock);
    if (waiting.empty()) {
      running = false;
      idle.notify_all();
      return nullptr;
    }
    auto next = std::move(waiting.begin()->second);
    waiting.erase(waiting.begin());
    return next;
  }

  void RunTurns() {
    while (auto entry = NextTurn()) {
      entry->waitEnds.Stop();  // its turn came in time: the wait limit is over
      // A cancellation whose callback lost the race with the turn still keeps the work from running.
      if (entry->cancel.is_canceled()) {
        entry->done.set_exception(std::make_exception_ptr(wire::RequestCancelled()));
        continue;
      }
      try {
        entry->done.set(entry->work());
      } catch (...) {
        entry->done.set_exception(std::current_exception());
      }
    }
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
    std::map<uint64_t, std::shared_ptr<Entry>> stranded;
    {
      std::lock_guard<std::mutex> guard(lock);
      stranded.swap(waiting);
      running = false;
      idle.notify_all();
    }
    for (auto& [number, entry] : stranded) entry->done.set_exception(failure);
  }
};

RequestLine::RequestLine(std::chrono::milliseconds waitLimit) : state_(std::make_shared<State>(waitLimit)) {}

RequestLine::~RequestLine() {
  std::map<uint64_t, std::shared_ptr<Entry>> left;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->closed = true;
    left.swap(state_->waiting);
  }
  auto ended = std::make_exception_ptr(std::runtime_error("the documentation client has ended"));
  for (auto& [number, entry] : left) entry->done.set_exception(ended);
  // The work in its turn may still use its owner: it must end before the owner goes.
  std::unique_lock<std::mutex> guard(state_->lock);
  state_->idle.wait(guard, [this] { return !state_->running; });
}

pplx::task<web::json::value> RequestLine::Enter(Work work, const pplx::cancellation_token& cancel) {
  auto entry = std::make_shared<Entry>(std::move(work), cancel, state_->waitLimit);
  pplx::task<web::json::value> outcome(entry->done);
  uint64_t number;
  bool start = false;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (state_->closed) {
      entry->done.set_exception(std::make_exception_ptr(std::runtime_error("the documentation client has ended")));
      return outcome;
    }
    number = state_->nextNumber++;
    state_->waiting.emplace(number, entry);
    if (!state_->running) start = state_->running = true;
  }
  // The callbacks keep only the line, weakly, and the number: a request that ended long ago
  // leaves nothing of itself in the token of its client's request or in the timer.
  std::weak_ptr<State> line = state_;
  if (cancel.is_cancelable()) {
    cancel.register_callback([line, number] {
      if (auto state = line.lock()) state->Leave(number, std::make_exception_ptr(wire::RequestCancelled()));
    });
  }
  pplx::cancellation_token late = entry->waitEnds.Token();
  if (late.is_cancelable()) {
    late.register_callback([line, number] {
      if (auto state = line.lock()) state->Leave(number, state->LateError());
    });
  }
  entry.reset();
  if (start) state_->StartThread();
  return outcome;
}

size_t RequestLine::Waiting() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->waiting.size();
}

}  // namespace DocsClient
