// The hub's own two tools and the routing of tools/call.
#pragma once
#include <cpprest/json.h>
#include <memory>
#include <pplx/pplxtasks.h>

#include "instances/forwarding.h"
#include "mcp/request_context.h"
#include "wire/tool_result.h"

// zelmora_get_started and list_instances, in that order, built anew on each call.
web::json::value OwnToolDefinitions();
// The tools/call result for params (a product's large one as text); a tool result in every case
// the routes handle. The call's arguments are context's argumentsText when the line's reading
// took them out (a product gets that text as it is), else the params' "arguments" object. It never waits on a product or the documentation server: a product or docs
// tool's result comes with the task, whose continuations run on the HTTP library's pool; every
// other route's task is done at once. A handler's failure ends the task with it.
// The progress of the call params make when they name a product tool (its product's display name
// and its own tool name), for whoever reports it; nullptr for every other tool.
std::shared_ptr<ProductCallProgress> ProductCallProgressFor(const web::json::value& params);
pplx::task<std::shared_ptr<wire::ToolResult>> RouteToolCallAsync(const web::json::value& params,
                                                                 const RequestContext& context);
