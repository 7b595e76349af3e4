// The hub's own tools, and where each tools/call goes.
#include "mcp/hub_tools.h"

#include "catalog/catalog.h"
#include "catalog/refresh.h"
#include "docs/docs_client.h"
#include "instances/forwarding.h"
#include "instances/products.h"
#include "mcp/get_started.h"
#include "mcp/list_instances.h"
#include "trace/identity.h"
#include "trace/trace.h"
#include "wire/json.h"
#include "wire/json_values.h"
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

// The hub's own tools answer here and now (get-started once the docs tools are learned); a
// product tool's result comes with the task of its forwarding, a docs tool's with the task of its
// request to the documentation server.
pplx::task<SharedResult> RouteByName(const std::string& name, value arguments, const RequestContext& context) {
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
  bool known = FindTool(name, key, toolName);
  if (!known) {
    // A client may call a tool it remembers from an earlier session before the startup scan has
    // learned it: wait for the scan as the first tools/list does, then route as the catalog stands.
    WaitForStartupScan(kStartupScanWaitLimit);
    known = FindTool(name, key, toolName);
  }
  if (known) {
    if (key == "docs") {
      // Comes when its turn with the documentation server has come and gone: no thread waits for it.
      return DocsClient::CallDocsToolAsync(toolName, arguments, clientInfo, context.cancel)
          .then([](value result) { return Shared(std::move(result)); });
    }
    if (const ProductInfo* product = FindProductById(key)) {
      return ForwardProductToolAsync(*product, toolName, std::move(arguments), clientInfo, context.cancel);
    }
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

pplx::task<std::shared_ptr<wire::ToolResult>> RouteToolCallAsync(const value& params, const RequestContext& context) {
  const value* nameMember = StringMember(params, "name");
  std::string name = nameMember ? std::string(wire::Text(*nameMember)) : std::string();
  const value* argumentsMember = ObjectMember(params, "arguments");
  auto routed = RouteByName(name, argumentsMember ? *argumentsMember : value::object(), context);
  if (routed.is_done()) return pplx::task_from_result(WritableResult(name, routed.get()));
  return routed.then([name](SharedResult result) { return WritableResult(name, std::move(result)); });
}
