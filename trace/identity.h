// The hub's identity, its settings and the text services every message is made with.
#pragma once
#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

// "ZelmoraMCPHub": the hub's own name.
const std::string& ProgramName();
// "1.0.0.13": the hub's version.
const std::string& ProgramVersion();
// Full path of the running executable.
std::string ProgramPath();

// A string value under the maker's branch of the user's settings ("Software\Zelmora"), or an
// empty string when it is missing, not a string, or 1024 UTF-16 units or longer.
std::string ReadSetting(const std::string& valueName);

// printf-style formatting where every conversion is "%s" (and "%%" a percent sign). A format
// that cannot be used with the arguments given comes back unchanged, so no message is lost.
std::string FormatText(std::string_view format, std::initializer_list<std::string_view> args = {});

// Turns a narrow message (an exception's what()) into the hub's text; bytes that are not UTF-8
// become U+FFFD, so the text can go into JSON and trace lines.
std::string WidenText(std::string_view narrowText);

// ", N ms" with the whole milliseconds elapsed since start on the monotonic clock.
std::string ElapsedSuffix(std::chrono::steady_clock::time_point start);

// Decimal text of an integer, as messages want it.
std::string DecimalText(long long value);

// Reads a decimal integer the way the C library's wcstol does for base 10: leading blanks and a
// sign accepted, reading stops at the first non-digit, no digits give 0.
long long ParseLeadingInteger(std::string_view text);
