// Windows: UTF-8 <-> UTF-16 through the system's own converters.
#include "platform/windows/wide_text.h"

#include <windows.h>

namespace platform::windows {

// Both converters call the system twice, first without a buffer to learn the size, then into a
// string of exactly that size. Empty input and a failed measurement give an empty string.
std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int units = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (units <= 0) return {};
  std::wstring out(static_cast<size_t>(units), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), units);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  // The explicit input length keeps a terminator out of the count: one UTF-16 unit U+00E9 gives 2
  // bytes.
  int bytes = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                    nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace platform::windows
