// Windows: the running executable's path, read into a buffer that grows until the path fits.
#include "platform/windows/module_path.h"

#include <windows.h>

namespace platform::windows {

std::wstring ModulePath() {
  // The longest path the system handles: 32767 units and the terminator.
  constexpr size_t kLongestPath = 32768;
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD units = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (units == 0) return {};
    // A path cut to the buffer comes back as the buffer's whole size: anything shorter is whole.
    if (units < buffer.size()) {
      buffer.resize(units);
      return buffer;
    }
    if (buffer.size() >= kLongestPath) return {};
    buffer.resize(buffer.size() * 2 < kLongestPath ? buffer.size() * 2 : kLongestPath);
  }
}

}  // namespace platform::windows
