// The tools a demo product offers, by family: the Microsoft 365 grids and sessions of tessavo,
// the Notes/Domino databases and views of the Ombrel Suite products.
#pragma once
#include <cpprest/json.h>
#include <string>

#include "instances/products.h"

// The "tools" array of a tools/list result.
web::json::value ProductTools(const ProductInfo& product);
// The tool result for a call, computed from the arguments; an unknown tool or bad arguments give
// a result with isError true. instanceName is the slot that was called.
web::json::value CallProductTool(const ProductInfo& product, const std::string& instanceName,
                                 const std::string& toolName, const web::json::value& arguments);
