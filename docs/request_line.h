// The line in which the documentation client's requests take turns with the server: one turn at a
// time, in the order they came. A request waiting for its turn is only an entry in the line and
// holds no thread; when its turn comes, its work runs on the line's own thread, and its task ends
// with what the work gave. A waiting request leaves the line at once when the AI client cancels it
// (its work never runs).
//
// The line's limit is the line's, not each entry's: the waiting requests fail together, unsent,
// when the line has not moved for the limit (no turn began and the turn in progress reported no
// progress, Moved). A server that answers every request in time keeps the line moving however many
// wait behind each other; one that holds a turn past the limit of its exchange would not reach the
// requests behind it in time anyway. While the line stands still so, a request that comes fails at
// once; the next movement ends that.
//
// Thread contract: Enter and Moved may be called from any thread and never wait. The line's
// thread is started when work comes to an idle line and ends when the line is empty again, so
// there is at most one; the work runs there and may block it, but must not wait for a later turn
// of the same line. lock_ of the state guards the entries, the running flag and the line's one
// timer, and is never held while work runs, a task is completed, a timer is stopped or a callback
// is registered. The tasks' continuations run on the HTTP library's pool, never on the line's
// thread.
#pragma once
#include <cpprest/json.h>
#include <pplx/pplxtasks.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace DocsClient {

// A request that failed in the line, before anything of it was sent: the server has not answered
// the requests before it, or the client has ended. It tells nothing new of the server.
struct NeverSent : std::runtime_error {
  explicit NeverSent(const std::string& what) : std::runtime_error(what) {}
};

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
  // cancellation during the turn is the work's to honour); with NeverSent "no answer within
  // <limit> ms to the requests before this one" when the line stood still for the limit first.
  pplx::task<web::json::value> Enter(Work work,
                                     const pplx::cancellation_token& cancel = pplx::cancellation_token::none());

  // The turn in progress has made progress (one of its exchanges ended): the waiting requests'
  // limit counts from now. Called by the work, on the line's thread.
  void Moved();

  // Requests waiting for their turn now (the one in its turn not counted).
  size_t Waiting() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace DocsClient
