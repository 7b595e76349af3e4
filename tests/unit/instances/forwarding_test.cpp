// Forwarding of product tool calls to demo product instances and scripted listeners on loopback:
// which instance is chosen, the texts of every failure, what reaches the instance, the trace.
#include <gtest/gtest.h>

#include <sstream>

#include "instances/forwarding.h"
#include "wire/json.h"
#include "wire/jsonrpc.h"
#include "wire/json_wire.h"
#include "wire/tool_result.h"
#include "support/loopback_server.h"
#include "support/scripted_tessavo.h"
#include "support/test_settings.h"
#include "trace/error_echo.h"

using testsupport::DemoProduct;
using testsupport::LoopbackServer;
using testsupport::ReceivedRequest;
using web::json::value;

namespace {

const ProductInfo& Tessavo() { return *FindProductById("tessavo"); }

value ClientInfo() { return wire::ParseJson(R"({"name":"test client","version":"1"})"); }

// The exact wording is compared, alone and after the sentence about an instance that was not
// found, so a change to the hub's text has to be made here as well.
const std::string kNotRunning =
    "tessavo is not running on this computer: ask the user to start it, with its AI listener on (AI Settings), then "
    "call the tool again.";
// Built from two parts: the instance name with "answers nothing for now: ", then the reason that
// discovery put into the record.
const std::string kBusy = "tessavo answers nothing for now: busy: no answer within a few seconds. Try again later.";

// Reads only the first content item, which is where the hub's own failure texts and the demo's
// answers stand.
std::string ResultText(const value& result) { return wire::Text(wire::At(wire::At(result, "content").at(0), "text")); }

bool IsError(const value& result) { return wire::At(result, "isError").as_bool(); }

// The forwarding the hub runs, its task waited on here.
wire::ToolResult ForwardAndWait(const ProductInfo& product, const std::string& tool, value arguments) {
  // get() blocks until the task is done. The result is moved out of what the task returns, so a
  // large text is not copied on the way.
  return std::move(*ForwardProductToolAsync(product, tool, std::move(arguments), ClientInfo()).get());
}

// A newline at the end adds no empty last line, which matters where each line of a request log is
// parsed as JSON.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Forward and ForwardAsPassedOn run the same call against tessavo. Tests that care whether a
// result stayed text use the second; the others take the JSON of the first. TearDown removes the
// port setting so that no later test reaches this one's demo.
class Forwarding : public ::testing::Test {
 protected:
  void PointAt(int port) { testsupport::WriteListenerPorts({{"tessavo", std::to_string(port)}}); }
  void TearDown() override { testsupport::ClearSettings(); }

  // The call, with the trace lines it wrote (their echo on standard error, "Tools"/"Call" lines only).
  value Forward(const std::string& tool, const std::string& arguments, std::vector<std::string>* trace = nullptr) {
    return ForwardAsPassedOn(tool, arguments, trace).ToJson();
  }
  // The same, the result as it is passed on (a large one as text).
  wire::ToolResult ForwardAsPassedOn(const std::string& tool, const std::string& arguments,
                                     std::vector<std::string>* trace = nullptr) {
    ::testing::internal::CaptureStderr();
    wire::ToolResult result = ForwardAndWait(Tessavo(), tool, wire::ParseJson(arguments));
    // The echo has to be written out before the capture ends, or the last trace lines could be
    // missing from the captured text.
    FlushStandardErrorEcho(std::chrono::seconds(5));
    std::string echoed = ::testing::internal::GetCapturedStderr();
    if (trace != nullptr) {
      // Cleared first, so the vector holds the lines of this call alone even when a caller passes
      // the same one again.
      trace->clear();
      for (const auto& line : Lines(echoed)) {
        // The prefix is 15 characters long, its space included, and rfind from position 0 tests
        // whether the line starts with it. "ZelmoraMCPHub: get_started on tessavo: sent" is kept
        // as "get_started on tessavo: sent"; other output on standard error is dropped.
        if (line.rfind("ZelmoraMCPHub: ", 0) == 0) trace->push_back(line.substr(15));
      }
    }
    return result;
  }
};

// The trace line without its elapsed time, which only has to be there.
std::string WithoutElapsed(const std::string& line) {
  // The last comma is the one before the time. Messages may hold commas of their own, as in "it
  // was closed, or its AI listener is off", and cutting at the first would lose half the text.
  auto comma = line.rfind(", ");
  // EXPECT and not ASSERT, because an ASSERT can only be used in a function returning void.
  EXPECT_NE(comma, std::string::npos) << line;
  EXPECT_EQ(line.substr(line.size() - 3), " ms") << line;
  return line.substr(0, comma);
}

TEST_F(Forwarding, TheOnlyInstanceAnswersWithoutItsResultTypeAndMeta) {
  DemoProduct demo("tessavo", {"--label", "1=Sales tenant"});
  PointAt(demo.port());
  std::vector<std::string> trace;
  value result = Forward("get_grid_state", R"({"grid":"Tasks"})", &trace);
  EXPECT_FALSE(IsError(result));
  EXPECT_FALSE(HasMember(result, "resultType"));
  EXPECT_FALSE(HasMember(result, "_meta"));
  // With exactly two members left, nothing else from the instance's envelope can have slipped
  // through beside the two names checked above.
  EXPECT_EQ(result.size(), 2u);  // content and isError
  // The tool's text is itself JSON, so it is parsed a second time to reach the grid's data.
  auto grid = wire::ParseJson(ResultText(result));
  EXPECT_EQ(wire::Text(wire::At(grid, "grid")), "Tasks");
  EXPECT_EQ(wire::At(grid, "rowCount").as_integer(), 3);
  // A call that reaches an instance writes two lines, one when it is sent and one when it ends;
  // only the second carries the elapsed time.
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0], "get_grid_state on tessavo: sent");
  EXPECT_EQ(WithoutElapsed(trace[1]), "get_grid_state on tessavo: answered");
}

