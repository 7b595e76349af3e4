// Windows: the desktop session is the one the process runs in; there is no session bus, and the
// process's own environment is the desktop's.
#include "platform/desktop_session.h"

#include <windows.h>

#include "platform/process.h"
#include "platform/windows/wide_text.h"

namespace platform {

std::optional<std::string> SessionBusAddress() { return std::nullopt; }

std::optional<std::string> DesktopVariable(const std::string& name) {
  auto value = EnvironmentVariable(name.c_str());
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::vector<std::string> DesktopEnvironment() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    // Entries of the form "=C:=C:\..." are the shell's per-drive folders, not variables.
    if (entry[0] != L'=') entries.push_back(windows::Narrow(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

}  // namespace platform
