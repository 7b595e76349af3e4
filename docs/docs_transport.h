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
#include <string>

#include "wire/http.h"

namespace DocsClient {

// The server no longer knows the session (404 while one was open). Carries nothing, and is no
// std::exception, so that only the session's own retry can catch it.
struct SessionGone {};

struct ExchangeLimits {
  std::chrono::milliseconds timeout{20000};   // the HTTP client's own time-out
  std::chrono::milliseconds deadline{20500};  // the exchange is cancelled then, whatever happens
  size_t maxAnswerBytes = 16 * 1024 * 1024;  // a larger body or event-stream line fails
};

// Sends message to endpoint; with expectAnswer false (a notification) the body is not read and
// JSON null comes back. sessionId is sent when not empty and replaced by the Mcp-Session-Id of
// every successful response (which must be visible ASCII, as it is sent back in a header). Throws SessionGone, or a std::exception: "HTTP <status>" for 400 and
// up, "no answer in the event stream", the JSON error of a body that is not strict JSON, the HTTP
// library's error, or "no answer within <deadline> ms".
// Cancelling cancel (the AI client's cancellation of the request the exchange serves) stops the
// exchange and every wait in it at once, with wire::RequestCancelled.
web::json::value Exchange(const std::string& endpoint, std::string& sessionId, const web::json::value& message,
                          bool expectAnswer, const ExchangeLimits& limits = {},
                          pplx::cancellation_token cancel = pplx::cancellation_token::none());

}  // namespace DocsClient
