// The AI client's requests in flight, by id, each with the cancellation token source that
// notifications/cancelled for it cancels. A request's work passes the token to its waits (an
// instance call, a documentation request), which then end at once; the answer of a cancelled
// request is never written.
//
// Thread contract: any thread. The registry is guarded by its own lock, held only to look up,
// add or remove an entry; a token is cancelled after the lock is released, so the callbacks a
// cancellation runs never meet it.
#pragma once
#include <cpprest/json.h>
#include <pplx/pplxtasks.h>

#include <chrono>
#include <memory>
#include <string>

#include "wire/jsonrpc.h"

// One request in flight: registered under its id while the object lives.
class RequestInFlight {
 public:
  // Registers the request; a cancellation for its id that came just before it (the two lines
  // ran on tasks of their own and may be handled out of order) cancels it at once.
  explicit RequestInFlight(const web::json::value& id);
  // The same under the id as its client wrote it (a number by its text).
  explicit RequestInFlight(const RequestId& id);
  ~RequestInFlight();
  RequestInFlight(const RequestInFlight&) = delete;
  RequestInFlight& operator=(const RequestInFlight&) = delete;

  pplx::cancellation_token Token() const { return source_.get_token(); }
  bool IsCancelled() const { return source_.get_token().is_canceled(); }

 private:
  explicit RequestInFlight(std::string key);
  std::string key_;
  pplx::cancellation_token_source source_;
};

// notifications/cancelled for requestId: cancels every request in flight with that id and says
// whether there was one. An id not in flight is kept a short while (kEarlyCancellationLimit, at
// most kEarlyCancellations of them) unless a request of that id has just ended, in case its
// request is still on its way.
bool CancelRequest(const web::json::value& requestId);
// The same for the id as the client wrote it: 18446744073709551616 and 18446744073709551617 are
// two requests, although both are read as the same double.
bool CancelRequest(const RequestId& requestId);
// Takes a cancellation kept for an id that was not in flight; true when there was one. For a
// request that does not register as in flight (a listen), at its start.
bool TakeEarlyCancellation(const web::json::value& requestId);

constexpr size_t kEarlyCancellations = 64;
// The two lines are read one after the other and their tasks started in that order: the request's
// task lags by far less than this, even on a loaded machine.
constexpr std::chrono::seconds kEarlyCancellationLimit{2};

// The text an id is known by: its compact JSON, so that 1 and "1" stay two ids.
std::string RequestIdKey(const web::json::value& id);
