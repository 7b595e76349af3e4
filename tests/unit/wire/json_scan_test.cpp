// The strict scan of JSON without a tree: what it accepts the parser reads alike, what it refuses
// is either no JSON at all or left to the parser, and what it finds in and copies out of a text.
#include <gtest/gtest.h>

#include <vector>

#include "wire/json.h"
#include "wire/json_scan.h"
#include "wire/json_values.h"
#include "wire/json_wire.h"

namespace {

// What the scan and the parser make of a text between them. The fourth pairing, accepted by the
// scan and refused by the parser, has no name here because it must not occur: a Strict row fails
// if the parser throws.
enum class Reading {
  Strict,     // scanned; the parser reads the same
  ParserOnly,  // refused by the scan, read by the parser: a text for the parser to judge
  NotJson,    // refused by both
};

// One row of the table. The name becomes part of the test's name, so it has to be unique and made
// of letters, digits and underscores. The text is a std::string because one row holds a NUL byte
// and others are built by code.
struct ScanCase {
  const char* name;
  std::string text;
  Reading reading;
  std::string compact;  // Strict: the value as AppendCompact writes it
  // True where a number in the text is larger in magnitude than a double can hold. Like compact,
  // it is read for Strict rows only.
  bool beyondDouble = false;
};

// The case's name, so that a test's name reads the same in every build (the default print
// shows the struct's bytes, heap addresses included).
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class Scan : public ::testing::TestWithParam<ScanCase> {};

// A refused text is only handed to the parser, to tell the two kinds of refusal apart. An accepted
// one is copied compactly, and both the text and its copy are parsed and compared, so that a copy
// which changed the meaning would fail even if it matched the row.
TEST_P(Scan, AcceptsWhatTheParserReadsAlikeAndNothingElse) {
  const ScanCase& c = GetParam();
  auto scan = wire::ScanJson(c.text);
  // The scan says no more than that it refuses; it doesn't say why. Only the parser's verdict
  // separates a text it can still read, such as [01], from one that is no JSON, such as [00].
  if (c.reading != Reading::Strict) {
    EXPECT_FALSE(scan.has_value());
    if (c.reading == Reading::ParserOnly)
      EXPECT_NO_THROW(wire::ParseJson(c.text));
    else
      EXPECT_THROW(wire::ParseJson(c.text), wire::JsonError);
    return;
  }
  // An assertion that ends the test, since the lines below dereference the scan.
  ASSERT_TRUE(scan.has_value());
  std::string compact;
  // The scan holds positions, not text, so its value has to be cut from the very string that was
  // scanned. The copy loses the blanks between tokens and nothing else: escapes and numbers keep
  // their spelling, and -1.5e+3 stays -1.5e+3.
  wire::AppendCompact(compact, scan->value.Of(c.text));
  EXPECT_EQ(compact, c.compact);
  // The same question is put three ways, to the scan's flag, to the text and, below, to the parsed
  // tree. They have to agree, or a number would be judged differently depending on the path a
  // message takes.
  EXPECT_EQ(scan->holdsNumberJsonCannotCarry, c.beyondDouble);
  EXPECT_EQ(wire::TextHoldsNumberJsonCannotCarry(c.text), c.beyondDouble);
  // The parser reads the text, reads its compact copy the same, and agrees on the numbers.
  web::json::value parsed = wire::ParseJson(c.text);
  // Members of one name are in the table too, so this also holds the copy to keeping both of them
  // in their order.
  EXPECT_TRUE(wire::SameJson(parsed, wire::ParseJson(compact)));
  EXPECT_EQ(wire::HoldsNumberJsonCannotCarry(parsed), c.beyondDouble);
}

// Nested(2) is [[]]. Depths of 128 and 129 stand on either side of the limit.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The number rows are judged by value, not by the size of the exponent: 0.1e309 is 1e308 and fits,
// while 0.01e311 is 1e309 and doesn't, and 18e307 is 1.8e308, just past the largest double of
// about 1.798e308. Zero with a huge exponent fits, and so does 1e-400, which is merely too small.
// The function at the end names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, Scan,
    ::testing::Values(
        // Values and the blanks between them.
        ScanCase{"empty_object", "{}", Reading::Strict, "{}"},
        ScanCase{"blanks_around", " \t[ ]\r\n", Reading::Strict, "[]"},
        ScanCase{"blanks_between_tokens", "\t{\n \"a\" :\r\n [1 , 2] ,\"b\":{ } }\n", Reading::Strict,
                 R"({"a":[1,2],"b":{}})"},
        ScanCase{"literals", "[true,false,null]", Reading::Strict, "[true,false,null]"},
        ScanCase{"a_lone_literal", " null ", Reading::Strict, "null"},
        ScanCase{"blanks_inside_strings_stay", R"({ "a b" : " x  y " })", Reading::Strict, R"({"a b":" x  y "})"},
        ScanCase{"members_of_one_name", R"({"a":1, "a":2})", Reading::Strict, R"({"a":1,"a":2})"},
        // Nesting, as deep as the parser takes and no deeper.
        ScanCase{"nesting_at_the_limit", Nested(128), Reading::Strict, Nested(128)},
        ScanCase{"nesting_past_the_limit", Nested(129), Reading::NotJson, ""},
        ScanCase{"very_deep_nesting", std::string(100000, '['), Reading::NotJson, ""},
        ScanCase{"objects_nested_past_the_limit",
                 [] {
                   // Opens 129 objects, puts 1 in the innermost and closes them all, so the text
                   // is well formed and the depth alone can get it refused. It shows that objects
                   // count towards the limit as arrays do.
                   std::string text;
                   for (int i = 0; i < 129; ++i) text += "{\"a\":";
                   return text + "1" + std::string(129, '}');
                 }(),
                 Reading::NotJson, ""},
        // Strings: escapes, UTF-8, surrogates.
        ScanCase{"every_escape", R"(["\"\\\/\b\f\n\r\t\u00e9\u0000"])", Reading::Strict,
                 R"(["\"\\\/\b\f\n\r\t\u00e9\u0000"])"},
        ScanCase{"backslashes_before_quotes", R"([ "a\\" , "b\\\"c" , "\\\\" ])", Reading::Strict,
                 R"(["a\\","b\\\"c","\\\\"])"},
        ScanCase{"raw_utf8", "[\"caf\xC3\xA9 \xF0\x9F\x98\x80\"]", Reading::Strict,
                 "[\"caf\xC3\xA9 \xF0\x9F\x98\x80\"]"},
        ScanCase{"surrogate_pair", R"("\ud83d\ude00")", Reading::Strict, R"("\ud83d\ude00")"},
        ScanCase{"surrogate_pair_in_capitals", R"("\uD83D\uDE00")", Reading::Strict, R"("\uD83D\uDE00")"},
        ScanCase{"lone_high_surrogate", R"("\ud800")", Reading::NotJson, ""},
        ScanCase{"lone_low_surrogate", R"("\ude00")", Reading::NotJson, ""},
        ScanCase{"high_surrogate_then_text", R"("\ud800a")", Reading::NotJson, ""},
        ScanCase{"high_surrogate_then_other_escape", R"("\ud83d\u0041")", Reading::NotJson, ""},
        ScanCase{"surrogates_in_reverse", R"("\ude00\ud83d")", Reading::NotJson, ""},
        ScanCase{"lone_surrogate_in_a_name", R"({"a\udc00":1})", Reading::NotJson, ""},
        ScanCase{"short_unicode_escape", R"(["\u12"])", Reading::NotJson, ""},
        ScanCase{"unknown_escape", R"(["\x41"])", Reading::NotJson, ""},
        ScanCase{"raw_line_feed_in_string", "[\"a\nb\"]", Reading::NotJson, ""},
        ScanCase{"raw_nul", std::string("[\"a\0b\"]", 7), Reading::NotJson, ""},
        ScanCase{"overlong_utf8", "\"\xC0\xAF\"", Reading::NotJson, ""},
        ScanCase{"surrogate_bytes", "\"\xED\xA0\x80\"", Reading::NotJson, ""},
        ScanCase{"ff_byte", "[\"\xFF\"]", Reading::NotJson, ""},
        ScanCase{"unterminated_string", R"(["abc)", Reading::NotJson, ""},
        ScanCase{"byte_order_mark", "\xEF\xBB\xBF{}", Reading::NotJson, ""},
        // Numbers, and those beyond what JSON can carry.
        ScanCase{"numbers", "[0, -0, 1.5, -1.5e+3, 1E-2, 12345678901234567890123, 1e-400, 0.0e999]", Reading::Strict,
                 "[0,-0,1.5,-1.5e+3,1E-2,12345678901234567890123,1e-400,0.0e999]"},
        ScanCase{"near_the_largest_double", "[1e308, 1.7976931348623157e308, 0.1e309, 10e307, -1e308]",
                 Reading::Strict, "[1e308,1.7976931348623157e308,0.1e309,10e307,-1e308]"},
        ScanCase{"huge_exponent", R"({"n":1e400})", Reading::Strict, R"({"n":1e400})", true},
        ScanCase{"huge_negative", "[-1e400]", Reading::Strict, "[-1e400]", true},
        ScanCase{"just_past_the_largest_double", "[1.8e308]", Reading::Strict, "[1.8e308]", true},
        ScanCase{"written_as_a_fraction", "[18e307]", Reading::Strict, "[18e307]", true},
        ScanCase{"small_mantissa_huge_exponent", "[0.01e311]", Reading::Strict, "[0.01e311]", true},
        ScanCase{"exponent_of_many_digits", "[1e99999999999999999999]", Reading::Strict, "[1e99999999999999999999]",
                 true},
        ScanCase{"integer_of_400_digits", "[" + std::string(400, '9') + "]", Reading::Strict,
                 "[" + std::string(400, '9') + "]", true},
        ScanCase{"sign_only", "[-]", Reading::NotJson, ""},
        ScanCase{"point_without_digits", "[1.]", Reading::NotJson, ""},
        ScanCase{"point_first", "[.5]", Reading::NotJson, ""},
        ScanCase{"exponent_without_digits", "[1e+]", Reading::NotJson, ""},
        ScanCase{"plus_sign", "[+1]", Reading::NotJson, ""},
        ScanCase{"two_zeros", "[00]", Reading::NotJson, ""},
        // Shapes.
        ScanCase{"empty", "", Reading::NotJson, ""}, ScanCase{"blanks", "  ", Reading::NotJson, ""},
        ScanCase{"unclosed", R"({"a":)", Reading::NotJson, ""},
        ScanCase{"comma_before_the_end_of_an_array", "[1,]", Reading::NotJson, ""},
        ScanCase{"comma_before_the_end_of_an_object", R"({"a":1,})", Reading::NotJson, ""},
        ScanCase{"missing_comma", "[1 2]", Reading::NotJson, ""},
        ScanCase{"missing_colon", R"({"a" 1})", Reading::NotJson, ""},
        ScanCase{"name_not_a_string", "{1:2}", Reading::NotJson, ""},
        ScanCase{"single_quotes", "{'a':1}", Reading::NotJson, ""},
        ScanCase{"two_values", "{} {}", Reading::NotJson, ""},
        ScanCase{"cut_literal", "[tru]", Reading::NotJson, ""},
        // What the parser reads beyond strict JSON: the scan leaves it to the parser.
        ScanCase{"block_comment", "/* c */ {}", Reading::ParserOnly, ""},
        ScanCase{"line_comment", "{} // c", Reading::ParserOnly, ""},
        ScanCase{"leading_zero", "[01]", Reading::ParserOnly, ""},
        ScanCase{"form_feed_as_blank", "\f{}", Reading::ParserOnly, ""},
        ScanCase{"vertical_tab_as_blank", "[1,\v2]", Reading::ParserOnly, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScanJson, GivesTheValueWithoutTheBlanksAroundIt) {
  std::string text = " \n {\"a\":1}\t ";
  auto scan = wire::ScanJson(text);
  ASSERT_TRUE(scan.has_value());
  // Three blanks come before the value and two after it, so the span runs from 3 up to, but not
  // including, 10.
  EXPECT_EQ(scan->value.Of(text), R"({"a":1})");
}

