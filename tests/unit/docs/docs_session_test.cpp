// The documentation session against a scripted server on loopback: what the client sends (ids,
// headers, order), how it reads answers, renews a forgotten session, and reports failures.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "docs/docs_client.h"
#include "support/docs_fixture.h"
#include "wire/json.h"
#include "wire/json_wire.h"
#include "support/json_text.h"

using namespace testsupport;
using web::json::value;
using Docs = ScriptedDocsServer;

namespace {

// Runs DocsClient::Session against a server that follows a script of expected methods and prepared
// replies, then checks both sides: the requests the server recorded and the results, status and
// learned tools on the client. A session opens itself on the first request with initialize and an
// initialized notification, and only then sends tools/list or tools/call. LearnDocsTools hands the
// tools to a callback and settles the reachability status, while CallDocsTool turns failures into
// tool results marked isError. Request ids count up within a session object, so the prepared
// answers depend on the order of the calls.
const char* const kTools = R"({"tools":[{"name":"search","inputSchema":{"type":"object"}}]})";

// Members come out in name order, which is why the expected texts below put id before jsonrpc.
std::string Wire(const value& v) { return wire::SerializeJson(v); }

// A session of its own at the scripted server, learning into a list instead of the catalog.
struct ScriptedSession {
  // The callback keeps this, so the object has to stay where it was built. Tests construct it in
  // place and never copy or move it.
  explicit ScriptedSession(std::vector<Docs::Step> script, DocsClient::ExchangeLimits limits = {})
      : server(std::move(script)),
        session(server.Url(), [this](const std::string& key, const value& tools) {
          learned.emplace_back(key, Wire(tools));
        }, limits) {}
  // The order of these members matters: the session's initializer asks the server for its URL, and
  // the session is destroyed first, while the list its callback fills and the server still exist.
  Docs server;
  std::vector<std::pair<std::string, std::string>> learned;
  DocsClient::Session session;
};

// Puts the two opening steps in front of the given ones. Initialize takes id 1 and the
// notification has none, so the first step in "then" is the request with id 2.
std::vector<Docs::Step> OpenedWith(const std::string& sessionId, std::vector<Docs::Step> then,
                                   const std::string& instructions = "") {
  std::vector<Docs::Step> script = {{"initialize", Docs::Initialized(sessionId, instructions)},
                                    {"notifications/initialized", Docs::Always(Docs::Accepted())}};
  script.insert(script.end(), then.begin(), then.end());
  return script;
}

// The first text of a tool result's content.
std::string TextOf(const value& toolResult) {
  // Placeholders replace a missing or oddly typed part, so a wrong result shows up as a failed
  // comparison with readable text instead of an exception. The array and size checks must come
  // before at(0).
  const value* content = wire::Find(toolResult, "content");
  if (content == nullptr || !content->is_array() || content->size() == 0) return "<no content>";
  const value* text = wire::Find(content->as_array().at(0), "text");
  return text && text->is_string() ? std::string(wire::Text(*text)) : "<no text>";
}

// A missing or non-boolean flag counts as no error. The type is checked first because as_bool
// throws on other types.
bool IsError(const value& toolResult) {
  const value* flag = wire::Find(toolResult, "isError");
  return flag && flag->is_boolean() && flag->as_bool();
}

TEST(DocsSession, TheFirstRequestOpensTheSessionWithCountedIdsAndTheRightHeaders) {
  ScriptedSession s(OpenedWith("s-1", {{"tools/list", Docs::AnswerStream(kTools)}}, "Search first."));
  s.session.LearnDocsTools(ClientInfo("ZelmoraMCPHub", "1.0.0.13"));
  // Comparing with an empty vector instead of testing for emptiness makes a failure print what the
  // server objected to.
  EXPECT_EQ(s.server.Problems(), std::vector<std::string>{});
  auto seen = s.server.Requests();
  // One call to LearnDocsTools costs three requests: initialize, the initialized notification and
  // tools/list.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(Wire(seen[0].message),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"ZelmoraMCPHub","version":"1.0.0.13"},"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(Wire(seen[1].message), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // The notification used up no id, so the list request follows initialize's 1 with 2.
  EXPECT_EQ(Wire(seen[2].message), R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  for (const auto& request : seen) {
    EXPECT_EQ(request.httpMethod, "POST");
    EXPECT_EQ(request.target, "/mcp/");
    EXPECT_EQ(request.accept, "application/json, text/event-stream");
    EXPECT_EQ(request.contentType, "application/json");
  }
  // No session yet: neither session header goes with initialize; both go with everything after.
  EXPECT_EQ(seen[0].sessionId, std::nullopt);
  EXPECT_EQ(seen[0].protocolVersion, std::nullopt);
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].sessionId, "s-1");
    EXPECT_EQ(seen[i].protocolVersion, "2025-06-18");
  }
  ASSERT_EQ(s.learned.size(), 1u);
  // The callback gets the key "docs" and the bare array, without the "tools" object around it.
  EXPECT_EQ(s.learned[0].first, "docs");
  EXPECT_EQ(s.learned[0].second, R"([{"inputSchema":{"type":"object"},"name":"search"}])");
  auto status = s.session.Status();
  EXPECT_TRUE(status.reached);
  EXPECT_EQ(status.endpoint, s.server.Url());
  EXPECT_EQ(status.statusText, "reachable at " + s.server.Url());
  EXPECT_EQ(status.lastError, "");
  EXPECT_EQ(status.instructions, "Search first.");
}

