// The answer to a request of the AI client, and its builders: one home for the type that the
// dispatch of both revisions builds on (mcp/dispatch.cpp chooses the revision and calls down
// into mcp/modern_era.cpp; both build their answers here).
//
// Thread contract: plain values and pure builders, with no state of their own; a pending
// answer's continuations run on the HTTP library's pool. ToolListAnswer waits for the startup
// scan (at most kStartupScanWaitLimit) and asks the products missing from the catalog: it runs on
// a request's line task.
#pragma once
#include <cpprest/json.h>
#include <functional>
#include <memory>
#include <optional>
#include <pplx/pplxtasks.h>
#include <string>

#include "wire/tool_result.h"

struct Answer;
// An answer that comes later, with the task (its continuations run on the HTTP library's pool).
// Shared, so that a large one reaches the output without a copy at each step.
using PendingAnswer = pplx::task<std::shared_ptr<Answer>>;

// What a request is answered with: nothing (message JSON null and no text), a message, or — for
// the tools/list answer, which may hold thousands of tools, and a product's large tools/call
// result — the message already written as text. A product tool call's answer is pending instead:
// the whole answer comes with the task, so that the request holds no thread meanwhile.
struct Answer {
  web::json::value message;
  std::string text;
  std::optional<PendingAnswer> pending = std::nullopt;
  // The text is known to be strict JSON in UTF-8 already (the tool list, checked once when it was
  // written): the writer need not scan it again.
  bool textChecked = false;
  bool IsNothing() const { return text.empty() && message.is_null() && !pending; }
};

// The tools/list answer (as text) for a client on whose behalf missing products are asked;
// announceChanges (a handshake client's list) arms notifications/tools/list_changed from then on.
Answer ToolListAnswer(const web::json::value& id, const web::json::value& clientInfo, bool announceChanges);
// The tools/call answer holding result: its text in the envelope when the result is text.
Answer ToolCallAnswer(const web::json::value& id, wire::ToolResult result);
// The same for a result still on its way: answered at once when it is already there, pending
// otherwise.
Answer ToolCallAnswer(const web::json::value& id, pplx::task<std::shared_ptr<wire::ToolResult>> result);
// The answer with then applied to it, now or when a pending answer arrives.
Answer ThenAnswer(Answer answer, std::function<Answer(Answer)> then);
// A pending answer nobody will write: its end, a failure too, is taken and dropped when it comes
// (a task whose failure is never taken ends the process when it goes).
void LetGo(PendingAnswer pending);
