// Request dispatch: one parsed message from the AI client in, the answer to write (or JSON null
// for nothing) out. Runs on the request's own line task; takes no lock of its own.
#pragma once
#include <cpprest/json.h>

// Throws whatever a handler throws; the line task turns that into the error -32603.
web::json::value Dispatch(const web::json::value& request);
