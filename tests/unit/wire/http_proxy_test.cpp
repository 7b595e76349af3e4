// The system's proxy, when a request asks for it: a plain request goes to the proxy naming its
// whole URL; a secure one asks the proxy for a tunnel and shakes hands with the server inside it,
// the certificate checked for the server's name. The proxy's answer to the tunnel is bounded as
// every head is, and a refused tunnel says so. Without useProxy the proxy is never asked.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "support/output_capture.h"
#include "support/subprocess.h"
#include "support/tls_server.h"
#include "wire/http.h"

using testsupport::LoopbackServer;
using testsupport::ReceivedRequest;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAnswer = R"({"jsonrpc":"2.0","id":1,"result":{}})";

wire::HttpRequest Post(const std::string& url, bool useProxy) {
  wire::HttpRequest request;
  request.url = url;
  request.body = "{}";
  request.contentType = "application/json";
  request.timeout = 20s;
  request.useProxy = useProxy;
  return request;
}

std::string BodyOf(const wire::HttpRequest& request) { return wire::SendHttp(request).get().ReadBody().get(); }

class HttpProxy : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  testsupport::TestAuthority authority_;
  testsupport::TrustedAuthorityFile trusted_{authority_, dir_ / "authority.pem"};
  testsupport::TlsLoopbackServer server_{authority_.Issue(testsupport::CertificateRequest{"DNS:localhost"}), kAnswer};

  // The environment names proxy for both schemes, and no host to reach directly.
  static std::map<std::string, std::optional<std::string>> ProxyVariables(const LoopbackServer& proxy) {
    std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
    return {{"http_proxy", url}, {"https_proxy", url}, {"HTTPS_PROXY", std::nullopt},
            {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};
  }
};

TEST_F(HttpProxy, ASecureRequestGoesThroughATunnelAndAPlainOneNamesItsWholeUrl) {
  const int serverPort = server_.port();
  LoopbackServer proxy([serverPort](const ReceivedRequest& request, LoopbackServer::Connection& connection) {
    if (request.method != "CONNECT") return connection.Send(LoopbackServer::HttpResponse(200, "text/plain", "proxied"));
    connection.Send("HTTP/1.1 200 Connection established\r\n\r\n");
    connection.RelayTo(serverPort);
  });
  testsupport::ScopedEnvironment environment(ProxyVariables(proxy));
  const std::string authority = "localhost:" + std::to_string(serverPort);

  EXPECT_EQ(BodyOf(Post("https://" + authority + "/mcp", true)), kAnswer);
  EXPECT_EQ(BodyOf(Post("http://docs.zelmora.invalid:8123/mcp/?a=1", true)), "proxied");
  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].path, authority);
  EXPECT_EQ(requests[0].Header("Host"), authority);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "http://docs.zelmora.invalid:8123/mcp/?a=1");
  EXPECT_EQ(requests[1].Header("Host"), "docs.zelmora.invalid:8123");
  EXPECT_EQ(requests[1].body, "{}");

  // Not asked for: straight to the server, the proxy never hears of it.
  EXPECT_EQ(BodyOf(Post("https://" + authority + "/mcp", false)), kAnswer);
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

TEST_F(HttpProxy, AProxysAnswerToTheTunnelIsBoundedAndARefusalSaysSo) {
  struct Case {
    const char* why;
    std::string head;   // the proxy's answer to CONNECT
    std::string piece;  // sent after it, again and again, until the hub leaves
    std::string failure;
  } cases[] = {
      {"a head that never ends", "HTTP/1.1 200 Connection established\r\nX-Endless: ", std::string(64 * 1024, 'h'),
       "the headers of the answer are larger than the 64 KiB the hub accepts"},
      {"a refusal", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "",
       "the proxy 127.0.0.1:%PROXY% refused a tunnel to localhost:%SERVER% (HTTP 403)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    LoopbackServer proxy([&c](const ReceivedRequest&, LoopbackServer::Connection& connection) {
      connection.Send(c.head);
      for (size_t sent = 0; !c.piece.empty() && sent < (64u << 20); sent += c.piece.size())
        if (!connection.TrySend(c.piece)) return;
    });
    testsupport::ScopedEnvironment environment(ProxyVariables(proxy));
    std::string expected = c.failure;
    for (auto [mark, port] : {std::pair<std::string, int>{"%PROXY%", proxy.port()}, {"%SERVER%", server_.port()}})
      if (auto at = expected.find(mark); at != std::string::npos) expected.replace(at, mark.size(), std::to_string(port));
    try {
      BodyOf(Post("https://localhost:" + std::to_string(server_.port()) + "/mcp", true));
      ADD_FAILURE() << "the exchange went through";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
}

}  // namespace
