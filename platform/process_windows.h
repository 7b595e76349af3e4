// Top-level windows of the desktop and the processes they belong to, as the hub uses them to
// name a product instance and to bring it to the front. A window is a 64-bit handle.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct TopLevelWindow {
  uint64_t window;
  uint32_t processId;
  bool visible;
  bool hasOwner;
};

// Whether the handle still names a window, of exactly this process.
bool IsWindowOfProcess(uint64_t window, uint32_t processId);
// The window's title, at most 511 UTF-16 units; empty when it has none or cannot be read.
std::string WindowTitle(uint64_t window);
// Every top-level window in the system's enumeration order; empty where the build cannot tell.
std::vector<TopLevelWindow> TopLevelWindows();
// Restores the window if it is minimised and makes it the active window; false when the desktop
// could not be asked.
bool BringWindowToFront(uint64_t window);

}  // namespace platform
