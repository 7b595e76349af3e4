// The hub's own tools, and where each tools/call goes.
#include "mcp/hub_tools.h"

#include "catalog/catalog.h"
#include "docs/docs_client.h"
#include "instances/forwarding.h"
#include "instances/products.h"
#include "mcp/get_started.h"
#include "mcp/initialize.h"
#include "wire/json.h"
#include "wire/jsonrpc.h"
#include "mcp/list_instances.h"
#include "trace/identity.h"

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

value RouteToolCall(const value& params) {
  const value* nameMember = StringMember(params, "name");
  std::string name = nameMember ? wire::Text(*nameMember) : std::string();
  const value* argumentsMember = ObjectMember(params, "arguments");
  value arguments = argumentsMember ? *argumentsMember : value::object();
  value clientInfo = OutgoingClientInfo();
  // The hub's own tools come first, so no catalog tool can take their names.
  if (name == "zelmora_get_started") return GetStarted(clientInfo);
  if (name == "list_instances") return ListInstances(clientInfo);
  std::string key, toolName;
  if (FindTool(name, key, toolName)) {
    if (key == "docs") return DocsClient::CallDocsTool(toolName, arguments, clientInfo);
    if (const ProductInfo* product = FindProductById(key)) {
      return ForwardProductTool(*product, toolName, std::move(arguments), clientInfo);
    }
  }
  return MakeToolResult(
      FormatText("Unknown tool '%s': call zelmora_get_started for the tools this hub reaches.", {name}), true);
}
