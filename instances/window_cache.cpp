// The window cache of product processes.
#include "instances/window_cache.h"

#include <algorithm>

bool WindowCache::IsStillWindowOf(uint64_t window, uint32_t processId) const {
  return window != 0 && system_.isWindowOfProcess(window, processId);
}

void WindowCache::Record(uint32_t processId, uint64_t window) {
  std::lock_guard<std::mutex> guard(lock_);
  // One pass removes this process's old pair and the stale pairs of others, so a process has at
  // most one pair. The new window is not tested here; Find tests it before each use.
  std::erase_if(pairs_, [&](const std::pair<uint32_t, uint64_t>& pair) {
    return pair.first == processId || !IsStillWindowOf(pair.second, pair.first);
  });
  pairs_.emplace_back(processId, window);
}

ProcessWindow WindowCache::Find(uint32_t processId) {
  std::optional<uint64_t> cached;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto pair = std::find_if(pairs_.begin(), pairs_.end(),
                             [&](const std::pair<uint32_t, uint64_t>& p) { return p.first == processId; });
    // The handle is copied out so that the title can be read after the lock is released. A stale
    // pair stays until the next Record.
    if (pair != pairs_.end() && IsStillWindowOf(pair->second, processId)) cached = pair->second;
  }
  if (cached) return {cached, system_.windowTitle(*cached)};
  // What the enumeration finds is not stored, so it runs again on each call until Record supplies
  // a valid window.
  return FindByEnumeration(processId);
}

ProcessWindow WindowCache::FindByEnumeration(uint32_t processId) const {
  for (const auto& candidate : system_.topLevelWindows()) {
    if (candidate.processId != processId || !candidate.visible || candidate.hasOwner) continue;
    std::string title = system_.windowTitle(candidate.window);
    // An untitled window does not end the search, whereas a cached one is returned even with an
    // empty title.
    if (!title.empty()) return {candidate.window, title};
  }
  return {};
}

std::vector<std::pair<uint32_t, uint64_t>> WindowCache::Pairs() {
  // The copy may hold stale pairs, since only Record removes them.
  std::lock_guard<std::mutex> guard(lock_);
  return pairs_;
}

WindowCache& ProcessWindowCache() {
  static WindowCache cache(WindowSystem{platform::IsWindowOfProcess, platform::WindowTitle, platform::TopLevelWindows});
  return cache;
}

ProcessWindow FindProcessWindow(uint32_t processId) { return ProcessWindowCache().Find(processId); }

std::optional<uint64_t> WindowOfProcess(uint32_t processId) { return FindProcessWindow(processId).window; }
