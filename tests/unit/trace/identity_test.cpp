// Program identity, settings and the small text services every message is made with.
#include <gtest/gtest.h>

#include <thread>

#include "support/output_capture.h"
#include "support/subprocess.h"
#include "trace/identity.h"
#include "support/hub_version.h"

using namespace testsupport;

namespace {

// Compares the program's identity, message formatting, elapsed-time suffix, UTF-8 repair, number
// parsing and settings lookup with fixed expected results. The free functions are called directly;
// elapsed times go through a local parser, because the exact number depends on the clock. The
// settings tests share a fixture that points the environment at a temporary folder; they write a
// settings file there and read a name back from it. A setting that cannot be used comes back as an
// empty string, so those tests compare with "" and expect no error.
TEST(ProgramIdentity, HasTheHubsNameAndVersion) {
  EXPECT_EQ(ProgramName(), "ZelmoraMCPHub");
  EXPECT_EQ(ProgramVersion(), testsupport::kHubVersion);
  std::string path = ProgramPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path[0], '/');
  // The tests run inside the unit test binary, so the path names that executable, while
  // ProgramName still gives the hub's name.
  EXPECT_NE(path.find("hub_unit_tests"), std::string::npos);
}

struct FormatCase {
  const char* format;
  std::vector<std::string> args;
  const char* expected;
};

