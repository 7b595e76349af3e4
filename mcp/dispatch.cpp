// The methods the hub answers, in one table per revision: the handshake's four here, the
// stateless revision's in mcp/modern_era.cpp.
#include "mcp/dispatch.h"

#include <memory>
#include <string_view>

#include "mcp/cancellation.h"
#include "mcp/hub_tools.h"
#include "mcp/initialize.h"
#include "mcp/modern_era.h"
#include "mcp/progress.h"
#include "mcp/subscriptions.h"
#include "wire/json.h"
#include "wire/jsonrpc.h"
#include "trace/identity.h"
#include "trace/trace.h"

using web::json::value;

namespace {

Answer Reply(const value& id, value result) { return {MakeResult(id, std::move(result)), {}}; }

using Token = pplx::cancellation_token;

Answer InitializeAnswer(const value& id, const value& params, const Token&, const ToolArgumentsText&) {
  return Reply(id, Initialize(params));
}
Answer PingAnswer(const value& id, const value&, const Token&, const ToolArgumentsText&) {
  return Reply(id, value::object());
}
Answer ToolsCallAnswer(const value& id, const value& params, const Token& cancel, const ToolArgumentsText& arguments) {
  RequestContext context{OutgoingClientInfo(), cancel, ProgressTokenOf(params)};
  context.argumentsText = arguments;
  return ToolCallAnswer(id, RouteToolCallAsync(params, context));
}
Answer HandshakeToolsListAnswer(const value& id, const value&, const Token&, const ToolArgumentsText&) {
  return ToolListAnswer(id, OutgoingClientInfo(), true);
}

struct MethodEntry {
  std::string_view method;
  Answer (*handler)(const value& id, const value& params, const Token& cancel, const ToolArgumentsText& arguments);
};

constexpr MethodEntry kMethods[] = {
    {"initialize", InitializeAnswer},
    {"ping", PingAnswer},
    {"tools/list", HandshakeToolsListAnswer},
    {"tools/call", ToolsCallAnswer},
};

Answer DispatchHandshake(const value& id, const std::string& method, const value& params, const Token& cancel,
                         const ToolArgumentsText& arguments) {
  for (const auto& entry : kMethods) {
    if (entry.method == method) return entry.handler(id, params, cancel, arguments);
  }
  WriteTrace("Hub", "Request", FormatText("unknown method %s", {method}));
  return {MakeError(id, -32601, FormatText("Method not found: %s", {method})), {}};
}

// Every request but ping is registered while it runs: those that wait on other processes can be
// cancelled in the middle, and the end of any of them keeps a late cancellation of its id from
// being taken for a later request of that id. ping is answered at once and touches no lock.
bool IsRegistered(const std::string& method) { return method != "ping"; }

// notifications/cancelled, from a client of either revision: the request it names stops where
// it waits and gets no answer; a listen it names ends. Every other notification is ignored.
void HandleClientNotification(const value& notification, std::string_view line) {
  const value* method = StringMember(notification, "method");
  if (method == nullptr || wire::Text(*method) != "notifications/cancelled") return;
  const value* params = ObjectMember(notification, "params");
  const value* requestId = params ? wire::Find(*params, "requestId") : nullptr;
  if (requestId == nullptr) return;
  // The request is named by its id as the client wrote it, as it was registered.
  RequestId named(*params, MemberTextOf(line, "params"), "requestId");
  if (CancelRequest(named))
    WriteTrace("Hub", "Request", FormatText("request %s cancelled by the client", {named.Text()}));
  EndSubscription(*requestId);
}

// The answer, once it is there, with the id as the client wrote it (written as text then).
Answer WithIdAsSent(Answer answer, const RequestId& id) {
  if (!id.IsRewritten()) return answer;
  return ThenAnswer(std::move(answer), [id](Answer ready) {
    if (!ready.text.empty()) {
      ready.text = id.Echo(std::move(ready.text));
    } else if (!ready.message.is_null()) {
      ready.text = id.Echo(wire::SerializeJson(ready.message));
      ready.message = value::null();
    }
    return ready;
  });
}

Answer DispatchToRevision(const value& id, const std::string& method, const value& params, const Token& cancel,
                          const ToolArgumentsText& arguments) {
  // initialize always opens the handshake, whatever its params carry.
  return method != "initialize" && IsModernRequest(method, params)
             ? DispatchModern(id, method, params, cancel, arguments)
             : DispatchHandshake(id, method, params, cancel, arguments);
}

}  // namespace

Answer Dispatch(const value& request, std::string_view line) { return Dispatch(request, line, nullptr); }

Answer Dispatch(const value& request, std::string_view line, ToolArgumentsText arguments) {
  // Notifications (no id), batches and every other non-object value get no answer at all.
  if (!request.is_object()) return {};
  if (!HasMember(request, "id")) {
    HandleClientNotification(request, line);
    return {};
  }
  RequestId requestId(request, line);
  // No answer could carry such an id back: the client is told its request was unusable.
  if (requestId.IsBeyondJson()) {
    WriteTrace("Hub", "Request", "refused: the id is a number beyond what JSON can carry");
    return {MakeError(value::null(), -32600, "Invalid Request: the id is a number beyond what JSON can carry"), {}};
  }
  const value& id = requestId.Value();
  const value* methodMember = StringMember(request, "method");
  if (methodMember == nullptr) return WithIdAsSent({MakeError(id, -32600, "Invalid Request: no method"), {}}, requestId);
  const std::string& method = wire::Text(*methodMember);
  const value* paramsMember = ObjectMember(request, "params");
  static const value kNoParams = value::object();
  const value& params = paramsMember ? *paramsMember : kNoParams;
  // Shared, so that work which outlives this call (an answer that comes later) can keep it.
  auto inFlight = IsRegistered(method) ? std::make_shared<RequestInFlight>(requestId) : nullptr;
  Token cancel = inFlight ? inFlight->Token() : Token::none();
  Answer answer;
  try {
    answer = DispatchToRevision(id, method, params, cancel, arguments);
  } catch (...) {
    if (inFlight && inFlight->IsCancelled()) return {};
    throw;
  }
  // Nothing more is written for a request the client cancelled, not even its failure; an answer
  // still on its way is let go without being left unobserved.
  if (inFlight && inFlight->IsCancelled()) {
    if (answer.pending) LetGo(std::move(*answer.pending));
    return {};
  }
  if (!answer.pending) return WithIdAsSent(std::move(answer), requestId);
  // The request stays in flight, and can be cancelled, until its answer arrives.
  auto pending = std::move(*answer.pending);
  Answer later;
  later.pending = pending.then([inFlight](pplx::task<std::shared_ptr<Answer>> arrived) {
    try {
      auto ready = arrived.get();
      if (inFlight && inFlight->IsCancelled()) return std::make_shared<Answer>();
      return ready;
    } catch (...) {
      if (inFlight && inFlight->IsCancelled()) return std::make_shared<Answer>();
      throw;
    }
  });
  return WithIdAsSent(std::move(later), requestId);
}

Answer Dispatch(const value& request) { return Dispatch(request, std::string_view()); }
