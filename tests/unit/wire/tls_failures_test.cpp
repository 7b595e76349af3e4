// Certificates this computer refuses, told in words: real TLS listeners on loopback presenting a
// self-signed, an expired and a wrongly named certificate (the last two issued by an authority
// the client is told to trust through SSL_CERT_FILE, as the HTTP library's OpenSSL reads it), and
// a good one, which must still be taken.
#include <gtest/gtest.h>

#include <cpprest/http_client.h>

#include <chrono>
#include <string>
#include <vector>

#include "docs/docs_client.h"
#include "support/subprocess.h"
#include "support/tls_server.h"
#include "wire/http.h"

using testsupport::CertificateRequest;
using testsupport::TestAuthority;
using testsupport::TlsLoopbackServer;

namespace {

// The body each server here sends, and also the expected outcome of the good certificates: getting
// it back shows that the handshake was accepted and the exchange completed.
constexpr const char* kAnswer = R"({"jsonrpc":"2.0","id":1,"result":{}})";

// Folds success and failure into one string, the body or the exception's message, so that all
// cases compare alike. A failed task rethrows at get(), which is why both waits are inside the
// try; an exception of another type escapes and fails the test.
std::string Outcome(const std::string& url) {
  wire::HttpRequest request;
  request.url = url;
  request.body = "{}";
  request.contentType = "application/json";
  request.timeout = std::chrono::seconds(10);
  try {
    return wire::SendHttp(request).get().ReadBody().get();
  } catch (const web::http::http_exception& e) {
    return e.what();
  }
}

// The order of the members matters: trusted_ is built from authority_ and a path in dir_, so it
// must be declared after both, and it is destroyed before them.
class TlsFailures : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  TestAuthority authority_;
  testsupport::TrustedAuthorityFile trusted_{authority_, dir_ / "authority.pem"};
};

}  // namespace

TEST_F(TlsFailures, EachRefusedCertificateSaysWhyWithItsNumberAndAGoodOneIsTaken) {
  using std::chrono::hours;
  struct Case {
    std::string name;
    testsupport::TestCertificate certificate;
    std::string host;
    // The port is known only once the case's server has started, so %PORT% holds its place until
    // then.
    std::string outcome;  // the start of what the exchange gives
  };
  std::vector<Case> cases;
  // The numbers in brackets are OpenSSL's verification results: 18 for a self-signed certificate,
  // 10 for an expired one, 64 for an address mismatch and 62 for a host name mismatch.
  cases.push_back({"self-signed", testsupport::SelfSignedCertificate(), "127.0.0.1",
                   "the certificate of 127.0.0.1:%PORT% is not trusted by this computer [18]"});
  cases.push_back({"expired", authority_.Issue(CertificateRequest{"IP:127.0.0.1", hours(-48), hours(-24)}),
                   "127.0.0.1", "the certificate of 127.0.0.1:%PORT% has expired [10]"});
  // The expected text stops before the bracket, so the number is not checked for this case.
  cases.push_back({"not valid yet", authority_.Issue(CertificateRequest{"IP:127.0.0.1", hours(24), hours(48)}),
                   "127.0.0.1", "the certificate of 127.0.0.1:%PORT% is not valid yet"});
  cases.push_back({"for another address", authority_.Issue(CertificateRequest{"IP:127.0.0.2"}), "127.0.0.1",
                   "the certificate of 127.0.0.1:%PORT% names another host [64]"});
  // Reached through localhost, so a name is compared here, where the case before compares an
  // address.
  cases.push_back({"for another name", authority_.Issue(CertificateRequest{"DNS:docs.elsewhere.example"}),
                   "localhost", "the certificate of localhost:%PORT% names another host [62]"});
  cases.push_back({"good, by address", authority_.Issue(), "127.0.0.1", kAnswer});
  cases.push_back({"good, by name", authority_.Issue(CertificateRequest{"DNS:localhost"}), "localhost", kAnswer});
  for (const auto& c : cases) {
    TlsLoopbackServer server(c.certificate, kAnswer);
    std::string expected = c.outcome;
    // The placeholder is six characters long. kAnswer has none, so the good cases skip the
    // replacement.
    if (auto at = expected.find("%PORT%"); at != std::string::npos)
      expected.replace(at, 6, std::to_string(server.port()));
    std::string outcome = Outcome(server.Url("/mcp", c.host));
    // rfind from position 0 gives 0 only when the outcome starts with the expected text; whatever
    // follows it is allowed.
    EXPECT_EQ(outcome.rfind(expected, 0), 0u) << c.name << ": " << outcome;
  }
}

TEST_F(TlsFailures, TheDocsStatusTellsAnUntrustedServerInWords) {
  TlsLoopbackServer server(testsupport::SelfSignedCertificate(), kAnswer);
  DocsClient::Session session(server.Url(), [](const std::string&, const web::json::value&) {});
  // The failed exchange must neither throw out of this call nor be reported later: the status read
  // right after it already has to hold the error.
  session.LearnDocsTools(web::json::value::object());
  DocsClient::DocsStatus status = session.Status();
  std::string words = "the certificate of 127.0.0.1:" + std::to_string(server.port()) +
                      " is not trusted by this computer [18]";
  EXPECT_EQ(status.lastError, words);
  EXPECT_EQ(status.statusText, "unreachable at " + server.Url() + ": " + words);
}
