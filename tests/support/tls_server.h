// Test support: TLS peers on loopback. Certificates made with OpenSSL for a test (self-signed, or
// issued by an authority of the test's own that a client can be told to trust through
// SSL_CERT_FILE, for the names and the period the test names), and an HTTPS listener on
// 127.0.0.1 that presents one of them and answers every request with one JSON body.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace testsupport {

struct TestCertificate {
  std::string certificatePem;
  std::string keyPem;
};

struct CertificateRequest {
  // The subjectAltName entries, as OpenSSL writes them: "DNS:docs.example", "IP:127.0.0.1".
  std::string names = "IP:127.0.0.1";
  // The period of validity, from now.
  std::chrono::hours validFrom{-1};
  std::chrono::hours validUntil{24 * 30};
};

// A certificate signed by its own key, which nothing trusts.
TestCertificate SelfSignedCertificate(const CertificateRequest& request = {});

// A certificate authority of a test: the certificates it issues are trusted by a client whose
// SSL_CERT_FILE names TrustFile().
class TestAuthority {
 public:
  TestAuthority();
  TestCertificate Issue(const CertificateRequest& request = {}) const;
  const std::string& certificatePem() const { return self_.certificatePem; }

 private:
  TestCertificate self_;
};

// SSL_CERT_FILE of the test process names a file holding the authority's certificate for the
// object's life; the variable's former value comes back afterwards.
class TrustedAuthorityFile {
 public:
  TrustedAuthorityFile(const TestAuthority& authority, const std::string& path);
  ~TrustedAuthorityFile();
  TrustedAuthorityFile(const TrustedAuthorityFile&) = delete;
  TrustedAuthorityFile& operator=(const TrustedAuthorityFile&) = delete;

 private:
  bool hadValue_ = false;
  std::string formerValue_;
};

// An answer of a peer that misbehaves, as bytes: its head, then its piece again and again until
// the client drops the connection or `most` bytes of pieces have gone.
struct RawAnswer {
  std::string head;
  std::string piece;
  size_t most = 0;
};

// An HTTPS listener on 127.0.0.1 presenting certificate, answering each request of a connection
// that completed its handshake with status 200 and answerBody as application/json; or with the
// raw answer, counting what it sent of it and whether the client dropped the connection.
class TlsLoopbackServer {
 public:
  TlsLoopbackServer(const TestCertificate& certificate, std::string answerBody);
  TlsLoopbackServer(const TestCertificate& certificate, RawAnswer answer);
  ~TlsLoopbackServer();  // stops, and joins its thread
  TlsLoopbackServer(const TlsLoopbackServer&) = delete;
  TlsLoopbackServer& operator=(const TlsLoopbackServer&) = delete;

  int port() const { return port_; }
  // https://<host>:<port><path>; the host is 127.0.0.1 unless another name of loopback is given.
  std::string Url(const std::string& path = "/mcp", const std::string& host = "127.0.0.1") const;
  // Of the raw answer: the bytes of pieces sent so far, and whether a write found the client gone.
  size_t sent() const { return sent_; }
  bool dropped() const { return dropped_; }

 private:
  void Listen(const TestCertificate& certificate);
  void Accept();

  std::string answerBody_;
  std::optional<RawAnswer> raw_;
  std::atomic<size_t> sent_{0};
  std::atomic<bool> dropped_{false};
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace testsupport
