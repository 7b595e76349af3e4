// The hub's own two tools and the routing of tools/call.
#pragma once
#include <cpprest/json.h>
#include <pplx/pplxtasks.h>

// zelmora_get_started and list_instances, in that order, built anew on each call.
web::json::value OwnToolDefinitions();
// The tools/call result for params; a tool result in every case the routes handle. Blocks while
// a product tool runs.
web::json::value RouteToolCall(const web::json::value& params);
// The same without waiting on a product: a product tool's result comes with the task, whose
// continuations run on the HTTP library's pool; every other route's task is done at once. A
// handler's failure ends the task with it.
pplx::task<web::json::value> RouteToolCallAsync(const web::json::value& params);
