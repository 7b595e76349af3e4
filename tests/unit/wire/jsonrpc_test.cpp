// JSON-RPC builders and the error text of failed answers.
#include <gtest/gtest.h>

#include "wire/json.h"
#include "wire/json_wire.h"
#include "wire/jsonrpc.h"

using web::json::value;

namespace {

// Comparing whole texts also catches a member too many, which looking up single members would not.
std::string Wire(const value& v) { return wire::SerializeJson(v); }

TEST(JsonRpcMessages, AreWrittenWithMembersInNameOrder) {
  EXPECT_EQ(Wire(MakeResult(value::number(7), value::object())), R"({"id":7,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(Wire(MakeError(value::null(), -32700, "Parse error")),
            R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  // The fourth argument becomes the data member. The error above leaves it out, and its text then
  // has no data at all, not a null.
  EXPECT_EQ(Wire(MakeError(value::number(1), -1, "m", wire::String("d"))),
            R"({"error":{"code":-1,"data":"d","message":"m"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_EQ(Wire(MakeNotification("notifications/tools/list_changed")),
            R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  EXPECT_EQ(Wire(MakeRequest(1, "tools/list", value::object())),
            R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{}})");
}

// A client matches an answer to its request by the id, so a string must stay a string and null
// must be written out, not dropped.
TEST(JsonRpcMessages, ResultKeepsTheIdOfWhateverType) {
  EXPECT_EQ(Wire(MakeResult(wire::String("a1"), value::object())), R"({"id":"a1","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(Wire(MakeResult(value::null(), value::object())), R"({"id":null,"jsonrpc":"2.0","result":{}})");
}

// Even an empty text gives one content item, and isError is written when false too, so a reader
// can count on both.
TEST(ToolResult, AlwaysHasOneTextItemAndIsError) {
  EXPECT_EQ(Wire(MakeToolResult("", false)), R"({"content":[{"text":"","type":"text"}],"isError":false})");
  EXPECT_EQ(Wire(MakeToolResult("no", true)), R"({"content":[{"text":"no","type":"text"}],"isError":true})");
}

TEST(AnswerErrorText, ReadsTheErrorMessageOrQuotesTheAnswer) {
  // A message counts only when it is a string, so the number 5 leads to the quoted answer. The
  // quote is written anew from the parsed value: id comes before jsonrpc there, though it arrived
  // after it.
  struct Case {
    const char* answer;
    const char* text;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"locked"}})", "locked"},
      {R"({"jsonrpc":"2.0","id":1})", R"(unexpected answer: {"id":1,"jsonrpc":"2.0"})"},
      {R"({"error":{"message":5}})", R"(unexpected answer: {"error":{"message":5}})"},
      {R"([1])", "unexpected answer: [1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(AnswerErrorText(wire::ParseJson(c.answer)), c.text) << c.answer;
}

}  // namespace
