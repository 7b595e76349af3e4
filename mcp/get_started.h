// The zelmora_get_started tool: the full report of what the hub reaches now.
//
// Thread contract: GetStartedAsync blocks its caller (a worker thread, never the HTTP library's
// pool) for the discovery and the catalog refresh; a learning of the documentation tools is
// waited for as a continuation, which holds no thread, and ends at the client's cancellation.
#pragma once
#include <cpprest/json.h>
#include <pplx/pplxtasks.h>

#include "mcp/request_context.h"

// The tool result; fails with wire::RequestCancelled when the client cancels the request while
// the documentation is being learned.
pplx::task<web::json::value> GetStartedAsync(const RequestContext& context);
