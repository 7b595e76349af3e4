// One JSON-RPC message to the documentation server and its answer, in the manner of the MCP
// Streamable HTTP transport: a POST to the endpoint, the answer as a JSON body or in an event
// stream, and the session the server hands out in Mcp-Session-Id.
//
// Thread contract: Exchange blocks the calling thread (never one of the HTTP library's) for at
// most the deadline of its limits. It takes no lock itself: the session id it reads and updates
// belongs to the caller, whose turn with the server (in the docs request line) lasts throughout.
#pragma once
#include <cpprest/json.h>
#include <pplx/pplxtasks.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

#include "wire/http.h"

namespace DocsClient {

// The server no longer knows the session (404 while one was open). Carries nothing, and is no
// std::exception, so that only the session's own retry can catch it.
struct SessionGone {};

// The server answered, but the answer's result holds a number that JSON cannot carry (1e400 is
// read as infinity), so it cannot be written to the AI client again. Its message is that of the
// JSON writer's refusal.
struct AnswerNotWritable : std::runtime_error {
  AnswerNotWritable() : std::runtime_error("a number cannot be written as JSON") {}
};

// The most bytes of a session id the hub keeps: it goes back out with every later request.
constexpr size_t kMaxSessionIdBytes = 1024;

struct ExchangeLimits {
  std::chrono::milliseconds timeout{20000};   // the HTTP client's own time-out
  // The exchange is cancelled when the server has been silent this long: from the start, and in
  // an event stream from the last message it brought.
  std::chrono::milliseconds deadline{20500};
  // A stream that keeps bringing messages (the progress of a tool at work) is still cancelled
  // this long after the start. The documentation's requests take turns one at a time, so this is
  // also the longest one tool at work keeps every other docs request waiting: five minutes, long
  // enough for any search or summary a documentation tool does while it reports progress.
  std::chrono::milliseconds streamBound{300000};
  size_t maxAnswerBytes = 16 * 1024 * 1024;  // a larger body or event-stream line fails
};

// Where the progress notifications of an exchange go: each one's params, as the server sent them.
using ProgressSink = std::function<void(const web::json::value& params)>;

// Sends message to endpoint; with expectAnswer false (a notification) the body is not read and
// JSON null comes back. sessionId is sent when not empty and replaced by the Mcp-Session-Id of
// every successful response (which must be visible ASCII and at most kMaxSessionIdBytes long, as
// it is sent back in a header). The answer in an event stream ends the exchange as soon as it is
// read, whether or not the server ends the stream, and the connection is closed then. Throws
// SessionGone, AnswerNotWritable, or a std::exception: "HTTP <status>" for 400 and up, the same
// for a redirect not followed (300 to 399) with where it pointed, "no answer in the event
// stream", the JSON error of a body that is not strict JSON, the HTTP library's error, or "no
// answer within <deadline> ms". A 307 or 308 to the endpoint's own origin (scheme, host, port) is
// followed, at most twice, with the same method, headers and body, within the one deadline;
// every other redirect is the answer.
// Cancelling cancel (the AI client's cancellation of the request the exchange serves) stops the
// exchange and every wait in it at once, with wire::RequestCancelled.
// When the message carries a "_meta" "progressToken", progress is handed, in order and on the
// calling thread, the params of each notifications/progress of that token that the event stream
// brings before the answer; every other message before the answer is dropped. The limit of
// deadline counts from the start and again from each message the stream brings, but the whole
// exchange ends at streamBound ("no answer within <streamBound> ms").
web::json::value Exchange(const std::string& endpoint, std::string& sessionId, const web::json::value& message,
                          bool expectAnswer, const ExchangeLimits& limits = {},
                          pplx::cancellation_token cancel = pplx::cancellation_token::none(),
                          const ProgressSink& progress = {});

// Posts a notification (no answer expected) with the session id, without waiting: the task ends
// once the server has taken it (any status below 300), or fails with a std::exception ("HTTP
// <status>", the HTTP library's error, "no answer within <deadline> ms") by the deadline of the
// limits at the latest. For what must reach the server while the session's turn is held by the
// exchange it concerns.
pplx::task<void> PostNotificationAsync(const std::string& endpoint, const std::string& sessionId,
                                       const web::json::value& message, const ExchangeLimits& limits);

}  // namespace DocsClient
