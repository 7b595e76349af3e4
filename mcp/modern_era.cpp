// Requests of the stateless revision: the envelope, the methods it keeps, and its results.
#include "mcp/modern_era.h"

#include <string_view>

#include "mcp/hub_tools.h"
#include "mcp/initialize.h"
#include "mcp/progress.h"
#include "mcp/request_context.h"
#include "mcp/subscriptions.h"
#include "mcp/tasks.h"
#include "trace/identity.h"
#include "trace/trace.h"
#include "wire/json.h"
#include "wire/json_members.h"
#include "wire/json_wire.h"
#include "wire/jsonrpc.h"

using web::json::value;

namespace {

constexpr const char* kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr const char* kClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr const char* kClientInfoKey = "io.modelcontextprotocol/clientInfo";
constexpr const char* kServerInfoKey = "io.modelcontextprotocol/serverInfo";

// The codes the revision defines for a refused envelope; the hub sends nothing else of the range
// the revision reserves.
constexpr int32_t kInvalidParams = -32602;
constexpr int32_t kUnsupportedProtocolVersion = -32022;
constexpr int32_t kMissingRequiredClientCapability = -32021;

// What the hub's own description says is fixed for the life of the process (and of the build): a
// client may keep it an hour, long enough never to ask twice in a working stretch, short enough
// that one that keeps it across restarts meets an updated hub's new instructions soon. It holds
// nothing of the user.
constexpr long long kDiscoverTtlMs = 3600000;
// The tool list changes the moment a product starts, and a tools/list is what learns a product
// just started: a client should ask again whenever it needs the list (a repeated tools/list is
// answered from the catalog without calling any instance). It reflects this user's products.
constexpr long long kToolListTtlMs = 0;

bool IsModernOnlyMethod(const std::string& method) {
  return method == "server/discover" || method == "subscriptions/listen";
}

Answer Refuse(const value& id, const std::string& method, int32_t code, const std::string& message,
              const value& data = value::null()) {
  WriteTrace("Hub", "Request", FormatText("%s refused: %s", {method, message}));
  return {MakeError(id, code, message, data), {}};
}

value DiscoverResult() {
  value versions = value::array();
  for (const std::string& version : ModernProtocolVersions()) versions[versions.size()] = wire::String(version);
  value result = value::object();
  wire::Set(result, "supportedVersions", versions);
  value capabilities = HubCapabilities();
  value extensions = value::object();
  wire::Set(extensions, kTasksExtensionId, value::object());
  wire::Set(capabilities, "extensions", extensions);
  wire::Set(result, "capabilities", capabilities);
  wire::Set(result, "instructions", wire::String(kInstructions));
  return result;
}

bool IsServed(const std::string& version) {
  for (const std::string& served : ModernProtocolVersions()) {
    if (served == version) return true;
  }
  return false;
}

bool IsTaskMethod(const std::string& method) {
  return method == "tasks/get" || method == "tasks/cancel" || method == "tasks/update";
}

bool AsksForTaskNotifications(const value& params) {
  const value* filter = ObjectMember(params, "notifications");
  return filter != nullptr && HasMember(*filter, "taskIds");
}

// What the tasks extension's methods, and a listen for its notifications, get from a client that
// did not declare it.
Answer RefuseWithoutTasks(const value& id, const std::string& method) {
  value extensions = value::object();
  wire::Set(extensions, kTasksExtensionId, value::object());
  value required = value::object();
  wire::Set(required, "extensions", extensions);
  value data = value::object();
  wire::Set(data, "requiredCapabilities", required);
  WriteTrace("Hub", "Request", FormatText("%s refused: the client did not declare %s", {method, kTasksExtensionId}));
  return {MakeError(id, kMissingRequiredClientCapability, "Missing required client capability", data), {}};
}

Answer TaskMethodAnswer(const value& id, const std::string& method, const value& params) {
  TaskTable& tasks = TaskTable::Process();
  if (method == "tasks/get") return tasks.GetAnswer(id, params);
  if (method == "tasks/cancel") return tasks.CancelAnswer(id, params);
  return tasks.UpdateAnswer(id, params);
}

// A product tool call of a client that declared the tasks extension: answered directly, or with
// a task handle when the product takes longer than the grace.
Answer ToolCallAnswerOrTask(const value& id, const value& params, RequestContext context) {
  auto progress = ProductCallProgressFor(params);
  if (!progress) return FinishModernAnswer(ToolCallAnswer(id, RouteToolCallAsync(params, context)), "tools/call");
  auto call = std::make_shared<TaskableCall>(context.cancel, progress);
  context.cancel = call->Token();
  context.productCall = progress;
  // Answered within the grace, before a first heartbeat is due, or with a task handle, after which
  // nothing more of the request may go out: the task's status tells what a heartbeat would.
  context.progressToken = value::null();
  Answer answer = ToolCallAnswer(id, RouteToolCallAsync(params, context));
  return TaskTable::Process().AnswerOrOffer(id, std::move(answer), std::move(call), [](Answer arrived) {
    return FinishModernAnswer(std::move(arrived), "tools/call");
  });
}

// The members every result of the method gets, as JSON texts, "_meta" aside.
std::vector<std::pair<std::string, std::string>> ResultMembers(const std::string& method) {
  std::vector<std::pair<std::string, std::string>> members = {{"resultType", "\"complete\""}};
  CacheHints hints = CacheHintsOf(method);
  if (hints.ttlMs >= 0) {
    members.emplace_back("ttlMs", std::to_string(hints.ttlMs));
    members.emplace_back("cacheScope", wire::SerializeJson(wire::String(hints.cacheScope)));
  }
  return members;
}

// A task handle is the one result whose resultType is not "complete".
bool IsTaskHandle(const value& result) {
  const value* resultType = StringMember(result, "resultType");
  return resultType != nullptr && wire::Text(*resultType) == "task";
}

void FinishResultValue(value& result, const std::string& method) {
  value* meta = wire::Find(result, "_meta");
  if (meta == nullptr || !meta->is_object()) {
    wire::Set(result, "_meta", value::object());
    meta = wire::Find(result, "_meta");
  }
  wire::Set(*meta, kServerInfoKey, ServerInfo());
  bool taskHandle = IsTaskHandle(result);
  for (const auto& [name, text] : ResultMembers(method)) {
    if (name == "resultType" && taskHandle) continue;
    wire::Set(result, name, wire::ParseJson(text));
  }
}

std::string FinishResultText(std::string_view result, const std::string& method) {
  std::string serverInfo = wire::SerializeJson(ServerInfo());
  std::string meta = "{\"" + std::string(kServerInfoKey) + "\":" + serverInfo + "}";
  if (auto existing = wire::FindMemberValue(result, "_meta")) {
    std::string_view old = result.substr(existing->begin, existing->end - existing->begin);
    if (!old.empty() && old.front() == '{') meta = wire::SetMembers(old, {{kServerInfoKey, serverInfo}});
  }
  auto members = ResultMembers(method);
  members.emplace_back("_meta", std::move(meta));
  return wire::SetMembers(result, std::move(members));
}

}  // namespace