// The text is laid out to mislead a walk that merely looks for brackets and quotes: one string
// holds }] inside a nested object, one name has an escaped quote, and one string ends in an
// escaped backslash right before its closing quote.
TEST(ForEachMember, GivesEachNameAndValueAsWrittenInOrder) {
  std::string text =
      R"( { "a" : 1 , "b":{"c":[1,{"d":"}]"}]}, "e\"f" : "x\\" ,"g":true, "h" :-2.5e3, "a": [ ] } )";
  auto scan = wire::ScanJson(text);
  ASSERT_TRUE(scan.has_value());
  std::vector<std::pair<std::string, std::string>> members;
  // The callback gets positions into the text, which are turned into strings here, and its result
  // says whether to go on.
  wire::ForEachMember(text, scan->value, [&](const wire::JsonMemberSpan& m) {
    members.emplace_back(m.name.Of(text), m.value.Of(text));
    return true;
  });
  // Names keep their quotes and escapes, and the last value keeps its inner blank, since nothing
  // is decoded or compacted. The name "a" comes twice, as both members are reported.
  EXPECT_EQ(members, (std::vector<std::pair<std::string, std::string>>{{R"("a")", "1"},
                                                                       {R"("b")", R"({"c":[1,{"d":"}]"}]})"},
                                                                       {R"("e\"f")", R"("x\\")"},
                                                                       {R"("g")", "true"},
                                                                       {R"("h")", "-2.5e3"},
                                                                       {R"("a")", "[ ]"}}));
  // The walk stops when asked to.
  size_t seen = 0;
  // The first call makes seen 1 and returns true; the second makes it 2 and returns false, so the
  // other four members are not visited.
  wire::ForEachMember(text, scan->value, [&](const wire::JsonMemberSpan&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2u);
  // Nothing for an empty object, or for a value that is no object.
  wire::ForEachMember("{ }", {0, 3}, [&](const wire::JsonMemberSpan&) { return ++seen, true; });
  // The spans are written by hand and cover all three characters of each text. The callback would
  // raise seen if it were called.
  wire::ForEachMember("[1]", {0, 3}, [&](const wire::JsonMemberSpan&) { return ++seen, true; });
  // Still the 2 left by the stopped walk above, so neither call reached its callback.
  EXPECT_EQ(seen, 2u);
}

TEST(StringSays, ReadsEscapesBeforeComparing) {
  struct Case {
    const char* string;
    const char* ascii;
    bool says;
  } cases[] = {
      {R"("isError")", "isError", true},      {R"("\u0069sError")", "isError", true},
      {R"("\u0069s\u0045rror")", "isError", true}, {R"("isErro")", "isError", false},
      {R"("isErrors")", "isError", false},    {R"("IsError")", "isError", false},
      {R"("a\/b")", "a/b", true},             {R"("\"")", "\"", true},
      {R"("\n")", "\n", true},                {R"("")", "", true},
      {R"("\u00e9")", "e", false},            {R"("\u0000")", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::StringSays(c.string, c.ascii), c.says) << c.string;
}

}  // namespace
