// The documentation session against a scripted server on loopback: what the client sends (ids,
// headers, order), how it reads answers, renews a forgotten session, and reports failures.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "docs/docs_client.h"
#include "support/docs_fixture.h"
#include "wire/json.h"
#include "wire/deadline.h"
#include "wire/json_wire.h"
#include "support/hub_version.h"

using namespace testsupport;
using web::json::value;
using Docs = ScriptedDocsServer;

namespace {

// Results are parsed and written anew on their way, with members in name order, so this tool comes
// back with inputSchema before name in the expected texts.
const char* const kTools = R"({"tools":[{"name":"search","inputSchema":{"type":"object"}}]})";

// The version is spliced in from the same constant that the expected initialize text uses, so a
// new hub version changes both sides together.
value ClientInfo() { return wire::ParseJson(R"({"name":"ZelmoraMCPHub","version":")" + testsupport::kHubVersion + R"("})"); }
value Json(const std::string& text) { return wire::ParseJson(text); }
std::string Wire(const value& v) { return wire::SerializeJson(v); }

// A session of its own at the scripted server, learning into a list instead of the catalog.
struct ScriptedSession {
  explicit ScriptedSession(std::vector<Docs::Step> script, DocsClient::ExchangeLimits limits = {})
      : server(std::move(script)),
        session(server.Url(), [this](const std::string& key, const value& tools) {
          // Every call of the learner adds an entry, so the size of the list tells how many
          // learnings came through, and the tools are kept as text that can be compared directly.
          learned.emplace_back(key, Wire(tools));
        }, limits) {}
  // The order of these members matters. The server is built first because the session asks it for
  // its URL, and the session is destroyed first, while the server it talks to and the list its
  // callback writes to still exist. The callback holds this object's address, so the object has to
  // stay where it was built.
  Docs server;
  std::vector<std::pair<std::string, std::string>> learned;
  DocsClient::Session session;
};

// Puts the two steps of an opening before a test's own. Initialize takes request id 1 and the
// notification takes none, so the first request of the given steps has id 2, the id written into
// the ready-made answers of many tests here.
std::vector<Docs::Step> OpenedWith(const std::string& sessionId, std::vector<Docs::Step> then,
                                   const std::string& instructions = "") {
  std::vector<Docs::Step> script = {{"initialize", Docs::Initialized(sessionId, instructions)},
                                    {"notifications/initialized", Docs::Always(Docs::Accepted())}};
  script.insert(script.end(), then.begin(), then.end());
  return script;
}

// The first text of a tool result's content.
std::string TextOf(const value& toolResult) {
  const value* content = wire::Find(toolResult, "content");
  // The checks run from the outside in, so that at(0) is reached only for an array with an
  // element. A result of another shape yields a marker text, which then shows up in the failed
  // comparison instead of an exception.
  if (content == nullptr || !content->is_array() || content->size() == 0) return "<no content>";
  const value* text = wire::Find(content->as_array().at(0), "text");
  return text && text->is_string() ? std::string(wire::Text(*text)) : "<no text>";
}

bool IsError(const value& toolResult) {
  const value* flag = wire::Find(toolResult, "isError");
  // A flag that is absent or no boolean counts as no error, so a plain result with content alone
  // gives false.
  return flag && flag->is_boolean() && flag->as_bool();
}

TEST(DocsSession, TheFirstRequestOpensTheSessionWithCountedIdsAndTheRightHeaders) {
  ScriptedSession s(OpenedWith("s-1", {{"tools/list", Docs::AnswerStream(kTools)}}, "Search first."));
  s.session.LearnDocsTools(ClientInfo());
  // Compared with an empty list rather than asked for emptiness, so that a failure prints what the
  // server noted.
  EXPECT_EQ(s.server.Problems(), std::vector<std::string>{});
  auto seen = s.server.Requests();
  // The requests are indexed below, so a wrong count has to end the test here and not read past
  // the end.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(Wire(seen[0].message),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"ZelmoraMCPHub","version":")" + testsupport::kHubVersion + R"("},"protocolVersion":"2025-06-18"}})");
  // A notification has no id and uses none up: initialize was 1, and tools/list after it is 2, not
  // 3.
  EXPECT_EQ(Wire(seen[1].message), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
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
  // The learner gets the fixed key of the documentation server and the bare array of tools,
  // without the result object around it.
  EXPECT_EQ(s.learned[0].first, "docs");
  EXPECT_EQ(s.learned[0].second, R"([{"inputSchema":{"type":"object"},"name":"search"}])");
  auto status = s.session.Status();
  EXPECT_TRUE(status.reached);
  EXPECT_EQ(status.endpoint, s.server.Url());
  EXPECT_EQ(status.statusText, "reachable at " + s.server.Url());
  EXPECT_EQ(status.lastError, "");
  EXPECT_EQ(status.instructions, "Search first.");
}

// Waits, a bounded while, until the condition holds.
template <class Condition>
bool Eventually(Condition condition) {
  // A thousand checks 10 ms apart make about ten seconds. The check after the loop catches a
  // condition that came true during the last sleep. Running out of time is only returned as false,
  // so a caller has to assert the result.
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Two promises force the order: asked tells that the first learning's tools/list has reached the
// server, and gate keeps its answer back until the second learning is counted as waiting.
// Otherwise the second could come before the first or after its end, and no learning would be
// joined.
TEST(DocsSession, ALearningThatComesWhileAnotherIsUnderWayTakesItsOutcomeAndAsksNothing) {
  struct Case {
    const char* why;
    Docs::Reply listed;           // the answer to the one tools/list
    std::string status;           // what both learnings then report (after the endpoint)
    size_t learned;
    // Holds only a tools/list in the failing case: the session opened before the 503 is still
    // good, so the later learning sends no second initialize. It is empty after a success, when a
    // later learning asks nothing.
    std::vector<Docs::Step> then;  // what a later learning asks
  };
  const std::string tools = Docs::AnswerText(value::number(2), kTools);
  Case cases[] = {
      {"the learning under way succeeds", Docs::Http(200, "application/json", tools), "reachable at ", 1, {}},
      // After a failure the next learning asks afresh, and is not taken for one under way.
      {"the learning under way fails", Docs::Http(503, "text/plain", "busy"), "unreachable at ", 0,
       {{"tools/list", Docs::AnswerJson(kTools)}}},
  };
  for (auto& c : cases) {
    // A promise cannot be copied, but a step is copied on its way into the script, so the step
    // shares the promise by pointer.
    auto asked = std::make_shared<std::promise<void>>();
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> opened = gate->get_future().share();
    std::vector<Docs::Step> script =
        OpenedWith("s", {{"tools/list", [asked, opened, reply = c.listed](const DocsRequest&) {
                            asked->set_value();
                            // The bound matters when an assertion ends the test before the gate
                            // opens: the learnings and the server are torn down before the gate
                            // is, and without a bound they would wait for this step without end.
                            opened.wait_for(std::chrono::seconds(10));
                            return reply;
                          }}});
    script.insert(script.end(), c.then.begin(), c.then.end());
    ScriptedSession s(std::move(script));
    // LearnDocsTools blocks until the outcome is known, so each learning needs a thread of its own
    // while this one steers them.
    auto first = std::async(std::launch::async, [&] { s.session.LearnDocsTools(ClientInfo()); });
    ASSERT_EQ(asked->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.why;
    auto second = std::async(std::launch::async, [&] { s.session.LearnDocsTools(ClientInfo()); });
    // The gate may open only after this. If the first learning failed before the second had joined
    // it, the second would ask the server itself and the count of requests below would be wrong.
    EXPECT_TRUE(Eventually([&] { return s.session.WaitingForLearning() == 1; })) << c.why;
    gate->set_value();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.why;
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.why;
    EXPECT_EQ(s.session.WaitingForLearning(), 0u) << c.why;
    EXPECT_EQ(s.learned.size(), c.learned) << c.why;
    auto status = s.session.Status();
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The failing status goes on with its reason after the endpoint.
    EXPECT_EQ(status.statusText.rfind(c.status + s.server.Url(), 0), 0u) << c.why << ": " << status.statusText;
    // One initialize, its notification and one tools/list: the second learning asked nothing.
    EXPECT_EQ(s.server.Requests().size(), 3u) << c.why;

    // A third learning, with none under way: after the success it relies on what was learned, and
    // after the failure it asks tools/list once more. Both cases end as reachable.
    s.session.LearnDocsTools(ClientInfo());
    EXPECT_EQ(s.session.Status().statusText, "reachable at " + s.server.Url()) << c.why;
    EXPECT_EQ(s.server.Problems(), std::vector<std::string>{}) << c.why;
  }
}

TEST(DocsSession, ToolsAreLearnedOncePerProcessAfterTheFirstSuccess) {
  ScriptedSession s(OpenedWith("s", {{"tools/list", Docs::AnswerJson(kTools)}}));
  EXPECT_EQ(s.session.Status().statusText, "not reached yet");
  s.session.LearnDocsTools(ClientInfo());
  // The first learning has finished by now, so this one is answered from the stored success, not
  // by joining one under way.
  s.session.LearnDocsTools(ClientInfo());
  EXPECT_EQ(s.server.Requests().size(), 3u);
  EXPECT_EQ(s.learned.size(), 1u);
}

// A 404 while a session id is held means that the session is forgotten: the hub opens a new one
// and sends the call again, once. The learning uses ids 1 and 2. The first call is 3, its renewal
// 4 and its repeat 5, which succeeds. The second is 6, 7 and 8, and the 404 to 8 ends it.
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
  s.session.LearnDocsTools(ClientInfo());
  value renewed = s.session.CallDocsToolAsync("search", Json(R"({"q":"x"})"), ClientInfo()).get();
  EXPECT_EQ(Wire(renewed), R"({"content":[{"text":"again","type":"text"}]})");
  // The session "new" was good for the call before, so this call may be renewed again: the limit
  // of one renewal holds for a request, not for the life of the session.
  value refused = s.session.CallDocsToolAsync("search", Json("{}"), ClientInfo()).get();
  EXPECT_TRUE(IsError(refused));
  EXPECT_EQ(TextOf(refused), "The Zelmora documentation server does not answer (" + s.server.Url() +
                                 "): the documentation server refused a new session");
  EXPECT_EQ(s.session.Status().lastError, "the documentation server refused a new session");
  EXPECT_EQ(s.server.Problems(), std::vector<std::string>{});
  auto seen = s.server.Requests();
  ASSERT_EQ(seen.size(), 11u);
  std::vector<std::string> ids, sessions;
  for (const auto& r : seen) {
    // The notifications have no id and appear as null, which marks where each of the three
    // openings lies in the list.
    ids.push_back(Wire(r.id));
    // The dash stands for a request without a session header. Each initialize has it, also in a
    // renewal: the forgotten id is not sent along.
    sessions.push_back(r.sessionId.value_or("-"));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "null", "2", "3", "4", "null", "5", "6", "7", "null", "8"}));
  EXPECT_EQ(sessions, (std::vector<std::string>{"-", "old", "old", "old", "-", "new", "new", "new", "-", "newer",
                                                "newer"}));
  // A renewal is the same initialize again, with the next id.
  EXPECT_EQ(Wire(*wire::Find(seen[4].message, "params")), Wire(*wire::Find(seen[0].message, "params")));
}

// No session id is held yet, so there is nothing to renew. The script has one step, and a second
// initialize would show among the server's problems.
TEST(DocsSession, A404WithoutASessionIsAnHttpError) {
  ScriptedSession s({{"initialize", Docs::Always(Docs::Http(404, "text/html", "<html>no</html>"))}});
  s.session.LearnDocsTools(ClientInfo());
  auto status = s.session.Status();
  EXPECT_FALSE(status.reached);
  EXPECT_EQ(status.lastError, "HTTP 404");
  EXPECT_EQ(status.statusText, "unreachable at " + s.server.Url() + ": HTTP 404");
  EXPECT_EQ(s.server.Problems(), std::vector<std::string>{});
}

TEST(DocsSession, ARedirectsLocationOfBytesBeyondAsciiIsShownAsVisibleAscii) {
  // The text goes into the trace's one line, the tray's box and the model's result as it is.
  ScriptedSession s({{"initialize", Docs::Always(Docs::Http(308, "", "", {{"Location", "/caf\xc3\xa9/\xff"}}))}});
  s.session.LearnDocsTools(ClientInfo());
  // Each byte beyond ASCII becomes one question mark: two for C3 A9, one for FF. The backslashes
  // in the expected literal keep two question marks and a slash from being read as a trigraph.
  EXPECT_EQ(s.session.Status().lastError, "HTTP 308 (a redirect to /caf\?\?/\?, not followed)");
}

// A space and a tab count as not visible, as do bytes beyond ASCII. The length of 1025 is the
// first one refused; the next test holds the last one accepted.
TEST(DocsSession, ASessionIdThatIsNotVisibleAsciiOrLongerThanOneKibibyteIsRefused) {
  struct Case {
    std::string id;
    const char* error;
  } cases[] = {
      {"a b", "the server's session id is not visible ASCII"},
      {"caf\xc3\xa9", "the server's session id is not visible ASCII"},
      {"x\ty", "the server's session id is not visible ASCII"},
      {std::string(1025, 'k'), "the server's session id is longer than 1024 bytes"},
      // Within the cap of the answer's head, which a longer one would meet first.
      {std::string(60 * 1024, 'k'), "the server's session id is longer than 1024 bytes"},
  };
  for (const auto& c : cases) {
    // Initialize is the only step: an id that is refused ends the opening before
    // notifications/initialized is sent, or the server would note a request it did not expect.
    ScriptedSession s({{"initialize", Docs::Initialized(c.id)}});
    s.session.LearnDocsTools(ClientInfo());
    EXPECT_EQ(s.session.Status().lastError, c.error) << c.id.size();
    EXPECT_EQ(s.server.Problems(), std::vector<std::string>{}) << c.id.size();
  }
}

TEST(DocsSession, ASessionIdOfOneKibibyteIsKeptAndSentBack) {
  // Parentheses are needed: in braces, 1024 and 'k' would be taken as a list of characters instead
  // of a count and a character.
  const std::string id(1024, 'k');
  ScriptedSession s(OpenedWith(id, {{"tools/list", Docs::AnswerJson(kTools)}}));
  s.session.LearnDocsTools(ClientInfo());
  EXPECT_TRUE(s.session.Status().reached);
  auto seen = s.server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  // The third request is the tools/list, the first one whose answer depends on the session, and it
  // has to carry all 1024 bytes unchanged.
  EXPECT_EQ(seen[2].sessionId, id);
  EXPECT_EQ(s.server.Problems(), std::vector<std::string>{});
}

// An empty id given to Initialized stands for a server that sends none. With no id to hold, the
// hub cannot go on in a session, so the call after the learning begins with an initialize and a
// notification of its own: six requests for two exchanges.
TEST(DocsSession, AServerWithoutSessionIdsGetsAnInitializeBeforeEveryRequest) {
  ScriptedSession s({
      {"initialize", Docs::Initialized("", "First words.")},
      {"notifications/initialized", Docs::Always(Docs::Accepted())},
      {"tools/list", Docs::AnswerJson(kTools)},
      {"initialize", Docs::Initialized("")},
      {"notifications/initialized", Docs::Always(Docs::Accepted())},
      {"tools/call", Docs::AnswerJson(R"({"content":[]})")},
  });
  s.session.LearnDocsTools(ClientInfo());
  s.session.CallDocsToolAsync("search", Json("{}"), ClientInfo()).get();
  EXPECT_EQ(s.server.Problems(), std::vector<std::string>{});
  // The header has to be absent, not sent with an empty value.
  for (const auto& r : s.server.Requests()) EXPECT_EQ(r.sessionId, std::nullopt) << r.method;
  // A later initialize without instructions leaves the ones kept.
  EXPECT_EQ(s.session.Status().instructions, "First words.");
}

// The id may change on any answer, here on that of tools/list. The call takes up the new one
// without another initialize, which is why there are four requests and not six.
TEST(DocsSession, ANewSessionIdOnALaterResponseReplacesTheStoredOne) {
  ScriptedSession s(OpenedWith("first", {
      {"tools/list", Docs::AnswerStream(kTools, {{"mcp-session-id", "second"}})},
      {"tools/call", Docs::AnswerJson(R"({"content":[]})")},
  }));
  s.session.LearnDocsTools(ClientInfo());
  s.session.CallDocsToolAsync("search", Json("{}"), ClientInfo()).get();
  auto seen = s.server.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].sessionId, "second");
  EXPECT_EQ(s.server.Problems(), std::vector<std::string>{});
}

