// Calls to an instance over real loopback sockets: what goes on the wire, which answers are
// delivered, and how each failure reads.
#include <gtest/gtest.h>

#include <cpprest/http_msg.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "instances/instance_call.h"
#include "platform/timer.h"
#include "wire/json_wire.h"
#include "support/sanitizers.h"
#include "support/loopback_server.h"
#include "wire/http.h"
#include "support/json_text.h"

using testsupport::LoopbackServer;
using testsupport::ReceivedRequest;
using testsupport::ClientInfo;
using web::json::value;

namespace {

// Drives CallInstance against loopback servers and checks the request they received, the answer
// delivered or the exception the task ends with. CallServer covers calls that should succeed;
// FailureOf turns a failed task into an exception pointer, which IsTimeout sorts and
// CallFailureText puts into words. The deadline tests start timers with StartDeadline and watch
// their tokens, or count what is left on the timer queue. Time bounds are loose on purpose where
// only the kind of failure matters. The last tests feed IsTimeout and EncodeHeaderValue directly,
// without a socket.
const char* const kRpcResult = R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})";

// The clientInfo of the hub's outgoing calls for a client that named itself Claude Code.
value HubClientInfo() { return ClientInfo("Claude Code (via ZelmoraMCPHub)", "2.1"); }

// Waits for the task to end and keeps whatever it threw, of any type. A null pointer means that
// the call succeeded, so callers expecting a failure must check for it.
std::exception_ptr FailureOf(pplx::task<value> call) {
  try {
    call.get();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The limit is in seconds. get() rethrows a failure of the call, so a test using this helper fails
// by itself when no answer is delivered.
value CallServer(LoopbackServer& server, const std::string& method, value params, int limit = 5) {
  return CallInstance(server.Url("/mirrow-2/"), method, std::move(params), HubClientInfo(), limit).get();
}

// Uses the steady clock, which does not jump when the system time is set, so the bounds below stay
// meaningful.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The answer comes back as the whole JSON-RPC object, not just its result. On the way out, the
// tool name is sent both in the Mcp-Name header and in the body.
TEST(InstanceCallWire, CarriesTheMetadataHeadersAndAJsonRpcRequestWithIdOne) {
  LoopbackServer server(LoopbackServer::Answering(200, "application/json", kRpcResult));
  auto params = wire::ParseJson(R"({"name":"list_grids","arguments":{"database":"names.nsf"},"_meta":{"x":1}})");
  EXPECT_EQ(wire::SerializeJson(CallServer(server, "tools/call", params)), R"({"id":1,"jsonrpc":"2.0","result":{"ok":true}})");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const ReceivedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/mirrow-2/");
  EXPECT_EQ(request.Header("MCP-Protocol-Version"), "2026-07-28");
  EXPECT_EQ(request.Header("Mcp-Method"), "tools/call");
  EXPECT_EQ(request.Header("Mcp-Name"), "list_grids");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_FALSE(request.Header("Accept"));
  // The given _meta is replaced whole by the hub's.
  EXPECT_EQ(wire::SerializeJson(wire::ParseJson(request.body)),
            R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"_meta":{)"
            R"("io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":)"
            R"j({"name":"Claude Code (via ZelmoraMCPHub)","version":"2.1"},"io.modelcontextprotocol/protocolVersion":)j"
            R"("2026-07-28"},"arguments":{"database":"names.nsf"},"name":"list_grids"}})");
}

// The method is compared exactly: "Tools/Call" gets no Mcp-Name, nor does tools/list although its
// params hold a name. A name that is not printable ASCII is sent in Base64, so "café" arrives as
// =?base64?Y2Fmw6k=?=.
TEST(InstanceCallWire, OnlyExactlyToolsCallCarriesMcpName) {
  struct Case {
    const char* method;
    const char* params;
    std::optional<std::string> mcpName;
  } cases[] = {
      {"tools/call", R"({"name":"get_grid_state"})", "get_grid_state"},
      {"tools/call", R"({"name":"caf\u00e9"})", "=?base64?Y2Fmw6k=?="},
      {"tools/call", R"({"name":"a\r\nX-Injected: 1"})", "=?base64?YQ0KWC1JbmplY3RlZDogMQ==?="},
      {"server/discover", R"({})", std::nullopt},
      {"tools/list", R"({"name":"list_grids"})", std::nullopt},
      {"Tools/Call", R"({"name":"list_grids"})", std::nullopt},
  };
  for (const auto& c : cases) {
    LoopbackServer server(LoopbackServer::Answering(200, "application/json", kRpcResult));
    CallServer(server, c.method, wire::ParseJson(c.params));
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u) << c.method;
    EXPECT_EQ(requests[0].Header("Mcp-Name"), c.mcpName) << c.method << " " << c.params;
    EXPECT_EQ(requests[0].Header("Mcp-Method"), c.method);
    // Sent as it is, the line break in the third name would end the Mcp-Name header and turn the
    // rest into a header of its own. Encoded, it stays inside one value.
    EXPECT_FALSE(requests[0].Header("X-Injected")) << c.params;
  }
}

// Whether the body parses decides, not the status or the content type: even an array under a 404
// marked text/html is delivered. Telling a result from an error is left to the caller.
TEST(InstanceCallAnswers, AnyJsonBodyIsDeliveredWhateverTheStatus) {
  struct Case {
    int status;
    const char* contentType;
    const char* body;
  } cases[] = {
      {500, "application/json", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"grid locked"}})"},
      {200, "text/plain", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {404, "text/html", R"([1,2])"},
  };
  for (const auto& c : cases) {
    LoopbackServer server(LoopbackServer::Answering(c.status, c.contentType, c.body));
    EXPECT_EQ(wire::SerializeJson(CallServer(server, "tools/list", value::object())),
              wire::SerializeJson(wire::ParseJson(c.body)))
        << c.status;
  }
}

