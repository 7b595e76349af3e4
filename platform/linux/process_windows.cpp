// Linux: the windows of other processes are not looked up yet, so no window is ever found and
// every title stays empty; instances are then told apart by their own labels.
#include "platform/process_windows.h"

namespace platform {

bool IsWindowOfProcess(uint64_t, uint32_t) { return false; }

std::string WindowTitle(uint64_t) { return {}; }

std::vector<TopLevelWindow> TopLevelWindows() { return {}; }

}  // namespace platform
