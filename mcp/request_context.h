// What one request of the AI client brings to the work it starts: whose behalf the hub's own
// calls are made on, and the token the client's cancellation of the request cancels.
//
// Thread contract: a plain value, copied to whoever needs it; the token may be read on any thread.
#pragma once
#include <cpprest/json.h>
#include <pplx/pplxtasks.h>

#include <memory>

#include "instances/forwarding.h"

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
};