TEST(DocsSession, EventStreamsAndJsonBodiesAreReadAsTheServerSendsThem) {
  // No learning comes first here: the call opens the session itself, with initialize as id 1, and
  // is therefore id 2, as this answer says.
  const std::string answer2 = Docs::AnswerText(value::number(2), R"({"content":[{"type":"text","text":"two"}]})");
  // Three of the cases are easy to break. The stream of declared length ends after a single line
  // end, with no blank line to close its event, and its answer still counts. JSON under text/plain
  // is read as JSON. A stream that ends without an answer is a failure although its status is 200.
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
      {"two answers: the first ends the exchange",
       Docs::EventStream("data: " + Docs::AnswerText(value::number(2), R"({"content":[{"type":"text","text":"one"}]})") +
                         "\n\ndata: " + answer2 + "\n\n"),
       "one", false},
      {"what follows the answer is not read", Docs::EventStream("data: " + answer2 + "\n\ndata: {oops\n\n"), "two", false},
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
  for (const auto& c : cases) {
    // A new server and session for each case keep the call at id 2, which the fixed replies depend
    // on.
    ScriptedSession s(OpenedWith("s", {{"tools/call", Docs::Always(c.reply)}}));
    value result = s.session.CallDocsToolAsync("search", Json("{}"), ClientInfo()).get();
    EXPECT_EQ(IsError(result), c.isError) << c.why;
    // The endpoint is known only once the server runs, so the cases hold just the reason and the
    // sentence around it is built here.
    std::string expected = c.isError ? "The Zelmora documentation server does not answer (" + s.server.Url() +
                                           "): " + c.text
                                     : c.text;
    EXPECT_EQ(TextOf(result), expected) << c.why;
    EXPECT_EQ(s.server.Problems(), std::vector<std::string>{}) << c.why;
  }
}

