// The line in which the documentation client's requests take turns with the server: one turn at a
// time, in the order they came. A request waiting for its turn is only an entry in the line and
// holds no thread; when its turn comes, its work runs on the line's own thread, and its task ends
// with what the work gave. A waiting request leaves the line at once when the AI client cancels it
// (its work never runs), and fails when it has waited longer than the line's limit: the server
// has not answered the requests before it in that time, and would not be reached in time anyway.
//
// Thread contract: Enter may be called from any thread and never waits. The line's thread is
// started when work comes to an idle line and ends when the line is empty again, so there is at
// most one; the work runs there and may block it, but must not wait for a later turn of the same
// line. lock_ of the state guards the entries and the running flag, and is never held while work
// runs, a task is completed or a callback is registered. The tasks' continuations run on the HTTP
// library's pool, never on the line's thread.
#pragma once
#include <cpprest/json.h>
#include <pplx/pplxtasks.h>

#include <chrono>
#include <functional>
#include <memory>

namespace DocsClient {

class RequestLine {
 public:
  using Work = std::function<web::json::value()>;

  explicit RequestLine(std::chrono::milliseconds waitLimit);
  // Fails the requests still waiting and waits for the turn in progress to end.
  ~RequestLine();
  RequestLine(const RequestLine&) = delete;
  RequestLine& operator=(const RequestLine&) = delete;

  // Queues work behind every request that came before. The task ends with the work's result or
  // its failure; with wire::RequestCancelled when cancel is cancelled before the turn comes (a
  // cancellation during the turn is the work's to honour); with a std::runtime_error "no answer
  // within <limit> ms to the requests before this one" when the limit passes first.
  pplx::task<web::json::value> Enter(Work work,
                                     const pplx::cancellation_token& cancel = pplx::cancellation_token::none());

  // Requests waiting for their turn now (the one in its turn not counted).
  size_t Waiting() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace DocsClient