// Every way a call to an instance fails, with what it is taken for (running out of time or
// not answering), how soon it ends, and what the model is told of it.
TEST(InstanceCallFailures, EachKindOfFailureIsTakenForWhatItIsAndToldSo) {
  // The handler keeps its own copy of the response, since it runs after this lambda has returned.
  // An empty response stands for a connection closed without an answer.
  auto sending = [](std::string response) {
    return [response](const ReceivedRequest&, LoopbackServer::Connection& connection) { connection.Send(response); };
  };
  // The head comes at once and the body piece by piece for far longer than the limit: the
  // client's time-out or, at the latest, the deadline at T + 0.5 s must end the call.
  std::string trickled = std::string(600, ' ') + "{}";
  auto trickling = [trickled](const ReceivedRequest&, LoopbackServer::Connection& connection) {
    connection.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(trickled.size()) + "\r\n\r\n");
    // 602 bytes in pieces of 4, 50 ms apart, take about 7.5 seconds against a limit of 1. The body
    // is valid JSON, so a client that waited for all of it would succeed and the test would
    // notice.
    connection.SendSlowly(trickled, 4, std::chrono::milliseconds(50));
  };
  // The refused connection must end within 2.5 seconds, sooner than its limit of 3, so it cannot
  // have waited for the time to run out. In the non-UTF-8 body the byte C3 needs a continuation
  // byte, which 28 is not. The answer closed midway promises 200 bytes and delivers 11.
  struct Case {
    const char* what;
    std::optional<LoopbackServer::Handler> peer;  // none: a port where nothing listens
    const char* method;
    int limit;            // seconds
    bool timeout;         // taken for running out of time
    double endsWithin;    // seconds
  } cases[] = {
      {"a 404 html page", sending(LoopbackServer::HttpResponse(404, "text/html", "<html><body>Not Found</body></html>")),
       "server/discover", 3, false, 10},
      {"an empty body", sending(LoopbackServer::HttpResponse(200, "application/json", "")), "server/discover", 3, false, 10},
      {"a body that is not UTF-8", sending(LoopbackServer::HttpResponse(200, "application/json", "{\"a\":\"\xC3\x28\"}")),
       "server/discover", 3, false, 10},
      {"closed mid-answer",
       sending("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n{\"jsonrpc\":"),
       "server/discover", 3, false, 10},
      {"closed before any answer", sending(""), "server/discover", 3, false, 10},
      {"a refused connection", std::nullopt, "server/discover", 3, false, 2.5},
      {"a listener that never answers", LoopbackServer::NeverAnswering(), "tools/call", 1, true, 3.0},
      {"an answer trickled past the limit", trickling, "tools/list", 1, true, 4.0},
  };
  const std::string notAnswering =
      "tessavo-2 does not answer: it was closed, or its AI listener is off. Call list_instances to see what runs now.";
  // Running out of time does not show that the instance stopped working, so the text warns that
  // the request may still be carried out there.
  const std::string outOfTime =
      "tessavo-2 gave no answer in time: it is busy, and what it was asked may still be running there.";
  for (const auto& c : cases) {
    std::unique_ptr<LoopbackServer> server;
    // Used as it stands by the refused case, where no server is started. The other cases replace
    // it with the address of their own server.
    std::string url = "http://localhost:" + std::to_string(testsupport::FreeListenerPort()) + "/tessavo-2/";
    if (c.peer) {
      server = std::make_unique<LoopbackServer>(*c.peer);
      url = server->Url("/tessavo-2/");
    }
    auto start = std::chrono::steady_clock::now();
    auto error = FailureOf(CallInstance(url, c.method, wire::ParseJson(R"({"name":"x"})"), HubClientInfo(), c.limit));
    // Stops here if the call succeeded, since the checks below would then judge a null exception.
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(IsTimeout(error), c.timeout) << c.what;
    EXPECT_LT(SecondsSince(start), c.endsWithin) << c.what;
    EXPECT_EQ(CallFailureText("tessavo-2", error), c.timeout ? outOfTime : notAnswering) << c.what;
  }
}