TEST(DocsSession, BadAnswersEndAsToolErrorsNeverAsBadJson) {
  // 20 MiB is beyond what the hub accepts in each of the three ways it is sent below: as a JSON
  // body, as one data line, and as a stream whose length is declared.
  const std::string big(20 * 1024 * 1024, 'a');
  struct Case {
    const char* why;
    Docs::Reply reply;
    // Empty where the wording of the reason is left open: then only the sentence around it is
    // compared.
    const char* textStart;  // the failure's text after the "does not answer" part
  } cases[] = {
      {"invalid UTF-8 in a JSON body",
       Docs::Http(200, "application/json", Docs::AnswerText(value::number(2), "{\"content\":\"\xc3\x28\"}")),
       "the text is not valid UTF-8"},
      {"invalid UTF-8 in a data line",
       Docs::EventStream("data: " + Docs::AnswerText(value::number(2), "{\"t\":\"\xff\"}") + "\n\n"),
       "the text is not valid UTF-8"},
      {"HTML with 200", Docs::Http(200, "text/html", "<!doctype html><html><body>Welcome</body></html>"), ""},
      {"an empty JSON body", Docs::Http(200, "application/json", ""), ""},
      {"a body over the limit", Docs::Http(200, "application/json", big), "the answer is larger than"},
      {"a data line over the limit", Docs::EventStream("data: \"" + big + "\"\n\n"), "the answer is larger than"},
      {"a stream declared over the limit", Docs::Http(200, "text/event-stream", "data: \"" + big + "\"\n\n"),
       "the answer is larger than"},
  };
  for (const auto& c : cases) {
    ScriptedSession s(OpenedWith("s", {{"tools/call", Docs::Always(c.reply)}}));
    value result = s.session.CallDocsToolAsync("search", Json("{}"), ClientInfo()).get();
    EXPECT_TRUE(IsError(result)) << c.why;
    std::string prefix = "The Zelmora documentation server does not answer (" + s.server.Url() + "): " + c.textStart;
    EXPECT_EQ(TextOf(result).rfind(prefix, 0), 0u) << c.why << ": " << TextOf(result);
    // The failure goes on to the client as JSON, so its text has to be writable even when bytes
    // that are not UTF-8 caused it.
    EXPECT_NO_THROW(Wire(result)) << c.why;
    EXPECT_FALSE(s.session.Status().lastError.empty()) << c.why;
  }
}

