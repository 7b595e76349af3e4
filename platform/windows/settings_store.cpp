// Windows: the user's settings are string values of the current user's registry.
#include "platform/settings_store.h"

#include <windows.h>

#include <vector>

#include "platform/windows/wide_text.h"

namespace platform {

std::optional<std::string> ReadUserStringValue(const std::string& keyPath, const std::string& valueName) {
  std::wstring key = windows::Widen(keyPath);
  std::wstring name = windows::Widen(valueName);
  // The size first, then the value; a value that grew in between is asked for again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD bytes = 0;
    LSTATUS status = ::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr,
                                    &bytes);
    if (status != ERROR_SUCCESS) return std::nullopt;
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    status = ::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, buffer.data(), &size);
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) return std::nullopt;
    return windows::Narrow(std::wstring_view(buffer.data()));
  }
  return std::nullopt;
}

std::vector<std::optional<std::string>> ReadUserStringValues(
    const std::vector<std::pair<std::string, std::string>>& wanted) {
  std::vector<std::optional<std::string>> values;
  values.reserve(wanted.size());
  for (const auto& [keyPath, valueName] : wanted) values.push_back(ReadUserStringValue(keyPath, valueName));
  return values;
}

}  // namespace platform
