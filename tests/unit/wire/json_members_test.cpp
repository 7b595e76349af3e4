// Members spliced into a JSON object text land where the JSON library would have put them, so
// an answer written as text reads the same as one built as a tree.
#include <gtest/gtest.h>

#include "wire/json.h"
#include "wire/json_members.h"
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