// The hub's own trouble is told as its own: an answer the budget of all answers had no room for
// (the budget filled here, as other large answers would fill it), and a call made when the
// process has no descriptor left for its connection (its limit of open files lowered here to
// the descriptors it holds). Neither reads as an instance that does not answer, and neither
// says anything of whether the instance runs.
TEST(InstanceCallFailures, TheHubsOwnTroubleIsToldAsItsOwnNotTheInstances) {
  LoopbackServer server(LoopbackServer::Answering(200, "application/json", kRpcResult));
  const std::string url = server.Url("/tessavo-2/");
  auto call = [&] {
    return FailureOf(CallInstance(url, "tools/call", wire::ParseJson(R"({"name":"x"})"), HubClientInfo(), 5));
  };
  {
    auto& budget = *wire::BodyBudget::Shared();
    size_t filled = budget.Cap() - budget.Held();
    ASSERT_TRUE(budget.Take(filled));
    auto error = call();
    budget.Give(filled);
    ASSERT_TRUE(error);
    EXPECT_TRUE(IsRefusedForTheBudget(error));
    EXPECT_FALSE(IsAnswerTooLarge(error));
    EXPECT_FALSE(IsTimeout(error));
    EXPECT_EQ(CallFailureText("tessavo-2", error),
              "The answer of tessavo-2 was not taken: the hub is receiving other large answers now; calling again "
              "shortly may succeed.");
    EXPECT_EQ(HubTroubleReason(error),
              "not heard out: the hub is receiving other large answers now; calling again shortly may succeed.");
  }
#ifndef _WIN32
  // The undefined-behaviour checker tests an object's type through a pipe of its own, which a
  // process without descriptors cannot make: it then reports every such object as broken.
  if (!HUB_ADDRESS_SANITIZER) {
    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    struct rlimit lowered = limit;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // Told while the descriptors are still short, as the hub tells a failure when it happens.
    auto error = call();
    bool shortOfDescriptors = IsHubShortOfDescriptors(error);
    bool timeout = IsTimeout(error);
    std::string text = CallFailureText("tessavo-2", error);
    std::string reason = HubTroubleReason(error);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_TRUE(error);
    EXPECT_TRUE(shortOfDescriptors);
    EXPECT_FALSE(timeout);
    EXPECT_EQ(text,
              "The hub could not reach tessavo-2: it has run out of file descriptors or sockets for now (the hub's own "
              "trouble, not tessavo-2's); calling again shortly may succeed, else restart the AI client.");
    EXPECT_EQ(reason,
              "not reached: the hub has run out of file descriptors or sockets for now (the hub's own trouble, not "
              "the product's); calling again shortly may succeed, else restart the AI client.");
  }
#endif
  // With room and descriptors back, the same call is answered.
  EXPECT_EQ(wire::SerializeJson(CallServer(server, "tools/call", wire::ParseJson(R"({"name":"x"})"))),
            R"({"id":1,"jsonrpc":"2.0","result":{"ok":true}})");
}