TEST(DocsSession, AStreamHeldOpenWithoutAnAnswerHoldsTheExchangeOnlyUntilItsLimit) {
  DocsClient::ExchangeLimits limits;
  // Both limits are short, and the lower bound on the time below is set just under this one, the
  // shorter of the two.
  limits.timeout = std::chrono::milliseconds(400);
  limits.deadline = std::chrono::milliseconds(700);
  const std::string progress = "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}\n\n";
  // The same progress event in two framings, once without and once with chunked coding. Each is
  // then held open, so neither a further event nor the stream's end can finish the exchange.
  for (const Docs::Reply& reply : {Docs::EventStream(progress, {}, /*hold=*/true),
                                   Docs::ChunkedEventStream(progress, /*hold=*/true)}) {
    ScriptedSession s(OpenedWith("s", {{"tools/call", Docs::Always(reply)}}), limits);
    // The steady clock is not moved by a change of the system time, which could otherwise spoil
    // the two bounds below.
    auto start = std::chrono::steady_clock::now();
    value result = s.session.CallDocsToolAsync("search", Json("{}"), ClientInfo()).get();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(IsError(result)) << Wire(result);
    EXPECT_LT(took, std::chrono::seconds(3));
    // An exchange that took the progress event for an answer would be over almost at once. The 50
    // ms below the timeout of 400 leave room for a timer that fires early.
    EXPECT_GE(took, std::chrono::milliseconds(350));
  }
}

TEST(DocsSession, TheAnswerInAStreamHeldOpenEndsTheExchangeAndTheConnection) {
  // Limits far beyond the test's own waits: an exchange that waited for the stream's end would
  // fail at them, with the server still holding the stream.
  DocsClient::ExchangeLimits limits;
  limits.timeout = std::chrono::seconds(30);
  limits.deadline = std::chrono::seconds(30);
  const std::string progress = "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}\n\n";
  std::string answer = Docs::AnswerText(value::number(2), R"({"content":[{"type":"text","text":"found"}]})");
  ScriptedSession s(OpenedWith("s", {{"tools/call", Docs::Always(Docs::ChunkedEventStream(
                                                        ": open\n\n" + progress + "data: " + answer + "\n\n", true))}}),
                    limits);
  auto call = std::async(std::launch::async, [&] { return s.session.CallDocsToolAsync("search", Json("{}"), ClientInfo()).get(); });
  // The 20 s lie below the limits of 30, so an exchange that ends only by its limit fails here and
  // cannot pass for one that its answer ended.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the answer did not end the exchange";
  value result = call.get();
  // The progress notification before the answer has no id and is passed over; nothing of it gets
  // into the result.
  EXPECT_EQ(Wire(result), R"({"content":[{"text":"found","type":"text"}]})");
  // The hub leaves the stream at once rather than reading it on until its limit.
  EXPECT_TRUE(s.server.WaitForHeldLeft(1, std::chrono::seconds(10)));
  EXPECT_EQ(s.session.Status().lastError, "");
  EXPECT_EQ(s.server.Problems(), std::vector<std::string>{});
}

TEST(DocsSession, NumbersJsonCannotCarryAreToldAsOnTheProductRouteAndLeaveTheStatusAlone) {
  struct Case {
    const char* why;
    const char* arguments;
    // Empty where the call has to be refused before anything is sent. No session is scripted then,
    // so even an attempt to open one shows among the server's problems.
    std::vector<Docs::Step> call;  // what the server is asked after the session opened
    std::string text;              // the tool result's text
  } cases[] = {
      {"in the arguments: never sent", R"({"n":1e400})", {},
       "The arguments could not be passed on to Zelmora docs: they hold a number beyond what JSON can carry (such as "
       "1e400). Call the tool again with numbers in range."},
      {"deep in the arguments", R"({"a":[{"b":-1e999}]})", {},
       "The arguments could not be passed on to Zelmora docs: they hold a number beyond what JSON can carry (such as "
       "1e400). Call the tool again with numbers in range."},
      {"in the result of a JSON body", "{}",
       {{"tools/call", Docs::AnswerJson(R"({"content":[],"structuredContent":{"n":1e400}})")}},
       "The result of docs_search could not be passed on: it holds a number beyond what JSON can carry. What the tool "
       "was asked to do may have been done."},
      {"in the result in an event stream", "{}",
       {{"tools/call", Docs::AnswerStream(R"({"content":[{"type":"text","text":"x"}],"n":[1e400]})")}},
       "The result of docs_search could not be passed on: it holds a number beyond what JSON can carry. What the tool "
       "was asked to do may have been done."},
      {"in the data of an error: only its message is passed on", "{}",
       {{"tools/call", Docs::Always(Docs::Http(200, "application/json",
                                               R"({"jsonrpc":"2.0","id":3,"error":{"code":-1,"message":"no",)"
                                               R"("data":{"n":1e400}}})"))}},
       "Zelmora docs: no"},
  };
  for (const auto& c : cases) {
    // A learning that failed first, so that a state that changed would show.
    std::vector<Docs::Step> script = {{"initialize", Docs::Always(Docs::Http(503, "text/plain", "busy"))}};
    if (!c.call.empty()) {
      // The failed learning used id 1, so this initialize is 2 and the call 3, the id in the case
      // with a JSON-RPC error.
      script.push_back({"initialize", Docs::Initialized("s")});
      script.push_back({"notifications/initialized", Docs::Always(Docs::Accepted())});
      script.insert(script.end(), c.call.begin(), c.call.end());
    }
    ScriptedSession s(std::move(script));
    s.session.LearnDocsTools(ClientInfo());
    auto before = s.session.Status();
    ASSERT_EQ(before.lastError, "HTTP 503") << c.why;
    // The parser has to accept 1e400 for the case to reach the session at all; the refusal comes
    // only when the arguments are to be passed on.
    value result = s.session.CallDocsToolAsync("search", Json(c.arguments), ClientInfo()).get();
    EXPECT_TRUE(IsError(result)) << c.why;
    EXPECT_EQ(TextOf(result), c.text) << c.why;
    EXPECT_NO_THROW(Wire(result)) << c.why;
    auto after = s.session.Status();
    // The error of the failed learning stays, though in three of the cases the server has answered
    // a request since: a number that cannot be carried counts neither as a failure of the server
    // nor as a success that would clear it.
    EXPECT_EQ(after.lastError, before.lastError) << c.why;
    EXPECT_EQ(after.statusText, before.statusText) << c.why;
    EXPECT_FALSE(after.reached) << c.why;
    // Arguments that cannot be sent open no session either.
    EXPECT_EQ(s.server.Problems(), std::vector<std::string>{}) << c.why;
  }
}

