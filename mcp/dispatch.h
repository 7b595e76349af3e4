// Request dispatch: one parsed message from the AI client in, the answer to write (or JSON null
// for nothing) out. Runs on the request's own line task; takes no lock of its own.
#pragma once
#include <cpprest/json.h>
#include <string>

#include "wire/tool_result.h"

// What a request is answered with: nothing (message JSON null and no text), a message, or — for
// the tools/list answer, which may hold thousands of tools, and a product's large tools/call
// result — the message already written as text.
struct Answer {
  web::json::value message;
  std::string text;
  bool IsNothing() const { return text.empty() && message.is_null(); }
};

// Throws whatever a handler throws; the line task turns that into the error -32603.
Answer Dispatch(const web::json::value& request);

// The tools/list answer (as text) for a client on whose behalf missing products are asked;
// announceChanges (a handshake client's list) arms notifications/tools/list_changed from then on.
Answer ToolListAnswer(const web::json::value& id, const web::json::value& clientInfo, bool announceChanges);
// The tools/call answer holding result: its text in the envelope when the result is text.
Answer ToolCallAnswer(const web::json::value& id, wire::ToolResult result);
