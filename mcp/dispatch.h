// Request dispatch: one parsed message from the AI client in, the answer to write (or JSON null
// for nothing) out. Dispatch chooses the revision a request belongs to and calls down into its
// methods (the handshake's here, the stateless revision's in mcp/modern_era.h); the answer type
// they share is mcp/answer.h's. Runs on the request's own line task; takes no lock of its own.
#pragma once
#include <cpprest/json.h>

#include "mcp/answer.h"

// Throws whatever a handler throws; the line task turns that into the error -32603.
Answer Dispatch(const web::json::value& request);
