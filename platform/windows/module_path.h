// Windows: the full path of the running executable, shared by the sources of this folder only.
#pragma once
#include <string>

namespace platform::windows {

// As GetModuleFileNameW gives it, however long: the buffer grows until the path fits (a path may
// exceed MAX_PATH once long paths are enabled, and the manifest declares the hub aware of them).
// Empty when the system cannot tell.
std::wstring ModulePath();

}  // namespace platform::windows