TEST(DocsSession, ARedirectIsNotFollowedAndTheTextSaysWhereItPointed) {
  struct Case {
    int status;
    std::string location;  // none when empty; "<elsewhere>" is the URL of a second server
    std::string error;     // the failure's text, with the second server's URL for "<elsewhere>"
  } cases[] = {
      {307, "<elsewhere>", "HTTP 307 (a redirect to <elsewhere>, not followed)"},
      {308, "<elsewhere>", "HTTP 308 (a redirect to <elsewhere>, not followed)"},
      {301, "<elsewhere>", "HTTP 301 (a redirect to <elsewhere>, not followed)"},
      {302, "/v2/mcp/", "HTTP 302 (a redirect to /v2/mcp/, not followed)"},
      {303, "", "HTTP 303"},
      {304, "", "HTTP 304"},
      {307, "https://docs.example/\t" + std::string(400, 'a'),
       "HTTP 307 (a redirect to https://docs.example/?" + std::string(300 - 22, 'a') + "..., not followed)"},
  };
  for (auto& c : cases) {
    Docs elsewhere({});  // a redirect that was followed would be an unexpected request here
    auto replace = [&](std::string text) {
      // 11 is the length of the placeholder. Each search starts again from the beginning, and the
      // loop ends because the URL put in does not contain the placeholder itself.
      for (size_t at; (at = text.find("<elsewhere>")) != std::string::npos;) text.replace(at, 11, elsewhere.Url());
      return text;
    };
    Docs::Headers headers;
    // An empty location leaves the header out, which is another case than a header without a
    // value: the failure then names the status alone.
    if (!c.location.empty()) headers.emplace_back("Location", replace(c.location));
    Docs::Reply redirect = Docs::Http(c.status, "text/html", "<a href=\"elsewhere\">moved</a>", headers);
    // The redirect is met twice. It fails the learning at initialize, and after an opening that
    // succeeds it fails the call at tools/call, so both ways of reporting it can be compared.
    ScriptedSession s({{"initialize", Docs::Always(redirect)},
                       {"initialize", Docs::Initialized("s")},
                       {"notifications/initialized", Docs::Always(Docs::Accepted())},
                       {"tools/call", Docs::Always(redirect)}});
    std::string error = replace(c.error);
    s.session.LearnDocsTools(ClientInfo());
    auto status = s.session.Status();
    EXPECT_EQ(status.lastError, error) << c.status;
    EXPECT_EQ(status.statusText, "unreachable at " + s.server.Url() + ": " + error) << c.status;
    value result = s.session.CallDocsToolAsync("search", Json("{}"), ClientInfo()).get();
    EXPECT_EQ(TextOf(result), "The Zelmora documentation server does not answer (" + s.server.Url() + "): " + error)
        << c.status;
    EXPECT_EQ(s.server.Problems(), std::vector<std::string>{}) << c.status;
    EXPECT_TRUE(elsewhere.Requests().empty()) << c.status;
  }
}

TEST(DocsSession, A307Or308ToTheSameOriginIsFollowedTwiceAtMostWithItsMethodBodyAndSession) {
  struct Case {
    const char* why;
    std::vector<std::pair<int, std::string>> redirects;  // status and Location; "<origin>" is the server's
    // A relative Location is resolved against the path reached so far: after /a/, "b/" leads to
    // /a/b/. The fragment #part is left out of the request, while the query x=1 is kept.
    std::vector<std::string> targets;                    // the paths the tools/list went to, in order
    std::string error;                                   // the learning's failure; "" when it learned
  } cases[] = {
      {"a 307 to a path of its own", {{307, "/v2/mcp/"}}, {"/mcp/", "/v2/mcp/"}, ""},
      {"a 308 to a whole URL of the same origin", {{308, "<origin>/v3/mcp?x=1#part"}}, {"/mcp/", "/v3/mcp?x=1"}, ""},
      {"a name of the host in capitals", {{307, "HTTP://127.0.0.1:<port>/up/"}}, {"/mcp/", "/up/"}, ""},
      {"two in a row", {{307, "/a/"}, {308, "b/"}}, {"/mcp/", "/a/", "/a/b/"}, ""},
      {"a third is one too many", {{307, "/a/"}, {307, "/b/"}, {307, "/c/"}}, {"/mcp/", "/a/", "/b/"},
       "HTTP 307 (a redirect to /c/, not followed)"},
      {"another port of the same host", {{307, "http://127.0.0.1:1/mcp/"}}, {"/mcp/"},
       "HTTP 307 (a redirect to http://127.0.0.1:1/mcp/, not followed)"},
      {"another name of the same host", {{308, "http://localhost:<port>/mcp/"}}, {"/mcp/"},
       "HTTP 308 (a redirect to http://localhost:<port>/mcp/, not followed)"},
      {"another scheme", {{307, "https://127.0.0.1:<port>/mcp/"}}, {"/mcp/"},
       "HTTP 307 (a redirect to https://127.0.0.1:<port>/mcp/, not followed)"},
      {"a 302 of the same origin", {{302, "/v2/mcp/"}}, {"/mcp/"}, "HTTP 302 (a redirect to /v2/mcp/, not followed)"},
      {"no Location", {{307, ""}}, {"/mcp/"}, "HTTP 307"},
  };
  for (const auto& c : cases) {
    std::vector<Docs::Step> asked;
    // The port is known once the server runs: each step's Location is made when it is asked for.
    auto port = std::make_shared<int>(0);
    // The pointer is captured, not the number: the steps are built while the port is still 0 and
    // read it when a request comes in. The port therefore has to be stored before the learning
    // starts.
    auto fill = [port](std::string text) {
      const std::string origin = "http://127.0.0.1:" + std::to_string(*port);
      for (size_t at; (at = text.find("<origin>")) != std::string::npos;) text.replace(at, 8, origin);
      for (size_t at; (at = text.find("<port>")) != std::string::npos;) text.replace(at, 6, std::to_string(*port));
      return text;
    };
    for (const auto& redirect : c.redirects) {
      // Copied out of the pair: a lambda of clang 14 cannot capture a structured binding.
      auto status = std::get<0>(redirect);
      auto location = std::get<1>(redirect);
      asked.push_back({"tools/list", [=](const DocsRequest&) {
                         Docs::Headers headers;
                         if (!location.empty()) headers.emplace_back("Location", fill(location));
                         return Docs::Http(status, "text/html", "moved", headers);
                       }});
    }
    // Only a case that learns gets a step with the tools. In the others a request beyond the
    // scripted redirects would show among the server's problems, as when a redirect is followed
    // that should be reported.
    if (c.error.empty()) asked.push_back({"tools/list", Docs::AnswerStream(kTools)});
    ScriptedSession s(OpenedWith("s-1", asked));
    *port = s.server.port();
    s.session.LearnDocsTools(ClientInfo());
    // The expected error may name the port too, so it goes through the same replacement; an empty
    // one stays empty.
    EXPECT_EQ(s.session.Status().lastError, fill(c.error)) << c.why;
    EXPECT_EQ(s.learned.size(), c.error.empty() ? 1u : 0u) << c.why;
    EXPECT_EQ(s.server.Problems(), std::vector<std::string>{}) << c.why;
    auto seen = s.server.Requests();
    // Two requests open the session, and the rest are the tools/list at each of its targets.
    ASSERT_EQ(seen.size(), 2 + c.targets.size()) << c.why;
    for (size_t i = 0; i < c.targets.size(); ++i) {
      const auto& request = seen[2 + i];
      EXPECT_EQ(request.target, c.targets[i]) << c.why;
      // The same request each time: method, body, and the session that stays at its origin.
      EXPECT_EQ(request.httpMethod, "POST") << c.why;
      // The id is part of the message compared: a request sent on to another path is still the
      // same one and takes no new id from the count.
      EXPECT_EQ(Wire(request.message), Wire(seen[2].message)) << c.why;
      EXPECT_EQ(request.sessionId, "s-1") << c.why;
      EXPECT_EQ(request.contentType, "application/json") << c.why;
    }
  }
}

