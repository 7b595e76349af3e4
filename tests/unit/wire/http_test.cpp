// The HTTP seam over real loopback sockets: what a request carries, how a reply reads, and the
// body read line by line as event streams are, while it still arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "wire/deadline.h"
#include "wire/http.h"

using testsupport::LoopbackServer;
using testsupport::ReceivedRequest;

namespace {

// Every test here starts from this request and sets just what it is about. The method stays at its
// default, which the first test sees arrive as POST, and neither body nor content type is set. The
// timeout of five seconds keeps a broken exchange from hanging the run.
wire::HttpRequest Post(const std::string& url) {
  wire::HttpRequest request;
  request.url = url;
  request.timeout = std::chrono::seconds(5);
  return request;
}

// The loop stops at the empty optional that marks the end of the body, not at an empty line: a
// blank line comes back as an optional holding "", which counts as true and is kept.
std::vector<std::string> AllLines(const wire::HttpReply& reply, size_t maxBytes) {
  std::vector<std::string> lines;
  while (auto line = reply.ReadLine(maxBytes).get()) lines.push_back(*line);
  return lines;
}

// Blocks until the exchange ends. Whatever was thrown comes back as a pointer that tests true,
// whatever its type, and null means that the exchange succeeded.
std::exception_ptr FailureOf(pplx::task<wire::HttpReply> sent) {
  try {
    sent.get();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(HttpSeam, ARequestCarriesItsMethodHeadersAndBodyAndTheReplyReadsBack) {
  LoopbackServer server([](const ReceivedRequest&, LoopbackServer::Connection& connection) {
    // The session id carries two bytes beyond ASCII, which have to come back from the reply
    // unchanged. The length of 7 is that of {"a":1}, so the body ends there without the connection
    // being closed.
    connection.Send(
        "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nMcp-Session-Id: s-\xC3\xA9\r\n"
        "Content-Length: 7\r\n\r\n{\"a\":1}");
  });
  auto request = Post(server.Url("/mcp/"));
  request.headers = {{"Accept", "application/json, text/event-stream"}, {"Mcp-Session-Id", "abc"}};
  request.body = "{\"caf\xC3\xA9\":1}";
  request.contentType = "application/json";
  auto reply = wire::SendHttp(request).get();
  EXPECT_EQ(reply.Status(), 202);
  // Sent as Content-Type and asked for in small letters, then the session id in capitals: the
  // lookup goes by name regardless of case, and a header that is absent gives an empty optional.
  EXPECT_EQ(reply.Header("content-type"), "application/json");
  EXPECT_EQ(reply.Header("MCP-SESSION-ID"), "s-\xC3\xA9");
  EXPECT_FALSE(reply.Header("X-Missing"));
  EXPECT_EQ(reply.ReadBody().get(), "{\"a\":1}");

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/mcp/");
  EXPECT_EQ(requests[0].Header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(requests[0].Header("Mcp-Session-Id"), "abc");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, "{\"caf\xC3\xA9\":1}");
}

TEST(HttpSeam, ARequestWithoutBodyCarriesNoContentType) {
  LoopbackServer server(LoopbackServer::Answering(200, "text/plain", "ok"));
  auto request = Post(server.Url("/"));
  request.method = "DELETE";
  auto reply = wire::SendHttp(request).get();
  EXPECT_EQ(reply.ReadBody().get(), "ok");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_FALSE(requests[0].Header("Content-Type"));
}

TEST(HttpSeam, LinesEndAtLfCrLfOrCrWhereverTheBodyIsCut) {
  // Nine lines in 27 bytes. After "d" come CR LF, CR LF and LF, so two empty lines follow it;
  // after ":x" the second CR ends one more empty line; "last" has no line end and still counts.
  const std::string body = "data: a\nb\r\nc\rd\r\n\r\n\n:x\r\rlast";
  const std::vector<std::string> expected = {"data: a", "b", "c", "d", "", "", ":x", "", "last"};
  // The whole body at once, then pieces of 1, 2 and 3 bytes. In the small ones a CR can arrive
  // before its LF: with 2, the CR after "b" closes one piece and its LF opens the next. Taking
  // both as line ends would add an empty line.
  for (size_t piece : {body.size(), size_t{1}, size_t{2}, size_t{3}}) {
    LoopbackServer server([body, piece](const ReceivedRequest&, LoopbackServer::Connection& connection) {
      connection.Send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n");
      connection.SendSlowly(body, piece, std::chrono::milliseconds(2));
    });
    auto reply = wire::SendHttp(Post(server.Url("/"))).get();
    EXPECT_EQ(AllLines(reply, 64), expected) << "pieces of " << piece;
    EXPECT_FALSE(reply.ReadLine(64).get()) << "after the end";
  }
}

TEST(HttpSeam, ALineLongerThanItsCapFails) {
  // With a cap of 8, eight characters fit whether a line feed or the end of the body follows, so
  // the line end isn't counted. Nine fail either way.
  struct Case {
    std::string body;
    bool fits;
  } cases[] = {
      {std::string(8, 'x') + "\n", true},
      {std::string(8, 'x'), true},
      {std::string(9, 'x') + "\n", false},
      {std::string(9, 'x'), false},
      {std::string(100, 'x'), false},
  };
  for (const auto& c : cases) {
    LoopbackServer server(LoopbackServer::Answering(200, "text/event-stream", c.body));
    auto reply = wire::SendHttp(Post(server.Url("/"))).get();
    if (c.fits) {
      EXPECT_EQ(reply.ReadLine(8).get(), std::string(8, 'x'));
    } else {
      EXPECT_THROW(reply.ReadLine(8).get(), wire::HttpLineTooLong) << c.body.size();
    }
  }
}

TEST(HttpSeam, LinesAreReadWhileTheStreamStaysOpenAndTheDeadlineEndsIt) {
  // One event in two chunks, then the stream stays open.
  auto server = std::make_unique<LoopbackServer>([](const ReceivedRequest&, LoopbackServer::Connection& connection) {
    // The first chunk is 0x17, or 23, bytes: 15 for the event line and 8 for the data line, line
    // feeds included. The second holds the blank line alone. No chunk of size zero follows, so the
    // body has not ended and a fourth read has to wait.
    connection.Send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
        "17\r\nevent: message\ndata: 1\n\r\n1\r\n\n\r\n");
    connection.HoldUntilStopped();
  });
  wire::Deadline deadline(std::chrono::milliseconds(1500));
  auto reply = wire::SendHttp(Post(server->Url("/")), deadline.Token()).get();
  EXPECT_EQ(reply.ReadLine(1024).get(), "event: message");
  EXPECT_EQ(reply.ReadLine(1024).get(), "data: 1");
  EXPECT_EQ(reply.ReadLine(1024).get(), "");
  auto start = std::chrono::steady_clock::now();
  // The read is kept in a variable of its own because losing the race doesn't end it; its end is
  // awaited further down.
  auto read = reply.ReadLine(1024);
  EXPECT_ANY_THROW(wire::RaceWithDeadline(read, deadline).get());
  // The bound lies below the request's own timeout of five seconds, so that a wait ended by that
  // timeout instead of the deadline would show.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // The read that lost the race runs on until the connection ends: end it and see the read end
  // too, so that the test leaves no exchange of the library still running when it returns.
  server.reset();
  // Shared with the continuation, so that the promise outlives this test's body should the wait
  // below give up first.
  auto ended = std::make_shared<std::promise<void>>();
  // Taking the task rather than its value makes this run when the read fails too. Waiting on it
  // inside the try observes the failure, which pplx does not let go unobserved.
  read.then([ended](pplx::task<std::optional<std::string>> done) {
    try {
      done.wait();
    } catch (...) {
    }
    ended->set_value();
  });
  EXPECT_EQ(ended->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(HttpSeam, AHostIsReachedByNameOrAddressOverIPv4OrIPv6WithTheHostAsTheUrlSpellsIt) {
  struct Case {
    bool ipv6Only;
    std::string host;  // as the URL spells it, and as the Host header carries it with the port
  } cases[] = {{false, "127.0.0.1"}, {false, "localhost"}, {true, "[::1]"}};
  for (const auto& c : cases) {
    LoopbackServer server(LoopbackServer::Answering(200, "text/plain", "ok"), c.ipv6Only);
    std::string authority = c.host + ":" + std::to_string(server.port());
    SCOPED_TRACE(authority + (c.ipv6Only ? " over IPv6" : " over IPv4"));
    auto request = Post("http://" + authority + "/a/b?c=d&e=f");
    request.headers = {{"X-First", "1"}, {"X-Second", "2"}, {"X-Third", "3"}};
    EXPECT_EQ(wire::SendHttp(request).get().ReadBody().get(), "ok");
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/a/b?c=d&e=f");
    EXPECT_EQ(requests[0].Header("Host"), authority);
    std::vector<std::string> order;
    // Other headers may stand among these, so only the X- ones are compared, in the order they
    // arrived.
    for (const auto& [name, value] : requests[0].headers)
      if (name.rfind("X-", 0) == 0) order.push_back(name + "=" + value);
    EXPECT_EQ(order, (std::vector<std::string>{"X-First=1", "X-Second=2", "X-Third=3"}));
  }
}

TEST(HttpSeam, FailuresComeThroughTheTask) {
  int closedPort = testsupport::FreeListenerPort();
  // Two URLs that cannot be parsed, the second for its unclosed bracket, and one that is well
  // formed but names a port where nobody listens.
  for (std::string url : {std::string("not a url"), std::string("http://[::1"),
                          "http://127.0.0.1:" + std::to_string(closedPort) + "/"}) {
    auto request = Post(url);
    std::optional<pplx::task<wire::HttpReply>> sent;
    // The call itself must not throw, even for a bad URL, so a caller has one place to handle
    // failure: the task. The optional keeps that task beyond the macro's statement.
    ASSERT_NO_THROW(sent = wire::SendHttp(request)) << url;
    EXPECT_TRUE(FailureOf(*sent)) << url;
  }
}

}  // namespace
