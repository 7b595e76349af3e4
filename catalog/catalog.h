// The tool catalog: every source's tool list exactly as received, under its catalog key (a
// product id or "docs"), and the public tool list built from it on each tools/list.
//
// Thread contract: every function may run on any thread. The catalog lock guards the catalog
// object, its generation and the change callback slot; it is held only while the object is
// copied, compared or replaced — never across a trace line, a file, an HTTP call or a callback.
#pragma once
#include <cpprest/json.h>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

constexpr size_t kMaxPublicToolNameLength = 64;  // UTF-16 code units

// A deep copy of the catalog object.
web::json::value CatalogSnapshot();
// The catalog object as it stands now, shared: it never changes; a change replaces it.
std::shared_ptr<const web::json::value> CurrentCatalog();
// The catalog object becomes the given object, whole.
void ReplaceCatalog(const web::json::value& catalog);
// key + "_" + name, unless name already begins with that prefix.
std::string PublicToolName(const std::string& key, const std::string& toolName);
// The hub's own tools, then every catalog tool in its public form.
web::json::value BuildToolList(const web::json::value& ownTools);
// The same list as compact JSON text, written straight from the catalog: what the tools/list
// answer holds. Not yet checked as strict JSON (the writer of the answer does that).
std::string WriteToolList(const web::json::value& ownTools);
// The written list, and what writing it found. It is written once for each catalog object (a
// change replaces the object) and kept until the next change, since a list is asked far more
// often than the catalog changes; the names left out are traced at every call, as when the list
// was written anew each time.
struct ToolListText {
  std::string text;
  std::vector<std::string> leftOut;  // public names longer than clients accept
  bool strictJson = false;           // the text is strict JSON in UTF-8, as it may be written
};
std::shared_ptr<const ToolListText> WrittenToolList(const web::json::value& ownTools);
// The catalog key and the tool's own name of a public tool name; false when no tool has it.
bool FindTool(const std::string& publicName, std::string& key, std::string& toolName);
// The hub's "instance" argument added to every product tool's schema.
web::json::value InstanceProperty(const std::string& productId, const std::string& displayName);

// Stores tools under key when they differ from the stored list. Returns nothing when equal;
// otherwise the snapshot of the whole catalog after the change, with its generation (a count of
// changes, so a save can tell an older snapshot from a newer one) and the change callback.
struct CatalogChange {
  std::shared_ptr<const web::json::value> snapshot;
  uint64_t generation = 0;
  std::function<void()> callback;
};
bool StoreToolsIfChanged(const std::string& key, const web::json::value& tools, CatalogChange& change);
// Installs the change callback (the previous one is dropped).
void SetChangeCallback(std::function<void()> callback);
// Whether the catalog holds a member named key.
bool CatalogHasKey(const std::string& key);
