// The four methods the hub answers, in one table.
#include "mcp/dispatch.h"

#include <string_view>

#include "app/startup_scan.h"
#include "catalog/catalog.h"
#include "catalog/refresh.h"
#include "mcp/hub_tools.h"
#include "mcp/initialize.h"
#include "wire/json.h"
#include "wire/jsonrpc.h"
#include "trace/identity.h"
#include "trace/trace.h"

using web::json::value;

namespace {

Answer Reply(const value& id, value result) { return {MakeResult(id, std::move(result)), {}}; }

Answer InitializeAnswer(const value& id, const value& params) { return Reply(id, Initialize(params)); }
Answer PingAnswer(const value& id, const value&) { return Reply(id, value::object()); }
Answer ToolsCallAnswer(const value& id, const value& params) {
  auto result = RouteToolCallAsync(params);
  if (result.is_done()) return Reply(id, result.get());
  Answer answer;
  answer.pending = result.then([id](value toolResult) { return MakeResult(id, std::move(toolResult)); });
  return answer;
}

// The whole list in one answer: no cursor is read and none is given. The answer is written as
// text straight from the catalog; it is the same message as {"id":..,"jsonrpc":"2.0","result":
// {"tools":BuildToolList(..)}} with its members in name order.
Answer ToolsListAnswer(const value& id, const value&) {
  WaitForStartupScan(kStartupScanWaitLimit);
  LearnMissingProducts(OutgoingClientInfo());
  MarkToolListSeen();
  std::string text = "{\"id\":" + wire::SerializeUnchecked(id) + ",\"jsonrpc\":\"2.0\",\"result\":{\"tools\":";
  text += WriteToolList(OwnToolDefinitions());
  text += "}}";
  return {value::null(), std::move(text)};
}

struct MethodEntry {
  std::string_view method;
  Answer (*handler)(const value& id, const value& params);
};

constexpr MethodEntry kMethods[] = {
    {"initialize", InitializeAnswer},
    {"ping", PingAnswer},
    {"tools/list", ToolsListAnswer},
    {"tools/call", ToolsCallAnswer},
};

}  // namespace

Answer Dispatch(const value& request) {
  // Notifications (no id), batches and every other non-object value get no answer at all.
  if (!request.is_object() || !HasMember(request, "id")) return {};
  const value& id = *wire::Find(request, "id");
  const value* methodMember = StringMember(request, "method");
  if (methodMember == nullptr) return {MakeError(id, -32600, "Invalid Request: no method"), {}};
  const std::string& method = wire::Text(*methodMember);
  const value* paramsMember = ObjectMember(request, "params");
  static const value kNoParams = value::object();
  const value& params = paramsMember ? *paramsMember : kNoParams;
  for (const auto& entry : kMethods) {
    if (entry.method == method) return entry.handler(id, params);
  }
  WriteTrace("Hub", "Request", FormatText("unknown method %s", {method}));
  return {MakeError(id, -32601, FormatText("Method not found: %s", {method})), {}};
}
