// A product tool call forwarded to the one instance that must answer it.
#pragma once
#include <cpprest/json.h>
#include <pplx/pplxtasks.h>
#include <string>

#include "instances/products.h"

// The tool result for the AI client; every failure is a tool result with isError true. Blocks for
// as long as the instance takes (up to two hours).
web::json::value ForwardProductTool(const ProductInfo& product, const std::string& toolName,
                                    web::json::value arguments, const web::json::value& clientInfo);
// The same without blocking: the result arrives with the task, whose continuations run on the
// HTTP library's pool; a held call holds no thread. Failures before the call (a discovery that
// raised an error) end the task with that error.
pplx::task<web::json::value> ForwardProductToolAsync(const ProductInfo& product, const std::string& toolName,
                                                     web::json::value arguments, const web::json::value& clientInfo);
std::string NoInstanceReason(const ProductInfo& product, const web::json::value& instances);
