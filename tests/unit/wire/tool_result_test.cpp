// Tool results kept as text: a product's answer read into one without a tree says what the parsed
// answer says, decides isError alike, leaves the same cases to the parsed answer, and becomes the
// same answer line as a tree would.
#include <gtest/gtest.h>

#include <optional>

#include "wire/json.h"
#include "wire/json_values.h"
#include "wire/json_wire.h"
#include "wire/jsonrpc.h"
#include "wire/tool_result.h"

using web::json::value;

namespace {

// One answer of a product and what splicing must make of it. The text is the exact result object
// expected in the answer line; when it is nullopt the splice has to decline, and the two flags are
// not looked at. The flags default to false, so only the cases that differ name them.
struct SpliceCase {
  const char* name;
  std::string answer;
  std::optional<std::string> text;  // nothing: left to the parsed answer
  bool reportsError = false;
  bool holdsNumberJsonCannotCarry = false;
};

// The case's name, so that a test's name reads the same in every build (the default print
// shows the struct's bytes, heap addresses included).
void PrintTo(const SpliceCase& c, std::ostream* os) { *os << c.name; }

class Splice : public ::testing::TestWithParam<SpliceCase> {};

// What the hub makes of the parsed answer: its object result without resultType and _meta.
value TreeResult(const std::string& answer) {
  // At throws when there is no result, so this may be called only for answers the splice has
  // accepted.
  value result = wire::At(wire::ParseJson(answer), "result");
  wire::Erase(result, "resultType");
  wire::Erase(result, "_meta");
  return result;
}

// Each accepted answer goes two ways, spliced as text and parsed as a tree, and both must agree.
// The flags are also compared with the table, so that the two ways cannot pass by being wrong
// alike.
TEST_P(Splice, SaysWhatTheParsedAnswerSays) {
  const SpliceCase& c = GetParam();
  auto spliced = wire::SpliceToolResult(c.answer);
  // Returns before the tree is built, since some declined answers do not parse or have no result,
  // and TreeResult would throw on them.
  if (!c.text) {
    EXPECT_FALSE(spliced.has_value());
    return;
  }
  ASSERT_TRUE(spliced.has_value());
  ASSERT_TRUE(spliced->result.IsText());
  value tree = TreeResult(c.answer);
  EXPECT_TRUE(wire::SameJson(spliced->result.ToJson(), tree));
  const value* isError = wire::Find(tree, "isError");
  // Only the boolean true reports an error: the string "true" and the number 1 do not, though both
  // stay in the result as written.
  EXPECT_EQ(spliced->reportsError, isError != nullptr && isError->is_boolean() && isError->as_bool());
  EXPECT_EQ(spliced->reportsError, c.reportsError);
  EXPECT_EQ(spliced->result.HoldsNumberJsonCannotCarry(), wire::HoldsNumberJsonCannotCarry(tree));
  EXPECT_EQ(spliced->result.HoldsNumberJsonCannotCarry(), c.holdsNumberJsonCannotCarry);
  EXPECT_EQ(spliced->result.TakeAnswerText(value::number(1)), R"({"id":1,"jsonrpc":"2.0","result":)" + *c.text + "}");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Splice,
    ::testing::Values(
        SpliceCase{"result_type_and_meta_are_taken_out",
                   R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete","_meta":{"a":1},)"
                   R"("content":[{"type":"text","text":"ok"}],"structuredContent":{"rows":2}}})",
                   R"({"content":[{"type":"text","text":"ok"}],"structuredContent":{"rows":2}})"},
        SpliceCase{"members_keep_the_products_order_and_blanks_go",
                   "{\n \"result\" : {\n  \"z\" : [ 1 , 2 ],\n  \"content\" : [ ],\n  \"_meta\" : { }\n },\n"
                   " \"id\" : 1, \"jsonrpc\" : \"2.0\"\n}\n",
                   R"({"z":[1,2],"content":[]})"},
        SpliceCase{"meta_last", R"({"result":{"a":1,"_meta":{}}})", R"({"a":1})"},
        SpliceCase{"only_members_taken_out", R"({"result":{"_meta":{},"resultType":"complete"}})", "{}"},
        SpliceCase{"empty_result", R"({"result":{}})", "{}"},
        SpliceCase{"is_error_true", R"({"result":{"content":[],"isError":true}})", R"({"content":[],"isError":true})",
                   true},
        SpliceCase{"is_error_false", R"({"result":{"isError":false}})", R"({"isError":false})"},
        SpliceCase{"is_error_as_a_string", R"({"result":{"isError":"true"}})", R"({"isError":"true"})"},
        SpliceCase{"is_error_as_a_number", R"({"result":{"isError":1}})", R"({"isError":1})"},
        SpliceCase{"names_written_with_escapes", R"({"r\u0065sult":{"\u0069sError" : true,"_m\u0065ta":{}}})",
                   R"({"\u0069sError":true})", true},
        SpliceCase{"escapes_and_numbers_as_written", R"({"result":{"t":"caf\u00e9 \/ \ud83d\ude00","n":[1.0,-0,1e2]}})",
                   R"({"t":"caf\u00e9 \/ \ud83d\ude00","n":[1.0,-0,1e2]})"},
        SpliceCase{"error_besides_the_result", R"({"error":{"message":"x"},"result":{"a":1}})", R"({"a":1})"},
        SpliceCase{"other_members_of_one_name_are_all_kept", R"({"result":{"a":1,"a":2}})", R"({"a":1,"a":2})"},
        // A number beyond JSON: only where the client would get it.
        SpliceCase{"beyond_json_in_the_content", R"({"result":{"content":[],"n":1e400}})",
                   R"({"content":[],"n":1e400})", false, true},
        SpliceCase{"beyond_json_in_meta_is_taken_out", R"({"result":{"_meta":{"n":1e400},"a":1}})", R"({"a":1})"},
        SpliceCase{"beyond_json_outside_the_result", R"({"id":1e400,"result":{"a":1}})", R"({"a":1})"},
        // Left to the parsed answer.
        SpliceCase{"error_answer", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"grid locked"}})",
                   std::nullopt},
        SpliceCase{"no_result", R"({"jsonrpc":"2.0","id":1})", std::nullopt},
        SpliceCase{"result_not_an_object", R"({"result":[1,2]})", std::nullopt},
        SpliceCase{"result_a_string", R"({"result":"ok"})", std::nullopt},
        SpliceCase{"result_twice", R"({"result":{"a":1},"result":{"b":2}})", std::nullopt},
        SpliceCase{"is_error_twice", R"({"result":{"isError":true,"isError":false}})", std::nullopt},
        SpliceCase{"meta_twice", R"({"result":{"_meta":{},"a":1,"_meta":{}}})", std::nullopt},
        SpliceCase{"result_type_twice", R"({"result":{"resultType":"a","resultType":"b"}})", std::nullopt},
        SpliceCase{"not_an_object", R"([{"result":{}}])", std::nullopt},
        SpliceCase{"not_strict_json", R"({"result":{"a":1} /* comment */})", std::nullopt},
        SpliceCase{"not_json", R"({"result":{"a":1})", std::nullopt},
        SpliceCase{"not_utf8", "{\"result\":{\"a\":\"\xC0\xAF\"}}", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives a result that is held as text, by wrapping the object in an answer and splicing it. ASSERT
// macros cannot be used in a function that returns a value, so a declined splice is recorded as a
// failure and a null tree is returned, which spares the caller from reading an empty optional.
wire::ToolResult TextResult(const std::string& object) {
  auto spliced = wire::SpliceToolResult(R"({"result":)" + object + "}");
  EXPECT_TRUE(spliced.has_value()) << object;
  return spliced ? std::move(spliced->result) : wire::ToolResult(value::null());
}

TEST(ToolResult, ATextAnswerHasTheEnvelopeOfATreeAnswer) {
  // The ids are already in compact form, so the same characters can be put straight into the
  // expected line. They cover a number, a string, null, a negative number and an object.
  for (const char* id : {"7", R"("a1")", "null", "-3", R"({"x":[1]})"}) {
    value idValue = wire::ParseJson(id);
    // As text the result keeps b before a, while the tree below is written with a first. The two
    // lines therefore differ as strings and are compared as JSON at the end.
    std::string text = TextResult(R"({"b":1,"a":"x"})").TakeAnswerText(idValue);
    EXPECT_EQ(text, std::string(R"({"id":)") + id + R"(,"jsonrpc":"2.0","result":{"b":1,"a":"x"}})");
    wire::ToolResult tree(wire::ParseJson(R"({"b":1,"a":"x"})"));
    EXPECT_EQ(tree.TakeAnswerText(idValue),
              wire::SerializeJson(MakeResult(idValue, wire::ParseJson(R"({"a":"x","b":1})"))));
    // And says the same as the message the hub would write of the tree.
    EXPECT_TRUE(wire::SameJson(wire::ParseJson(text), MakeResult(idValue, wire::ParseJson(R"({"a":"x","b":1})"))));
  }
}

TEST(ToolResult, LeadingMembersGoInFrontOfATextAndReplaceOneOfTheirName) {
  struct Case {
    std::string object;
    std::string expected;
  } cases[] = {
      {R"({"content":[]})", R"({"_meta":{"k":1},"content":[]})"},
      {"{}", R"({"_meta":{"k":1}})"},
      {R"({"a":1,"_meta":2,"b":3})", R"({"_meta":{"k":1},"a":1,"b":3})"},
      {R"({"_meta":2})", R"({"_meta":{"k":1}})"},
      {R"({"\u005fmeta":2,"a":[{"_meta":3}]})", R"({"_meta":{"k":1},"a":[{"_meta":3}]})"},
  };
  for (const auto& c : cases) {
    wire::ToolResult result = TextResult(c.object);
    result.SetLeadingMember("_meta", wire::ParseJson(R"({"k":1})"));
    EXPECT_EQ(result.TakeAnswerText(value::number(1)), R"({"id":1,"jsonrpc":"2.0","result":)" + c.expected + "}")
        << c.object;
  }
  wire::ToolResult result = TextResult(R"({"content":[]})");
  result.SetLeadingMember("_meta", value::object());
  // Each new member goes in front of those set before, so the one set last is written first:
  // resultType, then _meta, then content.
  result.SetLeadingMember("resultType", wire::String("complete"));
  // Turned into a tree, the members are sorted by name instead, so the order of setting shows only
  // in the answer text. ToJson leaves the result usable for the call that follows.
  EXPECT_EQ(wire::SerializeJson(result.ToJson()), R"({"_meta":{},"content":[],"resultType":"complete"})");
  EXPECT_EQ(result.TakeAnswerText(value::number(2)),
            R"({"id":2,"jsonrpc":"2.0","result":{"resultType":"complete","_meta":{},"content":[]}})");

  // A tree sets the member as any other.
  wire::ToolResult tree(wire::ParseJson(R"({"content":[],"_meta":1})"));
  // The old value 1 is replaced, and the member takes its place by name order, as a tree has no
  // front to put it at.
  tree.SetLeadingMember("_meta", value::object());
  EXPECT_EQ(wire::SerializeJson(tree.TakeJson()), R"({"_meta":{},"content":[]})");
}

TEST(ToolResult, KnowsWhetherItHoldsANumberJsonCannotCarry) {
  // 1e400 is valid JSON text but reads as infinity, which the serializer refuses; the flag tells
  // of it without the result having to be written.
  wire::ToolResult text = TextResult(R"({"a":1e400,"b":2})");
  EXPECT_TRUE(text.HoldsNumberJsonCannotCarry());
  // Replacing the member that held it clears it; setting one that holds it sets it.
  text.SetLeadingMember("a", value::number(1));
  // Only 1 and 2 are left now. The flag has to follow the current members and not remember what
  // the text held when it was spliced.
  EXPECT_FALSE(text.HoldsNumberJsonCannotCarry());
  // The number lies inside an array, so for a tree the search has to go below the top members.
  wire::ToolResult tree(wire::ParseJson(R"({"a":[1e400]})"));
  EXPECT_TRUE(tree.HoldsNumberJsonCannotCarry());
  EXPECT_FALSE(wire::ToolResult(MakeToolResult("ok", false)).HoldsNumberJsonCannotCarry());
}

}  // namespace
