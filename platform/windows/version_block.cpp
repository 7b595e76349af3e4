// Windows: the strings of the version resource of the running executable.
#include "platform/version_block.h"

#include <windows.h>

#include <vector>

#include "platform/windows/module_path.h"
#include "platform/windows/wide_text.h"

namespace platform {

// Reads one named string from the version resource of the running module's file: it loads the
// whole block, looks the name up by its query path and converts the text to UTF-8. A failure at
// any of these steps gives an empty string.
std::string VersionString(const std::string& name) {
  std::wstring path = windows::ModulePath();
  if (path.empty()) return {};
  DWORD ignored = 0;
  DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<unsigned char> block(size);
  if (!::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return {};
  std::wstring query = L"\\StringFileInfo\\040904b0\\" + windows::Widen(name);
  // VerQueryValueW points this into block and copies nothing, so block must live until Narrow has
  // read the text.
  void* value = nullptr;
  UINT units = 0;
  if (!::VerQueryValueW(block.data(), query.c_str(), &value, &units) || value == nullptr || units == 0) return {};
  // The length counts the terminator.
  std::wstring_view text(static_cast<const wchar_t*>(value), units);
  while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
  return windows::Narrow(text);
}

}  // namespace platform