TEST(DocsSession, ALearningThatFailsAfterAnotherSucceededLeavesTheDocumentationReachable) {
  // These two promises force the overlap. secondAsked fires when the server holds the second
  // tools/list, and firstDone once the first learning has returned; each wait is capped at 10
  // seconds so a broken order fails instead of hanging.
  std::promise<void> firstDone, secondAsked;
  std::shared_future<void> firstDoneSeen = firstDone.get_future().share();
  std::shared_future<void> secondAskedSeen = secondAsked.get_future().share();
  Docs server(OpenedWith("s", {{"tools/list", Docs::AnswerJson(kTools)},
                               {"tools/list", [&secondAsked, firstDoneSeen](const DocsRequest&) {
                                  // The first learning is released here, and the 500 is held back
                                  // until it has succeeded, so the failure is certain to arrive
                                  // last.
                                  secondAsked.set_value();
                                  firstDoneSeen.wait_for(std::chrono::seconds(10));
                                  return Docs::Http(500, "text/plain", "late failure");
                                }}}));
  // The callback needs the session whose constructor it is passed to, so it goes through a pointer
  // that is set before the first learning can invoke it.
  DocsClient::Session* session = nullptr;
  std::thread second;
  // The second learning starts while the first still counts as not reached, and fails after it.
  DocsClient::Session own(server.Url(), [&](const std::string&, const value&) {
    // Only the first success may start the thread; assigning to a std::thread that is still
    // joinable would terminate the process.
    if (second.joinable()) return;
    second = std::thread([&] { session->LearnDocsTools(ClientInfo("ZelmoraMCPHub", "1.0.0.13")); });
    // Stays inside the callback until the second request is at the server. Returning sooner could
    // let the first learning finish, and the second would then find the tools learned and send
    // nothing.
    secondAskedSeen.wait_for(std::chrono::seconds(10));
  });
  session = &own;
  own.LearnDocsTools(ClientInfo("ZelmoraMCPHub", "1.0.0.13"));
  firstDone.set_value();
  // The late failure has to be processed before the status is read, and a joinable thread must not
  // be destroyed.
  second.join();
  auto status = own.Status();
  EXPECT_TRUE(status.reached);
  EXPECT_EQ(status.statusText, "reachable at " + server.Url());
  EXPECT_EQ(status.lastError, "");
  EXPECT_EQ(server.Problems(), std::vector<std::string>{});
}

// The second learning sends nothing at all: the count stays at the 3 requests of the first, and
// the callback has run once.
TEST(DocsSession, ToolsAreLearnedOncePerProcessAfterTheFirstSuccess) {
  ScriptedSession s(OpenedWith("s", {{"tools/list", Docs::AnswerJson(kTools)}}));
  EXPECT_EQ(s.session.Status().statusText, "not reached yet");
  s.session.LearnDocsTools(ClientInfo("ZelmoraMCPHub", "1.0.0.13"));
  s.session.LearnDocsTools(ClientInfo("ZelmoraMCPHub", "1.0.0.13"));
  EXPECT_EQ(s.server.Requests().size(), 3u);
  EXPECT_EQ(s.learned.size(), 1u);
}

