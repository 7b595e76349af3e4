// Strict UTF-8: the check every text crossing the hub's edges goes through.
#include "wire/utf8.h"

#include <cstdint>

namespace wire {

// Classifies the lead byte, folds in six bits per continuation byte, then range-checks the result.
// Reads p[0] before looking at left, so left must be at least 1; *codePoint is written only on
// success.
size_t Utf8SequenceLength(const unsigned char* p, size_t left, char32_t* codePoint) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *codePoint = b0;
    return 1;
  }
  size_t length;
  char32_t cp;
  // C0 and C1 could only begin overlong forms, so starting at C2 spares length 2 a check below.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (left < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // E0 80 80 decodes to 0 and is refused as overlong; F4 90 80 80 gives 0x110000, past the limit.
  if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  *codePoint = cp;
  return length;
}

bool IsValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t left = bytes.size();
  while (left > 0) {
    // ASCII runs are the common case: skip them eight bytes at a time.
    while (left >= 8) {
      uint64_t word;
      __builtin_memcpy(&word, p, 8);
      if (word & 0x8080808080808080ULL) break;
      p += 8;
      left -= 8;
    }
    // The skip may have consumed everything, and the decoder needs at least one byte.
    if (left == 0) break;
    char32_t cp;
    size_t n = Utf8SequenceLength(p, left, &cp);
    if (n == 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int EscapedUtf16Unit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    int digit = HexDigit(text[i]);
    if (digit < 0) return -1;
    // Four digits give at most 0xFFFF, so -1 stays unambiguous; surrogate halves are returned
    // unpaired.
    unit = unit * 16 + digit;
  }
  return unit;
}

}  // namespace wire
