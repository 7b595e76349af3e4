// Windows: the conversions between the hub's UTF-8 text and the UTF-16 text of the Win32 API,
// shared by the sources of this folder only.
#pragma once
#include <string>
#include <string_view>

namespace platform::windows {

// Invalid UTF-8 becomes U+FFFD; invalid UTF-16 (a lone surrogate) likewise.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace platform::windows