// A 404 to a request that carried a session id means the session is forgotten. The client then
// opens a new one and repeats the request a single time: the first call succeeds that way, while
// the second meets another 404 after its renewal and gives up.
TEST(DocsSession, AForgottenSessionIsRenewedOnceThenRefused) {
  ScriptedSession s(OpenedWith("old", {
      {"tools/list", Docs::AnswerJson(kTools)},
      {"tools/call", Docs::Always(Docs::Http(404, "text/plain", "gone"))},
      {"initialize", Docs::Initialized("new")},
      {"notifications/initialized", Docs::Always(Docs::Accepted())},
      {"tools/call", Docs::AnswerJson(R"({"content":[{"type":"text","text":"again"}]})")},
      {"tools/call", Docs::Always(Docs::Http(404, "text/plain", "gone"))},
      {"initialize", Docs::Initialized("newer")},
      {"notifications/initialized", Docs::Always(Docs::Accepted())},
      {"tools/call", Docs::Always(Docs::Http(404, "text/plain", "gone again"))},
  }));
  s.session.LearnDocsTools(ClientInfo("ZelmoraMCPHub", "1.0.0.13"));
  value renewed = s.session.CallDocsTool("search", Json(R"({"q":"x"})"), ClientInfo("ZelmoraMCPHub", "1.0.0.13"));
  EXPECT_EQ(Wire(renewed), R"({"content":[{"text":"again","type":"text"}]})");
  value refused = s.session.CallDocsTool("search", Json("{}"), ClientInfo("ZelmoraMCPHub", "1.0.0.13"));
  EXPECT_TRUE(IsError(refused));
  EXPECT_EQ(TextOf(refused), "The Zelmora documentation server does not answer (" + s.server.Url() +
                                 "): the documentation server refused a new session");
  EXPECT_EQ(s.session.Status().lastError, "the documentation server refused a new session");
  EXPECT_EQ(s.server.Problems(), std::vector<std::string>{});
  auto seen = s.server.Requests();
  ASSERT_EQ(seen.size(), 11u);
  std::vector<std::string> ids, sessions;
  for (const auto& r : seen) {
    // Notifications carry no id and appear as "null" in the list.
    ids.push_back(Wire(r.id));
    sessions.push_back(r.sessionId.value_or("-"));
  }
  // Three requests open and learn (1, null, 2), then each call takes four: the refused call,
  // initialize, the notification and the repeated call. The repeat gets a fresh id, so call 3
  // returns as 5 and call 6 as 8.
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "null", "2", "3", "4", "null", "5", "6", "7", "null", "8"}));
  // "-" marks a request without the session header: a renewing initialize does not carry the
  // forgotten id.
  EXPECT_EQ(sessions, (std::vector<std::string>{"-", "old", "old", "old", "-", "new", "new", "new", "-", "newer",
                                                "newer"}));
  // A renewal is the same initialize again, with the next id.
  EXPECT_EQ(Wire(*wire::Find(seen[4].message, "params")), Wire(*wire::Find(seen[0].message, "params")));
}

// Initialize carries no session id, so its 404 cannot mean a forgotten session. It is reported
// like any other HTTP status, and no renewal is tried: the script has only this one step.
TEST(DocsSession, A404WithoutASessionIsAnHttpError) {
  ScriptedSession s({{"initialize", Docs::Always(Docs::Http(404, "text/html", "<html>no</html>"))}});
  s.session.LearnDocsTools(ClientInfo("ZelmoraMCPHub", "1.0.0.13"));
  auto status = s.session.Status();
  EXPECT_FALSE(status.reached);
  EXPECT_EQ(status.lastError, "HTTP 404");
  EXPECT_EQ(status.statusText, "unreachable at " + s.server.Url() + ": HTTP 404");
  EXPECT_EQ(s.server.Problems(), std::vector<std::string>{});
}

