// Small text services. Text inside the hub is UTF-8; where the hub counts characters it counts
// UTF-16 code units, so that a text behaves the same on every system.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view bytes);

// Number of UTF-16 code units of a valid UTF-8 text.
size_t Utf16Length(std::string_view utf8);

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string RepairUtf8(std::string_view bytes);

// UTF-16LE bytes of a UTF-8 text (invalid sequences become U+FFFD).
std::string Utf16LeBytes(std::string_view utf8);

// Equality ignoring the case of ASCII letters only (names of instances, settings keys).
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b);

// Standard Base64 (RFC 4648) with = padding.
std::string Base64(std::string_view bytes);

}  // namespace text
