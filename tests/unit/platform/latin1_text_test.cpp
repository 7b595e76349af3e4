// Text for a dialog program that draws its bytes as Latin-1: Latin-1 bytes when every character
// has one, else ASCII stand-ins throughout, and never a byte that is not UTF-8 passed on as it is;
// and its lines broken to a width, for a program that does not wrap.
#include <gtest/gtest.h>

#include "platform/linux/latin1_text.h"
#include "support/hub_version.h"

namespace {

TEST(TextForLatin1Program, IsLatin1WhenEveryCharacterHasOneElseAsciiStandIns) {
  struct Case {
    const char* what;
    std::string utf8, expected;
  } cases[] = {
      {"ASCII stays", "Zelmora MCP hub, version " + testsupport::kHubVersion, "Zelmora MCP hub, version " + testsupport::kHubVersion},
      {"the copyright sign in Latin-1", "Copyright \xC2\xA9 2026 Zelmora", "Copyright \xA9 2026 Zelmora"},
      {"accented letters in Latin-1", "caf\xC3\xA9 \xC3\x9C" "ber \xC3\xBF", "caf\xE9 \xDC" "ber \xFF"},
      {"an em dash makes the whole text ASCII", "\xC2\xA9 Zelmora \xE2\x80\x94 caf\xC3\xA9", "(c) Zelmora -- cafe"},
      {"quotes, ellipsis and arrows", "\xE2\x80\x9Chub\xE2\x80\x9D \xE2\x80\x98x\xE2\x80\x99 \xE2\x80\xA6 \xE2\x86\x92",
       "\"hub\" 'x' ... ->"},
      {"letters without a single ASCII one", "\xC3\x86sir \xC3\x9F \xE2\x82\xAC", "AEsir ss EUR"},
      {"a character with no stand-in", "\xE6\x97\xA5 \xC2\xA9", "? (c)"},
      {"a character beyond the basic plane", "\xF0\x9F\x98\x80!", "?!"},
      {"a stray continuation byte", "a\x80" "b", "a?b"},
      {"a cut sequence at the end", "a\xC3", "a?"},
      {"an overlong form", "\xC0\xAF", "??"},
      {"an encoded surrogate", "\xED\xA0\x80", "???"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::linux_text::TextForLatin1Program(c.utf8), c.expected) << c.what;
}

// A break replaces the space it falls on. At width 9, "one two" is 7 long and adding " three"
// would make 13, so three starts a new line; "three four" would be 10, so four does too.
TEST(WrapLines, BreaksEachLineAtSpacesWithinTheWidthAndKeepsEveryWord) {
  struct Case {
    const char* what;
    std::string text;
    // The limit is inclusive, and it yields to a word that is longer by itself, since cutting an
    // address would spoil it.
    size_t width;
    std::string expected;
  } cases[] = {
      {"a line that fits stays", "Server: here", 12, "Server: here"},
      {"broken before the word that would pass the width", "one two three four", 9, "one two\nthree\nfour"},
      {"the width itself is allowed", "abcd efgh", 4, "abcd\nefgh"},
      {"a word longer than the width stands alone, whole", "see http://127.0.0.1:1/mcp/ now", 8,
       "see\nhttp://127.0.0.1:1/mcp/\nnow"},
      {"the text's own line breaks stay", "short\nalso short\n\nlast", 10, "short\nalso short\n\nlast"},
      {"each line is broken on its own", "aa bb cc\ndd ee ff", 5, "aa bb\ncc\ndd ee\nff"},
      {"spaces within a line stay", "a  b", 10, "a  b"},
      {"empty", "", 80, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::linux_text::WrapLines(c.text, c.width), c.expected) << c.what;
}

// The last row decodes to U+110000, the first value past the Unicode range, so checking the shape
// of lead and continuation bytes is not enough.
TEST(PlatformText, WellFormedUtf8AndAsciiCaseAsTheSettingsFileIsRead) {
  struct Case {
    const char* what;
    std::string bytes;
    bool wellFormed;
  } cases[] = {
      {"ASCII", "Software\\Zelmora", true},
      {"two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"empty", "", true},
      {"a stray continuation byte", "a\x80", false},
      {"a cut sequence", "a\xE2\x82", false},
      {"an overlong form", "\xC0\xAF", false},
      {"an encoded surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::linux_text::IsWellFormedUtf8(c.bytes), c.wellFormed) << c.what;
  EXPECT_TRUE(platform::linux_text::EqualIgnoringAsciiCase("Software\\ZELMORA", "software\\Zelmora"));
  // The two accented letters differ in their second byte, A9 against 89, and only ASCII letters
  // are folded.
  EXPECT_FALSE(platform::linux_text::EqualIgnoringAsciiCase("caf\xC3\xA9", "CAF\xC3\x89"));
  // A common prefix is not a match: the lengths must agree too.
  EXPECT_FALSE(platform::linux_text::EqualIgnoringAsciiCase("ab", "abc"));
}

}  // namespace