TEST(DocsSession, ASessionIdThatIsNotVisibleAsciiIsRefused) {
  // A space, a two-byte character and a tab each fall outside the visible range. The script ends
  // after initialize, so a clean problem list also shows that no notification follows a refused
  // id.
  for (const std::string& id : {std::string("a b"), std::string("caf\xc3\xa9"), std::string("x\ty")}) {
    ScriptedSession s({{"initialize", Docs::Initialized(id)}});
    s.session.LearnDocsTools(ClientInfo("ZelmoraMCPHub", "1.0.0.13"));
    EXPECT_EQ(s.session.Status().lastError, "the server's session id is not visible ASCII") << id;
    EXPECT_EQ(s.server.Problems(), std::vector<std::string>{}) << id;
  }
}

// Without an id there is no session to continue, so the call repeats the whole opening: six
// requests for one learning and one call, none with a session header.
TEST(DocsSession, AServerWithoutSessionIdsGetsAnInitializeBeforeEveryRequest) {
  ScriptedSession s({
      {"initialize", Docs::Initialized("", "First words.")},
      {"notifications/initialized", Docs::Always(Docs::Accepted())},
      {"tools/list", Docs::AnswerJson(kTools)},
      {"initialize", Docs::Initialized("")},
      {"notifications/initialized", Docs::Always(Docs::Accepted())},
      {"tools/call", Docs::AnswerJson(R"({"content":[]})")},
  });
  s.session.LearnDocsTools(ClientInfo("ZelmoraMCPHub", "1.0.0.13"));
  s.session.CallDocsTool("search", Json("{}"), ClientInfo("ZelmoraMCPHub", "1.0.0.13"));
  EXPECT_EQ(s.server.Problems(), std::vector<std::string>{});
  for (const auto& r : s.server.Requests()) EXPECT_EQ(r.sessionId, std::nullopt) << r.method;
  // A later initialize without instructions leaves the ones kept.
  EXPECT_EQ(s.session.Status().instructions, "First words.");
}

// The id arrives with the tools/list answer, after the opening. The call, the fourth request,
// already uses it, and no further initialize is sent.
TEST(DocsSession, ANewSessionIdOnALaterResponseReplacesTheStoredOne) {
  ScriptedSession s(OpenedWith("first", {
      {"tools/list", Docs::AnswerStream(kTools, {{"mcp-session-id", "second"}})},
      {"tools/call", Docs::AnswerJson(R"({"content":[]})")},
  }));
  s.session.LearnDocsTools(ClientInfo("ZelmoraMCPHub", "1.0.0.13"));
  s.session.CallDocsTool("search", Json("{}"), ClientInfo("ZelmoraMCPHub", "1.0.0.13"));
  auto seen = s.server.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].sessionId, "second");
  EXPECT_EQ(s.server.Problems(), std::vector<std::string>{});
}

TEST(DocsSession, EventStreamsAndJsonBodiesAreReadAsTheServerSendsThem) {
  // Each case opens its own session, in which the call is the first request after the opening, so
  // its answer must carry id 2.
  const std::string answer2 = Docs::AnswerText(value::number(2), R"({"content":[{"type":"text","text":"two"}]})");
  struct Case {
    const char* why;
    Docs::Reply reply;
    std::string text;  // the tool result's text, or the failure's for isError
    bool isError;
  } cases[] = {
      {"a progress notification, then the answer",
       Docs::EventStream("event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\","
                         "\"params\":{\"progress\":1}}\n\nevent: message\ndata: " + answer2 + "\n\n"),
       "two", false},
      {"two answers: the second wins",
       Docs::EventStream("data: " + Docs::AnswerText(value::number(2), R"({"content":[{"type":"text","text":"one"}]})") +
                         "\n\ndata: " + answer2 + "\n\n"),
       "two", false},
      {"CR LF lines", Docs::EventStream("event: message\r\ndata: " + answer2 + "\r\n\r\n"), "two", false},
      {"a stream of declared length", Docs::Http(200, "text/event-stream", "id: 1\ndata: \n\ndata: " + answer2 + "\r\n"),
       "two", false},
      {"a stream of declared length with no answer", Docs::Http(200, "text/event-stream", ": keep-alive\n\n"),
       "no answer in the event stream", true},
      {"a priming event whose data line is empty", Docs::EventStream("id: 1\nretry: 1000\ndata: \n\nid: 2\ndata: " +
                                                                     answer2 + "\n\n"),
       "two", false},
      {"JSON with a charset parameter", Docs::Http(200, "application/json; charset=utf-8", answer2), "two", false},
      {"JSON declared as something else", Docs::Http(200, "text/plain", answer2), "two", false},
      {"only notifications", Docs::EventStream("data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n"),
       "no answer in the event stream", true},
      {"an empty stream", Docs::EventStream(""), "no answer in the event stream", true},
      {"a 500 page", Docs::Http(500, "text/html", "<h1>Internal Server Error</h1>"), "HTTP 500", true},
      {"a 403", Docs::Http(403, "application/json", "{}"), "HTTP 403", true},
  };
  // The status decides before the body does: the 403 brings valid JSON and still ends as "HTTP
  // 403". In the declared-length stream that holds an answer, the last event has no blank line
  // after it, and the end of the body completes it.
  for (const auto& c : cases) {
    ScriptedSession s(OpenedWith("s", {{"tools/call", Docs::Always(c.reply)}}));
    value result = s.session.CallDocsTool("search", Json("{}"), ClientInfo("ZelmoraMCPHub", "1.0.0.13"));
    EXPECT_EQ(IsError(result), c.isError) << c.why;
    std::string expected = c.isError ? "The Zelmora documentation server does not answer (" + s.server.Url() +
                                           "): " + c.text
                                     : c.text;
    EXPECT_EQ(TextOf(result), expected) << c.why;
    EXPECT_EQ(s.server.Problems(), std::vector<std::string>{}) << c.why;
  }
}

