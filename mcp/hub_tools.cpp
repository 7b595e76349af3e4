// The hub's own tools, and where each tools/call goes.
#include "mcp/hub_tools.h"

#include <functional>
#include <variant>

#include "catalog/catalog.h"
#include "catalog/refresh.h"
#include "docs/docs_client.h"
#include "instances/forwarding.h"
#include "instances/products.h"
#include "mcp/get_started.h"
#include "mcp/list_instances.h"
#include "mcp/progress.h"
#include "trace/identity.h"
#include "trace/trace.h"
#include "wire/json.h"
#include "wire/json_values.h"
#include "wire/json_wire.h"
#include "wire/jsonrpc.h"

using web::json::value;

namespace {

value OwnTool(const char* name, const char* description) {
  value schema = value::object();
  wire::Set(schema, "type", wire::String("object"));
  wire::Set(schema, "properties", value::object());
  value tool = value::object();
  wire::Set(tool, "name", wire::String(name));
  wire::Set(tool, "description", wire::String(description));
  wire::Set(tool, "inputSchema", schema);
  return tool;
}

}  // namespace

value OwnToolDefinitions() {
  return value::array({
      OwnTool("zelmora_get_started",
              "Call this FIRST, before any other tool of this server, and again whenever unsure of what runs. "
              "Returns which Zelmora products run on this computer right now, each instance with the label or window "
              "title that tells it apart, how the tools here are named and reached, and which product get_started "
              "tool to call next. Read-only."),
      OwnTool("list_instances",
              "Lists the Zelmora product instances running on this computer, tessavo and the Ombrel Suite: the "
              "instance name a tool's instance argument takes, the product and its family, the label the instance "
              "reports (tessavo: its session) and its window title, which tell instances of one product apart (e.g. "
              "by server, database or tenant), the product's file version, and the process id. An instance with "
              "available false answers nothing for now, e.g. because it is locked or busy: reason says why. "
              "Read-only."),
  });
}

