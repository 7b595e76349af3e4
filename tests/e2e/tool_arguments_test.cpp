// What a product gets of a tools/call's arguments, through the real hub: the text the client
// wrote, byte for byte (its spacing, escapes, number forms, member order and repeated names),
// without the hub's own "instance"; and a line whose arguments are not JSON is still the parse
// error, checked whole although no tree of the arguments is built.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/demo_product.h"
#include "support/mcp_session.h"
#include "support/scripted_tessavo.h"
#include "support/subprocess.h"
#include "wire/json_members.h"

using namespace testsupport;

namespace {

const char* kAnswered = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"ok"}],"isError":false}})";
const char* kParseError = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";

std::string CallLine(int id, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"tessavo_get_grid_state","arguments":)" + arguments + "}}";
}

std::vector<ReceivedRequest> ToolCalls(ScriptedTessavo& product) {
  std::vector<ReceivedRequest> calls;
  for (auto& request : product.Requests())
    if (request.Header("Mcp-Method") == "tools/call") calls.push_back(std::move(request));
  return calls;
}

// The text of params.arguments in a body the product received.
std::string ArgumentsText(const std::string& body) {
  auto params = wire::FindMemberValue(body, "params");
  if (!params) return "(no params)";
  std::string paramsText = body.substr(params->begin, params->end - params->begin);
  auto arguments = wire::FindMemberValue(paramsText, "arguments");
  return arguments ? paramsText.substr(arguments->begin, arguments->end - arguments->begin) : "(no arguments)";
}

// Arrays nested `depth` deep, as a member's value.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class ToolArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteProductPorts(home_.path(), {{"tessavo", product_.port()}});
    hub_.emplace(HubOptions(IsolatedEnvironment(home_.path())));
    session_.emplace(*hub_);
    session_->Initialize();
    ASSERT_EQ(session_->ToolNames().size(), 3u);  // tessavo's tool is known
  }

  // The call's answer line, read until the line of its id comes.
  std::optional<std::string> Call(int id, const std::string& arguments) {
    hub_->WriteLine(CallLine(id, arguments));
    return hub_->ReadLineContaining("\"id\":" + std::to_string(id) + ",", std::chrono::seconds(20));
  }

  ScriptedTessavo product_{ScriptedTessavo::Answering(kAnswered), {"get_grid_state"}};
  TempDir home_;
  std::optional<Subprocess> hub_;
  std::optional<McpSession> session_;
};

// A re-written tree would sort the members, keep one of a repeated name, and write 1.50 as 1.5,
// 1E+2 as 100, "\u0041" as "A" and "\/" as "/": the product gets what the client meant, as it
// wrote it.
TEST_F(ToolArguments, AProductGetsTheArgumentsAsTheClientWroteThem) {
  struct Case {
    std::string sent;
    std::string received;
  } cases[] = {
      {R"({ "z" : 1.50 ,"a":[ 1E+2, -0, 0.0e0, 12345678901234567890123, 1e-400 ], "dup":1, "dup":2,)"
       "\t\"s\":\"\\u0041 \\/ \\\"q\\\" caf\xC3\xA9 \\ud83d\\ude00\"\r}",
       R"({ "z" : 1.50 ,"a":[ 1E+2, -0, 0.0e0, 12345678901234567890123, 1e-400 ], "dup":1, "dup":2,)"
       "\t\"s\":\"\\u0041 \\/ \\\"q\\\" caf\xC3\xA9 \\ud83d\\ude00\"\r}"},
      {"{ }", "{ }"},
      // The hub's own argument goes (the instance it names is the one called); the rest stays as
      // written, only the blanks between the members go.
      {R"({"instance":"TESSAVO" , "z" : 1.50, "b":{"instance":"kept"}})", R"({"z" : 1.50,"b":{"instance":"kept"}})"},
      // An instance that is no string is no choice of the hub's: it is the product's to read.
      {R"({"instance": 2, "b":true})", R"({"instance": 2, "b":true})"},
      // As deep as a request may nest: 128 arrays or objects, the request's own three included.
      {"{\"v\":" + Nested(125) + "}", "{\"v\":" + Nested(125) + "}"},
  };
  int id = 10;
  for (const auto& c : cases) {
    size_t before = ToolCalls(product_).size();
    auto answer = Call(++id, c.sent);
    ASSERT_TRUE(answer) << c.sent;
    EXPECT_NE(answer->find(R"("text":"ok")"), std::string::npos) << *answer;
    auto calls = ToolCalls(product_);
    ASSERT_EQ(calls.size(), before + 1) << c.sent;
    EXPECT_EQ(ArgumentsText(calls.back().body), c.received);
  }
}

// Each is answered -32700 with id null, as a line that is not JSON always is, and nothing reaches
// the product.
TEST_F(ToolArguments, ALineWhoseArgumentsAreNotJsonIsStillTheParseError) {
  const std::string cases[] = {
      R"({"a":1,})",
      R"({"a":1 "b":2})",
      R"({"a":"unended})",
      R"({"a":"\x"})",
      R"({"a":"\udc00"})",   // half of a surrogate pair
      "{\"a\":\"\xFF\"}",    // no UTF-8
      "{\"a\":\"tab\tin a string\"}",
      R"({"a":NaN})",
      R"({"a":1e})",
      R"({"a":[1,2})",
      "{\"v\":" + Nested(126) + "}",  // one level deeper than a request may nest
  };
  for (const auto& arguments : cases) {
    hub_->WriteLine(CallLine(50, arguments));
    auto line = hub_->ReadLineContaining("\"id\":null", std::chrono::seconds(20));
    ASSERT_TRUE(line) << arguments;
    EXPECT_EQ(*line, kParseError) << arguments;
  }
  // A call after them is forwarded: they were answered, none of them sent.
  ASSERT_TRUE(Call(51, "{}"));
  EXPECT_EQ(ToolCalls(product_).size(), 1u);
}

}  // namespace
