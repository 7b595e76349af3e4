// The head of every answer (status line and headers) is read within kMaxHttpHeadBytes on every
// route a remote peer answers on, plain or over TLS: a header line that never ends, or header
// lines without end, fail the exchange as a head too large and the connection is dropped, taking
// little of the peer and little memory; a head just within the cap is read whole.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/loopback_server.h"
#include "support/subprocess.h"
#include "support/tls_server.h"
#include "wire/http.h"

using testsupport::LoopbackServer;
using testsupport::ReceivedRequest;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMostSent = 64u << 20;  // past this the peer gives up: the hub never stopped it

// The resident memory of this process, where the hub's side of each exchange runs.
size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

struct HeadShape {
  const char* name;
  std::string head;   // what starts the answer
  std::string piece;  // sent after it again and again
};

HeadShape EndlessLine() { return {"one header line that never ends", "HTTP/1.1 200 OK\r\nX-Endless: ", std::string(64 * 1024, 'h')}; }

HeadShape EndlessShortLines() {
  std::string lines;
  while (lines.size() < 16 * 1024) lines += "X-Short: a\r\n";
  return {"short header lines without end", "HTTP/1.1 200 OK\r\n", lines};
}

// A plain peer sending the shape until the client drops the connection.
struct PlainHostile {
  explicit PlainHostile(const HeadShape& shape)
      : server([this, shape](const ReceivedRequest&, LoopbackServer::Connection& c) {
          c.Send(shape.head);
          while (sent < kMostSent) {
            if (!c.TrySend(shape.piece)) {
              dropped = true;
              return;
            }
            sent += shape.piece.size();
          }
        }) {}
  std::atomic<size_t> sent{0};
  std::atomic<bool> dropped{false};
  LoopbackServer server;
};

class HttpHeadCapOnEveryRoute : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  testsupport::TestAuthority authority_;
  testsupport::TrustedAuthorityFile trusted_{authority_, dir_ / "authority.pem"};

  static wire::HttpRequest Post(const std::string& url) {
    wire::HttpRequest request;
    request.url = url;
    request.body = "{}";
    request.contentType = "application/json";
    request.timeout = 20s;
    return request;
  }
};

void ExpectHeadTooLarge(const std::function<void()>& exchange) {
  try {
    exchange();
    ADD_FAILURE() << "the exchange went through";
  } catch (const wire::HttpHeadersTooLarge& e) {
    EXPECT_STREQ(e.what(), "the headers of the answer are larger than the 64 KiB the hub accepts");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "failed otherwise: " << e.what();
  }
}

void ExpectDroppedEarly(const std::function<bool()>& dropped, size_t sent, size_t residentBefore) {
  for (int i = 0; i < 500 && !dropped(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(dropped()) << "the connection stayed open";
  EXPECT_LT(sent, 8u << 20) << "far more than the head's cap was taken from the peer";
  size_t resident = ResidentBytes();
  EXPECT_LT(resident > residentBefore ? resident - residentBefore : 0, 64u << 20) << "the head grew the memory";
}

TEST_F(HttpHeadCapOnEveryRoute, AHeadWithoutEndFailsAtTheCapPlainOrOverTls) {
  for (const HeadShape& shape : {EndlessLine(), EndlessShortLines()}) {
    SCOPED_TRACE(shape.name);
    {
      SCOPED_TRACE("http, SendHttp");
      PlainHostile peer(shape);
      size_t before = ResidentBytes();
      ExpectHeadTooLarge([&] { wire::SendHttp(Post(peer.server.Url("/mcp"))).get(); });
      ExpectDroppedEarly([&] { return peer.dropped.load(); }, peer.sent, before);
    }
    {
      SCOPED_TRACE("http, SendHttpForBody straight to the loopback address");
      PlainHostile peer(shape);
      auto request = Post(peer.server.Url("/"));
      request.connectAddress = "127.0.0.1";
      size_t before = ResidentBytes();
      ExpectHeadTooLarge([&] { wire::SendHttpForBody(request).get(); });
      ExpectDroppedEarly([&] { return peer.dropped.load(); }, peer.sent, before);
    }
    {
      SCOPED_TRACE("https, SendHttp");
      testsupport::TlsLoopbackServer peer(authority_.Issue(), testsupport::RawAnswer{shape.head, shape.piece, kMostSent});
      size_t before = ResidentBytes();
      ExpectHeadTooLarge([&] { wire::SendHttp(Post(peer.Url())).get(); });
      ExpectDroppedEarly([&] { return peer.dropped(); }, peer.sent(), before);
    }
  }
}

TEST_F(HttpHeadCapOnEveryRoute, AHeadJustWithinTheCapIsReadWhole) {
  // The status line, the headers and the blank line after them: 64 KiB less a little.
  const std::string status = "HTTP/1.1 200 OK\r\n", end = "Content-Length: 2\r\n\r\n";
  const size_t room = wire::kMaxHttpHeadBytes - status.size() - end.size() - 64;
  std::string oneLong = "X-Long: " + std::string(room - 10, 'v') + "\r\n";
  std::string manyShort;
  while (manyShort.size() + 12 <= room) manyShort += "X-Short: a\r\n";
  for (const std::string& headers : {oneLong, manyShort}) {
    const std::string answer = status + headers + end + "ok";
    LoopbackServer plain([answer](const ReceivedRequest&, LoopbackServer::Connection& c) { c.Send(answer); });
    testsupport::TlsLoopbackServer secure(authority_.Issue(), testsupport::RawAnswer{answer, "", 0});
    for (const std::string& url : {plain.Url("/mcp"), secure.Url()}) {
      SCOPED_TRACE(url);
      auto reply = wire::SendHttp(Post(url)).get();
      EXPECT_EQ(reply.Status(), 200);
      if (headers == oneLong) {
        EXPECT_EQ(reply.Header("x-long"), std::string(room - 10, 'v'));
      } else {
        EXPECT_EQ(reply.Header("X-Short")->substr(0, 4), "a, a");
      }
      EXPECT_EQ(reply.ReadBody().get(), "ok");
    }
    auto request = Post(plain.Url("/"));
    request.connectAddress = "127.0.0.1";
    EXPECT_EQ(*wire::SendHttpForBody(request).get(), "ok");
  }
}

}  // namespace