TEST(DocsSession, BadAnswersEndAsToolErrorsNeverAsBadJson) {
  // 20,971,520 bytes, more than the client accepts. It is sent as a JSON body, as a single data
  // line and as a stream of declared length, so the limit is checked on each way of reading.
  const std::string big(20 * 1024 * 1024, 'a');
  struct Case {
    const char* why;
    Docs::Reply reply;
    // Empty where the wording after the common part is left open, as for the HTML page and the
    // empty body; those cases check only that the call ends as this kind of failure.
    const char* textStart;  // the failure's text after the "does not answer" part
  } cases[] = {
      {"invalid UTF-8 in a JSON body",
       Docs::Http(200, "application/json", Docs::AnswerText(value::number(2), "{\"content\":\"\xc3\x28\"}")),
       "the text is not valid UTF-8"},
      {"invalid UTF-8 in a data line",
       Docs::EventStream("data: " + Docs::AnswerText(value::number(2), "{\"t\":\"\xff\"}") + "\n\n"),
       "the text is not valid UTF-8"},
      {"a number JSON cannot carry", Docs::Http(200, "application/json",
                                                Docs::AnswerText(value::number(2), R"({"content":[],"n":1e400})")),
       "a number cannot be written as JSON"},
      {"HTML with 200", Docs::Http(200, "text/html", "<!doctype html><html><body>Welcome</body></html>"), ""},
      {"an empty JSON body", Docs::Http(200, "application/json", ""), ""},
      {"a body over the limit", Docs::Http(200, "application/json", big), "the answer is larger than"},
      {"a data line over the limit", Docs::EventStream("data: \"" + big + "\"\n\n"), "the answer is larger than"},
      {"a stream declared over the limit", Docs::Http(200, "text/event-stream", "data: \"" + big + "\"\n\n"),
       "the answer is larger than"},
  };
  for (const auto& c : cases) {
    ScriptedSession s(OpenedWith("s", {{"tools/call", Docs::Always(c.reply)}}));
    value result = s.session.CallDocsTool("search", Json("{}"), ClientInfo("ZelmoraMCPHub", "1.0.0.13"));
    EXPECT_TRUE(IsError(result)) << c.why;
    std::string prefix = "The Zelmora documentation server does not answer (" + s.server.Url() + "): " + c.textStart;
    // rfind with position 0 tests only the start of the text, so details after the prefix may
    // vary.
    EXPECT_EQ(TextOf(result).rfind(prefix, 0), 0u) << c.why << ": " << TextOf(result);
    // The bad bytes or numbers must not leak into the result, because a tool error that cannot be
    // written as JSON could not be passed on.
    EXPECT_NO_THROW(Wire(result)) << c.why;
    EXPECT_FALSE(s.session.Status().lastError.empty()) << c.why;
  }
}

