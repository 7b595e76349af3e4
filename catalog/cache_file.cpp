// Loading and atomic saving of the catalog cache file.
#include "catalog/cache_file.h"

#include <condition_variable>
#include <mutex>

#include "catalog/catalog.h"
#include "wire/json_wire.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "trace/identity.h"
#include "trace/trace.h"

using web::json::value;

namespace {

struct CacheState {
  std::mutex saveLock;  // one save at a time: they share the temporary file's name
  std::string path;     // set once by LoadCatalogCache
  uint64_t savedGeneration = 0;
  // Saves under way, apart from saveLock: waiting for them must never wait behind a write.
  std::mutex underWayLock;
  std::condition_variable underWayEnded;
  size_t underWay = 0;
};

CacheState& Cache() {
  static CacheState* state = new CacheState;
  return *state;
}

// A hub ended between writing its temporary file and renaming it leaves the file behind: the
// temporaries of this cache file ("<name>.<pid>.tmp") whose process no longer runs are removed.
void RemoveStaleTemporaries(const std::string& path) {
  size_t slash = path.rfind(platform::kPathSeparator);
  if (slash == std::string::npos) return;
  std::string folder = path.substr(0, slash);
  std::string prefix = path.substr(slash + 1) + ".";
  const std::string suffix = ".tmp";
  for (const auto& name : platform::FileNamesIn(folder)) {
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    uint64_t pid = std::stoull(digits);
    if (pid == platform::CurrentProcessId() || platform::IsProcessRunning(static_cast<uint32_t>(pid))) continue;
    platform::DeleteFileAt(folder + platform::kPathSeparator + name);
  }
}

}  // namespace

CatalogSaveUnderWay::CatalogSaveUnderWay() {
  std::lock_guard<std::mutex> guard(Cache().underWayLock);
  ++Cache().underWay;
}

CatalogSaveUnderWay::~CatalogSaveUnderWay() {
  std::lock_guard<std::mutex> guard(Cache().underWayLock);
  if (--Cache().underWay == 0) Cache().underWayEnded.notify_all();
}

bool WaitForCatalogSaves(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(Cache().underWayLock);
  return Cache().underWayEnded.wait_for(guard, limit, [] { return Cache().underWay == 0; });
}

std::string CatalogCachePathIn(const std::string& folder, const std::string& groupName) {
  return folder + platform::kPathSeparator + "ZelmoraMCPHub" + platform::FileNamePart(groupName) + ".catalog.json";
}

std::string CatalogCachePath() {
  std::lock_guard<std::mutex> guard(Cache().saveLock);
  return Cache().path;
}

std::optional<value> ReadCatalogCacheText(const std::string& bytes) {
  value catalog = wire::ParseJson(bytes);
  // A catalog that could not be written back (a number beyond JSON's range) is as unreadable.
  wire::SerializeJson(catalog);
  if (!catalog.is_object()) return std::nullopt;
  return catalog;
}

void LoadCatalogCache(const std::string& groupName) {
  // The cache is read back and trusted: in a folder another user may write to (or that is
  // theirs), a planted file would put tools into the list, and a planted link would have the
  // save write over whatever it names. There, the catalog is not kept on disk at all.
  std::string refusal;
  auto folder = platform::PrivateLocalDataFolder(&refusal);
  if (!folder) {
    if (platform::LocalDataFolder())
      WriteTrace("Catalog", "Load", FormatText("not kept on disk: %s", {refusal}));
    return;
  }
  std::string path = CatalogCachePathIn(*folder, groupName);
  {
    std::lock_guard<std::mutex> guard(Cache().saveLock);
    Cache().path = path;
    Cache().savedGeneration = 0;
  }
  auto bytes = platform::ReadOwnFile(path);
  if (!bytes) {
    // No cache yet: the catalog starts empty, silently. Something else under its name is left
    // alone and replaced by the first save.
    if (platform::FileExists(path))
      WriteTrace("Catalog", "Load", FormatText("not read, started empty: %s is not a file of this user's own", {path}));
    return;
  }
  try {
    if (auto catalog = ReadCatalogCacheText(*bytes)) ReplaceCatalog(*catalog);
  } catch (const std::exception&) {
    WriteTrace("Catalog", "Load", FormatText("unreadable, started empty: %s", {path}));
  }
}

void SaveCatalogCache(const value& snapshot, uint64_t generation) {
  std::lock_guard<std::mutex> guard(Cache().saveLock);
  const std::string& path = Cache().path;
  if (path.empty()) return;
  // Saves run outside the catalog lock and may arrive out of order: a snapshot older than the
  // one already on disk must not replace it.
  if (generation != 0 && generation <= Cache().savedGeneration) return;
  RemoveStaleTemporaries(path);
  std::string temporary = path + "." + std::to_string(platform::CurrentProcessId()) + ".tmp";
  bool written = false;
  try {
    written = platform::WriteFileDurably(temporary, wire::SerializeJson(snapshot));
  } catch (const std::exception&) {
    written = false;
  }
  if (!written) {
    // A temporary cut short by a full disk must not wait for the next session to go.
    platform::DeleteFileAt(temporary);
    WriteTrace("Catalog", "Save", FormatText("not written: %s", {temporary}));
    return;
  }
  if (!platform::RenameReplacing(temporary, path)) {
    platform::DeleteFileAt(temporary);
    WriteTrace("Catalog", "Save", FormatText("not replaced: %s", {path}));
    return;
  }
  Cache().savedGeneration = generation;
}
