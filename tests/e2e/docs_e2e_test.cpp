// The documentation client in the real hub: the startup scan and get-started learning the docs
// tools, docs_ calls routed by the catalog, bad answers of the server ending as tool errors on a
// clean standard output, and the endpoint reached directly or through the environment's proxy.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "docs/docs_endpoint.h"
#include "support/docs_fixture.h"
#include "support/hub_trace.h"
#include "support/mcp_session.h"
#include "support/subprocess.h"
#include "wire/json_wire.h"
#include "support/json_text.h"

using namespace testsupport;
using namespace std::chrono_literals;
using web::json::value;
using Docs = ScriptedDocsServer;

namespace {

// The names are bare, as the server gives them. The hub lists them to its client with docs_ in
// front, so search becomes docs_search, which is the name the tests look for and call.
const char* const kTools =
    R"({"tools":[{"name":"get_started","description":"Start here.","inputSchema":{"type":"object"}},)"
    R"({"name":"search","description":"Finds pages.","inputSchema":{"type":"object"}}]})";

// Puts the handshake in front of the steps a test cares about, so a script begins with initialize
// and the initialized notification in the order a client sends them. A step answers one request.
// Always gives a fixed reply and does not make the step repeat: below, a 503 for initialize is
// followed by a second initialize that succeeds.
std::vector<Docs::Step> Opened(std::vector<Docs::Step> then, const std::string& instructions = "Read me.") {
  std::vector<Docs::Step> script = {{"initialize", Docs::Initialized("sid-1", instructions)},
                                    {"notifications/initialized", Docs::Always(Docs::Accepted())}};
  script.insert(script.end(), then.begin(), then.end());
  return script;
}

// One line is 12 bytes with its CR and LF, so 100,000 of them make 1,200,000 bytes. That is far
// above 64 KiB although no single line is long, which shows that the limit counts the headers
// together.
std::string ShortHeaderLines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "X-Short: a\r\n";
  return lines;
}

// Googletest builds a new fixture for each test, so a changed environment or a written settings
// file does not reach the next test. The hub is a local of the test body and is therefore gone
// before the temporary home is removed.
class DocsEndToEnd : public ::testing::Test {
 protected:
  TempDir home;
  // Must stay declared after home: members are initialized in the order of declaration, and this
  // one reads home.path().
  std::map<std::string, std::string> env = IsolatedEnvironment(home.path());
  void SetUp() override { env["ZELMORAMCPHUB_PORT"] = std::to_string(FreeListenerPort()); }
  // The hub gets the environment as it is at this moment. Changes to env, and files the hub reads
  // at startup, must be in place before the call.
  std::unique_ptr<Subprocess> StartHub() { return std::make_unique<Subprocess>(HubOptions(env)); }
  void WriteSettings(const std::string& text) {
    std::filesystem::create_directories(home.path() + "/.config/Zelmora");
    WriteFile(home.path() + "/.config/Zelmora/settings.json", text);
  }
  // The end of its input is what tells the hub to stop, and exit code 0 is part of the check.
  // Tests read the trace and the catalog file after this, when the process can no longer write to
  // them. A failed assertion here leaves only this helper, and the test goes on.
  void EndHub(Subprocess& hub) {
    hub.CloseStdin();
    ASSERT_EQ(hub.Wait(), 0);
  }
};