// The complete answer arrives at once, but the stream never ends. The client waits for the end, so
// the call finishes as an error despite the answer it has received.
TEST(DocsSession, AStreamHeldOpenHoldsTheExchangeOnlyUntilItsLimit) {
  DocsClient::ExchangeLimits limits;
  limits.timeout = std::chrono::milliseconds(400);
  limits.deadline = std::chrono::milliseconds(700);
  const std::string answer = Docs::AnswerText(value::number(2), R"({"content":[]})");
  ScriptedSession s(OpenedWith("s", {{"tools/call", Docs::Always(Docs::EventStream("data: " + answer + "\n\n", {},
                                                                                    /*hold=*/true))}}),
                    limits);
  auto start = std::chrono::steady_clock::now();
  value result = s.session.CallDocsTool("search", Json("{}"), ClientInfo("ZelmoraMCPHub", "1.0.0.13"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(IsError(result)) << Wire(result);
  EXPECT_LT(took, std::chrono::seconds(3));
  // The shorter limit is 400 ms; 350 leaves room for timer inaccuracy and still proves that the
  // call waited. The upper bound of 3 seconds is generous for slow machines.
  EXPECT_GE(took, std::chrono::milliseconds(350));
}

TEST(DocsSession, AServerThatNeverAnswersIsGivenUpAtTheDeadlineBeforeTheClientsTimeOut) {
  DocsClient::ExchangeLimits limits;
  // The timeout is a hundred times the deadline, so only the deadline can end this exchange within
  // the 3 seconds allowed below.
  limits.timeout = std::chrono::seconds(30);
  limits.deadline = std::chrono::milliseconds(300);
  ScriptedSession s({{"initialize", [](const DocsRequest&) {
                        // Headers never come; the connection stays open until the server stops.
                        return Docs::Reply{"", true};
                      }}},
                    limits);
  auto start = std::chrono::steady_clock::now();
  s.session.LearnDocsTools(ClientInfo("ZelmoraMCPHub", "1.0.0.13"));
  auto took = std::chrono::steady_clock::now() - start;
  // The text names the configured deadline, not the time that was measured.
  EXPECT_EQ(s.session.Status().lastError, "no answer within 300 ms");
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(DocsSession, CallResultsLoseMetaAndErrorsBecomeToolErrors) {
  // The fixed ids 3 and 4 follow from the order of the calls: the first call after the opening is
  // 2. Adding or moving a call means changing them too.
  ScriptedSession s(OpenedWith("s", {
      {"tools/call", Docs::AnswerJson(R"({"_meta":{"x":1},"content":[{"type":"text","text":"ok"}],"isError":true,)"
                                      R"("structuredContent":{"a":[1]}})")},
      {"tools/call", Docs::Always(Docs::Http(200, "application/json",
                                             R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"bad q"}})"))},
      {"tools/call", Docs::Always(Docs::Http(200, "application/json", R"({"jsonrpc":"2.0","id":4})"))},
  }));
  value passed = s.session.CallDocsTool("search", Json(R"({"q":[1,{"b":null}]})"), ClientInfo("ZelmoraMCPHub", "1.0.0.13"));
  EXPECT_EQ(Wire(passed), R"({"content":[{"text":"ok","type":"text"}],"isError":true,"structuredContent":{"a":[1]}})");
  // Index 2 is the call, after the two opening requests. The arguments reach the server with their
  // nesting and the null intact.
  EXPECT_EQ(Wire(s.server.Requests()[2].message),
            R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"q":[1,{"b":null}]},)"
            R"("name":"search"}})");
  value refused = s.session.CallDocsTool("search", Json("{}"), ClientInfo("ZelmoraMCPHub", "1.0.0.13"));
  // An error sent by the server gets the "Zelmora docs: " prefix with its message; the "does not
  // answer" text is kept for exchanges that failed.
  EXPECT_EQ(Wire(refused), R"({"content":[{"text":"Zelmora docs: bad q","type":"text"}],"isError":true})");
  value odd = s.session.CallDocsTool("search", Json("{}"), ClientInfo("ZelmoraMCPHub", "1.0.0.13"));
  // A response with neither result nor error is quoted whole, so the caller can see what came.
  EXPECT_EQ(TextOf(odd), R"(Zelmora docs: unexpected answer: {"id":4,"jsonrpc":"2.0"})");
  // A JSON-RPC error is an answer: the last error stays as it was.
  EXPECT_EQ(s.session.Status().lastError, "");
}

// The failed learning leaves no session, so the call sends initialize again and this time
// succeeds. That clears lastError, but reached and statusText keep the outcome of the learning,
// and the status still quotes the 503.
TEST(DocsSession, ACallSetsAndClearsTheLastErrorButNotTheStatus) {
  ScriptedSession s({
      {"initialize", Docs::Always(Docs::Http(503, "text/plain", "busy"))},
      {"initialize", Docs::Initialized("s")},
      {"notifications/initialized", Docs::Always(Docs::Accepted())},
      {"tools/call", Docs::AnswerJson(R"({"content":[]})")},
  });
  s.session.LearnDocsTools(ClientInfo("ZelmoraMCPHub", "1.0.0.13"));
  EXPECT_EQ(s.session.Status().lastError, "HTTP 503");
  s.session.CallDocsTool("search", Json("{}"), ClientInfo("ZelmoraMCPHub", "1.0.0.13"));
  auto status = s.session.Status();
  EXPECT_EQ(status.lastError, "");
  EXPECT_FALSE(status.reached);
  EXPECT_EQ(status.statusText, "unreachable at " + s.server.Url() + ": HTTP 503");
}

// The HTTP exchange succeeds and the refusal sits in the JSON-RPC error, so its message becomes
// the last error without an HTTP status. Neither the notification nor tools/list follows.
TEST(DocsSession, AnInitializeThatFailsEndsTheRequestWithItsError) {
  ScriptedSession s({{"initialize", Docs::Always(Docs::Http(200, "application/json",
                                                            R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,)"
                                                            R"("message":"version refused"}})"))}});
  s.session.LearnDocsTools(ClientInfo("ZelmoraMCPHub", "1.0.0.13"));
  EXPECT_EQ(s.session.Status().lastError, "version refused");
  EXPECT_EQ(s.server.Problems(), std::vector<std::string>{});
}

