// What one request of the AI client brings to the work it starts: whose behalf the hub's own
// calls are made on, and the token the client's cancellation of the request cancels.
//
// Thread contract: a plain value, copied to whoever needs it; the token may be read on any thread.
#pragma once
#include <cpprest/json.h>
#include <pplx/pplxtasks.h>

#include <memory>
#include <string>

#include "instances/forwarding.h"

// The arguments of a tools/call as the client wrote them (a strict JSON object), taken out of its
// line before the rest was read into a tree: a product gets them as they are, and a tree of a
// large one would cost many times its text. Handed on, never copied: the route that passes them
// on moves the text out.
using ToolArgumentsText = std::shared_ptr<std::string>;

struct RequestContext {
  // OutgoingClientInfo for the calls this request makes (to instances, to the documentation).
  web::json::value clientInfo;
  // Cancelled by notifications/cancelled for this request; never cancelled when none is given.
  pplx::cancellation_token cancel = pplx::cancellation_token::none();
  // The request's "_meta" "progressToken" (a string or an integer) when it carries one; JSON null
  // otherwise: progress notifications go out only for a request that asked for them.
  web::json::value progressToken = web::json::value::null();
  // For a product tool call whose state the client is told of (a task's status): handed to the
  // forwarding, which names the instance it chose in it. None otherwise.
  std::shared_ptr<ProductCallProgress> productCall = nullptr;
  // The tools/call's arguments when they were taken out of its line; nullptr when they are the
  // params' own "arguments" member.
  ToolArgumentsText argumentsText = nullptr;
};
