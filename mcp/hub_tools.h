// The hub's own two tools and the routing of tools/call.
#pragma once
#include <cpprest/json.h>
#include <memory>
#include <pplx/pplxtasks.h>

#include "mcp/request_context.h"
#include "wire/tool_result.h"

// zelmora_get_started and list_instances, in that order, built anew on each call.
web::json::value OwnToolDefinitions();
// The tools/call result for params (a product's large one as text); a tool result in every case
// the routes handle. Blocks while a product tool runs. Without a context the calls go out with
// OutgoingClientInfo() and cannot be cancelled.
wire::ToolResult RouteToolCall(const web::json::value& params);
wire::ToolResult RouteToolCall(const web::json::value& params, const RequestContext& context);
// The same without waiting on a product or the documentation server: a product or docs tool's
// result comes with the task, whose continuations run on the HTTP library's pool; every other
// route's task is done at once. A handler's failure ends the task with it.
pplx::task<std::shared_ptr<wire::ToolResult>> RouteToolCallAsync(const web::json::value& params,
                                                                 const RequestContext& context);