TEST_F(Forwarding, TheInstanceIsChosenOrTheFailureSaysWhatToDo) {
  // Two slots run and only the first has a label, so the list of choices shows both forms: the
  // name with its label in parentheses, and the bare name.
  DemoProduct demo("tessavo", {"--slot", "1", "--slot", "2", "--label", "1=Sales tenant"});
  PointAt(demo.port());
  // An empty instance counts as none given. Names match regardless of case, so "TESSAVO-2" calls
  // tessavo-2. A slot that does not run and another product's name fail alike, with the list of
  // those that do answer.
  struct Case {
    const char* arguments;
    const char* callsInstance;  // nullptr: the call fails with the text
    std::string text;
  } cases[] = {
      {R"({})", nullptr, "Several tessavo instances run: pass instance, one of tessavo (Sales tenant); tessavo-2."},
      {R"({"instance":""})", nullptr,
       "Several tessavo instances run: pass instance, one of tessavo (Sales tenant); tessavo-2."},
      {R"({"instance":"TESSAVO-2"})", "tessavo-2", ""},
      {R"({"instance":"tessavo"})", "tessavo", ""},
      {R"({"instance":"tessavo-3"})", nullptr,
       "'tessavo-3' is no tessavo instance answering now. Those answering: tessavo (Sales tenant); tessavo-2."},
      {R"({"instance":"mirrow"})", nullptr,
       "'mirrow' is no tessavo instance answering now. Those answering: tessavo (Sales tenant); tessavo-2."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> trace;
    value result = Forward("get_started", c.arguments, &trace);
    if (c.callsInstance == nullptr) {
      EXPECT_TRUE(IsError(result)) << c.arguments;
      EXPECT_EQ(ResultText(result), c.text) << c.arguments;
      // No instance was chosen, so nothing was sent and no trace line may exist.
      EXPECT_TRUE(trace.empty()) << c.arguments;
      continue;
    }
    EXPECT_FALSE(IsError(result)) << c.arguments;
    // The demo's text names the instance in parentheses, which proves who answered. The closing
    // parenthesis counts: "(tessavo)" is not found within "(tessavo-2)".
    EXPECT_NE(ResultText(result).find(std::string("(") + c.callsInstance + ")"), std::string::npos) << c.arguments;
    ASSERT_EQ(trace.size(), 2u) << c.arguments;
    EXPECT_EQ(trace[0], std::string("get_started on ") + c.callsInstance + ": sent");
  }
}

TEST_F(Forwarding, NoProductRunningIsExplained) {
  PointAt(testsupport::FreeListenerPort());
  EXPECT_EQ(ResultText(Forward("get_started", "{}")), kNotRunning);
  // When an instance was named, the text first says that it does not answer and then gives the
  // same advice as without a name.
  EXPECT_EQ(ResultText(Forward("get_started", R"({"instance":"tessavo"})")),
            "'tessavo' is no tessavo instance answering now. " + kNotRunning);
}

TEST_F(Forwarding, ABusyInstanceIsReportedNeverCalled) {
  // Declared before the demo, so it is destroyed after it: the folder stays in place as long as
  // the demo may write its log there.
  testsupport::TempDir folder;
  DemoProduct demo("tessavo", {"--busy", "1", "--log-requests", folder / "requests.log"});
  PointAt(demo.port());
  EXPECT_EQ(ResultText(Forward("get_started", "{}")), kBusy);
  EXPECT_EQ(ResultText(Forward("get_started", R"({"instance":"tessavo"})")),
            "'tessavo' is no tessavo instance answering now. " + kBusy);
  // The log holds every request the demo received. All of them being discover probes shows that
  // the tool call was never sent to the busy instance.
  for (const auto& line : Lines(testsupport::ReadFile(folder / "requests.log"))) {
    EXPECT_EQ(wire::Text(wire::At(wire::At(wire::ParseJson(line), "headers"), "Mcp-Method")), "server/discover");
  }
}

TEST_F(Forwarding, AnInstanceFailingItsDiscoverIsNotCallableAndGivesItsReason) {
  DemoProduct demo("tessavo", {"--slot", "4", "--error", "4=session expired"});
  PointAt(demo.port());
  value result = Forward("get_started", "{}");
  EXPECT_TRUE(IsError(result));
  // The text names the instance that failed, tessavo-4, and not just the product, and its reason
  // is the demo's own error message.
  EXPECT_EQ(ResultText(result), "tessavo-4 answers nothing for now: session expired");
}

TEST_F(Forwarding, ANonStringInstanceArgumentStaysInTheArguments) {
  testsupport::TempDir folder;
  DemoProduct demo("tessavo", {"--log-requests", folder / "requests.log"});
  PointAt(demo.port());
  // The number 7 cannot name an instance, so it is not taken as a choice. The only instance is
  // called, and the tool receives the argument unchanged.
  EXPECT_FALSE(IsError(Forward("list_grids", R"({"instance":7})")));
  // A string does choose the instance, and it is then taken out of the arguments; only "keep"
  // travels on.
  EXPECT_FALSE(IsError(Forward("list_grids", R"({"instance":"tessavo","keep":true})")));
  std::vector<std::string> arguments, names;
  for (const auto& line : Lines(testsupport::ReadFile(folder / "requests.log"))) {
    auto request = wire::ParseJson(line);
    // Discovery runs before each call and its probes are in the same log, so they are skipped
    // here.
    if (wire::Text(wire::At(wire::At(request, "headers"), "Mcp-Method")) != "tools/call") continue;
    // The log keeps the request body as a string within its own JSON line, hence the second parse.
    auto params = wire::At(wire::ParseJson(wire::Text(wire::At(request, "body"))), "params");
    arguments.push_back(wire::SerializeJson(wire::At(params, "arguments")));
    names.push_back(wire::Text(wire::At(wire::At(request, "headers"), "Mcp-Name")));
  }
  EXPECT_EQ(arguments, (std::vector<std::string>{R"({"instance":7})", R"({"keep":true})"}));
  EXPECT_EQ(names, (std::vector<std::string>{"list_grids", "list_grids"}));
}

TEST_F(Forwarding, TheToolsOwnFailureIsPassedThroughAndTraced) {
  DemoProduct demo("tessavo", {});
  PointAt(demo.port());
  std::vector<std::string> trace;
  value result = Forward("filter_grid", R"({"grid":"Nope"})", &trace);
  EXPECT_TRUE(IsError(result));
  // The tool's wording arrives as it is, without the "tessavo: " that the hub puts before a
  // JSON-RPC error.
  EXPECT_EQ(ResultText(result), "No grid 'Nope': open are Contacts, Inbox, Tasks.");
  EXPECT_FALSE(HasMember(result, "resultType"));
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(WithoutElapsed(trace[1]), "filter_grid on tessavo: the tool reported an error");
}

TEST_F(Forwarding, ASlowToolIsWaitedFor) {
  // A late answer is still an ordinary one: the call has to end with the tool's result, not with
  // the text for a busy instance.
  DemoProduct demo("tessavo", {"--delay-ms", "400"});
  PointAt(demo.port());
  value result = Forward("get_session", "{}");
  EXPECT_FALSE(IsError(result));
  EXPECT_EQ(wire::Text(wire::At(wire::ParseJson(ResultText(result)), "instance")), "tessavo");
}


TEST_F(Forwarding, AnInstanceFailureIsAToolResultNeverAJsonRpcError) {
  // A JSON-RPC error is recognised by its body even with HTTP status 500. An answer without a
  // result is quoted with its members in name order, so "id" precedes "jsonrpc". A closed
  // connection and an HTML page give the same text. The trace leaves out the "tessavo: " prefix,
  // as its label already names the instance.
  struct Case {
    const char* what;
    std::string response;  // empty: the connection is closed unanswered
    std::string text;
    std::string traced;
  } cases[] = {
      {"JSON-RPC error", LoopbackServer::HttpResponse(500, "application/json",
                                                      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"grid locked"}})"),
       "tessavo: grid locked", "get_grid_state on tessavo: grid locked"},
      {"answer without result", LoopbackServer::HttpResponse(200, "application/json", R"({"jsonrpc":"2.0","id":1})"),
       R"(tessavo: unexpected answer: {"id":1,"jsonrpc":"2.0"})",
       R"(get_grid_state on tessavo: unexpected answer: {"id":1,"jsonrpc":"2.0"})"},
      {"closed since discovery", "",
       "tessavo does not answer: it was closed, or its AI listener is off. Call list_instances to see what runs now.",
       "get_grid_state on tessavo: tessavo does not answer: it was closed, or its AI listener is off. Call "
       "list_instances to see what runs now."},
      {"html page", LoopbackServer::HttpResponse(404, "text/html", "<html>gone</html>"),
       "tessavo does not answer: it was closed, or its AI listener is off. Call list_instances to see what runs now.",
       "get_grid_state on tessavo: tessavo does not answer: it was closed, or its AI listener is off. Call "
       "list_instances to see what runs now."},
  };
  for (const auto& c : cases) {
    std::string response = c.response;
    // The handler's broken replies concern the tool call only. Discovery still finds the instance,
    // or the call would fail earlier and no "sent" line would be traced.
    testsupport::ScriptedTessavo server([response](const ReceivedRequest&, LoopbackServer::Connection& connection) {
      // Returning without sending anything plays an instance that went away between its discovery
      // and the call.
      if (!response.empty()) connection.Send(response);
    });
    PointAt(server.port());
    std::vector<std::string> trace;
    value result = Forward("get_grid_state", R"({"grid":"Tasks"})", &trace);
    EXPECT_TRUE(IsError(result)) << c.what;
    EXPECT_EQ(ResultText(result), c.text) << c.what;
    // Failures write both lines too, so the trace shows that the call went out before it went
    // wrong.
    ASSERT_EQ(trace.size(), 2u) << c.what;
    EXPECT_EQ(trace[0], "get_grid_state on tessavo: sent");
    EXPECT_EQ(WithoutElapsed(trace[1]), c.traced) << c.what;
  }
}