TEST_F(DocsEndToEnd, TheStartupScanLearnsTheDocsToolsAndCallsGoToTheServer) {
  // Two calls are scripted, in this order: one answered as an event stream, then one that fails
  // with HTTP 500. Swapping the calls below would swap their results.
  Docs server(Opened({{"tools/list", Docs::AnswerStream(kTools)},
                      {"tools/call", Docs::AnswerStream(R"({"_meta":{"m":1},"content":[{"type":"text","text":"p1"}]})")},
                      {"tools/call", Docs::Always(Docs::Http(500, "text/html", "<h1>oops</h1>"))}}));
  env["ZELMORAMCPHUB_DOCS_URL"] = server.Url();
  auto hub = StartHub();
  McpSession session(*hub);
  session.Initialize();
  // tools/list waits for the startup scan, which has learned the docs tools by then.
  auto names = session.ToolNames();
  EXPECT_TRUE(Contains(names, "docs_get_started")) << names.size();
  EXPECT_TRUE(Contains(names, "docs_search"));
  value answered = session.CallTool("docs_search", value::parse(R"({"query":"x"})"));
  // The server's _meta does not reach the client. The members come out sorted by name, so text
  // stands before type although the server sent them the other way round.
  EXPECT_EQ(wire::SerializeJson(answered), R"({"content":[{"text":"p1","type":"text"}]})");
  // An HTTP failure comes back as a tool result marked isError, with the endpoint and the status
  // in its text, and not as a JSON-RPC error.
  value failed = session.CallTool("docs_search");
  EXPECT_TRUE(failed.at("isError").as_bool());
  EXPECT_EQ(McpSession::ResultText(failed),
            "The Zelmora documentation server does not answer (" + server.Url() + "): HTTP 500");
  EndHub(*hub);
  EXPECT_EQ(server.Problems(), std::vector<std::string>{});
  auto requests = server.Requests();
  // Five requests are initialize, the initialized notification, tools/list and two calls, so index
  // 3 is the first call. The count must be asserted before indexing. The params show that the
  // docs_ prefix is taken off before the call is sent.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(wire::SerializeJson(requests[3].message.at("params")), R"({"arguments":{"query":"x"},"name":"search"})");

  auto calls = TraceMessages(home.path(), "Docs", "Call");
  ASSERT_EQ(calls.size(), 2u);
  // rfind with position 0 can match only at the very start, so a result of 0 means the message
  // begins with this text. The time taken differs from run to run, so only the text before it and
  // the unit after it are compared.
  EXPECT_EQ(calls[0].rfind("search: answered, ", 0), 0u) << calls[0];
  EXPECT_EQ(calls[0].substr(calls[0].size() - 3), " ms");
  EXPECT_EQ(calls[1].rfind("search: The Zelmora documentation server does not answer (" + server.Url() +
                               "): HTTP 500, ",
                           0),
            0u)
      << calls[1];
  EXPECT_EQ(TraceMessages(home.path(), "Catalog", "Learn"), std::vector<std::string>{"docs: 2 tools"});
  // What was learned is also saved, under the key docs, in the file from which a later hub can
  // offer the tools before the server answers.
  EXPECT_NE(ReadFile(home.path() + "/.local/state/Zelmora/ZelmoraMCPHub.catalog.json").find("\"docs\":["),
            std::string::npos);
}

TEST_F(DocsEndToEnd, GetStartedLearnsWhatTheStartupScanCouldNotAndThenStopsAsking) {
  // The startup scan uses up the 503, and the first get-started uses the remaining three steps.
  // Nothing is scripted after that, so a second get-started that asked the server would show up in
  // Problems.
  Docs server({{"initialize", Docs::Always(Docs::Http(503, "text/plain", "starting"))},
               {"initialize", Docs::Initialized("sid-2", "Search, then read.")},
               {"notifications/initialized", Docs::Always(Docs::Accepted())},
               {"tools/list", Docs::AnswerJson(kTools)}});
  env["ZELMORAMCPHUB_DOCS_URL"] = server.Url();
  auto hub = StartHub();
  McpSession session(*hub);
  session.Initialize();
  EXPECT_FALSE(Contains(session.ToolNames(), "docs_search"));  // after the scan's failed attempt
  // The report is JSON carried as text inside the tool result, hence the second parse.
  value first = value::parse(McpSession::ResultText(session.CallTool("zelmora_get_started")));
  // The instructions are those of the second initialize answer, so the report shows what this very
  // call has just learned.
  EXPECT_EQ(wire::SerializeJson(first.at("documentation")),
            R"({"instructions":"Search, then read.","status":"reachable at )" + server.Url() + "\"}");
  // The client has already listed the tools without docs_search, so it has to be told that the
  // list grew.
  EXPECT_TRUE(session.WaitForNotification("notifications/tools/list_changed", 5s));
  EXPECT_TRUE(Contains(session.ToolNames(), "docs_search"));
  value second = value::parse(McpSession::ResultText(session.CallTool("zelmora_get_started")));
  EXPECT_EQ(second.at("documentation").at("status").as_string(), "reachable at " + server.Url());
  EndHub(*hub);
  // The second get-started asked the server nothing: the script ended with the first.
  EXPECT_EQ(server.Problems(), std::vector<std::string>{});
  // Only the failed attempt leaves a message here; the later success adds none.
  EXPECT_EQ(TraceMessages(home.path(), "Docs", "Learn"),
            std::vector<std::string>{"unreachable at " + server.Url() + ": HTTP 503"});
  auto started = TraceMessages(home.path(), "Tools", "zelmora_get_started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].rfind("0 instance(s), 0 product(s) known, docs reachable at " + server.Url() + ", ", 0), 0u)
      << started[0];
}

