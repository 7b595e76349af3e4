// A product tool call forwarded to the one instance that must answer it.
#pragma once
#include <cpprest/json.h>
#include <pplx/pplxtasks.h>
#include <memory>
#include <string>

#include "instances/products.h"
#include "wire/tool_result.h"

// The tool result for the AI client (a large one as text); every failure is a tool result with
// isError true. It arrives with the task, for as long as the instance takes (up to two hours) or
// until cancel (the client's cancellation of the request) is cancelled; the task's continuations
// run on the HTTP library's pool, so a held call holds no thread. Failures before the call (a
// discovery that raised an error) end the task with that error.
pplx::task<std::shared_ptr<wire::ToolResult>> ForwardProductToolAsync(
    const ProductInfo& product, const std::string& toolName, web::json::value arguments,
    const web::json::value& clientInfo, pplx::cancellation_token cancel = pplx::cancellation_token::none());
std::string NoInstanceReason(const ProductInfo& product, const web::json::value& instances);
