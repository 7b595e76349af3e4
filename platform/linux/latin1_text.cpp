// Linux only: UTF-8 checked, and made drawable by a program that takes its bytes as Latin-1.
#include "platform/linux/latin1_text.h"

#include <cstdint>
#include <vector>

namespace platform::linux_text {

namespace {

// Decodes UTF-8 into code points, and builds on that a validity check and a conversion to
// single-byte text; a line wrapper and a case-insensitive comparison beside them work on plain
// bytes. The decoder never rejects a text: it marks bad bytes with kInvalid, a value above
// U+10FFFF that no decoded character can equal, and its callers decide what a mark means. The
// conversion looks at all the points before it writes one, since a single character outside
// Latin-1 changes how the others come out. Wrapping counts bytes as characters, so it belongs
// after the conversion.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// The code points of the text; a byte that does not start or continue a well-formed sequence is
// kInvalid.
std::vector<char32_t> CodePoints(const std::string& text) {
  std::vector<char32_t> points;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    // Length 0 stands for a byte that cannot lead: a stray continuation byte (0x80 to 0xBF) or
    // 0xF8 and above.
    int length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    char32_t point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    bool whole = length > 0 && i + length <= text.size();
    // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC, the euro
    // sign.
    for (int k = 1; whole && k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) whole = false;
      else point = (point << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and points past U+10FFFF are not characters.
    static const char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // kLeast is indexed by length: C0 80 decodes to 0, below the 0x80 a two-byte form must reach,
    // so it is refused.
    if (whole && (point < kLeast[length] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF)) whole = false;
    if (!whole) {
      points.push_back(kInvalid);
      // Steps one byte, not the claimed length, so a good character after a broken lead survives:
      // E2 41 gives kInvalid, then "A".
      ++i;
      continue;
    }
    points.push_back(point);
    i += length;
  }
  return points;
}

// Letters of Latin-1 by their ASCII letters, from U+00C0 to U+00FF.
constexpr const char* kLatin1Letters[64] = {
    "A", "A", "A", "A", "A", "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I", "I",   // U+00C0
    "D", "N", "O", "O", "O", "O", "O", "x", "O", "U", "U", "U", "U", "Y", "Th", "ss",  // U+00D0
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",   // U+00E0
    "d", "n", "o", "o", "o", "o", "o", "/", "o", "u", "u", "u", "u", "y", "th", "y",   // U+00F0
};

std::string StandIn(char32_t point) {
  if (point < 0x80) return std::string(1, static_cast<char>(point));
  if (point >= 0xC0 && point <= 0xFF) return kLatin1Letters[point - 0xC0];
  switch (point) {
    case 0x00A0: return " ";
    case 0x00A9: return "(c)";
    case 0x00AE: return "(R)";
    case 0x2122: return "(TM)";
    case 0x00AB: return "<<";
    case 0x00BB: return ">>";
    case 0x00B0: return " deg";
    case 0x00B7: case 0x2022: return "*";
    case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2212: return "-";
    case 0x2014: case 0x2015: return "--";
    case 0x2018: case 0x2019: case 0x201A: case 0x2032: return "'";
    case 0x201C: case 0x201D: case 0x201E: case 0x2033: return "\"";
    case 0x2026: return "...";
    case 0x2039: return "<";
    case 0x203A: return ">";
    case 0x2190: return "<-";
    case 0x2192: return "->";
    case 0x20AC: return "EUR";
    case 0x0152: return "OE";
    case 0x0153: return "oe";
    case 0x2002: case 0x2003: case 0x2009: case 0x202F: return " ";
    case 0x200B: case 0x200C: case 0x200D: case 0xFEFF: return "";
    default: return "?";
  }
}

}  // namespace

std::string TextForLatin1Program(const std::string& utf8) {
  std::vector<char32_t> points = CodePoints(utf8);
  bool latin1 = true;
  // A bad byte does not force the ASCII form, as it becomes "?" in both.
  for (char32_t point : points) latin1 = latin1 && (point <= 0xFF || point == kInvalid);
  std::string out;
  for (char32_t point : points) {
    // Tested first: the cast below would turn kInvalid into the byte 0xFF.
    if (point == kInvalid) out += '?';
    else if (latin1) out += static_cast<char>(static_cast<unsigned char>(point));
    else out += StandIn(point);
  }
  return out;
}

namespace {

// One line of the text, broken before each word that would take it past the width.
void AppendWrappedLine(const std::string& line, size_t width, std::string& out) {
  size_t lineStart = out.size();
  size_t pos = 0;
  while (pos < line.size()) {
    size_t wordEnd = line.find(' ', pos);
    if (wordEnd == std::string::npos) wordEnd = line.size();
    size_t used = out.size() - lineStart;
    size_t word = wordEnd - pos;
    // With width 10, "hello world" breaks, as 5 + 1 + 5 is 11. An empty line takes any word, so an
    // overlong one causes no blank line before it.
    if (used > 0 && used + 1 + word > width) {
      out += '\n';
      lineStart = out.size();
    } else if (used > 0 || pos > 0) {
      out += ' ';
    }
    out.append(line, pos, word);
    pos = wordEnd + 1;
  }
}

}  // namespace

std::string WrapLines(const std::string& text, size_t width) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    AppendWrappedLine(text.substr(start, end == std::string::npos ? std::string::npos : end - start), width, out);
    // A text ending in a line break passes through here with an empty last line, which keeps that
    // break.
    if (end == std::string::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

bool IsWellFormedUtf8(const std::string& bytes) {
  for (char32_t point : CodePoints(bytes))
    if (point == kInvalid) return false;
  return true;
}

bool EqualIgnoringAsciiCase(const std::string& a, const std::string& b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace platform::linux_text