TEST(IsHubShortOfDescriptors, TellsWantOfDescriptorsAndSocketsFromEveryOtherFailure) {
  using web::http::http_exception;
  struct Case {
    const char* what;
    std::exception_ptr error;
    bool shortOfDescriptors;
    bool hubsTrouble;  // HubTroubleReason has a text for it
  } cases[] = {
#ifdef _WIN32
      // The socket layer's own numbers, and the system's, as WinHTTP passes them on.
      {"too many open sockets", std::make_exception_ptr(http_exception(10024)), true, true},
      {"no socket buffers", std::make_exception_ptr(http_exception(10055)), true, true},
      {"too many open files", std::make_exception_ptr(http_exception(4)), true, true},
      {"as a system error", std::make_exception_ptr(std::system_error(10024, std::system_category())), true, true},
#else
      {"too many open files", std::make_exception_ptr(http_exception(EMFILE)), true, true},
      {"too many open files in the system", std::make_exception_ptr(http_exception(ENFILE)), true, true},
      {"no socket buffers", std::make_exception_ptr(http_exception(ENOBUFS)), true, true},
      {"as a system error", std::make_exception_ptr(std::system_error(EMFILE, std::system_category())), true, true},
#endif
      {"refused", std::make_exception_ptr(http_exception(ECONNREFUSED)), false, false},
      {"timed out", std::make_exception_ptr(http_exception(ETIMEDOUT)), false, false},
      {"a budget refusal", std::make_exception_ptr(wire::HttpBodyBudgetRefused()), false, true},
      {"anything else", std::make_exception_ptr(std::runtime_error("x")), false, false},
      {"no error", nullptr, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsHubShortOfDescriptors(c.error), c.shortOfDescriptors) << c.what;
    EXPECT_EQ(!HubTroubleReason(c.error).empty(), c.hubsTrouble) << c.what;
  }
}

