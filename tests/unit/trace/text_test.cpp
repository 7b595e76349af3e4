// Strict UTF-8, UTF-16 lengths and encodings, and Base64.
#include <gtest/gtest.h>

#include "trace/text.h"

namespace {

// Checks UTF-8 validation, UTF-16 length and encoding, repair of bad bytes and Base64 against byte
// strings written out by hand. The validation cases are test parameters, so a failing sequence is
// reported as a test of its own under its name, while the other functions are checked inside
// single tests. Inputs that contain a NUL are built with an explicit length, since a plain literal
// would end there.
struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
};

// The case's name, so that a test's name reads the same in every build (the default print
// shows the struct's bytes, heap addresses included).
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class StrictUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(StrictUtf8, AcceptsExactlyTheWellFormedSequences) {
  EXPECT_EQ(text::IsValidUtf8(GetParam().bytes), GetParam().valid);
}

// Rows meet at the limits: ED 9F BF (U+D7FF) and EE 80 80 (U+E000) enclose the surrogates, and F4
// 8F BF BF (U+10FFFF) is followed by F4 90 80 80, one too high. Overlong rows spend more bytes
// than the value needs, such as C0 AF for the slash, 2F. The closing lambda turns a row's name
// into part of the test name, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, StrictUtf8,
    ::testing::Values(
        Utf8Case{"empty", "", true}, Utf8Case{"ascii", "plain text {\"a\":1}", true},
        Utf8Case{"nul", std::string("a\0b", 3), true},
        Utf8Case{"twoByte", "\xC3\xA9", true}, Utf8Case{"threeByte", "\xE2\x82\xAC", true},
        Utf8Case{"fourByte", "\xF0\x9F\x98\x80", true}, Utf8Case{"lastBmp", "\xEF\xBF\xBF", true},
        Utf8Case{"lastCodePoint", "\xF4\x8F\xBF\xBF", true},
        Utf8Case{"beforeSurrogates", "\xED\x9F\xBF", true}, Utf8Case{"afterSurrogates", "\xEE\x80\x80", true},
        Utf8Case{"longAsciiRunThenMultibyte", std::string(37, 'x') + "\xC3\xA9" + std::string(9, 'y'), true},
        Utf8Case{"overlongSlash", "\xC0\xAF", false}, Utf8Case{"overlongNul", "\xC0\x80", false},
        Utf8Case{"overlongC1", "\xC1\xBF", false}, Utf8Case{"overlongThreeByte", "\xE0\x80\xAF", false},
        Utf8Case{"overlongThreeByteMax", "\xE0\x9F\xBF", false},
        Utf8Case{"overlongFourByte", "\xF0\x80\x80\xAF", false},
        Utf8Case{"overlongFourByteMax", "\xF0\x8F\xBF\xBF", false},
        Utf8Case{"highSurrogate", "\xED\xA0\x80", false}, Utf8Case{"lowSurrogate", "\xED\xBF\xBF", false},
        Utf8Case{"surrogatePairAsCesu", "\xED\xA0\xBD\xED\xB8\x80", false},
        Utf8Case{"aboveLastCodePoint", "\xF4\x90\x80\x80", false},
        Utf8Case{"fiveByteLead", "\xF8\x88\x80\x80\x80", false}, Utf8Case{"leadF5", "\xF5\x80\x80\x80", false},
        Utf8Case{"byteFF", "\xFF", false}, Utf8Case{"byteFE", "\xFE", false},
        Utf8Case{"valueThenFF", "{\"a\":1}\xFF", false},
        Utf8Case{"loneContinuation", "\x80", false}, Utf8Case{"truncatedTwoByte", "\xC3", false},
        Utf8Case{"truncatedThreeByte", "\xE2\x82", false}, Utf8Case{"truncatedFourByte", "\xF0\x9F\x98", false},
        Utf8Case{"truncatedThenAscii", "\xE2\x82x", false},
        Utf8Case{"invalidAfterLongAsciiRun", std::string(16, 'a') + "\xC0\xAF", false}),
    [](const auto& info) { return std::string(info.param.name); });

// What counts is the code point, not its bytes: two-byte and three-byte sequences are one unit
// each, a four-byte sequence is two. An emoji between "a" and "z" therefore gives 1 + 2 + 1 = 4.
TEST(Utf16Length, CountsCodeUnitsWithSurrogatePairsAsTwo) {
  struct Case {
    std::string text;
    size_t units;
  } cases[] = {{"", 0},          {"abc", 3},          {"\xC3\xA9", 1},         {"\xE2\x82\xAC", 1},
               {"\xF0\x9F\x98\x80", 2}, {"a\xF0\x9F\x98\x80z", 4}, {std::string(1024, 'x'), 1024}};
  for (const auto& c : cases) EXPECT_EQ(text::Utf16Length(c.text), c.units) << c.text;
}

TEST(Utf16LeBytes, EncodesLowByteFirstWithSurrogatePairs) {
  EXPECT_EQ(text::Utf16LeBytes("A"), std::string("A\0", 2));
  EXPECT_EQ(text::Utf16LeBytes("\xE2\x82\xAC"), "\xAC\x20");
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
  // give DE00; both are stored low byte first.
  EXPECT_EQ(text::Utf16LeBytes("\xF0\x9F\x98\x80"), std::string("\x3D\xD8\x00\xDE", 4));
  EXPECT_EQ(text::Utf16LeBytes("\xFF"), "\xFD\xFF");  // not UTF-8: U+FFFD
}

TEST(RepairUtf8, ReplacesEveryBadByteAndKeepsGoodText) {
  EXPECT_EQ(text::RepairUtf8("ok"), "ok");
  // The literal is split because a hex escape takes in all hex digits that follow, and "b" is one.
  EXPECT_EQ(text::RepairUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // Two bad bytes give two marks: replacement goes by byte, not by sequence.
  EXPECT_EQ(text::RepairUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(text::IsValidUtf8(text::RepairUtf8("\xED\xA0\x80\xF4\x90\x80\x80\xE2\x82")));
}

TEST(Base64, MatchesTheStandardVectors) {
  // One, two and three input bytes give two, one and no padding signs. FF FE FD encodes to "//79",
  // which fixes the standard alphabet with its slash, and two NULs show that zero bytes are
  // encoded like others.
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
               {"\xFF\xFE\xFD", "//79"}, {std::string("\0\0", 2), "AAA="}, {"\xE2\x82\xAC", "4oKs"}};
  for (const auto& c : cases) EXPECT_EQ(text::Base64(c.in), c.out) << c.in;
}

}  // namespace
