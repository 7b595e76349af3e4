// Failed connections told in words: the meaning of WinHTTP's numbers, and a refused connection and
// a name that cannot be resolved as the HTTP seam reports them, over the real network stack.
#include <gtest/gtest.h>

#include <cpprest/http_client.h>

#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "wire/http.h"
#include "wire/transport_failure.h"

using wire::TransportFailure;

namespace {

// Sends one request and gives back the text of its failure. Only `http_exception` is turned into
// text: an exception of another type leaves this function and fails the calling test with its own
// message.
std::string FailureText(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  wire::HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  try {
    // `get()` blocks until the request has ended and rethrows its failure on this thread, so the
    // catch below sees it.
    wire::SendHttp(request).get();
  } catch (const web::http::http_exception& e) {
    return e.what();
  }
  // An answer that does arrive gives this text, which matches none of the expected beginnings, so
  // the calling test fails and prints it.
  return "no failure";
}

}  // namespace

TEST(TransportFailure, WinHttpNumbersAndSecureFailureFlagsAreToldInWords) {
  struct Case {
    // Unsigned because the table holds values such as 0x800B0109, which do not fit a signed 32-bit
    // integer.
    unsigned long code;
    std::string libraryText;
    std::string words;
  };
  // Rows with code 0 can be told apart by the library's text alone. Where that text carries two
  // flags, INVALID_CA first and CERT_CN_INVALID second, the wrong host name is expected to win, so
  // the order of the flags in the text does not decide.
  const std::vector<Case> cases = {
      {12175, "WinHttpSendRequest: 12175: ", "the certificate of docs.example was refused by this computer"},
      {12007, "WinHttpSendRequest: 12007: ", "the name docs.example cannot be resolved"},
      {12029, "WinHttpSendRequest: 12029: ", "the connection to docs.example was refused"},
      {12002, "WinHttpReceiveResponse: 12002: ", "docs.example did not answer in time"},
      {12030, "WinHttpReadData: 12030: ", "the connection to docs.example was broken off"},
      {12037, "", "the certificate of docs.example has expired"},
      {12038, "", "the certificate of docs.example names another host"},
      {12045, "", "the certificate of docs.example is not trusted by this computer"},
      {12170, "", "the certificate of docs.example has been revoked"},
      {12157, "", "a secure connection to docs.example could not be set up"},
      {0x800B0109, "CertGetCertificateChain", "the certificate of docs.example is not trusted by this computer"},
      {0x800B010F, "Incorrect common name", "the certificate of docs.example names another host"},
      {0x800B0101, "", "the certificate of docs.example has expired"},
      {0, "SSL Error: WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA SSL invalid CA.",
       "the certificate of docs.example is not trusted by this computer"},
      {0,
       "SSL Error: WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA SSL invalid CA. "
       "WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID SSL common name does not match.",
       "the certificate of docs.example names another host"},
      {0, "SSL Error: WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID SLL certificate is expired.",
       "the certificate of docs.example has expired"},
  };
  for (const auto& c : cases) {
    TransportFailure failure = wire::WinHttpFailure(c.code, c.libraryText);
    // The library's text is printed beside the code because several rows share code 0.
    EXPECT_EQ(wire::TransportFailureWords(failure, "docs.example"), c.words) << c.code << " " << c.libraryText;
  }
  // Checked by its kind and not in the table, since a failure of kind `kOther` is reported with
  // the library's text, as the next test shows.
  EXPECT_EQ(wire::WinHttpFailure(12019, "WinHttpSendRequest: 12019: "), TransportFailure::kOther);
}

TEST(TransportFailure, TheTextKeepsTheNumberInBracketsAndAnUnknownFailureTheLibrarysText) {
  EXPECT_EQ(wire::TransportFailureText(TransportFailure::kNameNotResolved, "docs.example", "12007", "12007"),
            "the name docs.example cannot be resolved [12007]");
  // For `kOther` the library's text comes back unchanged, trailing colon and space included, and
  // no bracketed number is added.
  EXPECT_EQ(wire::TransportFailureText(TransportFailure::kOther, "docs.example", "12019", "WinHttpSendRequest: 12019: "),
            "WinHttpSendRequest: 12019: ");
  EXPECT_EQ(wire::TransportFailureText(TransportFailure::kOther, "docs.example", "5", "Failed to read"),
            "Failed to read");
}

TEST(TransportFailure, ARefusedConnectionAndAnUnresolvableNameReadAsSuch) {
  // Held until the test ends, so that no other program can be given the port and answer on it.
  testsupport::ListeningSocket bound(testsupport::ListeningSocket::Family::IPv4, false);
  std::string host = "127.0.0.1:" + std::to_string(bound.port());
  std::string refused = FailureText("http://" + host + "/mcp");
  // `rfind` with position 0 tries only the start of the text, so 0 means "begins with". The
  // expected part stops at the bracket, leaving the number after it open.
  EXPECT_EQ(refused.rfind("the connection to " + host + " was refused [", 0), 0u) << refused;

  // The top-level domain "invalid" is never delegated: no resolver anywhere knows a name in it.
  std::string unresolved = FailureText("http://docs.zelmora.invalid/mcp");
  // The URL names no port, so the host stands alone here, unlike the refused case, where the port
  // follows it.
  EXPECT_EQ(unresolved.rfind("the name docs.zelmora.invalid cannot be resolved [", 0), 0u) << unresolved;
}

#ifndef _WIN32
// (WinHTTP under wine keeps no time-out of its own that a test could wait for; the table above
// holds its number.)
TEST(TransportFailure, AServerThatNeverAnswersReadsAsNotAnsweringInTime) {
  testsupport::LoopbackServer silent(testsupport::LoopbackServer::NeverAnswering());
  // The short limit replaces the default of ten seconds, which this test would otherwise sit
  // through.
  std::string text = FailureText(silent.Url("/mcp"), std::chrono::milliseconds(200));
  std::string host = "localhost:" + std::to_string(silent.port());
  EXPECT_EQ(text.rfind(host + " did not answer in time [", 0), 0u) << text;
}
#endif

