// The catalog model and the public tool list built from it.
#include "catalog/catalog.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "instances/products.h"
#include "trace/identity.h"
#include "trace/text.h"
#include "trace/trace.h"
#include "wire/json.h"
#include "wire/json_values.h"
#include "wire/json_wire.h"
#include "wire/jsonrpc.h"

using web::json::value;

namespace {

// The catalog object is shared immutably: a change builds a new object and swaps it in, so a
// reader copies only a pointer under the lock and works on the object without it.
struct ToolCatalog {
  std::mutex lock;
  std::shared_ptr<const value> object = std::make_shared<const value>(value::object());
  uint64_t generation = 0;
  std::function<void()> changeCallback;
};

ToolCatalog& Catalog() {
  static ToolCatalog* catalog = new ToolCatalog;  // lives until the process ends
  return *catalog;
}


void TraceLeftOut(const std::string& publicName) {
  WriteTrace("Catalog", "List", FormatText("%s: longer than clients accept, left out", {publicName}));
}

// Goes through the catalog's tools in public-list order with the public form's name, prefix and
// instance argument; those whose public name is too long go to leftOut instead.
template <typename Visit, typename LeftOut>
void ForEachPublicTool(const value& catalog, Visit&& visit, LeftOut&& leftOut) {
  for (const auto& member : wire::Members(catalog)) {
    const std::string& key = member.name;
    const ProductInfo* product = FindProductById(key);
    if (product == nullptr && key != "docs") continue;
    if (!member.value.is_array()) continue;
    const std::string prefix = product ? product->displayName : std::string("Zelmora docs");
    const value instanceProperty = product ? InstanceProperty(product->id, product->displayName) : value::null();
    for (const value& tool : member.value.as_array()) {
      const value* name = StringMember(tool, "name");
      if (name == nullptr) continue;
      std::string publicName = PublicToolName(key, wire::Text(*name));
      if (text::Utf16Length(publicName) > kMaxPublicToolNameLength) {
        leftOut(publicName);
        continue;
      }
      visit(tool, publicName, prefix, product ? &instanceProperty : nullptr);
    }
  }
}

// The writer of the public list: each tool's members in name order, written straight from the
// catalog's values without copying them into a new tree first (a list may hold thousands of
// tools). The public form of a tool: the public name, the description behind its product's name,
// and for a product tool an object schema with the hub's instance argument in its properties
// (replacing one the product declared); every other member as the source sent it.
class ToolListWriter {
 public:
  explicit ToolListWriter(std::string& out) : out_(out) {}

  void Tool(const value& tool, const std::string& publicName, const std::string& prefix,
            const value* instanceProperty) {
    Members members;
    const value* description = nullptr;
    const value* schema = nullptr;
    for (const auto& member : wire::Members(tool)) {
      const auto& name = member.name;
      if (name == "description") {
        if (member.value.is_string()) description = &member.value;
      } else if (name == "inputSchema" && instanceProperty != nullptr) {
        if (member.value.is_object()) schema = &member.value;
      } else if (name != "name") {
        members.push_back({name, wire::SerializeUnchecked(member.value)});
      }
    }
    members.push_back({"name", wire::SerializeUnchecked(wire::String(publicName))});
    members.push_back(
        {"description", wire::SerializeUnchecked(wire::String(
                            FormatText("%s: %s", {prefix, description ? wire::Text(*description) : std::string()})))});
    if (instanceProperty != nullptr) members.push_back({"inputSchema", ProductSchemaText(schema, *instanceProperty)});
    WriteObject(members, out_);
  }

 private:
  // Names point into the catalog's values (or are literals), which outlive the writer's use.
  using Members = std::vector<std::pair<wire::Utf8View, std::string>>;

  static std::string ProductSchemaText(const value* given, const value& instanceProperty) {
    Members members;
    Members properties;
    bool hasStringType = false;
    if (given != nullptr) {
      for (const auto& member : wire::Members(*given)) {
        if (member.name == "properties") {
          if (!member.value.is_object()) continue;
          for (const auto& property : wire::Members(member.value)) {
            if (property.name != "instance")
              properties.push_back({property.name, wire::SerializeUnchecked(property.value)});
          }
        } else if (member.name == "type" && !member.value.is_string()) {
          continue;
        } else {
          if (member.name == "type") hasStringType = true;
          members.push_back({member.name, wire::SerializeUnchecked(member.value)});
        }
      }
    }
    if (!hasStringType) members.push_back({"type", "\"object\""});
    properties.push_back({"instance", wire::SerializeUnchecked(instanceProperty)});
    std::string propertiesText;
    WriteObject(properties, propertiesText);
    members.push_back({"properties", std::move(propertiesText)});
    std::string text;
    WriteObject(members, text);
    return text;
  }

  // Names of printable ASCII without quote or backslash are written as they are; others through
  // the JSON library, which escapes them.
  static void AppendName(std::string_view name, std::string& out) {
    bool plain = std::all_of(name.begin(), name.end(), [](char c) {
      return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    });
    if (plain) {
      out += '"';
      out += name;
      out += '"';
    } else {
      out += wire::SerializeUnchecked(wire::String(name));
    }
  }

  // Members in the order the JSON library keeps them: ascending by name.
  static void WriteObject(Members& members, std::string& out) {
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ',';
      AppendName(members[i].first, out);
      out += ':';
      out += members[i].second;
    }
    out += '}';
  }

