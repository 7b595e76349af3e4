// The one place where the hub's text meets the JSON and HTTP library's own string type.
//
// Above wire/ every text is UTF-8 in std::string / std::string_view, on every system. The library's
// string type is UTF-8 std::string on Linux and UTF-16 std::wstring on Windows; only the files of
// wire/ convert between the two, through these functions, and no file outside wire/ names that
// type, its literal macro or the library's conversion functions. On Linux nothing is converted:
// the functions hand the same bytes through (FromLibrary without a copy).
//
// Thread contract: pure functions; any thread.
#pragma once
#include <cpprest/asyncrt_utils.h>
#include <stdexcept>
#include <string>
#include <string_view>

#include "wire/json_wire.h"
#include "wire/utf8.h"

namespace wire {

#ifdef _WIN32
// A UTF-8 text read out of the library: made by conversion, so held by value.
using Utf8Text = std::string;
#else
// A UTF-8 text read out of the library: the library's own string, referred to without a copy.
using Utf8Text = const std::string&;
#endif

namespace library {

using String = utility::string_t;

inline String ToLibrary(std::string_view utf8) {
#ifdef _WIN32
  // The library's converter takes overlong forms (C0 AF for "/") and encoded surrogates without
  // complaint: checked first, so that such bytes never pass as the characters they imitate.
  if (!IsValidUtf8(utf8)) throw JsonError("a text is not valid UTF-8");
  try {
    return utility::conversions::utf8_to_utf16(std::string(utf8));
  } catch (const std::range_error&) {
    // What Linux keeps as bytes until the strict writer refuses it cannot even be converted here.
    throw JsonError("a text is not valid UTF-8");
  }
#else
  return String(utf8);
#endif
}

inline Utf8Text FromLibrary(const String& text) {
#ifdef _WIN32
  return utility::conversions::utf16_to_utf8(text);
#else
  return text;
#endif
}

}  // namespace library
}  // namespace wire
