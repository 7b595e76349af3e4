// Strict JSON at the hub's edges: what the parser refuses and what the serializer will not write.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "wire/json.h"
#include "support/number_text.h"
#include "wire/json_wire.h"

using web::json::value;

namespace {

// One input the parser must refuse. The name becomes the end of the test's name, so it has to be
// unique in the table and made of letters, digits and underscores only. The text is a std::string
// because some inputs are built at run time, such as the rows of brackets.
struct ParseCase {
  const char* name;
  std::string text;
};

// The case's name, so that a test's name reads the same in every build (the default print
// shows the struct's bytes, heap addresses included).
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class NotJson : public ::testing::TestWithParam<ParseCase> {};

// An exception of an unrelated type fails a case just as no exception does, so every kind of
// refusal has to surface as wire::JsonError.
TEST_P(NotJson, IsRefusedWithJsonError) { EXPECT_THROW(wire::ParseJson(GetParam().text), wire::JsonError); }

// The byte cases each break UTF-8 in one way: C0 AF is an overlong slash, ED A0 80 encodes the
// surrogate U+D800, F4 90 80 80 would be U+110000, one past the last code point, and E2 82 lacks
// its third byte. In low_surrogate_after_text the d83d has no backslash, so it is plain text and
// the escape after it stands alone. The 129 brackets are balanced, so only their depth can get
// them refused.
INSTANTIATE_TEST_SUITE_P(
    Table, NotJson,
    ::testing::Values(
        ParseCase{"empty", ""}, ParseCase{"blanks", "   "}, ParseCase{"lone_cr", "\r"},
        ParseCase{"trailing_text", R"({"id":1,"method":"ping"} x)"},
        ParseCase{"two_values", R"({"a":1}{"b":2})"}, ParseCase{"ff_after_value", "{\"a\":1}\xFF"},
        ParseCase{"ff_then_garbage", "{\"a\":1}\xFFgarbage"}, ParseCase{"overlong_in_string", "\"\xC0\xAF\""},
        ParseCase{"surrogate_bytes_in_string", "\"\xED\xA0\x80\""},
        ParseCase{"above_max_in_string", "\"\xF4\x90\x80\x80\""},
        ParseCase{"truncated_in_string", "\"\xE2\x82\""}, ParseCase{"bom", "\xEF\xBB\xBF{}"},
        ParseCase{"unclosed", R"({"a":)"}, ParseCase{"single_quotes", "{'a':1}"},
        ParseCase{"lone_surrogate_escape", R"("\ud800")"},
        ParseCase{"lone_low_surrogate_escape", R"("\ude00")"},
        ParseCase{"low_surrogate_after_text", R"("d83d\ude00")"},
        ParseCase{"surrogates_in_reverse", R"("\ude00\ud83d")"},
        ParseCase{"high_surrogate_then_other_escape", R"("\ud83d\n")"},
        ParseCase{"lone_low_surrogate_in_member_name", R"({"mes\udc00sage":"x"})"},
        ParseCase{"nesting_past_the_limit", std::string(129, '[') + std::string(129, ']')},
        ParseCase{"very_deep_nesting", std::string(100000, '[')}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the table above: blanks around and inside the value are dropped, and a
// correct surrogate pair is joined into one four-byte character, U+1F600.
TEST(ParseJson, AcceptsOneValueWithSurroundingWhitespace) {
  EXPECT_EQ(wire::SerializeUnchecked(wire::ParseJson(" \t{\"a\" : [1, 2]}\r\n ")), R"({"a":[1,2]})");
  EXPECT_EQ(wire::ParseJson("7").as_integer(), 7);
  EXPECT_EQ(wire::Text(wire::ParseJson("\"caf\xC3\xA9\"")), "caf\xC3\xA9");
  EXPECT_EQ(wire::Text(wire::ParseJson(R"("\ud83d\ude00")")), "\xF0\x9F\x98\x80");
  // 127 levels pass and 129 are refused, so the limit lies between them; 128 itself is not pinned
  // here.
  EXPECT_NO_THROW(wire::ParseJson(std::string(127, '[') + std::string(127, ']')));
}

// 1e400 is beyond the largest double, about 1.8e308. Parsing still succeeds, so it is left to the
// serializer to refuse such a value.
TEST(ParseJson, ReadsAHugeExponentAsInfinity) {
  value v = wire::ParseJson(R"({"id":1e400})");
  EXPECT_TRUE(std::isinf(wire::At(v, "id").as_double()));
}

// Names are ordered by their bytes, not by insertion or alphabet: C (0x43) is set last yet comes
// before a (0x61).
TEST(SerializeJson, IsCompactWithMembersInNameOrder) {
  value v = value::object();
  wire::Set(v, "b", value::number(1));
  wire::Set(v, "a", wire::String("line\nbreak\r\"q\""));
  wire::Set(v, "C", value::array({value::null(), value::boolean(false)}));
  EXPECT_EQ(wire::SerializeJson(v), R"({"C":[null,false],"a":"line\nbreak\r\"q\"","b":1})");
}

TEST(SerializeJson, RefusesNumbersJsonCannotExpress) {
  for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    value v = value::object();
    // The number sits inside an object, so a check of the outermost value alone would not find it.
    wire::Set(v, "id", value::number(d));
    EXPECT_THROW(wire::SerializeJson(v), wire::JsonError) << d;
  }
}

// The escaped quote in the last name matters: a search of the written text that took it for the
// end of the name would read the following i as if it stood outside a string.
TEST(SerializeJson, KeepsTextThatOnlyLooksLikeInfOrNan) {
  value v = value::object();
  wire::Set(v, "inf", wire::String("nan inf -inf"));
  wire::Set(v, "nab", value::number(1.5));
  wire::Set(v, "x\"i", value::null());
  EXPECT_EQ(wire::SerializeJson(v), R"({"inf":"nan inf -inf","nab":1.5,"x\"i":null})");
}

