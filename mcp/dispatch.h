// Request dispatch: one parsed message from the AI client in, the answer to write (or JSON null
// for nothing) out. Dispatch chooses the revision a request belongs to and calls down into its
// methods (the handshake's here, the stateless revision's in mcp/modern_era.h); the answer type
// they share is mcp/answer.h's. Runs on the request's own line task; takes no lock of its own.
#pragma once
#include <cpprest/json.h>
#include <string_view>

#include "mcp/answer.h"
#include "mcp/request_context.h"

// The request is the value parsed from line, which gives its ids their texts as sent. Throws
// whatever a handler throws; the line task turns that into the error -32603.
Answer Dispatch(const web::json::value& request, std::string_view line);
// The same for a request whose tools/call arguments were taken out of its line (the params hold
// {} in their place): a tools/call is routed with that text.
Answer Dispatch(const web::json::value& request, std::string_view line, ToolArgumentsText arguments);
// The same for a request that was not read from a line (composed in code): its ids as read.
Answer Dispatch(const web::json::value& request);
