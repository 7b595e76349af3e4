// The list_instances tool: which product instances answer now, learning their tools on the way.
#pragma once
#include <cpprest/json.h>

web::json::value ListInstances(const web::json::value& clientInfo);
