// The catalog model and the public tool list built from it.
#include "catalog/catalog.h"

#include <mutex>

#include "instances/products.h"
#include "mcp/jsonrpc.h"
#include "trace/identity.h"
#include "trace/text.h"
#include "trace/trace.h"

using web::json::value;

namespace {

struct ToolCatalog {
  std::mutex lock;
  value object = value::object();
  uint64_t generation = 0;
  std::function<void()> changeCallback;
};

ToolCatalog& Catalog() {
  static ToolCatalog* catalog = new ToolCatalog;  // lives until the process ends
  return *catalog;
}

// Product tools get the hub's instance argument; their schema is made an object schema.
value ProductToolSchema(const value& tool, const ProductInfo& product) {
  const value* given = ObjectMember(tool, "inputSchema");
  value schema = given ? *given : value::object();
  if (!StringMember(schema, "type")) schema["type"] = value::string("object");
  if (!ObjectMember(schema, "properties")) schema["properties"] = value::object();
  schema["properties"]["instance"] = InstanceProperty(product.id, product.displayName);
  return schema;
}

void AppendPublicTools(value& result, const std::string& key, const value& tools) {
  const ProductInfo* product = FindProductById(key);
  if (product == nullptr && key != "docs") return;
  if (!tools.is_array()) return;
  const std::string prefix = product ? product->displayName : std::string("Zelmora docs");
  for (const value& tool : tools.as_array()) {
    const value* name = StringMember(tool, "name");
    if (name == nullptr) continue;
    std::string publicName = PublicToolName(key, name->as_string());
    if (text::Utf16Length(publicName) > kMaxPublicToolNameLength) {
      WriteTrace("Catalog", "List", FormatText("%s: longer than clients accept, left out", {publicName}));
      continue;
    }
    value entry = tool;
    entry["name"] = value::string(publicName);
    const value* description = StringMember(tool, "description");
    entry["description"] =
        value::string(FormatText("%s: %s", {prefix, description ? description->as_string() : std::string()}));
    if (product) entry["inputSchema"] = ProductToolSchema(tool, *product);
    result[result.size()] = std::move(entry);
  }
}

}  // namespace

value CatalogSnapshot() {
  std::lock_guard<std::mutex> guard(Catalog().lock);
  return Catalog().object;
}

void ReplaceCatalog(const value& catalog) {
  std::lock_guard<std::mutex> guard(Catalog().lock);
  Catalog().object = catalog;
}

bool CatalogHasKey(const std::string& key) {
  std::lock_guard<std::mutex> guard(Catalog().lock);
  return HasMember(Catalog().object, key);
}

std::string PublicToolName(const std::string& key, const std::string& toolName) {
  std::string prefix = key + "_";
  if (toolName.compare(0, prefix.size(), prefix) == 0) return toolName;
  return prefix + toolName;
}

value InstanceProperty(const std::string& productId, const std::string& displayName) {
  value property = value::object();
  property["type"] = value::string("string");
  property["description"] = value::string(
      FormatText("Which %s instance, as list_instances names it (e.g. %s-2). Needed only when several %s instances run.",
                 {displayName, productId, displayName}));
  return property;
}

value BuildToolList(const value& ownTools) {
  value snapshot = CatalogSnapshot();
  value result = ownTools;
  for (const auto& member : snapshot.as_object()) AppendPublicTools(result, member.first, member.second);
  return result;
}

bool FindTool(const std::string& publicName, std::string& key, std::string& toolName) {
  std::lock_guard<std::mutex> guard(Catalog().lock);
  for (const auto& member : Catalog().object.as_object()) {
    if (!member.second.is_array()) continue;
    for (const value& tool : member.second.as_array()) {
      const value* name = StringMember(tool, "name");
      if (name && PublicToolName(member.first, name->as_string()) == publicName) {
        key = member.first;
        toolName = name->as_string();
        return true;
      }
    }
  }
  return false;
}

bool StoreToolsIfChanged(const std::string& key, const value& tools, CatalogChange& change) {
  std::lock_guard<std::mutex> guard(Catalog().lock);
  value& object = Catalog().object;
  if (HasMember(object, key) && object.as_object().find(key)->second == tools) return false;
  object[key] = tools;
  change.snapshot = object;
  change.generation = ++Catalog().generation;
  change.callback = Catalog().changeCallback;
  return true;
}

void SetChangeCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> guard(Catalog().lock);
  Catalog().changeCallback = std::move(callback);
}
