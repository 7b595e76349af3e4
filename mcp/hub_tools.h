// The hub's own two tools and the routing of tools/call.
#pragma once
#include <cpprest/json.h>

#include "mcp/request_context.h"
#include "wire/tool_result.h"

// zelmora_get_started and list_instances, in that order, built anew on each call.
web::json::value OwnToolDefinitions();
// The tools/call result for params (a product's large one as text); a tool result in every case
// the routes handle. Without a context the calls go out with OutgoingClientInfo() and cannot be
// cancelled.
wire::ToolResult RouteToolCall(const web::json::value& params);
wire::ToolResult RouteToolCall(const web::json::value& params, const RequestContext& context);
