// Fuzz target: the catalog cache file's loader. The bytes are the file's content, as another hub
// (or anything else) may have left it. What must hold for any content:
// - nothing crashes or hangs; content that is no catalog is refused with an exception the
//   loader catches, JSON that is no object is ignored;
// - a catalog that loads becomes the catalog as it stands, and saving it writes a file that
//   loads back as the same catalog;
// - the public tool list built from it, whatever keys and values it holds, is strict JSON, and
//   each listed tool's public name is at most 64 UTF-16 code units and leads back, through
//   FindTool, to a key of the catalog.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "catalog/cache_file.h"
#include "catalog/catalog.h"
#include "fuzz/fuzz_support.h"
#include "trace/text.h"
#include "wire/json.h"
#include "wire/json_wire.h"

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<web::json::value> catalog;
  try {
    catalog = ReadCatalogCacheText(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;  // "unreadable, started empty"
  }
  if (!catalog) return 0;
  Check(catalog->is_object());

  ReplaceCatalog(*catalog);
  web::json::value snapshot = CatalogSnapshot();
  Check(snapshot == *catalog);
  auto reloaded = ReadCatalogCacheText(wire::SerializeJson(snapshot));
  Check(reloaded && fuzz::SameValue(*reloaded, snapshot));

  std::string text = WriteToolList(web::json::value::array());
  wire::CheckJsonText(text);
  web::json::value listed = wire::ParseJson(text);
  Check(listed.is_array());
  for (const auto& tool : listed.as_array()) {
    const auto* name = wire::Find(tool, "name");
    Check(name != nullptr && name->is_string());
    std::string publicName = wire::Text(*name);
    Check(text::Utf16Length(publicName) <= kMaxPublicToolNameLength);
    std::string key, toolName;
    Check(FindTool(publicName, key, toolName));
    Check(wire::Find(snapshot, key) != nullptr && PublicToolName(key, toolName) == publicName);
  }
  return 0;
}