TEST_F(DocsEndToEnd, CachedDocsToolsAreRoutedToTheServerEvenBeforeItAnswers) {
  std::filesystem::create_directories(home.path() + "/.local/state/Zelmora");
  // Must be written before the hub starts. The cached entry has the server's bare name, like those
  // in kTools.
  WriteFile(home.path() + "/.local/state/Zelmora/ZelmoraMCPHub.catalog.json",
            R"({"docs":[{"name":"search","inputSchema":{"type":"object"}}]})");
  auto hub = StartHub();  // the documentation server refuses (IsolatedEnvironment)
  McpSession session(*hub);
  session.Initialize();
  value result = session.CallTool("docs_search");
  EXPECT_TRUE(result.at("isError").as_bool());
  // The error names the documentation server, which proves that the cached tool was routed there
  // and not rejected as unknown. The reason after the colon is left open.
  EXPECT_EQ(McpSession::ResultText(result).rfind(std::string("The Zelmora documentation server does not answer (") +
                                                     kUnreachableDocsUrl + "): ",
                                                 0),
            0u)
      << McpSession::ResultText(result);
  value report = value::parse(McpSession::ResultText(session.CallTool("zelmora_get_started")));
  EXPECT_EQ(report.at("documentation").at("status").as_string().rfind(
                std::string("unreachable at ") + kUnreachableDocsUrl + ": ", 0),
            0u);
  EndHub(*hub);
}

// Each answer line must be one line of strict JSON with a tool result that is an error.
void ExpectCleanToolError(Subprocess& hub, int id, const std::string& textStart, const char* why) {
  // Reads the raw line, past McpSession, because the bytes on standard output are themselves under
  // test. A stray line printed by the hub would be taken for the answer and fail here. The
  // assertions end this helper only, not the calling test.
  auto line = hub.ReadLine(30s);
  ASSERT_TRUE(line) << why;
  value answer;
  ASSERT_NO_THROW(answer = wire::ParseJson(*line)) << why;
  EXPECT_NO_THROW(wire::CheckJsonText(*line)) << why;
  EXPECT_EQ(answer.at("id").as_integer(), id) << why;
  EXPECT_TRUE(answer.at("result").at("isError").as_bool()) << why;
  std::string text = McpSession::ResultText(answer.at("result"));
  EXPECT_EQ(text.rfind(textStart, 0), 0u) << why << ": " << text;
}

