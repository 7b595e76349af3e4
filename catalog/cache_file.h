// The catalog cache file: the catalog of the hub's group, kept on disk across restarts.
//
// Thread contract: LoadCatalogCache runs once on the main thread before anything else uses the
// catalog. SaveCatalogCache may run on any thread, outside the catalog lock; saves of one process
// are serialised, and a snapshot older than one already saved is not written.
#pragma once
#include <cpprest/json.h>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

void LoadCatalogCache(const std::string& groupName);
// The catalog object a cache file's bytes hold; nothing for JSON that is no object (ignored).
// Throws for bytes that cannot be a catalog: not UTF-8, not one JSON value, or a value the hub
// could not write back. Pure: what LoadCatalogCache does with the bytes it read.
std::optional<web::json::value> ReadCatalogCacheText(const std::string& bytes);
void SaveCatalogCache(const web::json::value& snapshot, uint64_t generation);
// A change of the catalog on its way to the file, from its store to the end of its save: while one
// lives, the hub's exit waits for it (WaitForCatalogSaves), so that a client that saw the change
// and ended at once does not leave the file without it.
class CatalogSaveUnderWay {
 public:
  CatalogSaveUnderWay();
  ~CatalogSaveUnderWay();
  CatalogSaveUnderWay(const CatalogSaveUnderWay&) = delete;
  CatalogSaveUnderWay& operator=(const CatalogSaveUnderWay&) = delete;
};
// Waits until no save is under way, at most for limit; false when one still was.
bool WaitForCatalogSaves(std::chrono::milliseconds limit);
// The path composed by LoadCatalogCache; empty before, or when no folder could be composed.
std::string CatalogCachePath();
// The cache file's path for a group in a folder.
std::string CatalogCachePathIn(const std::string& folder, const std::string& groupName);