// The argument is in milliseconds. The token must not be cancelled at the start, and callbacks
// registered on it must run when the time comes.
TEST(InstanceCallDeadline, CancelsItsTokenOnceItsTimeHasCome) {
  auto token = StartDeadline(150);
  EXPECT_FALSE(token.is_canceled());
  // Shared, because the callback has to be copyable, which a promise is not, and must keep the
  // promise alive while it runs.
  auto fired = std::make_shared<std::promise<void>>();
  token.register_callback([fired] { fired->set_value(); });
  EXPECT_EQ(fired->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(token.is_canceled());
}

// The client's own time-out of 30 seconds is far off, so only the 300 ms deadline can end the call
// within the 5 seconds allowed. The cancellation must then read as a time-out.
TEST(InstanceCallDeadline, EndsARequestTheClientWouldStillWaitFor) {
  LoopbackServer server(LoopbackServer::NeverAnswering());
  wire::HttpRequest request;
  request.url = server.Url("/tessavo/");
  request.timeout = std::chrono::seconds(30);
  auto start = std::chrono::steady_clock::now();
  // Reading the body is part of the same chain, so a failure while sending or while reading
  // reaches the one get() below.
  auto call = wire::SendHttp(request, StartDeadline(300)).then([](wire::HttpReply reply) { return reply.ReadBody(); });
  std::exception_ptr error;
  try {
    call.get();
  } catch (...) {
    error = std::current_exception();
  }
  ASSERT_TRUE(error);
  EXPECT_TRUE(IsTimeout(error));
  EXPECT_LT(SecondsSince(start), 5.0);
}

// Delays run from 50 to 99 ms and repeat, ten deadlines to each value, so many fall due together.
// None may be lost in the crowd.
TEST(InstanceCallDeadline, ManyDeadlinesAtOnceAllFire) {
  std::vector<pplx::cancellation_token> tokens;
  for (int i = 0; i < 500; ++i) tokens.push_back(StartDeadline(50 + i % 50));
  // One limit of 10 seconds for the whole set, not for each token: a few lost deadlines cannot
  // stretch the test to minutes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (auto& token : tokens) {
    while (!token.is_canceled() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(token.is_canceled());
  }
}

// A call's deadline is two hours away for a tools/call: a call that ended, however it ended,
// takes its timer off the queue at once instead of leaving it there with what it holds.
TEST(InstanceCallDeadline, ACallThatEndedLeavesNoTimerBehind) {
  LoopbackServer answering(LoopbackServer::Answering(200, "application/json", kRpcResult));
  LoopbackServer notJson(LoopbackServer::Answering(404, "text/html", "<html>no such instance</html>"));
  LoopbackServer silent(LoopbackServer::NeverAnswering());
  std::string refused = "http://localhost:" + std::to_string(testsupport::FreeListenerPort()) + "/mirrow/";
  // The cases end a call in different ways: with an answer, with an unusable one, without a
  // connection, and by the client's token while the server stays silent.
  struct Case {
    const char* what;
    std::string url;
    bool cancelled;  // by the client, while the listener still holds the call
  } cases[] = {
      {"answered", answering.Url("/mirrow/"), false},
      {"answered with a page that is not JSON", notJson.Url("/mirrow/"), false},
      {"refused", refused, false},
      {"cancelled by the client", silent.Url("/mirrow/"), true},
  };
  for (const auto& c : cases) {
    constexpr int kCalls = 20;
    // Taken before the calls start and anew for each case, so timers already pending are not
    // blamed on this case.
    size_t before = platform::PendingOneShotTimers();
    pplx::cancellation_token_source client;
    std::vector<pplx::task<value>> calls;
    for (int i = 0; i < kCalls; ++i)
      calls.push_back(CallInstance(c.url, "tools/call", wire::ParseJson(R"({"name":"list_grids"})"), ClientInfo(),
                                   7200, client.get_token()));
    if (c.cancelled) {
      // Checked for the silent server alone: its calls cannot have ended yet, whereas the others
      // may already have given their timers back.
      EXPECT_GE(platform::PendingOneShotTimers(), static_cast<size_t>(kCalls))
          << c.what << ": each call has its deadline";
      client.cancel();
    }
    // Waits for each call and ignores how it ended. The count is read only after the last one,
    // because a running call rightly holds its timer of 7200 seconds.
    for (auto& call : calls) FailureOf(call);
    // At most the earlier count, not exactly that: timers pending before may have gone in the
    // meantime.
    EXPECT_LE(platform::PendingOneShotTimers(), before) << c.what;
  }
}

// Cancellation counts as running out of time, because a deadline ends its request by cancelling
// the token. A null pointer must be answered with false and not rethrown, which the language
// leaves undefined.
TEST(IsTimeout, TellsRunningOutOfTimeFromEveryOtherFailure) {
  using web::http::http_exception;
  struct Case {
    const char* what;
    std::exception_ptr error;
    bool timeout;
  } cases[] = {
      {"client time-out", std::make_exception_ptr(http_exception(static_cast<int>(std::errc::timed_out))), true},
      {"cancelled token",
       std::make_exception_ptr(http_exception(static_cast<int>(std::errc::operation_canceled))), true},
      {"WinHTTP time-out code", std::make_exception_ptr(http_exception(12002)), true},
      {"cancelled task", std::make_exception_ptr(pplx::task_canceled()), true},
      {"refused", std::make_exception_ptr(http_exception(static_cast<int>(std::errc::connection_refused))), false},
      {"unreachable", std::make_exception_ptr(http_exception(113)), false},
      {"not JSON", std::make_exception_ptr(wire::JsonError("not JSON")), false},
      {"anything else", std::make_exception_ptr(std::runtime_error("x")), false},
      {"no error", nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTimeout(c.error), c.timeout) << c.what;
}

// Characters from space to "~" stay as they are, and an empty value stays empty. A single other
// character, tab and 7F included, puts the whole value into Base64: "a\rb" is the bytes 61 0D 62
// and becomes YQ1i inside the =?base64? and ?= marks. The last case gives its length of 4, because
// a string built from the bare literal would stop before the NUL.
TEST(EncodeHeaderValue, KeepsPrintableAsciiAndEncodesEverythingElse) {
  struct Case {
    std::string value;
    std::string encoded;
  } cases[] = {
      {"list_grids", "list_grids"},
      {"", ""},
      {" ~ !", " ~ !"},
      {"\xC3\xA9", "=?base64?w6k=?="},
      {"a\rb", "=?base64?YQ1i?="},
      {"line\n", "=?base64?bGluZQo=?="},
      {"tab\t", "=?base64?dGFiCQ==?="},
      {"\x7F", "=?base64?fw==?="},
      {std::string("nul\0", 4), "=?base64?bnVsAA==?="},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeHeaderValue(c.value), c.encoded) << c.value;
}

}  // namespace