TEST_F(DocsEndToEnd, BadAnswersEndAsToolErrorsOnACleanStandardOutput) {
  const std::string hundredMegabytes(100 * 1024 * 1024, ' ');
  // One event whose single data line holds more than 40 MiB, closed by the blank line that ends an
  // event. The limit therefore has to work within a line, without waiting for its end.
  const std::string hugeLine = "data: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"content\":[{\"type\":\"text\","
                               "\"text\":\"" + std::string(40 * 1024 * 1024, 'x') + "\"}]}}\n\n";
  // Error is the start of the reason expected after the endpoint; an empty one accepts whatever
  // reason the hub gives. The bytes ed a0 80 would encode the surrogate U+D800, which UTF-8
  // forbids. The bodies written by hand carry id 3 because initialize and tools/list come before
  // the call.
  struct Case {
    const char* why;
    Docs::Reply reply;
    const char* error;
  } cases[] = {
      {"invalid UTF-8", Docs::Http(200, "application/json", "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"t\":\"\xed\xa0\x80\"}}"),
       "the text is not valid UTF-8"},
      {"a body of 100 MB", Docs::Http(200, "application/json", hundredMegabytes), "the answer is larger than"},
      {"a data line of one huge value", Docs::EventStream(hugeLine), "the answer is larger than"},
      {"a redirect", Docs::Http(307, "text/html", "moved", {{"Location", "https://docs.example/v2/mcp"}}),
       "HTTP 307 (a redirect to https://docs.example/v2/mcp, not followed)"},
      {"HTML with status 200", Docs::Http(200, "text/html; charset=utf-8", "<html><body>Sign in</body></html>"), ""},
      {"a header line of 1 MiB", {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(1 << 20, 'h') + "\r\n\r\n{}"},
       "the headers of the answer are larger than the 64 KiB the hub accepts"},
      {"100,000 short header lines", {"HTTP/1.1 200 OK\r\n" + ShortHeaderLines(100000) + "\r\n{}"},
       "the headers of the answer are larger than the 64 KiB the hub accepts"},
  };
  std::vector<Docs::Step> script = Opened({{"tools/list", Docs::AnswerJson(kTools)}});
  // One step for each case, in the order of the calls below. A hub that retried a call would use
  // up the next case's reply, and the later expectations would no longer fit.
  for (const auto& c : cases) script.push_back({"tools/call", Docs::Always(c.reply)});
  Docs server(std::move(script));
  env["ZELMORAMCPHUB_DOCS_URL"] = server.Url();
  auto hub = StartHub();
  McpSession session(*hub);
  session.Initialize();
  // Listing the tools also waits for the startup scan, so the tools/list step is used up before
  // the first call is sent.
  ASSERT_TRUE(Contains(session.ToolNames(), "docs_search"));
  // The calls are written by hand and need ids of their own: seven cases use 100 to 106, and each
  // answer must carry the id of its call.
  int id = 100;
  for (const auto& c : cases) {
    hub->WriteLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                   R"(,"method":"tools/call","params":{"name":"docs_search","arguments":{}}})");
    ExpectCleanToolError(*hub, id, "The Zelmora documentation server does not answer (" + server.Url() + "): " + c.error,
                         c.why);
    ++id;
  }
  // Still serving, and the status still says reachable: calls leave it alone.
  hub->WriteLine(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  EXPECT_EQ(hub->ReadLine(10s), R"({"id":7,"jsonrpc":"2.0","result":{}})");
  EndHub(*hub);
  EXPECT_EQ(server.Problems(), std::vector<std::string>{});
}

TEST_F(DocsEndToEnd, NumbersJsonCannotCarryInADocsCallAreToldAsOnTheProductRouteAndTheDocsStayReachable) {
  // A double ends near 1.8e308, so -1e999 in this result and 1e400 in the arguments below are
  // well-formed JSON numbers that cannot be held as finite values. Just one call is scripted, for
  // the second of the two calls.
  Docs server(Opened({{"tools/list", Docs::AnswerJson(kTools)},
                      {"tools/call", Docs::Always(Docs::Http(
                                         200, "application/json",
                                         R"({"jsonrpc":"2.0","id":3,"result":{"content":[],"n":-1e999}})"))}}));
  env["ZELMORAMCPHUB_DOCS_URL"] = server.Url();
  auto hub = StartHub();
  McpSession session(*hub);
  session.Initialize();
  ASSERT_TRUE(Contains(session.ToolNames(), "docs_search"));
  // Never sent: the server's script has no call for it.
  hub->WriteLine(R"({"jsonrpc":"2.0","id":100,"method":"tools/call","params":{"name":"docs_search","arguments":{"n":1e400}}})");
  ExpectCleanToolError(*hub, 100,
                       "The arguments could not be passed on to Zelmora docs: they hold a number beyond what JSON can "
                       "carry (such as 1e400). Call the tool again with numbers in range.",
                       "arguments");
  hub->WriteLine(R"({"jsonrpc":"2.0","id":101,"method":"tools/call","params":{"name":"docs_search","arguments":{}}})");
  // This call did reach the server, so the text warns that its work may have been done. The text
  // for the arguments gives no such warning, as nothing was sent.
  ExpectCleanToolError(*hub, 101,
                       "The result of docs_search could not be passed on: it holds a number beyond what JSON can "
                       "carry. What the tool was asked to do may have been done.",
                       "result");
  value report = value::parse(McpSession::ResultText(session.CallTool("zelmora_get_started")));
  EXPECT_EQ(report.at("documentation").at("status").as_string(), "reachable at " + server.Url());
  EndHub(*hub);
  EXPECT_EQ(server.Problems(), std::vector<std::string>{});
  auto calls = TraceMessages(home.path(), "Docs", "Call");
  ASSERT_EQ(calls.size(), 2u);
  // Compared as a whole, since a call that was not sent has no time at its end. The next message
  // does, so only its start is compared.
  EXPECT_EQ(calls[0], "search: not sent: its arguments hold a number that JSON cannot carry");
  EXPECT_EQ(calls[1].rfind("search: the result could not be passed on: it holds a number that JSON cannot carry, ", 0),
            0u)
      << calls[1];
}

