// The window cache over a desktop of the test's making.
#include <gtest/gtest.h>

#include <map>

#include "instances/window_cache.h"

namespace {

// Windows by handle: the process that owns each, its title, whether it is shown and owned.
struct FakeDesktop {
  struct Window {
    uint32_t processId;
    std::string title;
    // With these defaults Add(handle, {pid, title}) makes a visible window without an owner, which
    // can pass as a main window if its title is not empty.
    bool visible = true;
    bool hasOwner = false;
  };
  std::map<uint64_t, Window> windows;
  // Kept apart from the map, which sorts by handle. Each handle here must still be in windows when
  // the list is asked for, because the enumeration uses at(), which throws on a missing one.
  std::vector<uint64_t> order;  // enumeration order

  // The functions capture this and read the maps at each call: the desktop must outlive the cache,
  // and changes made by a test later on are seen by it.
  WindowSystem System() {
    return WindowSystem{
        [this](uint64_t w, uint32_t pid) { return windows.count(w) != 0 && windows.at(w).processId == pid; },
        [this](uint64_t w) { return windows.count(w) != 0 ? windows.at(w).title : std::string(); },
        [this] {
          std::vector<platform::TopLevelWindow> list;
          for (uint64_t w : order) {
            const auto& window = windows.at(w);
            list.push_back({w, window.processId, window.visible, window.hasOwner});
          }
          return list;
        }};
  }
  void Add(uint64_t handle, Window window) {
    windows[handle] = std::move(window);
    order.push_back(handle);
  }
};

using Pairs = std::vector<std::pair<uint32_t, uint64_t>>;

TEST(WindowCache, ALaterReportOfTheSameProcessReplacesItsPair) {
  FakeDesktop desktop;
  desktop.Add(0xA, {100, "Mirrow - names.nsf"});
  desktop.Add(0xB, {100, "Mirrow - projects.nsf"});
  WindowCache cache(desktop.System());
  cache.Record(100, 0xA);
  cache.Record(100, 0xB);
  // Window 0xA still exists and still belongs to process 100, yet its pair is gone: a process has
  // one pair, the latest.
  EXPECT_EQ(cache.Pairs(), (Pairs{{100, 0xB}}));
  EXPECT_EQ(cache.Find(100).title, "Mirrow - projects.nsf");
}

TEST(WindowCache, RecordingDropsPairsWhoseWindowIsGoneOrChangedHandsAndKeepsTheOrder) {
  FakeDesktop desktop;
  desktop.Add(1, {10, "a"});
  desktop.Add(2, {20, "b"});
  desktop.Add(3, {30, "c"});
  desktop.Add(4, {40, "d"});
  WindowCache cache(desktop.System());
  cache.Record(10, 1);
  cache.Record(20, 2);
  cache.Record(30, 3);
  cache.Record(50, 0);  // appended unchecked, dropped at the next recording
  // The handle stays in order, so listing the windows from here on would throw: recording has to
  // check its pairs without an enumeration.
  desktop.windows.erase(2);          // closed
  desktop.windows[3].processId = 31;  // the handle now names another process's window
  // This recording sweeps the pairs: window 2 is gone, window 3 belongs to 31 and not 30, and 0
  // names no window, so 10 is left and 40 joins behind it.
  cache.Record(40, 4);
  EXPECT_EQ(cache.Pairs(), (Pairs{{10, 1}, {40, 4}}));
}

TEST(WindowCache, AStaleCachedWindowFallsBackToTheProcessMainWindow) {
  FakeDesktop desktop;
  desktop.Add(7, {70, "old"});
  desktop.Add(8, {70, "tool palette", true, true});  // owned: not a main window
  desktop.Add(9, {70, "", true, false});             // no title
  desktop.Add(10, {70, "hidden", false, false});     // not visible
  desktop.Add(11, {71, "another process"});
  desktop.Add(12, {70, "tessavo - Sales tenant"});
  desktop.Add(13, {70, "tessavo - second window"});
  WindowCache cache(desktop.System());
  cache.Record(70, 7);
  EXPECT_EQ(cache.Find(70).window, std::optional<uint64_t>(7));
  desktop.windows.erase(7);
  // Window 7 was added first, so it is the first entry; left in place, it would make the
  // fallback's enumeration throw.
  desktop.order.erase(desktop.order.begin());
  auto found = cache.Find(70);
  // Windows 8 to 11 each fail one condition, and of the two that pass, 12 comes before 13 in the
  // enumeration.
  EXPECT_EQ(found.window, std::optional<uint64_t>(12));
  EXPECT_EQ(found.title, "tessavo - Sales tenant");
}

TEST(WindowCache, AProcessWithoutAWindowGivesNoneAndAnEmptyTitle) {
  FakeDesktop desktop;
  WindowCache cache(desktop.System());
  auto found = cache.Find(99);
  EXPECT_FALSE(found.window);
  EXPECT_EQ(found.title, "");
  EXPECT_FALSE(WindowOfProcess(99));
}

TEST(WindowCache, ACachedWindowWithAnEmptyTitleStands) {
  FakeDesktop desktop;
  desktop.Add(5, {55, ""});
  desktop.Add(6, {55, "titled"});
  WindowCache cache(desktop.System());
  cache.Record(55, 5);
  // Window 6 would do as a main window, but the pair with window 5 still holds, so no fallback
  // happens: an empty title does not make a pair stale.
  auto found = cache.Find(55);
  EXPECT_EQ(found.window, std::optional<uint64_t>(5));
  EXPECT_EQ(found.title, "");
}

}  // namespace
