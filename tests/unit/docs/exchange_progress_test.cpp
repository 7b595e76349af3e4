// The progress in a documentation exchange's event stream: the notifications of the hub's own
// token handed on in order before the answer, everything else of the stream dropped, and the
// exchange's limit counted from the last message while the stream keeps coming, up to its bound.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "docs/docs_transport.h"
#include "support/loopback_server.h"
#include "wire/json.h"
#include "wire/json_wire.h"

using namespace testsupport;
using namespace std::chrono_literals;
using web::json::value;

namespace {

std::string Chunk(const std::string& data) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + data + "\r\n";
}

std::string Event(const std::string& message) { return Chunk("data: " + message + "\n\n"); }

std::string Progress(const std::string& token, int progress) {
  return R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)" + token +
         R"(,"progress":)" + std::to_string(progress) + R"(,"total":50,"message":"step )" + std::to_string(progress) +
         R"("}})";
}

constexpr const char* kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n";

// A server whose tool sends a progress event every pause, count of them (or until the client
// leaves, for a count of 0), then the answer.
LoopbackServer::Handler PacedStream(int count, std::chrono::milliseconds pause) {
  return [count, pause](const ReceivedRequest&, LoopbackServer::Connection& connection) {
    if (!connection.TrySend(kStreamHead)) return;
    // Another request's progress and a message of another kind are no progress of this one.
    if (!connection.TrySend(Event(Progress("\"not ours\"", 1)) +
                            Event(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})")))
      return;
    for (int step = 1; count == 0 || step <= count; ++step) {
      std::this_thread::sleep_for(pause);
      if (!connection.TrySend(Event(Progress("5", step)))) return;
      if (count == 0 && step > 1000) return;
    }
    connection.TrySend(Event(R"({"jsonrpc":"2.0","id":2,"result":{"content":[]}})") + "0\r\n\r\n");
  };
}

value CallWithToken() {
  return wire::ParseJson(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search","arguments":{},"_meta":{"progressToken":5}}})");
}

TEST(DocsExchangeProgress, TheStreamsProgressOfTheTokenSentComesInOrderAndTheLimitCountsFromTheLastEvent) {
  // Twenty-five steps take about five times the limit of silence, each well inside it.
  LoopbackServer server(PacedStream(25, 100ms));
  DocsClient::ExchangeLimits limits;
  limits.timeout = 1500ms;
  limits.deadline = 1500ms;
  limits.streamBound = 60s;
  std::vector<std::string> heard;
  std::string session;
  value answer = DocsClient::Exchange(server.Url("/mcp/"), session, CallWithToken(), true, limits,
                                      pplx::cancellation_token::none(),
                                      [&heard](const value& params) { heard.push_back(wire::SerializeJson(params)); });
  EXPECT_EQ(wire::SerializeJson(answer), R"({"id":2,"jsonrpc":"2.0","result":{"content":[]}})");
  ASSERT_EQ(heard.size(), 25u);
  for (int step = 1; step <= 25; ++step)
    EXPECT_EQ(heard[step - 1], wire::SerializeJson(wire::At(wire::ParseJson(Progress("5", step)), "params")));
}

TEST(DocsExchangeProgress, AStreamOfProgressWithoutAnAnswerEndsAtTheBoundOfTheWholeExchange) {
  LoopbackServer server(PacedStream(0, 50ms));
  DocsClient::ExchangeLimits limits;
  limits.timeout = 1000ms;
  limits.deadline = 1000ms;
  limits.streamBound = 2000ms;
  size_t heard = 0;
  std::string session;
  try {
    DocsClient::Exchange(server.Url("/mcp/"), session, CallWithToken(), true, limits, pplx::cancellation_token::none(),
                         [&heard](const value&) { ++heard; });
    FAIL() << "an endless stream gave an answer";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no answer within 2000 ms");
  }
  EXPECT_GT(heard, 0u);
}

TEST(DocsExchangeProgress, WithoutATokenSentTheStreamsProgressIsDropped) {
  LoopbackServer server(PacedStream(3, 10ms));
  value message = CallWithToken();
  wire::Erase(wire::At(message, "params"), "_meta");
  size_t heard = 0;
  std::string session;
  value answer = DocsClient::Exchange(server.Url("/mcp/"), session, message, true, {},
                                      pplx::cancellation_token::none(), [&heard](const value&) { ++heard; });
  EXPECT_NE(wire::Find(answer, "result"), nullptr);
  EXPECT_EQ(heard, 0u);
}

}  // namespace
