// Test support: number text as either runtime writes it. glibc writes at least two exponent
// digits (1e+21), msvcrt at least three (1e+021); both are the same JSON number, so tests that
// compare exact number text compare it in the two-digit form. Header only: portable tests use it.
#pragma once
#include <regex>
#include <string>

namespace testsupport {

// The text with every three-digit exponent that starts with 0 written with two digits.
inline std::string TwoDigitExponents(const std::string& text) {
  static const std::regex kPaddedExponent("([eE][+-])0([0-9][0-9])(?![0-9])");
  return std::regex_replace(text, kPaddedExponent, "$1$2");
}

}  // namespace testsupport
