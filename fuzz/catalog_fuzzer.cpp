// Fuzz target: a product's answer to tools/list, learned into the catalog and offered in the
// public tool list. The bytes are the HTTP body of the answer. What must hold for any body:
// - nothing crashes or hangs;
// - a tools array that is learned is stored as it came, and learning it again is no change, nor
//   is learning it as the cache file gives it back at the next start (numbers written shorter);
// - the public list written from the catalog is strict JSON that reads back, and lists no more
//   tools than were learned; every listed tool has a public name of at most 64 UTF-16 code
//   units that FindTool leads back to the learned tool, and a product tool's schema is an
//   object schema carrying the hub's "instance" argument.
#include <cstddef>
#include <cstdint>
#include <string>

#include "catalog/catalog.h"
#include "catalog/refresh.h"
#include "fuzz/fuzz_support.h"
#include "instances/products.h"
#include "trace/text.h"
#include "wire/json.h"
#include "wire/json_wire.h"

namespace {

using fuzz::Check;

// The key the answer is learned under: one of the products, or the documentation server, whose
// tools keep their schema as it came.
std::string KeyFor(size_t size) {
  const auto& table = ProductTable();
  size_t pick = size % (table.size() + 1);
  return pick == table.size() ? std::string("docs") : table[pick].id;
}

void CheckListedTool(const web::json::value& tool, const std::string& key, const web::json::value& learned) {
  Check(tool.is_object());
  const auto* name = wire::Find(tool, "name");
  Check(name != nullptr && name->is_string());
  const std::string publicName = wire::Text(*name);
  Check(text::Utf16Length(publicName) <= kMaxPublicToolNameLength);
  std::string foundKey, toolName;
  Check(FindTool(publicName, foundKey, toolName));
  Check(foundKey == key && PublicToolName(key, toolName) == publicName);
  bool learnedByThatName = false;
  for (const auto& element : learned.as_array()) {
    const auto* own = element.is_object() ? wire::Find(element, "name") : nullptr;
    if (own != nullptr && own->is_string() && wire::Text(*own) == toolName) learnedByThatName = true;
  }
  Check(learnedByThatName);
  const auto* description = wire::Find(tool, "description");
  Check(description != nullptr && description->is_string());
  if (key == "docs") return;
  const auto* schema = wire::Find(tool, "inputSchema");
  Check(schema != nullptr && schema->is_object());
  const auto* type = wire::Find(*schema, "type");
  Check(type != nullptr && type->is_string());
  const auto* properties = wire::Find(*schema, "properties");
  Check(properties != nullptr && properties->is_object());
  const auto* instance = wire::Find(*properties, "instance");
  const ProductInfo* product = FindProductById(key);
  Check(instance != nullptr && product != nullptr &&
        fuzz::SameValue(*instance, InstanceProperty(product->id, product->displayName)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  web::json::value answer;
  try {
    answer = wire::ParseJson(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const wire::JsonError&) {
    return 0;  // a body that is not JSON fails the call before anything is learned
  }
  const web::json::value* tools = ToolsOfListAnswer(answer);
  if (tools == nullptr) return 0;
  const std::string key = KeyFor(size);

  ReplaceCatalog(web::json::value::object());  // every input starts from an empty catalog
  CatalogChange change;
  Check(StoreToolsIfChanged(key, *tools, change));
  Check(change.snapshot != nullptr);
  const auto* stored = wire::Find(*change.snapshot, key);
  Check(stored != nullptr && *stored == *tools);
  CatalogChange again;
  Check(!StoreToolsIfChanged(key, *tools, again));
  Check(!StoreToolsIfChanged(key, wire::ParseJson(wire::SerializeJson(*tools)), again));

  // The cache file holds the snapshot: it must be writable and read back as the same catalog.
  Check(fuzz::SameValue(*change.snapshot, wire::ParseJson(wire::SerializeJson(*change.snapshot))));

  std::string text = WriteToolList(web::json::value::array());
  wire::CheckJsonText(text);
  web::json::value listed = wire::ParseJson(text);
  Check(listed.is_array() && listed.size() <= tools->size());
  for (const auto& tool : listed.as_array()) CheckListedTool(tool, key, *tools);
  return 0;
}
