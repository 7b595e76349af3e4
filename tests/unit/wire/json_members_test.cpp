// Members spliced into a JSON object text land where the JSON library would have put them, so
// an answer written as text reads the same as one built as a tree.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "wire/json.h"
#include "wire/json_members.h"
#include "wire/json_scan.h"
#include "wire/json_wire.h"

namespace {

TEST(JsonMembers, SetMembersGivesTheTextTheLibraryWouldWrite) {
  struct Case {
    const char* object;
    std::vector<std::pair<std::string, std::string>> members;
  } cases[] = {
      {R"({})", {{"resultType", R"("complete")"}}},
      {R"({"tools":[{"name":"a","x":{"}":"]"}}]})", {{"resultType", R"("complete")"}, {"ttlMs", "0"}}},
      {R"({"content":[],"isError":false})", {{"_meta", R"({"k":1})"}, {"resultType", R"("complete")"}}},
      // A member of the same name is replaced where it stands.
      {R"({"a":1,"resultType":"input_required","z":[1,[2]]})", {{"resultType", R"("complete")"}}},
      // Names with capitals, escapes and letters beyond ASCII keep their order against ASCII names.
      {R"({"Zeta":1,"_x":2,"caf\u00e9":3,"q\"uote":5,"é":4})", {{"_meta", "{}"}, {"r", "true"}}},
      // Whitespace between the tokens of what a product sent.
      {"{ \"b\" : 1 , \"d\" : { \"e\" : null } }", {{"c", "2"}, {"a", "0"}}},
  };
  for (const auto& c : cases) {
    auto tree = wire::ParseJson(c.object);
    for (const auto& [name, value] : c.members) wire::Set(tree, name, wire::ParseJson(value));
    std::string spliced = wire::SetMembers(c.object, c.members);
    EXPECT_EQ(wire::SerializeJson(wire::ParseJson(spliced)), wire::SerializeJson(tree)) << c.object;
    // Text as the hub writes it comes out as the hub would have written it.
    if (wire::SerializeJson(wire::ParseJson(c.object)) == c.object) {
      EXPECT_EQ(spliced, wire::SerializeJson(tree)) << c.object;
    }
  }
}

TEST(JsonMembers, FindsATopLevelMemberAndNoNestedOne) {
  std::string text = R"({"id":{"result":1},"jsonrpc":"2.0","result":{"tools":[]}})";
  auto found = wire::FindMemberValue(text, "result");
  ASSERT_TRUE(found);
  EXPECT_EQ(text.substr(found->begin, found->end - found->begin), R"({"tools":[]})");
  EXPECT_FALSE(wire::FindMemberValue(R"({"a":{"result":1}})", "result"));
}

TEST(JsonMembers, TextThatIsNoObjectIsRefused) {
  for (const char* text : {"", "[]", "{\"a\":1", "{\"a\" 1}", "{\"a\":\"x}", "{1:2}"}) {
    EXPECT_THROW(wire::SetMembers(text, {{"b", "2"}}), std::runtime_error) << text;
  }
}

}  // namespace

namespace {

// A request's one large member is taken out of its line as written, and the rest reads as the
// request did, with {} in its place.
TEST(JsonMembers, TakesOutANestedObjectAsItWasWrittenAndLeavesItsPlaceHeld) {
  struct Case {
    std::string text;
    std::optional<std::string> taken;  // nullopt: the text stays as it was
    std::string left;
  } cases[] = {
      {R"({"id":1,"params":{"name":"t","arguments":{ "z" : 1.50, "a":"\u0041\/" }}})",
       R"({ "z" : 1.50, "a":"\u0041\/" })", R"({"id":1,"params":{"name":"t","arguments":{}}})"},
      // Names as the library reads them, escapes resolved; blanks anywhere.
      {" { \"p\\u0061rams\" : { \"arguments\" :{\"a\":[]} , \"x\":1 } } ", R"({"a":[]})",
       " { \"p\\u0061rams\" : { \"arguments\" :{} , \"x\":1 } } "},
      // Only the member of the member named: a nested one of that name is no concern.
      {R"({"params":{"x":{"arguments":{"a":1}}}})", std::nullopt, ""},
      {R"({"params":{"arguments":[1,2]}})", std::nullopt, ""},
      {R"({"params":"arguments"})", std::nullopt, ""},
      {R"({"params":{}})", std::nullopt, ""},
      // A name twice: which of them the library's tree holds is its own affair, so neither is taken.
      {R"({"params":{"arguments":{"a":1},"arguments":{"b":2}}})", std::nullopt, ""},
      {R"({"params":{"arguments":{"a":1}},"params":{}})", std::nullopt, ""},
      // Not strict JSON (a leading zero the library reads, an unfinished text): nothing taken.
      {R"({"params":{"arguments":{"a":01}}})", std::nullopt, ""},
      {R"({"params":{"arguments":{"a":1}})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    auto taken = wire::TakeOutObjectMember(text, "params", "arguments");
    EXPECT_EQ(taken, c.taken) << c.text;
    EXPECT_EQ(text, c.taken ? c.left : c.text) << c.text;
  }
}

// The hub's own "instance" argument goes; every other member stays as it was written.
TEST(JsonMembers, TakesEveryStringMemberOfANameAndKeepsTheOthersAsWritten) {
  struct Case {
    std::string object;
    std::optional<std::string> taken;
    std::string left;
  } cases[] = {
      {R"({"instance":"tessavo-2" , "z" : 1.50,"n":1E+2})", R"("tessavo-2")", R"({"z" : 1.50,"n":1E+2})"},
      {R"({"a":1, "instance":"x"})", R"("x")", R"({"a":1})"},
      {R"({ "instance" : "x" })", R"("x")", R"({})"},
      // Every one of the name goes, the first one's text comes back; escapes as written.
      {R"({"inst\u0061nce":"\u0041","a":{"instance":"kept"},"instance":"b"})", R"("\u0041")",
       R"({"a":{"instance":"kept"}})"},
      // A member of another type stays, and is passed on.
      {R"({"instance":2,"b":true})", std::nullopt, R"({"instance":2,"b":true})"},
      {R"({ })", std::nullopt, R"({ })"},
  };
  for (const auto& c : cases) {
    std::string object = c.object;
    ASSERT_TRUE(wire::ScanJson(object)) << c.object;
    auto taken = wire::TakeStringMembers(object, "instance");
    EXPECT_EQ(taken, c.taken) << c.object;
    EXPECT_EQ(object, c.left) << c.object;
  }
}

}  // namespace