TEST_F(Forwarding, AResultKeepsEveryMemberButResultTypeAndMeta) {
  testsupport::ScriptedTessavo server([](const ReceivedRequest&, LoopbackServer::Connection& connection) {
    connection.Send(LoopbackServer::HttpResponse(
        200, "application/json",
        R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete","_meta":{"a":1},)"
        R"("content":[{"type":"text","text":"ok"}],"structuredContent":{"rows":2}}})"));
  });
  PointAt(server.port());
  // The instance gave no isError and the hub adds none, while structuredContent, which the hub has
  // no need of, is kept.
  EXPECT_EQ(wire::SerializeJson(Forward("get_grid_state", "{}")),
            R"({"content":[{"text":"ok","type":"text"}],"structuredContent":{"rows":2}})");
}

TEST_F(Forwarding, ALargeAnswerIsPassedOnAsTextWithTheDecisionsOfASmallOne) {
  // The filler alone is as long as the limit from which results are passed on as text, so every
  // body built around it is over the limit.
  const std::string bulk(wire::kTextResultFromBytes, 'x');
  const std::string content = R"("content":[{"type":"text","text":")" + bulk + R"("}])";
  const std::string doesNotAnswer =
      "tessavo does not answer: it was closed, or its AI listener is off. Call list_instances to see what runs now.";
  // Only a strict JSON body with a result stays text, whatever its spacing or member order. A
  // trailing comment or a doubled isError makes the hub parse it instead, with the same outcome. A
  // JSON-RPC error becomes a short failure of the hub's own, and a body cut off before its end
  // reads as no answer at all.
  struct Case {
    const char* what;
    std::string body;
    bool asText;
    bool isError;
    std::string traced;  // after the label
    std::string text;    // of a failure the hub made
  } cases[] = {
      {"result", R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete","_meta":{"a":1},)" + content + "}}",
       true, false, "answered", ""},
      {"the tool's own failure", "{\n \"result\" : { " + content + ", \"isError\" : true }, \"id\" : 1 }", true, true,
       "the tool reported an error", ""},
      {"not strict JSON: parsed", R"({"result":{)" + content + "}} // done", false, false, "answered", ""},
      {"isError twice: parsed", R"({"result":{)" + content + R"(,"isError":true,"isError":true}})", false, true,
       "the tool reported an error", ""},
      {"JSON-RPC error", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"grid locked","data":")" + bulk +
       R"("}})", false, true, "grid locked", "tessavo: grid locked"},
      {"not JSON", R"({"result":{)" + content, false, true, doesNotAnswer, doesNotAnswer},
  };
  for (const auto& c : cases) {
    std::string response = LoopbackServer::HttpResponse(200, "application/json", c.body);
    // The handler refers to the response without copying it. That holds because the response is
    // declared first and therefore outlives the server in each round.
    testsupport::ScriptedTessavo server(
        [&response](const ReceivedRequest&, LoopbackServer::Connection& connection) { connection.Send(response); });
    PointAt(server.port());
    std::vector<std::string> trace;
    wire::ToolResult passedOn = ForwardAsPassedOn("get_grid_state", "{}", &trace);
    // Asked before ToJson, because the JSON form no longer shows whether the result had been
    // passed on as text.
    EXPECT_EQ(passedOn.IsText(), c.asText) << c.what;
    value result = passedOn.ToJson();
    // Looked up with Find because a successful result may have no isError member at all; its
    // absence counts as success.
    const value* isError = wire::Find(result, "isError");
    EXPECT_EQ(isError != nullptr && isError->as_bool(), c.isError) << c.what;
    if (!c.text.empty()) {
      EXPECT_EQ(ResultText(result), c.text) << c.what;
    } else {
      // The full filler must come back, which shows that removing resultType and _meta from the
      // text did not cut into the content.
      EXPECT_EQ(ResultText(result), bulk) << c.what;
      EXPECT_FALSE(HasMember(result, "resultType")) << c.what;
      EXPECT_FALSE(HasMember(result, "_meta")) << c.what;
    }
    ASSERT_EQ(trace.size(), 2u) << c.what;
    EXPECT_EQ(WithoutElapsed(trace[1]), "get_grid_state on tessavo: " + c.traced) << c.what;
  }
}

