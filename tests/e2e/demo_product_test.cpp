// The demo product as other programs run it: its command line, its ready line, its answers over
// HTTP and the ways it ends.
#include <gtest/gtest.h>

#include <signal.h>

#include "instances/instance_call.h"
#include "wire/json_wire.h"
#include "support/loopback_server.h"

using namespace testsupport;
using web::json::value;

namespace {

// The binary goes first as the program name and the arguments follow it. PATH is written last into
// the by-value map, so it replaces a PATH the caller may have passed.
Subprocess::Options DemoOptions(std::vector<std::string> arguments, std::map<std::string, std::string> env = {}) {
  Subprocess::Options options;
  options.argv = {DemoProductBinary()};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  env["PATH"] = "/usr/bin:/bin";
  options.env = env;
  return options;
}

// Blocks on the task until the exchange is over, so an exception raised in it comes out of this
// call. The test of unknown paths relies on that.
value Post(int port, const std::string& path, const std::string& method, value params = value::object()) {
  return CallInstance("http://localhost:" + std::to_string(port) + path, method, std::move(params),
                      wire::ParseJson(R"({"name":"t","version":"1"})"), 5)
      .get();
}

TEST(DemoProduct, PrintsReadyWithItsPortAndEndsWhenStdinCloses) {
  // Picked before the start, so that the whole ready line can be compared and not only its
  // beginning.
  int port = FreeListenerPort();
  Subprocess demo(DemoOptions({"--product", "hostra", "--port", std::to_string(port)}));
  EXPECT_EQ(demo.ReadLine(), "ready " + std::to_string(port));
  demo.CloseStdin();
  EXPECT_EQ(demo.Wait(), 0);
}

TEST(DemoProduct, EndsOnSigtermAndSigint) {
  for (int signal : {SIGTERM, SIGINT}) {
    Subprocess demo(DemoOptions({"--product", "garvel", "--port", "0"}));
    // The port is not known beforehand here, so only the word is matched. Waiting for the line
    // keeps the signal from arriving during startup.
    ASSERT_TRUE(demo.ReadLineContaining("ready "));
    demo.Kill(signal);
    EXPECT_EQ(demo.Wait(), 0) << signal;
  }
}

TEST(DemoProduct, TakesItsPortFromTheOverrideWhenNoneIsGiven) {
  int port = FreeListenerPort();
  Subprocess demo(DemoOptions({"--product", "kelvra"}, {{"ZELMORAMCPHUB_PORT", std::to_string(port)}}));
  EXPECT_EQ(demo.ReadLine(), "ready " + std::to_string(port));
}

TEST(DemoProduct, RefusesAWrongCommandLine) {
  // Each row is wrong in one way: no product, an id with a capital letter, a slot of 21, a label
  // without its "slot=" part, an unknown option, and an option without its value.
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"--product", "Mirrow"},
      {"--product", "mirrow", "--slot", "21"},
      {"--product", "mirrow", "--label", "3"},
      {"--product", "mirrow", "--bogus"},
      {"--product", "mirrow", "--port"},
  };
  for (const auto& line : lines) {
    Subprocess demo(DemoOptions(line));
    EXPECT_EQ(demo.Wait(), 2);
    EXPECT_NE(demo.Stderr().find("usage: zelmora-demo-product --product <id>"), std::string::npos);
  }
}

TEST(DemoProduct, AnswersDiscoverListAndCallPerSlot) {
  // The slot shows in the path (/tessavo-2/), "2=Test tenant" ties the label to that slot, and the
  // pid comes back unchanged in the discovery answer.
  DemoProduct demo("tessavo", {"--slot", "2", "--label", "2=Test tenant", "--pid", "77"});
  auto discover = Post(demo.port(), "/tessavo-2/", "server/discover");
  // Comparing the whole text also catches a member too many; the expected keys stand in
  // alphabetical order.
  EXPECT_EQ(wire::SerializeJson(discover),
            R"({"id":1,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":)"
            R"({"label":"Test tenant","name":"tessavo","pid":77,"version":"24.1.0"}}}})");
  auto tools = Post(demo.port(), "/tessavo-2/", "tools/list").at("result").at("tools");
  // A set counts distinct names, so a tool listed twice cannot help to reach the minimum of four.
  std::set<std::string> names;
  for (const auto& tool : tools.as_array()) {
    names.insert(tool.at("name").as_string());
    EXPECT_FALSE(tool.at("description").as_string().empty());
    EXPECT_EQ(tool.at("inputSchema").at("type").as_string(), "object");
  }
  EXPECT_TRUE(names.count("get_started"));
  EXPECT_GE(names.size(), 4u);
  EXPECT_LE(names.size(), 6u);
  auto call = Post(demo.port(), "/tessavo-2/", "tools/call",
                   wire::ParseJson(R"({"name":"filter_grid","arguments":{"grid":"Contacts","column":"Company",)"
                                   R"("contains":"north"}})"));
  auto result = call.at("result");
  EXPECT_FALSE(result.at("isError").as_bool());
  EXPECT_TRUE(result.has_field("resultType"));
  EXPECT_TRUE(result.has_field("_meta"));
  // The text of the content is itself a JSON document and has to be parsed a second time.
  EXPECT_EQ(wire::ParseJson(result.at("content").at(0).at("text").as_string()).at("rowCount").as_integer(), 2);
  auto unknown = Post(demo.port(), "/tessavo-2/", "tools/call", wire::ParseJson(R"({"name":"nope"})"));
  // An unknown tool is answered with a result marked as an error; a JSON-RPC error would have no
  // "result" and at() would throw.
  EXPECT_TRUE(unknown.at("result").at("isError").as_bool());
}

TEST(DemoProduct, UnknownPathsAndOtherMethodsGetAnHtmlNotFoundPage) {
  DemoProduct demo("pellin", {});
  for (const char* path : {"/pellin-2/", "/", "/tessavo/"}) {
    // The HTML page cannot be parsed as JSON, so JsonError is the expected way out. Any other
    // exception leaves the loop and fails the test.
    try {
      Post(demo.port(), path, "server/discover");
      ADD_FAILURE() << path << " answered";
    } catch (const wire::JsonError&) {
    }
  }
  EXPECT_TRUE(Post(demo.port(), "/pellin/", "server/discover").has_field("result"));
}

TEST(DemoProduct, LogsEveryRequestWithItsHeadersAndBody) {
  TempDir folder;
  DemoProduct demo("lormet", {"--log-requests", folder / "log.jsonl"});
  Post(demo.port(), "/lormet/", "tools/call", wire::ParseJson(R"({"name":"caf\u00e9","arguments":{}})"));
  auto lines = ReadFile(folder / "log.jsonl");
  // The log holds one JSON object per line; the first line belongs to the only request made here.
  auto entry = wire::ParseJson(lines.substr(0, lines.find('\n')));
  EXPECT_EQ(entry.at("method").as_string(), "POST");
  EXPECT_EQ(entry.at("path").as_string(), "/lormet/");
  // The name is not plain ASCII, so the header carries it in an encoded wrapping, while the body
  // below keeps it as JSON text.
  EXPECT_EQ(entry.at("headers").at("Mcp-Name").as_string(), "=?base64?Y2Fmw6k=?=");
  EXPECT_EQ(entry.at("headers").at("MCP-Protocol-Version").as_string(), "2026-07-28");
  EXPECT_EQ(wire::ParseJson(entry.at("body").as_string()).at("params").at("name").as_string(), "caf\u00e9");
}

}  // namespace
