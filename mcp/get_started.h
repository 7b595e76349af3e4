// The zelmora_get_started tool: the full report of what the hub reaches now.
#pragma once
#include <cpprest/json.h>

web::json::value GetStarted(const web::json::value& clientInfo);