TEST_F(Forwarding, NotesProductsForwardToTheirOwnTools) {
  DemoProduct demo("mirrow", {"--slot", "2"});
  testsupport::WriteListenerPorts({{"Mirrow", std::to_string(demo.port())}});
  // Called without the fixture's Forward, which is bound to tessavo. No instance is passed, so
  // mirrow-2, the only one running, is chosen although it is not slot 1.
  value result = ForwardAndWait(*FindProductById("mirrow"), "search_documents",
                                wire::ParseJson(R"({"database":"projects.nsf","query":"active"})"))
                     .ToJson();
  EXPECT_FALSE(IsError(result));
  EXPECT_EQ(ResultText(result), R"([{"Owner":"Jonas Weber","Project":"Migration to Domino 14","Status":"Active","view":"By Status"}])");
}

TEST(NoInstanceReason, NamesTheFirstUnavailableInstanceElseSaysTheProductIsNotRunning) {
  // An empty list means that discovery found nothing, and only then does the text ask the user to
  // start the product.
  EXPECT_EQ(NoInstanceReason(Tessavo(), value::array()), kNotRunning);
  // The available record is skipped and the first unavailable one in list order supplies the text,
  // so r3 is given and r4 is not mentioned.
  EXPECT_EQ(NoInstanceReason(Tessavo(), wire::ParseJson(R"([{"instance":"tessavo","available":true},)"
                                                       R"({"instance":"tessavo-3","available":false,"reason":"r3"},)"
                                                       R"({"instance":"tessavo-4","available":false,"reason":"r4"}])")),
            "tessavo-3 answers nothing for now: r3");
}

}  // namespace