TEST_F(DocsEndToEnd, ToolsTheServerListsWithNumbersJsonCannotCarryLeaveItUnreachable) {
  Docs server(Opened({{"tools/list", Docs::AnswerJson(R"({"tools":[{"name":"n","inputSchema":{"maximum":1e400}}]})")}}));
  env["ZELMORAMCPHUB_DOCS_URL"] = server.Url();
  auto hub = StartHub();
  McpSession session(*hub);
  session.Initialize();
  // The two tools left do not include the listed n: one number that cannot be carried makes the
  // whole learning fail.
  EXPECT_EQ(session.ToolNames().size(), 2u);
  EndHub(*hub);
  EXPECT_EQ(TraceMessages(home.path(), "Docs", "Learn"),
            std::vector<std::string>{"unreachable at " + server.Url() + ": a number cannot be written as JSON"});
}

// ---- the endpoint and the proxy ----------------------------------------------------------------

// Which endpoint the settings choose, and how it is reached: through the proxy the environment
// names for its scheme, or directly for a host no_proxy names. The proxy of each case is a
// scripted server of the test, so what it is asked shows the endpoint.
TEST_F(DocsEndToEnd, TheDocsEndpointSettingsChooseTheEndpointAndTheWayToIt) {
  const std::string kServer = "<the scripted server>";  // stands for its URL, known once it runs
  // Replaced by the port alone, not by a URL, so the cases write the host and, where they want
  // one, the scheme around it.
  const std::string kProxy = "<the scripted server as proxy>";
  struct Case {
    const char* what;
    std::optional<std::string> docsUrl;  // ZELMORAMCPHUB_DOCS_URL
    // Cases with the strings 0 and yes both choose the sandbox, while the number 7 does not: the
    // type of the value decides, not whether it reads as true.
    std::optional<std::string> settings;  // the settings file
    std::map<std::string, std::string> proxyVariables;
    bool refusesTunnels;                  // the scripted server answers every request 403
    std::string endpoint;                 // the endpoint the status names
    bool reachable;
    std::string firstTarget, firstMethod;
    bool everyTargetIsTheFirst;
  } cases[] = {
      {"the variable's endpoint, through the environment's http proxy", "http://docs.zelmora.invalid:8123/mcp/",
       std::nullopt, {{"http_proxy", "127.0.0.1:" + kProxy}}, false, "http://docs.zelmora.invalid:8123/mcp/", true,
       "http://docs.zelmora.invalid:8123/mcp/", "POST", true},
      {"no_proxy names the hosts reached directly", kServer, std::nullopt,
       {{"http_proxy", "http://127.0.0.1:1"}, {"no_proxy", "localhost,127.0.0.1"}}, false, kServer, true, "/mcp/",
       "POST", true},
      {"a sandbox setting of \"0\" chooses the sandbox", std::nullopt,
       R"({"Software\\Zelmora":{"CRMSandbox":"0"}})", {{"http_proxy", "http://127.0.0.1:" + kProxy}}, false,
       SandboxDocsEndpoint(), true, SandboxDocsEndpoint(), "POST", false},
      {"a sandbox setting of \"yes\" chooses the sandbox", std::nullopt,
       R"({"Software\\Zelmora":{"CRMSandbox":"yes"}})", {{"http_proxy", "http://127.0.0.1:" + kProxy}}, false,
       SandboxDocsEndpoint(), true, SandboxDocsEndpoint(), "POST", false},
      // The built-in endpoint is https: the hub asks the proxy for a tunnel, which this one refuses.
      {"a setting that is no string leaves the built-in endpoint, asked for through the https proxy", std::nullopt,
       R"({"Software\\Zelmora":{"CRMSandbox":7}})", {{"https_proxy", "http://127.0.0.1:" + kProxy}}, true,
       BuiltInDocsEndpoint(), false, BuiltInDocsEndpoint().substr(8, BuiltInDocsEndpoint().size() - 8 - 5) + ":443",
       "CONNECT", false},
  };
  // Each case starts again from this copy. Otherwise the no_proxy of one case would still be set
  // in the next.
  const auto baseEnv = env;
  for (const auto& c : cases) {
    // The empty method is for CONNECT, which carries no JSON-RPC message.
    Docs server(c.refusesTunnels ? std::vector<Docs::Step>{{"", Docs::Always(Docs::Http(403, "text/plain", "no tunnels"))}}
                                 : Opened({{"tools/list", Docs::AnswerJson(kTools)}}));
    auto resolve = [&](std::string text) {
      if (text == kServer) return server.Url();
      auto at = text.find(kProxy);
      if (at != std::string::npos) text.replace(at, kProxy.size(), std::to_string(server.port()));
      return text;
    };
    env = baseEnv;
    // Without a URL the variable must be erased, not left alone: the isolated environment points
    // it at an address that refuses, and the settings would not get to choose.
    if (c.docsUrl)
      env["ZELMORAMCPHUB_DOCS_URL"] = resolve(*c.docsUrl);
    else
      env.erase("ZELMORAMCPHUB_DOCS_URL");
    for (const auto& [name, value] : c.proxyVariables) env[name] = resolve(value);
    // The home is shared by the cases, so the settings of the one before must go. Removing a file
    // that does not exist is no error here.
    std::filesystem::remove(home.path() + "/.config/Zelmora/settings.json");
    if (c.settings) WriteSettings(*c.settings);
    std::string endpoint = resolve(c.endpoint);

    auto hub = StartHub();
    McpSession session(*hub);
    session.Initialize();
    if (c.reachable) {
      EXPECT_TRUE(Contains(session.ToolNames(), "docs_search")) << c.what;  // after the startup scan
    }
    value report = value::parse(McpSession::ResultText(session.CallTool("zelmora_get_started", value::object(), 30s)));
    std::string status = report.at("documentation").at("status").as_string();
    if (c.reachable) {
      EXPECT_EQ(status, "reachable at " + endpoint) << c.what;
    } else {
      EXPECT_EQ(status.rfind("unreachable at " + endpoint + ": ", 0), 0u) << c.what << ": " << status;
    }
    EndHub(*hub);
    auto requests = server.Requests();
    // Guards the index below. A hub that took another way would leave the scripted server without
    // requests.
    ASSERT_FALSE(requests.empty()) << c.what;
    EXPECT_EQ(requests[0].httpMethod, c.firstMethod) << c.what;
    EXPECT_EQ(requests[0].target, c.firstTarget) << c.what;
    if (c.everyTargetIsTheFirst) {
      for (const auto& request : requests) EXPECT_EQ(request.target, c.firstTarget) << c.what;
    }
    // Not checked when tunnels are refused: both the startup scan and get-started may try, so the
    // number of requests is not fixed.
    if (!c.refusesTunnels) {
      EXPECT_EQ(server.Problems(), std::vector<std::string>{}) << c.what;
    }
  }
}

}  // namespace