  std::string& out_;
};

}  // namespace

std::shared_ptr<const value> CurrentCatalog() {
  std::lock_guard<std::mutex> guard(Catalog().lock);
  return Catalog().object;
}

value CatalogSnapshot() { return *CurrentCatalog(); }

void ReplaceCatalog(const value& catalog) {
  auto replacement = std::make_shared<const value>(catalog);
  std::lock_guard<std::mutex> guard(Catalog().lock);
  Catalog().object = std::move(replacement);
}

bool CatalogHasKey(const std::string& key) { return HasMember(*CurrentCatalog(), key); }

std::string PublicToolName(const std::string& key, const std::string& toolName) {
  std::string prefix = key + "_";
  if (toolName.compare(0, prefix.size(), prefix) == 0) return toolName;
  return prefix + toolName;
}

value InstanceProperty(const std::string& productId, const std::string& displayName) {
  value property = value::object();
  wire::Set(property, "type", wire::String("string"));
  wire::Set(property, "description", wire::String(
      FormatText("Which %s instance, as list_instances names it (e.g. %s-2). Needed only when several %s instances run.",
                 {displayName, productId, displayName})));
  return property;
}

value BuildToolList(const value& ownTools) { return wire::ParseJson(WriteToolList(ownTools)); }

namespace {

// The public list as written from one catalog object, with what writing it found: the names it
// left out and whether the text is strict JSON in UTF-8 (a tool may hold a number JSON cannot
// carry, or bytes that are not UTF-8).
struct WrittenList {
  std::shared_ptr<const value> catalog;  // the object it was written from
  std::string ownTools;                  // the hub's own tools it begins with, as text
  std::shared_ptr<const ToolListText> list;
};

// The list last written: a catalog object never changes, so the list written from it holds until
// a change replaces the object. Its own lock, held only to copy or replace the three pointers.
struct WrittenListSlot {
  std::mutex lock;
  WrittenList last;
};

WrittenListSlot& LastWrittenList() {
  static WrittenListSlot* slot = new WrittenListSlot;  // lives until the process ends
  return *slot;
}

std::string WriteToolListOf(const value& catalog, const value& ownTools, std::vector<std::string>& leftOut) {
  std::string out;
  out.reserve(1 << 16);
  out += '[';
  bool first = true;
  for (const value& own : ownTools.as_array()) {
    if (!first) out += ',';
    first = false;
    out += wire::SerializeUnchecked(own);
  }
  ToolListWriter writer(out);
  ForEachPublicTool(
      catalog,
      [&](const value& tool, const std::string& publicName, const std::string& prefix, const value* instanceProperty) {
        if (!first) out += ',';
        first = false;
        writer.Tool(tool, publicName, prefix, instanceProperty);
      },
      [&](const std::string& publicName) { leftOut.push_back(publicName); });
  out += ']';
  return out;
}

}  // namespace

std::shared_ptr<const ToolListText> WrittenToolList(const value& ownTools) {
  auto catalog = CurrentCatalog();
  std::string own = wire::SerializeUnchecked(ownTools);
  std::shared_ptr<const ToolListText> list;
  {
    std::lock_guard<std::mutex> guard(LastWrittenList().lock);
    const WrittenList& last = LastWrittenList().last;
    if (last.catalog == catalog && last.ownTools == own) list = last.list;
  }
  if (!list) {
    // Written without the lock: two lists asked at once after a change may both write it.
    auto written = std::make_shared<ToolListText>();
    written->text = WriteToolListOf(*catalog, ownTools, written->leftOut);
    written->strictJson = wire::IsStrictJsonText(written->text);
    list = written;
    std::lock_guard<std::mutex> guard(LastWrittenList().lock);
    LastWrittenList().last = {catalog, std::move(own), list};
  }
  // Every list traces what it leaves out, whether it was written now or before.
  for (const std::string& name : list->leftOut) TraceLeftOut(name);
  return list;
}

std::string WriteToolList(const value& ownTools) { return WrittenToolList(ownTools)->text; }

bool FindTool(const std::string& publicName, std::string& key, std::string& toolName) {
  auto catalog = CurrentCatalog();
  for (const auto& member : wire::Members(*catalog)) {
    if (!member.value.is_array()) continue;
    for (const value& tool : member.value.as_array()) {
      const value* name = StringMember(tool, "name");
      if (name && PublicToolName(member.name, wire::Text(*name)) == publicName) {
        key = member.name;
        toolName = wire::Text(*name);
        return true;
      }
    }
  }
  return false;
}

bool StoreToolsIfChanged(const std::string& key, const value& tools, CatalogChange& change) {
  std::lock_guard<std::mutex> guard(Catalog().lock);
  const value& current = *Catalog().object;
  const value* known = wire::Find(current, key);
  if (known != nullptr && wire::SameJson(*known, tools)) return false;
  auto changed = std::make_shared<value>(current);
  wire::Set(*changed, key, tools);
  Catalog().object = changed;
  change.snapshot = std::move(changed);
  change.generation = ++Catalog().generation;
  change.callback = Catalog().changeCallback;
  return true;
}

void SetChangeCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> guard(Catalog().lock);
  Catalog().changeCallback = std::move(callback);
}