TEST(DocsSession, AnEndpointThatIsNoUrlFailsInTheTransport) {
  // Construction accepts any text as an endpoint; the failure appears only when a request is made.
  DocsClient::Session session("not a url at all", [](const std::string&, const value&) {});
  value result = session.CallDocsTool("search", Json("{}"), ClientInfo("ZelmoraMCPHub", "1.0.0.13"));
  EXPECT_TRUE(IsError(result));
  // The endpoint is quoted as given. What follows is the transport's own wording, so only the
  // start is compared.
  EXPECT_EQ(TextOf(result).rfind("The Zelmora documentation server does not answer (not a url at all): ", 0), 0u)
      << TextOf(result);
}

}  // namespace

namespace {

TEST(DocsSession, ACallTheClientCancelsEndsAtOnceAndIsNoFailureOfTheServer) {
  ScriptedSession s(OpenedWith("s", {{"tools/call", [](const DocsRequest&) {
                                       return Docs::Reply{"", true};  // held until the server stops
                                     }}}));
  pplx::cancellation_token_source cancel;
  // The call blocks until it is answered or cancelled, so it runs on a thread of its own while
  // this one cancels it.
  auto call = std::async(std::launch::async, [&] {
    return s.session.CallDocsTool("search", Json("{}"), ClientInfo("ZelmoraMCPHub", "1.0.0.13"), cancel.get_token());
  });
  // Polls for up to 5 seconds (500 times 10 ms) until the third request, the call itself, has
  // arrived. Cancelling earlier could hit the opening instead of a call in flight.
  for (int i = 0; i < 500 && s.server.Requests().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(s.server.Requests().size(), 3u) << "the call never reached the server";
  cancel.cancel();
  // The server never answers, so a call that ends this soon ended because of the cancellation.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(3)), std::future_status::ready) << "the cancelled call still waits";
  value result = call.get();
  EXPECT_TRUE(IsError(result));
  EXPECT_EQ(TextOf(result), "cancelled by the client");
  // A cancellation says nothing about the server, so unlike a failed exchange it is not recorded
  // as the last error.
  EXPECT_EQ(s.session.Status().lastError, "");
}

}  // namespace