namespace {

using SharedResult = std::shared_ptr<wire::ToolResult>;

SharedResult Shared(wire::ToolResult result) { return std::make_shared<wire::ToolResult>(std::move(result)); }

// The reporter is closed as soon as the result is there, before the answer is made of it: so no
// progress of the call can follow its answer on the output.
pplx::task<SharedResult> ClosingReporter(pplx::task<SharedResult> result, std::shared_ptr<ProgressReporter> reporter,
                                         std::function<void()> alsoAtEnd = {}) {
  if (!reporter) return result;
  return result.then([reporter, alsoAtEnd](pplx::task<SharedResult> arrived) {
    if (alsoAtEnd) alsoAtEnd();
    reporter->Close();
    return arrived.get();
  });
}

// Comes when its turn with the documentation server has come and gone: no thread waits for it.
// The server's progress of the call reaches the client under the client's token.
pplx::task<SharedResult> CallDocsTool(const std::string& toolName, value arguments, const RequestContext& context) {
  auto reporter = MakeProgressReporter(context.progressToken);
  DocsClient::ProgressSink progress;
  if (reporter) progress = [reporter](const value& params) { reporter->Forward(params); };
  auto result = DocsClient::CallDocsToolAsync(toolName, arguments, context.clientInfo, context.cancel, progress)
                    .then([](value arrived) { return Shared(std::move(arrived)); });
  return ClosingReporter(std::move(result), std::move(reporter));
}

// A call's arguments as the route has them: the text the client wrote, taken out of its line, or
// the params' tree (a request composed in code, or read by the library's lenient parser).
using CallArguments = std::variant<ToolArgumentsText, value>;

CallArguments ArgumentsOf(const value& params, const RequestContext& context) {
  if (context.argumentsText) return context.argumentsText;
  const value* member = ObjectMember(params, "arguments");
  return member ? *member : value::object();
}

// A documentation server gets its arguments written from a tree, as every request to it is.
value ArgumentsTree(CallArguments arguments) {
  if (auto* text = std::get_if<ToolArgumentsText>(&arguments)) return wire::ParseJson(**text);
  return std::get<value>(std::move(arguments));
}

pplx::task<SharedResult> StartForwarding(const ProductInfo& product, const std::string& toolName,
                                         CallArguments arguments, const RequestContext& context,
                                         std::shared_ptr<ProductCallProgress> call) {
  if (auto* text = std::get_if<ToolArgumentsText>(&arguments))
    return ForwardProductToolAsync(product, toolName, std::move(*text), context.clientInfo, context.cancel,
                                   std::move(call));
  return ForwardProductToolAsync(product, toolName, std::get<value>(std::move(arguments)), context.clientInfo,
                                 context.cancel, std::move(call));
}

// A call that asked for progress hears from it at every heartbeat while the product works.
pplx::task<SharedResult> ForwardProductTool(const ProductInfo& product, const std::string& toolName,
                                            CallArguments arguments, const RequestContext& context) {
  auto reporter = MakeProgressReporter(context.progressToken);
  if (!reporter) return StartForwarding(product, toolName, std::move(arguments), context, context.productCall);
  // One description of the call for its heartbeats and its task's status alike.
  auto call = context.productCall ? context.productCall
                                  : std::make_shared<ProductCallProgress>(product.displayName, toolName);
  auto heartbeat = HeartbeatTable::Shared().Start(reporter, call);
  auto stopHeartbeat = [heartbeat] { HeartbeatTable::Shared().Stop(heartbeat); };
  pplx::task<SharedResult> result;
  try {
    result = StartForwarding(product, toolName, std::move(arguments), context, call);
  } catch (...) {
    stopHeartbeat();
    reporter->Close();
    throw;
  }
  return ClosingReporter(std::move(result), std::move(reporter), stopHeartbeat);
}

// A client may call a tool it remembers from an earlier session before the startup scan has
// learned it: a name the catalog lacks waits for the scan as the first tools/list does, then is
// looked up as the catalog stands.
bool FindToolOnceScanned(const std::string& name, std::string& key, std::string& toolName) {
  if (FindTool(name, key, toolName)) return true;
  WaitForStartupScan(kStartupScanWaitLimit);
  return FindTool(name, key, toolName);
}

// The hub's own tools answer here and now (get-started once the docs tools are learned); a
// product tool's result comes with the task of its forwarding, a docs tool's with the task of its
// request to the documentation server.
pplx::task<SharedResult> RouteByName(const std::string& name, CallArguments arguments, const RequestContext& context) {
  const value& clientInfo = context.clientInfo;
  // The hub's own tools come first, so no catalog tool can take their names.
  if (name == "zelmora_get_started") {
    // A learning of the docs tools under way is waited for as a continuation: no thread waits.
    auto report = GetStartedAsync(context);
    if (report.is_done()) return pplx::task_from_result(Shared(report.get()));
    return report.then([](value result) { return Shared(std::move(result)); });
  }
  if (name == "list_instances") return pplx::task_from_result(Shared(ListInstances(clientInfo)));
  std::string key, toolName;
  if (FindToolOnceScanned(name, key, toolName)) {
    if (key == "docs") return CallDocsTool(toolName, ArgumentsTree(std::move(arguments)), context);
    if (const ProductInfo* product = FindProductById(key))
      return ForwardProductTool(*product, toolName, std::move(arguments), context);
  }
  return pplx::task_from_result(Shared(MakeToolResult(
      FormatText("Unknown tool '%s': call zelmora_get_started for the tools this hub reaches.", {name}), true)));
}

// A result that could not be written would leave the call without any answer: the model gets a
// failed result that says so instead.
SharedResult WritableResult(const std::string& name, SharedResult result) {
  if (result->HoldsNumberJsonCannotCarry()) {
    WriteTrace("Tools", "Call",
               FormatText("%s: the result could not be passed on: it holds a number that JSON cannot carry", {name}));
    return Shared(ResultNotPassedOnResult(name));
  }
  return result;
}

}  // namespace

std::shared_ptr<ProductCallProgress> ProductCallProgressFor(const value& params) {
  const value* nameMember = StringMember(params, "name");
  if (nameMember == nullptr) return nullptr;
  std::string name = wire::Text(*nameMember);
  if (name == "zelmora_get_started" || name == "list_instances") return nullptr;
  std::string key, toolName;
  bool known = FindToolOnceScanned(name, key, toolName);
  const ProductInfo* product = known && key != "docs" ? FindProductById(key) : nullptr;
  return product ? std::make_shared<ProductCallProgress>(product->displayName, toolName) : nullptr;
}

pplx::task<std::shared_ptr<wire::ToolResult>> RouteToolCallAsync(const value& params, const RequestContext& context) {
  const value* nameMember = StringMember(params, "name");
  std::string name = nameMember ? std::string(wire::Text(*nameMember)) : std::string();
  auto routed = RouteByName(name, ArgumentsOf(params, context), context);
  if (routed.is_done()) return pplx::task_from_result(WritableResult(name, routed.get()));
  return routed.then([name](SharedResult result) { return WritableResult(name, std::move(result)); });
}
