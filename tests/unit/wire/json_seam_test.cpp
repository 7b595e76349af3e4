// The seam over the JSON library's values: UTF-8 names and texts in, the same UTF-8 out, on every
// system (where the library's own text is UTF-16 too).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/json.h"
#include "wire/json_wire.h"

using web::json::value;

namespace {

// A name or text of each kind the hub meets: ASCII, two-, three- and four-byte UTF-8, an escape.
const std::vector<std::string> kTexts = {"name", "caf\xC3\xA9", "\xE2\x82\xAC\xE6\x97\xA5", "\xF0\x9F\x98\x80 x",
                                         "q\"b\\", ""};

TEST(JsonSeam, TextsComeBackAsTheyWereGiven) {
  for (const auto& text : kTexts) {
    EXPECT_EQ(wire::Text(wire::String(text)), text);
    EXPECT_EQ(wire::Text(wire::ParseJson(wire::SerializeJson(wire::String(text)))), text);
  }
  EXPECT_EQ(wire::SerializeJson(wire::String("caf\xC3\xA9")), "\"caf\xC3\xA9\"");
  EXPECT_THROW(wire::Text(value::number(1)), web::json::json_exception);
}

TEST(JsonSeam, MembersAreFoundSetAndErasedByTheirUtf8Names) {
  value object = value::object();
  for (size_t i = 0; i < kTexts.size(); ++i) wire::Set(object, kTexts[i], value::number(static_cast<int>(i)));
  for (size_t i = 0; i < kTexts.size(); ++i) {
    const value* found = wire::Find(object, kTexts[i]);
    ASSERT_NE(found, nullptr) << kTexts[i];
    EXPECT_EQ(found->as_integer(), static_cast<int>(i));
    EXPECT_EQ(wire::At(object, kTexts[i]).as_integer(), static_cast<int>(i));
  }
  EXPECT_EQ(wire::Find(object, "Name"), nullptr);
  EXPECT_THROW(wire::At(object, "missing"), web::json::json_exception);

  wire::Set(object, "name", wire::String("replaced"));
  EXPECT_EQ(wire::Text(*wire::Find(object, "name")), "replaced");
  wire::Member(object, "added") = value::boolean(true);
  EXPECT_TRUE(wire::At(object, "added").as_bool());
  wire::Erase(object, "caf\xC3\xA9");
  wire::Erase(object, "never there");
  EXPECT_EQ(wire::Find(object, "caf\xC3\xA9"), nullptr);
  EXPECT_EQ(object.size(), kTexts.size());
}

TEST(JsonSeam, FindAndEraseAcceptValuesThatAreNoObjects) {
  for (value v : {value::null(), value::number(1), wire::String("name"), value::array({value::number(1)})}) {
    EXPECT_EQ(wire::Find(v, "name"), nullptr);
    EXPECT_NO_THROW(wire::Erase(v, "name"));
  }
}

TEST(JsonSeam, MembersAreWalkedInNameOrderWithTheirUtf8Names) {
  value object = wire::ParseJson(R"({"b":1,"a":2,"caf\u00e9":3,"A":4})");
  std::vector<std::string> names;
  std::vector<int> numbers;
  for (const auto& member : wire::Members(object)) {
    names.push_back(std::string(member.name));
    numbers.push_back(member.value.as_integer());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "b", "caf\xC3\xA9"}));
  EXPECT_EQ(numbers, (std::vector<int>{4, 2, 1, 3}));
  EXPECT_EQ(wire::Members(value::object()).size(), 0u);
  // The cast keeps the statement an expression: bare, it reads as a declaration to some compilers.
  EXPECT_THROW(static_cast<void>(wire::Members(value::array())), web::json::json_exception);
}

TEST(JsonSeam, UncheckedSerializationIsTheCompactUtf8Text) {
  value object = value::object();
  wire::Set(object, "\xE2\x82\xAC", wire::String("line\nbreak"));
  wire::Set(object, "a", value::array({value::null(), value::boolean(false)}));
  EXPECT_EQ(wire::SerializeUnchecked(object), "{\"a\":[null,false],\"\xE2\x82\xAC\":\"line\\nbreak\"}");
}

}  // namespace