TEST(DocsSession, AServerThatNeverAnswersIsGivenUpAtTheDeadlineBeforeTheClientsTimeOut) {
  DocsClient::ExchangeLimits limits;
  limits.timeout = std::chrono::seconds(30);
  // The deadline is far below the timeout of 30 s, and the failure names its 300 ms, which tells
  // which of the two limits ended the exchange.
  limits.deadline = std::chrono::milliseconds(300);
  ScriptedSession s({{"initialize", [](const DocsRequest&) {
                        // Headers never come; the connection stays open until the server stops.
                        return Docs::Reply{"", true};
                      }}},
                    limits);
  auto start = std::chrono::steady_clock::now();
  s.session.LearnDocsTools(ClientInfo());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(s.session.Status().lastError, "no answer within 300 ms");
  // 10 ms of slack for the timer. A failure long before the deadline would mean that the held
  // connection was taken for an error at once.
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::seconds(3));
}

// The three calls share one session, so they are ids 2, 3 and 4, as the fixed bodies of the second
// and third say. Of a result, only _meta is dropped: content, isError and structuredContent pass
// through, also when the tool itself reports an error.
TEST(DocsSession, CallResultsLoseMetaAndErrorsBecomeToolErrors) {
  ScriptedSession s(OpenedWith("s", {
      {"tools/call", Docs::AnswerJson(R"({"_meta":{"x":1},"content":[{"type":"text","text":"ok"}],"isError":true,)"
                                      R"("structuredContent":{"a":[1]}})")},
      {"tools/call", Docs::Always(Docs::Http(200, "application/json",
                                             R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"bad q"}})"))},
      {"tools/call", Docs::Always(Docs::Http(200, "application/json", R"({"jsonrpc":"2.0","id":4})"))},
  }));
  value passed = s.session.CallDocsToolAsync("search", Json(R"({"q":[1,{"b":null}]})"), ClientInfo()).get();
  EXPECT_EQ(Wire(passed), R"({"content":[{"text":"ok","type":"text"}],"isError":true,"structuredContent":{"a":[1]}})");
  // The arguments are sent as given, nested under the tool's name, with the null inside them kept
  // and not dropped.
  EXPECT_EQ(Wire(s.server.Requests()[2].message),
            R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"q":[1,{"b":null}]},)"
            R"("name":"search"}})");
  value refused = s.session.CallDocsToolAsync("search", Json("{}"), ClientInfo()).get();
  EXPECT_EQ(Wire(refused), R"({"content":[{"text":"Zelmora docs: bad q","type":"text"}],"isError":true})");
  value odd = s.session.CallDocsToolAsync("search", Json("{}"), ClientInfo()).get();
  // An answer with neither a result nor an error is shown whole. It is written anew, so id comes
  // before jsonrpc here, the other way round than in the body the server sent.
  EXPECT_EQ(TextOf(odd), R"(Zelmora docs: unexpected answer: {"id":4,"jsonrpc":"2.0"})");
  // A JSON-RPC error is an answer: the last error stays as it was.
  EXPECT_EQ(s.session.Status().lastError, "");
}

// The last error follows each exchange, while reached and the status text tell of the learning
// alone. The 503 fails the learning, and the call that succeeds afterwards clears the error but
// leaves the status as unreachable, since no tools have been learned.
TEST(DocsSession, ACallSetsAndClearsTheLastErrorButNotTheStatus) {
  ScriptedSession s({
      {"initialize", Docs::Always(Docs::Http(503, "text/plain", "busy"))},
      {"initialize", Docs::Initialized("s")},
      {"notifications/initialized", Docs::Always(Docs::Accepted())},
      {"tools/call", Docs::AnswerJson(R"({"content":[]})")},
  });
  s.session.LearnDocsTools(ClientInfo());
  EXPECT_EQ(s.session.Status().lastError, "HTTP 503");
  s.session.CallDocsToolAsync("search", Json("{}"), ClientInfo()).get();
  auto status = s.session.Status();
  EXPECT_EQ(status.lastError, "");
  EXPECT_FALSE(status.reached);
  EXPECT_EQ(status.statusText, "unreachable at " + s.server.Url() + ": HTTP 503");
}

// The HTTP status is 200, so the message of the JSON-RPC error is the whole reason. The opening
// stops there: no notification follows, and no tools/list.
TEST(DocsSession, AnInitializeThatFailsEndsTheRequestWithItsError) {
  ScriptedSession s({{"initialize", Docs::Always(Docs::Http(200, "application/json",
                                                            R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,)"
                                                            R"("message":"version refused"}})"))}});
  s.session.LearnDocsTools(ClientInfo());
  EXPECT_EQ(s.session.Status().lastError, "version refused");
  EXPECT_EQ(s.server.Problems(), std::vector<std::string>{});
}

TEST(DocsSession, AnEndpointThatIsNoUrlFailsInTheTransport) {
  // The endpoint is taken as it is when the session is built. The fault shows at the first call,
  // and there as a tool error, not as an exception.
  DocsClient::Session session("not a url at all", [](const std::string&, const value&) {});
  value result = session.CallDocsToolAsync("search", Json("{}"), ClientInfo()).get();
  EXPECT_TRUE(IsError(result));
  // Only the beginning is compared, because the reason after it is worded by the HTTP library and
  // may differ between platforms.
  EXPECT_EQ(TextOf(result).rfind("The Zelmora documentation server does not answer (not a url at all): ", 0), 0u)
      << TextOf(result);
}

}  // namespace

namespace {

// The requests a server saw of a session whose one call was cancelled under way: the opening
// (initialize and its notice), the call as id 2, then notifications/cancelled naming it.
void ExpectTheServerToldOfTheCancelledCall(const std::vector<DocsRequest>& seen) {
  // A fatal failure leaves only this function, not the test that called it. The callers wrap the
  // call in ASSERT_NO_FATAL_FAILURE, so that they do not index the requests after a wrong count.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(Wire(seen[3].message),
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"cancelled by the client",)"
            R"("requestId":2}})");
  EXPECT_EQ(Wire(seen[2].id), "2") << "the id of the call cancelled";
}

TEST(DocsSession, ACallTheClientCancelsEndsAtOnceAndIsNoFailureOfTheServer) {
  ScriptedSession s(OpenedWith("s", {{"tools/call", [](const DocsRequest&) {
                                        return Docs::Reply{"", true};  // held until the server stops
                                      }},
                                     {"notifications/cancelled", Docs::Always(Docs::Accepted())}}));
  pplx::cancellation_token_source cancel;
  auto call = std::async(std::launch::async, [&] {
    return s.session.CallDocsToolAsync("search", Json("{}"), ClientInfo(), cancel.get_token()).get();
  });
  // Up to five seconds for the call to reach the server. A call cancelled before it is sent gives
  // the server nothing to be told of, so the notice expected below depends on this wait.
  for (int i = 0; i < 500 && s.server.Requests().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(s.server.Requests().size(), 3u) << "the call never reached the server";
  cancel.cancel();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(3)), std::future_status::ready) << "the cancelled call still waits";
  value result = call.get();
  EXPECT_TRUE(IsError(result));
  // The text stands alone, without the sentence about a server that does not answer, and the last
  // error stays empty: giving up was the client's choice.
  EXPECT_EQ(TextOf(result), "cancelled by the client");
  EXPECT_EQ(s.session.Status().lastError, "");
  // Closing the exchange is no cancellation to the server: it is told so in the session, of the
  // request it has, and then the exchange is closed.
  auto seen = s.server.Requests();
  ASSERT_NO_FATAL_FAILURE(ExpectTheServerToldOfTheCancelledCall(seen));
  // The notice is a request within the session like any other after the opening, with both session
  // headers.
  EXPECT_EQ(seen[3].sessionId, "s");
  EXPECT_EQ(seen[3].protocolVersion, "2025-06-18");
