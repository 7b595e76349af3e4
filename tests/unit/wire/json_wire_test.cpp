// Strict JSON at the hub's edges: what the parser refuses and what the serializer will not write.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "wire/json.h"
#include "wire/json_wire.h"

using web::json::value;

namespace {

struct ParseCase {
  const char* name;
  std::string text;
};

class NotJson : public ::testing::TestWithParam<ParseCase> {};

TEST_P(NotJson, IsRefusedWithJsonError) { EXPECT_THROW(wire::ParseJson(GetParam().text), wire::JsonError); }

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

TEST(ParseJson, AcceptsOneValueWithSurroundingWhitespace) {
  EXPECT_EQ(wire::SerializeUnchecked(wire::ParseJson(" \t{\"a\" : [1, 2]}\r\n ")), R"({"a":[1,2]})");
  EXPECT_EQ(wire::ParseJson("7").as_integer(), 7);
  EXPECT_EQ(wire::Text(wire::ParseJson("\"caf\xC3\xA9\"")), "caf\xC3\xA9");
  EXPECT_EQ(wire::Text(wire::ParseJson(R"("\ud83d\ude00")")), "\xF0\x9F\x98\x80");
  EXPECT_NO_THROW(wire::ParseJson(std::string(127, '[') + std::string(127, ']')));
}

TEST(ParseJson, ReadsAHugeExponentAsInfinity) {
  value v = wire::ParseJson(R"({"id":1e400})");
  EXPECT_TRUE(std::isinf(wire::At(v, "id").as_double()));
}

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
    wire::Set(v, "id", value::number(d));
    EXPECT_THROW(wire::SerializeJson(v), wire::JsonError) << d;
  }
}

TEST(SerializeJson, KeepsTextThatOnlyLooksLikeInfOrNan) {
  value v = value::object();
  wire::Set(v, "inf", wire::String("nan inf -inf"));
  wire::Set(v, "nab", value::number(1.5));
  wire::Set(v, "x\"i", value::null());
  EXPECT_EQ(wire::SerializeJson(v), R"({"inf":"nan inf -inf","nab":1.5,"x\"i":null})");
}

TEST(SerializeJson, RefusesTextThatIsNotUtf8) {
  EXPECT_THROW(wire::SerializeJson(wire::String("bad \xFF")), wire::JsonError);
}

}  // namespace
