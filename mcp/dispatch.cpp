// The four methods the hub answers, in one table.
#include "mcp/dispatch.h"

#include <string_view>

#include "app/startup_scan.h"
#include "catalog/catalog.h"
#include "catalog/refresh.h"
#include "mcp/hub_tools.h"
#include "mcp/initialize.h"
#include "mcp/jsonrpc.h"
#include "trace/identity.h"
#include "trace/trace.h"

using web::json::value;

namespace {

value Ping(const value&) { return value::object(); }

// The whole list in one answer: no cursor is read and none is given.
value ToolsList(const value&) {
  WaitForStartupScan(std::chrono::seconds(3));
  LearnMissingProducts(OutgoingClientInfo());
  MarkToolListSeen();
  value result = value::object();
  result["tools"] = BuildToolList(OwnToolDefinitions());
  return result;
}

struct MethodEntry {
  std::string_view method;
  value (*handler)(const value& params);
};

constexpr MethodEntry kMethods[] = {
    {"initialize", Initialize},
    {"ping", Ping},
    {"tools/list", ToolsList},
    {"tools/call", RouteToolCall},
};

}  // namespace

value Dispatch(const value& request) {
  // Notifications (no id), batches and every other non-object value get no answer at all.
  if (!request.is_object() || !HasMember(request, "id")) return value::null();
  const value& id = request.as_object().find("id")->second;
  const value* methodMember = StringMember(request, "method");
  if (methodMember == nullptr) return MakeError(id, -32600, "Invalid Request: no method");
  const std::string& method = methodMember->as_string();
  const value* paramsMember = ObjectMember(request, "params");
  static const value kNoParams = value::object();
  const value& params = paramsMember ? *paramsMember : kNoParams;
  for (const auto& entry : kMethods) {
    if (entry.method == method) return MakeResult(id, entry.handler(params));
  }
  WriteTrace("Hub", "Request", FormatText("unknown method %s", {method}));
  return MakeError(id, -32601, FormatText("Method not found: %s", {method}));
}