#ifndef _WIN32
  // The Windows build's HTTP stack closes a cancelled request's connection in its own time (more
  // than 10 s under wine): the call has ended there too (above), the server may not see it yet.
  EXPECT_TRUE(s.server.WaitForHeldLeft(1, std::chrono::seconds(10))) << "the cancelled exchange was not closed";
#endif
  EXPECT_EQ(s.server.Problems(), std::vector<std::string>{});
}

// A server that does not take the notice of a cancellation does not keep the cancelled call:
// the exchange closes all the same, within the notice's bound.
TEST(DocsSession, ACancelledCallEndsAlsoWhenTheServerRefusesTheNotice) {
  ScriptedSession s(OpenedWith("s", {{"tools/call", [](const DocsRequest&) { return Docs::Reply{"", true}; }},
                                     {"notifications/cancelled", Docs::Always(Docs::Http(500, "text/plain", "no"))}}));
  pplx::cancellation_token_source cancel;
  // The call returns its task at once, so this test needs no extra thread: it polls the requests
  // and the task from here.
  auto call = s.session.CallDocsToolAsync("search", Json("{}"), ClientInfo(), cancel.get_token());
  ASSERT_TRUE(Eventually([&] { return s.server.Requests().size() == 3; })) << "the call never reached the server";
  cancel.cancel();
  ASSERT_TRUE(Eventually([&] { return call.is_done(); })) << "the cancelled call still waits";
  EXPECT_EQ(TextOf(call.get()), "cancelled by the client");
  // The notice is sent once and not repeated after the 500, and that refusal does not become the
  // last error either.
  EXPECT_EQ(s.server.Requests().size(), 4u);
  EXPECT_EQ(s.session.Status().lastError, "");
  EXPECT_EQ(s.server.Problems(), std::vector<std::string>{});
}

}  // namespace

namespace {

// Requests take turns with the server: one that waits behind a held request holds no thread of
// the caller's, leaves when its client cancels it, and gives up once it has waited longer than an
// exchange may take; in neither case does anything of it reach the server.
TEST(DocsSession, ACallWaitingForItsTurnThatIsCancelledLeavesAtOnceUnsent) {
  ScriptedSession s(OpenedWith("s", {{"tools/call", [](const DocsRequest&) {
                                        return Docs::Reply{"", true};  // held until the server stops
                                      }},
                                     {"notifications/cancelled", Docs::Always(Docs::Accepted())}}));
  pplx::cancellation_token_source heldCancel, waitingCancel;
  auto held = s.session.CallDocsToolAsync("search", Json("{}"), ClientInfo(), heldCancel.get_token());
  // Three requests mean that the first call's own request is held at the server and the turn is
  // taken, so the next call can only wait.
  ASSERT_TRUE(Eventually([&] { return s.server.Requests().size() == 3; })) << "the first call never reached the server";
  auto waiting = s.session.CallDocsToolAsync("search", Json("{}"), ClientInfo(), waitingCancel.get_token());
  // Cancelled without waiting for a sign of it at the server, since a call that is behind another
  // one gives none.
  waitingCancel.cancel();
  ASSERT_TRUE(Eventually([&] { return waiting.is_done(); })) << "the cancelled call still waits";
  EXPECT_EQ(TextOf(waiting.get()), "cancelled by the client");
  EXPECT_FALSE(held.is_done()) << "the call in its turn goes on";
  // The held call has to be ended too, or it would stay until its limit. Its request has id 2; the
  // waiting call took no id that the server ever saw.
  heldCancel.cancel();
  ASSERT_TRUE(Eventually([&] { return held.is_done(); }));
  EXPECT_EQ(TextOf(held.get()), "cancelled by the client");
  // The held call's cancellation, told to the server; of the waiting one nothing at all.
  auto seen = s.server.Requests();
  // The exact count of four also speaks for the waiting call: neither a request nor a notice of
  // its own is among them.
  ASSERT_NO_FATAL_FAILURE(ExpectTheServerToldOfTheCancelledCall(seen));
  EXPECT_EQ(s.session.Status().lastError, "");
  EXPECT_EQ(s.server.Problems(), std::vector<std::string>{});
}

TEST(DocsSession, ACallThatWaitedLongerThanAnExchangeMayTakeFailsUnsentAsTheServerNotAnswering) {
  DocsClient::ExchangeLimits limits;
  limits.timeout = std::chrono::seconds(30);
  limits.deadline = std::chrono::milliseconds(1000);
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  // The first call's turn: an initialize answered once the second call waits, then its own
  // request held, so that its turn outlasts the second call's wait by the time between.
  ScriptedSession s({{"initialize", [opened](const DocsRequest& request) {
                        opened.wait_for(std::chrono::seconds(10));
                        return Docs::Initialized("s")(request);
                      }},
                     {"notifications/initialized", Docs::Always(Docs::Accepted())},
                     {"tools/call", [](const DocsRequest&) { return Docs::Reply{"", true}; }}},
                    limits);
  auto first = s.session.CallDocsToolAsync("search", Json("{}"), ClientInfo());
  // The one request is the first call's initialize, which the gate holds. The first call thus has
  // its turn, and the second is sure to queue behind it.
  ASSERT_TRUE(Eventually([&] { return s.server.Requests().size() == 1; }));
  auto second = s.session.CallDocsToolAsync("search", Json("{}"), ClientInfo());
  gate->set_value();
  ASSERT_TRUE(Eventually([&] { return second.is_done(); }));
  value result = second.get();
  EXPECT_TRUE(IsError(result));
  EXPECT_EQ(TextOf(result), "The Zelmora documentation server does not answer (" + s.server.Url() +
                                "): no answer within 1000 ms to the requests before this one");
  // The first call meets the same limit with its own held request, a little later, and fails as
  // well.
  ASSERT_TRUE(Eventually([&] { return first.is_done(); }));
  EXPECT_EQ(TextOf(first.get()).rfind("The Zelmora documentation server does not answer (", 0), 0u);
  // initialize, its notification and the first call's request: the second was never sent.
  EXPECT_EQ(s.server.Requests().size(), 3u);
  EXPECT_EQ(s.server.Problems(), std::vector<std::string>{});
}

}  // namespace