// Substitution is all or nothing: "%s and %s" with one argument does not become "a and %s". A
// surplus argument is ignored and does not cause a rejection.
TEST(FormatText, SubstitutesOrReturnsTheFormatUnchanged) {
  const FormatCase cases[] = {
      {"%s: not answering", {"mirrow"}, "mirrow: not answering"},
      {"protocol %s, asked for %s", {"2025-06-18", "none"}, "protocol 2025-06-18, asked for none"},
      {"no conversion at all", {}, "no conversion at all"},
      {"no conversion at all", {"unused"}, "no conversion at all"},
      {"100%% sure: %s", {"yes"}, "100% sure: yes"},
      {"%%s stays", {}, "%s stays"},
      {"%s and %s", {"a"}, "%s and %s"},          // too few arguments: rejected
      {"%d items", {"3"}, "%d items"},            // a conversion other than %s: rejected
      {"ends with %", {}, "ends with %"},         // a lone percent at the end: rejected
      {"%s", {""}, ""},
      {"%s", {"100% and %s inside"}, "100% and %s inside"},  // arguments are not formats
      {"%s%s%s%s", {"1", "2", "3", "4"}, "1234"},
      {"caf\xC3\xA9 %s", {"\xF0\x9F\x98\x80"}, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    std::string result;
    // A braced list has its length fixed in the source, so each argument count needs a call of its
    // own. A new row with three arguments, or more than four, ends in FAIL until a case is added
    // here.
    switch (c.args.size()) {
      case 0: result = FormatText(c.format); break;
      case 1: result = FormatText(c.format, {c.args[0]}); break;
      case 2: result = FormatText(c.format, {c.args[0], c.args[1]}); break;
      case 4: result = FormatText(c.format, {c.args[0], c.args[1], c.args[2], c.args[3]}); break;
      default: FAIL();
    }
    EXPECT_EQ(result, c.expected) << c.format;
  }
}

// The milliseconds elapsed, from ", N ms"; -1 when the text has another shape.
long long ElapsedMilliseconds(const std::string& suffix) {
  // The shortest good text, ", 0 ms", has 6 characters. The size test must stay ahead of substr,
  // since size() - 3 would wrap around on a two-character text.
  if (suffix.rfind(", ", 0) != 0 || suffix.size() < 6 || suffix.substr(suffix.size() - 3) != " ms") return -1;
  // Drops two characters in front and three behind: ", 532 ms" has 8, so 3 characters from
  // position 2 give "532".
  std::string digits = suffix.substr(2, suffix.size() - 5);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(digits);
}

TEST(ElapsedSuffix, ReportsWholeMillisecondsRoundedDown) {
  // 1.9 ms is 1 ms; a slow machine may add time between the two clock readings, never take it.
  long long ms = ElapsedMilliseconds(ElapsedSuffix(std::chrono::steady_clock::now() - std::chrono::microseconds(1900)));
  // The parser's -1 for a wrong shape fails this bound too, so the format is checked along with
  // the value.
  EXPECT_GE(ms, 1);
  EXPECT_LT(ms, 1000);
  ms = ElapsedMilliseconds(ElapsedSuffix(std::chrono::steady_clock::now() - std::chrono::milliseconds(532)));
  EXPECT_GE(ms, 532);
  EXPECT_LT(ms, 1532);
}

TEST(ElapsedSuffix, IsACommaASpaceTheNumberASpaceAndMs) {
  std::string s = ElapsedSuffix(std::chrono::steady_clock::now());
  EXPECT_GE(ElapsedMilliseconds(s), 0) << s;
  EXPECT_LT(ElapsedMilliseconds(s), 1000) << s;
  // 50 hours are 180000000 ms. Nine characters take in the comma, the space and the first seven
  // digits, which leaves the last two digits free for up to 99 ms of delay.
  EXPECT_EQ(ElapsedSuffix(std::chrono::steady_clock::now() - std::chrono::hours(50)).substr(0, 9), ", 1800000");
}

TEST(WidenText, KeepsUtf8AndReplacesBadBytes) {
  EXPECT_EQ(WidenText("plain"), "plain");
  EXPECT_EQ(WidenText("caf\xC3\xA9"), "caf\xC3\xA9");
  // One bad byte becomes one U+FFFD, the three bytes EF BF BD, and the text on both sides is kept.
  EXPECT_EQ(WidenText("bad \xFF byte"), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(WidenText(""), "");
}

// Blanks and one sign may lead, reading stops at the first character that is no digit, and no
// digits at all give 0. In "- 5" the blank parts the sign from the number, hence 0. Twenty nines
// exceed long long and are held at LLONG_MAX.
TEST(ParseLeadingInteger, ReadsLikeTheCLibrary) {
  struct Case {
    const char* text;
    long long value;
  } cases[] = {{"0", 0},  {"-3", -3},     {"abc", 0},  {"10x", 10}, {"  42", 42}, {"\t+7", 7},
               {"", 0},   {"- 5", 0},     {"1", 1},    {"007", 7},  {"99999999999999999999", LLONG_MAX}};
  for (const auto& c : cases) EXPECT_EQ(ParseLeadingInteger(c.text), c.value) << c.text;
}

TEST(DecimalText, HasNoLeadingZeros) {
  EXPECT_EQ(DecimalText(0), "0");
  EXPECT_EQ(DecimalText(11), "11");
  // The largest unsigned 32-bit number would turn negative if it passed through a signed 32-bit
  // integer.
  EXPECT_EQ(DecimalText(4294967295LL), "4294967295");
}

// ReadSetting reads $XDG_CONFIG_HOME/Zelmora/settings.json afresh at every call.
class Settings : public ::testing::Test {
 protected:
  // Must be declared before env, whose initializer uses its path: members are built in order of
  // declaration.
  TempDir home;
  // HOME is redirected as well, so that the fallback under it cannot reach the real settings of
  // whoever runs the tests.
  ScopedEnvironment env{{{"XDG_CONFIG_HOME", home / "config"}, {"HOME", home.path()}}};
  void WriteSettings(const std::string& content) { WriteFile(home / "config/Zelmora/settings.json", content); }
};

TEST_F(Settings, MissingFileReadsAsEmpty) { EXPECT_EQ(ReadSetting("MaxTraceFiles2"), ""); }

TEST_F(Settings, KeyAndValueNamesIgnoreCase) {
  // In a raw string both backslashes reach the JSON parser, which reads them as one, so the key is
  // software\ZELMORA.
  WriteSettings(R"({"software\\ZELMORA":{"maxtracefiles2":"10","ZelmoraMCPHubEnableTrace":"/x/t.log"}})");
  EXPECT_EQ(ReadSetting("MaxTraceFiles2"), "10");
  EXPECT_EQ(ReadSetting("ZELMORAMCPHUBENABLETRACE"), "/x/t.log");
  EXPECT_EQ(ReadSetting("CRMSandbox"), "");
}

TEST_F(Settings, IsReadAfreshAtEveryCall) {
  WriteSettings(R"({"Software\\Zelmora":{"MaxTraceFiles2":"3"}})");
  EXPECT_EQ(ReadSetting("MaxTraceFiles2"), "3");
  // Rewrites the file within the same test: a value cached by the first call would still read as
  // 3.
  WriteSettings(R"({"Software\\Zelmora":{"MaxTraceFiles2":"4"}})");
  EXPECT_EQ(ReadSetting("MaxTraceFiles2"), "4");
}

TEST_F(Settings, FallsBackToTheConfigFolderUnderHome) {
  // The fixture has set XDG_CONFIG_HOME, so it has to go before the fallback to HOME can show.
  ScopedEnvironment noConfig{{{"XDG_CONFIG_HOME", std::nullopt}}};
  WriteFile(home / ".config/Zelmora/settings.json", R"({"Software\\Zelmora":{"CRMSandbox":"1"}})");
  EXPECT_EQ(ReadSetting("CRMSandbox"), "1");
}

// Values are not converted: the number 10 does not read as "10". The malformed and trailing-text
// rows hold a usable value early on, yet it is not rescued when the document as a whole is not
// valid JSON.
TEST_F(Settings, WhatIsNotAStringValueReadsAsEmpty) {
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"number value", R"({"Software\\Zelmora":{"MaxTraceFiles2":10}})"},
      {"boolean value", R"({"Software\\Zelmora":{"MaxTraceFiles2":true}})"},
      {"null value", R"({"Software\\Zelmora":{"MaxTraceFiles2":null}})"},
      {"object value", R"({"Software\\Zelmora":{"MaxTraceFiles2":{"a":"1"}}})"},
      {"key not an object", R"({"Software\\Zelmora":"10"})"},
      {"other key", R"({"Software\\Other":{"MaxTraceFiles2":"10"}})"},
      {"top level array", R"([{"Software\\Zelmora":{"MaxTraceFiles2":"10"}}])"},
      {"malformed", R"({"Software\\Zelmora":{"MaxTraceFiles2":"10")"},
      {"trailing text", R"({"Software\\Zelmora":{"MaxTraceFiles2":"10"}} x)"},
      {"invalid UTF-8", "{\"Software\\\\Zelmora\":{\"MaxTraceFiles2\":\"1\xFF\"}}"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    WriteSettings(c.file);
    EXPECT_EQ(ReadSetting("MaxTraceFiles2"), "") << c.name;
  }
}

TEST_F(Settings, ValuesOf1024UnitsOrMoreReadAsEmpty) {
  // The value goes between the quotes unescaped, so it must hold no quote or backslash.
  auto settingOf = [this](const std::string& value) {
    WriteSettings(R"({"Software\\Zelmora":{"ZelmoraMCPHubEnableTrace":")" + value + R"("}})");
    return ReadSetting("ZelmoraMCPHubEnableTrace");
  };
  EXPECT_EQ(settingOf(std::string(1023, 'a')), std::string(1023, 'a'));
  EXPECT_EQ(settingOf(std::string(1024, 'a')), "");
  // Counted in UTF-16 units: 511 emoji (1022 units) fit, 512 (1024 units) do not.
  std::string emoji = "\xF0\x9F\x98\x80";
  std::string fits, tooLong;
  for (int i = 0; i < 511; ++i) fits += emoji;
  tooLong = fits + emoji;
  // 511 emoji take 2044 bytes in UTF-8, so a limit counted in bytes would wrongly refuse this
  // value.
  EXPECT_EQ(settingOf(fits), fits);
  EXPECT_EQ(settingOf(tooLong), "");
}

TEST_F(Settings, AStringValueEndsAtItsFirstNul) {
  WriteSettings(R"({"Software\\Zelmora":{"CRMSandbox":"ab\u0000cd"}})");
  EXPECT_EQ(ReadSetting("CRMSandbox"), "ab");
}

}  // namespace
