// The answer to a request and its builders: a tool call's (now or pending), the tool list's as
// text, and an answer carried on to what is done with it when it arrives.
#include "mcp/answer.h"

#include "catalog/catalog.h"
#include "catalog/refresh.h"
#include "mcp/hub_tools.h"
#include "wire/json.h"
#include "wire/json_wire.h"
#include "wire/jsonrpc.h"

using web::json::value;

Answer ToolCallAnswer(const value& id, wire::ToolResult result) {
  // A product's large result is already text: the answer is that text in its envelope.
  if (result.IsText()) return {value::null(), result.TakeAnswerText(id)};
  return {MakeResult(id, result.TakeJson()), {}};
}

Answer ToolCallAnswer(const value& id, pplx::task<std::shared_ptr<wire::ToolResult>> result) {
  if (result.is_done()) return ToolCallAnswer(id, std::move(*result.get()));
  Answer answer;
  answer.pending = result.then([id](std::shared_ptr<wire::ToolResult> arrived) {
    return std::make_shared<Answer>(ToolCallAnswer(id, std::move(*arrived)));
  });
  return answer;
}

void LetGo(PendingAnswer pending) {
  pending.then([](PendingAnswer arrived) {
    try {
      (void)arrived.get();
    } catch (...) {
      // Nobody waits for it any more: whatever it ended with is dropped here.
    }
  });
}

Answer ThenAnswer(Answer answer, std::function<Answer(Answer)> then) {
  if (!answer.pending) return then(std::move(answer));
  auto pending = std::move(*answer.pending);
  Answer later;
  later.pending = pending.then([then = std::move(then)](std::shared_ptr<Answer> arrived) {
    return std::make_shared<Answer>(then(std::move(*arrived)));
  });
  return later;
}

// The whole list in one answer: no cursor is read and none is given. The answer is written as
// text straight from the catalog; it is the same message as {"id":..,"jsonrpc":"2.0","result":
// {"tools":BuildToolList(..)}} with its members in name order.
Answer ToolListAnswer(const value& id, const value& clientInfo, bool announceChanges) {
  WaitForStartupScan(kStartupScanWaitLimit);
  LearnMissingProducts(clientInfo);
  if (announceChanges) MarkToolListSeen();
  auto list = WrittenToolList(OwnToolDefinitions());
  std::string idText = wire::SerializeUnchecked(id);
  static constexpr std::string_view kAfterId = ",\"jsonrpc\":\"2.0\",\"result\":{\"tools\":";
  std::string text;
  text.reserve(7 + idText.size() + kAfterId.size() + list->text.size() + 2);
  text += "{\"id\":";
  text += idText;
  text += kAfterId;
  text += list->text;
  text += "}}";
  Answer answer{value::null(), std::move(text)};
  // The list was checked when it was written; only the id is new here.
  answer.textChecked = list->strictJson && wire::IsStrictJsonText(idText);
  return answer;
}