const std::vector<std::string>& ModernProtocolVersions() {
  // Only the revisions served per request: the handshake's versions are reached by initialize,
  // which negotiates them itself, and a client that chose one of them from this list for its
  // per-request "_meta" would be refused.
  static const std::vector<std::string> versions = {"2026-07-28"};
  return versions;
}

CacheHints CacheHintsOf(const std::string& method) {
  if (method == "server/discover") return {kDiscoverTtlMs, "public"};
  if (method == "tools/list") return {kToolListTtlMs, "private"};
  return {};
}

bool IsModernRequest(const std::string& method, const value& params) {
  if (IsModernOnlyMethod(method)) return true;
  const value* meta = ObjectMember(params, "_meta");
  return meta != nullptr && (HasMember(*meta, kProtocolVersionKey) || HasMember(*meta, kClientCapabilitiesKey));
}

Answer DispatchModern(const value& id, const std::string& method, const value& params,
                      pplx::cancellation_token cancel, ToolArgumentsText arguments) {
  static const value kNoMeta = value::object();
  const value* metaMember = ObjectMember(params, "_meta");
  const value& meta = metaMember ? *metaMember : kNoMeta;
  const value* version = StringMember(meta, kProtocolVersionKey);
  if (version == nullptr)
    return Refuse(id, method, kInvalidParams,
                  FormatText("Invalid params: _meta has no %s string", {kProtocolVersionKey}));
  std::string asked = wire::Text(*version);
  // The version first: what a request of a revision the hub does not know must carry is unknown.
  if (!IsServed(asked)) {
    value data = value::object();
    wire::Set(data, "supported", MakeStringArray(ModernProtocolVersions()));
    wire::Set(data, "requested", *version);
    WriteTrace("Hub", "Request", FormatText("%s refused: protocol %s is not served", {method, asked}));
    return {MakeError(id, kUnsupportedProtocolVersion, "Unsupported protocol version", data), {}};
  }
  if (ObjectMember(meta, kClientCapabilitiesKey) == nullptr)
    return Refuse(id, method, kInvalidParams,
                  FormatText("Invalid params: _meta has no %s object", {kClientCapabilitiesKey}));

  bool declaresTasks = DeclaresTasksExtension(*ObjectMember(meta, kClientCapabilitiesKey));
  const value* clientInfo = ObjectMember(meta, kClientInfoKey);
  RecordRequestClient(clientInfo ? *clientInfo : value::null());
  RequestContext context{OutgoingClientInfoFor(clientInfo ? *clientInfo : value::null()), std::move(cancel), value::null()};

  Answer answer;
  if (method == "server/discover") {
    WriteTrace("Hub", "Discover", FormatText("protocol %s", {asked}));
    answer = {MakeResult(id, DiscoverResult()), {}};
  } else if (method == "tools/list") {
    answer = ToolListAnswer(id, context.clientInfo, false);
  } else if (method == "tools/call") {
    context.progressToken = ProgressTokenOf(params);
    context.argumentsText = std::move(arguments);
    // The tasks extension is reached only by a client that declared it.
    if (declaresTasks) return ToolCallAnswerOrTask(id, params, std::move(context));
    answer = ToolCallAnswer(id, RouteToolCallAsync(params, context));
  } else if (IsTaskMethod(method)) {
    answer = declaresTasks ? TaskMethodAnswer(id, method, params) : RefuseWithoutTasks(id, method);
  } else if (method == "subscriptions/listen") {
    // A cancellation of the listen handled before it, or while it opens, leaves it closed.
    if (context.cancel.is_canceled()) return {};
    if (!declaresTasks && AsksForTaskNotifications(params)) return RefuseWithoutTasks(id, method);
    std::function<bool(const std::string&)> agreesToTask;
    if (declaresTasks) agreesToTask = [](const std::string& taskId) { return TaskTable::Process().Knows(taskId); };
    switch (OpenSubscription(id, params, agreesToTask)) {
      case ListenOpening::kOpened:
        break;
      case ListenOpening::kTooMany:
        return Refuse(id, method, -32603,
                      FormatText("Too many listens open (%s): cancel one first", {std::to_string(kMaxSubscriptions)}));
      case ListenOpening::kIdInUse:
        return Refuse(id, method, -32600, "a listen with this id is already open");
    }
    if (context.cancel.is_canceled()) EndSubscription(id);
    return {};  // the listen is answered by its notifications, as long as it lasts
  } else {
    // ping and logging/setLevel are gone from the revision, initialize never belonged to it.
    WriteTrace("Hub", "Request", FormatText("unknown method %s", {method}));
    return {MakeError(id, -32601, FormatText("Method not found: %s", {method})), {}};
  }
  return FinishModernAnswer(std::move(answer), method);
}

Answer FinishModernAnswer(Answer answer, const std::string& method) {
  if (answer.pending)
    return ThenAnswer(std::move(answer), [method](Answer arrived) { return FinishModernAnswer(std::move(arrived), method); });
  if (!answer.text.empty()) {
    auto result = wire::FindMemberValue(answer.text, "result");
    if (!result) return answer;
    std::string finished = FinishResultText(
        std::string_view(answer.text).substr(result->begin, result->end - result->begin), method);
    answer.text.replace(result->begin, result->end - result->begin, finished);
    return answer;
  }
  if (value* result = wire::Find(answer.message, "result"); result != nullptr && result->is_object())
    FinishResultValue(*result, method);
  return answer;
}