namespace {

// A call that never reached the server, because the line stood still for the limit before its
// turn, is no news of the server: its result says so, the last error (the tray's) stays.
TEST(DocsSession, ACallThatFailsInTheLineUnsentLeavesTheLastErrorAlone) {
  DocsClient::ExchangeLimits limits;
  // Only the deadline is shortened. It bounds both an exchange and the wait for a turn, and it is
  // the figure named in the failure below.
  limits.deadline = std::chrono::milliseconds(300);
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  // The parts are set up one by one here, because the learner has to block, which the one in
  // ScriptedSession does not.
  Docs server(OpenedWith("s", {{"tools/list", Docs::AnswerJson(kTools)}}));
  std::promise<void> learning;
  // The learning's turn holds the line in the hub's own work, once the server has answered all.
  DocsClient::Session session(server.Url(), [&](const std::string&, const value&) {
    learning.set_value();
    // Keeps the turn taken until the gate opens. The bound lets the learning end by itself when an
    // assertion leaves the test early.
    opened.wait_for(std::chrono::seconds(10));
  }, limits);
  auto learned = session.LearnDocsToolsAsync(ClientInfo());
  ASSERT_EQ(learning.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto waiting = session.CallDocsToolAsync("search", Json("{}"), ClientInfo());
  ASSERT_TRUE(Eventually([&] { return waiting.is_done(); }));
  value result = waiting.get();
  EXPECT_TRUE(IsError(result));
  EXPECT_EQ(TextOf(result), "The Zelmora documentation server does not answer (" + server.Url() +
                                "): no answer within 300 ms to the requests before this one");
  // Read while the learning is still held, so that nothing its end writes to the status can cover
  // up a change made by the failed call.
  EXPECT_EQ(session.Status().lastError, "");
  gate->set_value();
  ASSERT_TRUE(Eventually([&] { return learned.is_done(); }));
  // The learning has held its turn for longer than 300 ms and succeeds all the same: the limit is
  // for waiting on the server and on the line, not for the hub's own work after the answers.
  EXPECT_EQ(session.Status().statusText, "reachable at " + server.Url());
  EXPECT_EQ(server.Requests().size(), 3u) << "the call was sent after all";
  EXPECT_EQ(server.Problems(), std::vector<std::string>{});
}

// Learnings that come while one is under way wait for it as continuations (they return at once,
// from one thread), go when their client cancels, and leave the learning under way alone.
TEST(DocsSession, LearningsWaitingForTheOneUnderWayHoldNoThreadAndLeaveWhenCancelled) {
  constexpr int kWaiting = 200;
  auto asked = std::make_shared<std::promise<void>>();
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  ScriptedSession s(OpenedWith("s", {{"tools/list", [asked, opened](const DocsRequest& request) {
                                        asked->set_value();
                                        opened.wait_for(std::chrono::seconds(10));
                                        return Docs::Http(200, "application/json", Docs::AnswerText(request.id, kTools));
                                      }}}));
  pplx::cancellation_token_source starterCancel;
  // The starter gets a token as well, to show that the learning does not depend on the client that
  // began it.
  auto first = s.session.LearnDocsToolsAsync(ClientInfo(), starterCancel.get_token());
  ASSERT_EQ(asked->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::vector<pplx::cancellation_token_source> cancels(kWaiting);
  std::vector<pplx::task<void>> waiting;
  // All 200 are started from this one thread while the gate is still shut. If one of them blocked,
  // the loop would not get on to the next.
  for (auto& cancel : cancels) waiting.push_back(s.session.LearnDocsToolsAsync(ClientInfo(), cancel.get_token()));
  // Checked without polling: each learning has to be counted as waiting by the time its call
  // returns. The starter is not among the 200.
  EXPECT_EQ(s.session.WaitingForLearning(), static_cast<size_t>(kWaiting));
  // Half of them, and the one that started the learning, are given up by their clients.
  starterCancel.cancel();
  for (int i = 0; i < kWaiting; i += 2) cancels[i].cancel();
  // Getting the task rethrows what ended it. Only the cancellation is turned into true; another
  // exception passes through and fails the test.
  auto cancelled = [](pplx::task<void>& task) {
    try {
      task.get();
      return false;
    } catch (const wire::RequestCancelled&) {
      return true;
    }
  };
  // The starter's task ends although tools/list is still held, so it is the client that is let go,
  // not the learning.
  ASSERT_TRUE(Eventually([&] { return first.is_done(); }));
  EXPECT_TRUE(cancelled(first));
  for (int i = 0; i < kWaiting; i += 2) {
    ASSERT_TRUE(Eventually([&] { return waiting[i].is_done(); })) << i;
    EXPECT_TRUE(cancelled(waiting[i])) << i;
  }
  // Even indexes have left and odd ones stay, so the count falls from 200 to 100.
  EXPECT_TRUE(Eventually([&] { return s.session.WaitingForLearning() == kWaiting / 2; }));
  for (int i = 1; i < kWaiting; i += 2) EXPECT_FALSE(waiting[i].is_done()) << i;
  // The cancelled starter leaves no trace in the status: with the answer still held there is
  // neither a success nor a failure to report.
  EXPECT_EQ(s.session.Status().statusText, "not reached yet");
  gate->set_value();
  for (int i = 1; i < kWaiting; i += 2) {
    ASSERT_TRUE(Eventually([&] { return waiting[i].is_done(); })) << i;
    EXPECT_FALSE(cancelled(waiting[i])) << i;
  }
  EXPECT_EQ(s.session.WaitingForLearning(), 0u);
  EXPECT_EQ(s.session.Status().statusText, "reachable at " + s.server.Url());
  // One entry for the whole crowd: the 100 that stayed take the outcome of the one learning, and
  // the tools are handed to the learner once.
  EXPECT_EQ(s.learned.size(), 1u);
  EXPECT_EQ(s.server.Requests().size(), 3u) << "one learning asked the server";
  EXPECT_EQ(s.server.Problems(), std::vector<std::string>{});
}

// A server that answers each call well within the exchange's limit keeps the line moving: every
// call waiting behind the others is answered, however long it waited in all.
TEST(DocsSession, CallsBehindAServerThatKeepsAnsweringAreAllAnswered) {
  constexpr int kCalls = 4;
  DocsClient::ExchangeLimits limits;
  limits.deadline = std::chrono::milliseconds(1000);
  // Each answer takes 40 % of the limit: the last call waits 120 % of it for its turn.
  auto slowAnswer = [](const DocsRequest& request) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The calls have ids 2 to 5 and share this one step function, so the answer takes its id from
    // the request and not from a fixed text.
    return Docs::Http(200, "application/json", Docs::AnswerText(request.id, R"({"content":[]})"));
  };
  std::vector<Docs::Step> calls(kCalls, Docs::Step{"tools/call", slowAnswer});
  ScriptedSession s(OpenedWith("s", calls), limits);
  std::vector<pplx::task<value>> tasks;
  // All the calls are in the line before the first is waited for. The fourth has three answers of
  // 400 ms before it, 1200 in all, but the line never stands still for more than about 400, which
  // is what the limit of 1000 measures.
  for (int i = 0; i < kCalls; ++i) tasks.push_back(s.session.CallDocsToolAsync("search", Json("{}"), ClientInfo()));
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(Eventually([&] { return tasks[i].is_done(); })) << i;
    EXPECT_EQ(Wire(tasks[i].get()), R"({"content":[]})") << i;
  }
  EXPECT_EQ(s.session.Status().lastError, "");
  EXPECT_EQ(s.server.Problems(), std::vector<std::string>{});
}

}  // namespace