TEST(SerializeJson, WritesReceivedNumbersAsTheShortestExactText) {
  // The exponent's width is the runtime's (two digits with glibc, three with msvcrt): the texts
  // are compared in the two-digit form, and every text must read back as the number received.
  struct Case {
    const char* received;
    // Doubles get up to 17 significant digits, enough to read back the same value, so 0.1 becomes
    // 0.10000000000000001. The two long integers fit 64 bits and keep all their digits.
    const char* written;
  } cases[] = {
      {"1.2345678901234568e+29", "1.2345678901234568e+29"},
      {"1e-7", "9.9999999999999995e-08"},
      {"1e21", "1e+21"},
      {"1e300", "1.0000000000000001e+300"},
      {"5e-324", "4.9406564584124654e-324"},
      {"2.5e-5", "2.5000000000000001e-05"},
      {"0.1", "0.10000000000000001"},
      {"1E2", "100"},
      {"-0.0", "-0"},
      {"12345678901234567890", "12345678901234567890"},
      {"-9223372036854775808", "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    value received = wire::ParseJson(std::string("[") + c.received + "]");
    std::string written = wire::SerializeJson(received);
    EXPECT_EQ(testsupport::TwoDigitExponents(written), std::string("[") + c.written + "]") << c.received;
    // Compared as doubles, -0 equals 0 and long integers are rounded, so the sign and the last
    // digits are checked only by the text comparison above.
    EXPECT_EQ(wire::ParseJson(written).at(0).as_double(), received.at(0).as_double()) << c.received;
  }
  // Checks the helper itself: it drops the leading zero of a three-digit exponent (+029 becomes
  // +29) but must leave a real one such as +100 alone.
  EXPECT_EQ(testsupport::TwoDigitExponents("[1.2345678901234568e+029,9.9e-008,1e+100,1e+21]"),
            "[1.2345678901234568e+29,9.9e-08,1e+100,1e+21]");
}

// The byte FF occurs nowhere in UTF-8. Building the string is inside the expectation too, so the
// test does not say which of the two steps refuses it.
TEST(SerializeJson, RefusesTextThatIsNotUtf8) {
  EXPECT_THROW(wire::SerializeJson(wire::String("bad \xFF")), wire::JsonError);
}

}  // namespace
