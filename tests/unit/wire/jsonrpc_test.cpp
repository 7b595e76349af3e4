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

// The id of a line: its text as sent for a number in JSON's strict form that the parser reads as
// that member; else the compact JSON of the value read.
TEST(RequestIdOfALine, KeepsTheTextANumberWasSentWith) {
  struct Case {
    std::string line;
    std::string text;
    bool rewritten;  // the value read would be written otherwise
    bool beyondJson;
  } cases[] = {
      {R"({"id":7})", "7", false, false},
      {R"({"id":"7"})", R"("7")", false, false},
      {R"({"id":null})", "null", false, false},
      {R"({"method":"ping"})", "null", false, false},
      {R"({"id":18446744073709551616})", "18446744073709551616", true, false},
      {R"({"id":18446744073709551615})", "18446744073709551615", false, false},
      {R"({"id":1e-400})", "1e-400", true, false},
      {R"({"id":-0})", "-0", true, false},
      {R"({"id":2.50E+1})", "2.50E+1", true, false},
      {R"( { "jsonrpc" : "2.0" , "id" : 1.0 } )", "1.0", true, false},
      {R"({"\u0069d":1.0})", "1.0", true, false},
      {R"({"params":{"id":3.0,"x":"\"id\":4.0"},"id":5.0})", "5.0", true, false},
      {R"({"id":1e400})", "1e400", true, true},
      {R"({"id":-1e400})", "-1e400", true, true},
      // Not JSON's own spelling (the parser takes it): written as read.
      {R"({"id":01})", "1", false, false},
      // A comment before the id: the line is not read further, the id written as read.
      {R"({"a":1 /* x */,"id":1.0})", "1", false, false},
  };
  for (const auto& c : cases) {
    RequestId id(wire::ParseJson(c.line), c.line);
    EXPECT_EQ(id.Text(), c.text) << c.line;
    EXPECT_EQ(id.IsRewritten(), c.rewritten) << c.line;
    EXPECT_EQ(id.IsBeyondJson(), c.beyondJson) << c.line;
  }
}

TEST(RequestIdOfALine, IsEchoedIntoTheAnswersOfItsRequest) {
  std::string line = R"({"id":18446744073709551616})";
  RequestId id(wire::ParseJson(line), line);
  EXPECT_EQ(id.Echo(Wire(MakeResult(id.Value(), value::object()))), R"({"id":18446744073709551616,"jsonrpc":"2.0","result":{}})");
  // A member "id" inside the error's data is the data's own (how the number is written differs
  // between systems: 1.8446744073709552e+19 here, e+019 through msvcrt).
  value data = wire::ParseJson(R"({"id":18446744073709551616})");
  EXPECT_EQ(id.Echo(Wire(MakeError(id.Value(), -1, "m", data))),
            R"({"error":{"code":-1,"data":)" + Wire(data) + R"(,"message":"m"},"id":18446744073709551616,"jsonrpc":"2.0"})");
  // An answer without the id as read is left as it is.
  EXPECT_EQ(id.Echo(R"({"id":1,"jsonrpc":"2.0"})"), R"({"id":1,"jsonrpc":"2.0"})");
  // An id written as read is never touched.
  RequestId plain(wire::ParseJson(R"({"id":3})"), R"({"id":3})");
  EXPECT_EQ(plain.Echo(R"({"id":3,"x":1})"), R"({"id":3,"x":1})");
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
