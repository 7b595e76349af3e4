// The window cache: which main window each product process reported, so that its title names the
// instance and the tray can bring it to the front.
//
// Thread contract: every member may be called from any thread. lock_ guards pairs_ and is held
// only while the list is searched or rewritten (the staleness tests of the windows run under it);
// titles are read and windows enumerated after it is released.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "instances/discovery.h"
#include "platform/process_windows.h"

// What the cache asks of the desktop; the process-wide cache uses the platform's answers.
struct WindowSystem {
  std::function<bool(uint64_t window, uint32_t processId)> isWindowOfProcess;
  std::function<std::string(uint64_t window)> windowTitle;
  std::function<std::vector<platform::TopLevelWindow>()> topLevelWindows;
};

class WindowCache {
 public:
  explicit WindowCache(WindowSystem system) : system_(std::move(system)) {}
  // Replaces the process's pair and drops every pair whose window no longer belongs to its process.
  void Record(uint32_t processId, uint64_t window);
  // The cached window while it is still the process's, else the first visible, unowned top-level
  // window of the process with a title.
  ProcessWindow Find(uint32_t processId);
  std::vector<std::pair<uint32_t, uint64_t>> Pairs();

 private:
  bool IsStillWindowOf(uint64_t window, uint32_t processId) const;
  ProcessWindow FindByEnumeration(uint32_t processId) const;

  WindowSystem system_;
  std::mutex lock_;
  std::vector<std::pair<uint32_t, uint64_t>> pairs_;
};

// The process-wide cache behind FindProcessWindow and discovery.
WindowCache& ProcessWindowCache();
