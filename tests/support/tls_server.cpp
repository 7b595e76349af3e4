// Test certificates made with OpenSSL, and an HTTPS listener on loopback over Boost.Beast.
#include "support/tls_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace testsupport {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Makes certificates in memory and serves HTTPS with them from one background thread. Make builds
// and signs every certificate, either with its own key or with that of a TestAuthority, and hands
// both parts on as PEM text, which is parsed again when the authority issues or the server starts.
// The server accepts connections in a loop and gives each to a TlsConnection, which keeps itself
// alive through its pending handlers. All handlers run on that one thread, so connections need no
// locks; the totals they share with the server are atomic.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  Require(key != nullptr, "no key");
  return key;
}

// Runs an OpenSSL writer against a memory BIO. The text is copied out before BIO_free, because
// data points into the BIO's own memory.
template <typename Write>
std::string Pem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  Require(bio != nullptr && write(bio) == 1, "no PEM");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(bio);
  return text;
}

// The BIO reads pem's bytes in place and is freed before the check, so a throw for an unreadable
// key leaves nothing behind.
Key KeyOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  Require(key != nullptr, "unreadable key");
  return key;
}

Certificate CertificateOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Certificate certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  Require(certificate != nullptr, "unreadable certificate");
  return certificate;
}

// X509_add_ext stores a copy at the end of the list (-1), so the extension made here is still ours
// to free.
void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  Require(extension != nullptr && X509_add_ext(certificate, extension, -1) == 1, "bad extension");
  X509_EXTENSION_free(extension);
}

// A certificate for key, signed by issuerKey under issuer's name (its own when issuer is null).
TestCertificate Make(const CertificateRequest& request, const std::string& commonName, bool authority,
                     X509* issuer, EVP_PKEY* issuerKey) {
  // Counts up across the whole process, so two certificates from the same issuer name differ in
  // serial number.
  static long serial = 1;
  Key key = NewKey();
  Certificate certificate(X509_new());
  X509* made = certificate.get();
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  Require(X509_set_version(made, 2) == 1, "no version");
  ASN1_INTEGER_set(X509_get_serialNumber(made), serial++);
  // Both limits are offsets in seconds from now; a negative one lies in the past, which is how an
  // expired certificate is made.
  X509_gmtime_adj(X509_getm_notBefore(made), std::chrono::seconds(request.validFrom).count());
  X509_gmtime_adj(X509_getm_notAfter(made), std::chrono::seconds(request.validUntil).count());
  X509_NAME* name = X509_get_subject_name(made);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject name must be filled in before it
  // is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : made;
  Require(X509_set_issuer_name(made, X509_get_subject_name(signer)) == 1, "no issuer");
  Require(X509_set_pubkey(made, key.get()) == 1, "no public key");
  if (authority) {
    AddExtension(made, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(made, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(made, signer, NID_basic_constraints, "CA:FALSE");
    AddExtension(made, signer, NID_subject_alt_name, request.names);
  }
  // Signing comes last because the signature covers every field and extension set above.
  Require(X509_sign(made, issuerKey != nullptr ? issuerKey : key.get(), EVP_sha256()) > 0, "not signed");
  return {Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, made); }),
          Pem([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })};
}

}  // namespace

TestCertificate SelfSignedCertificate(const CertificateRequest& request) {
  return Make(request, "self-signed test server", false, nullptr, nullptr);
}

TestAuthority::TestAuthority() : self_(Make({}, "test authority", true, nullptr, nullptr)) {}

// Each call makes a new key and certificate; the authority's own pair is parsed from its PEM text
// every time.
TestCertificate TestAuthority::Issue(const CertificateRequest& request) const {
  Certificate issuer = CertificateOf(self_.certificatePem);
  Key issuerKey = KeyOf(self_.keyPem);
  return Make(request, "test server", false, issuer.get(), issuerKey.get());
}

TrustedAuthorityFile::TrustedAuthorityFile(const TestAuthority& authority, const std::string& path) {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // variable names it.
  std::ofstream(path) << authority.certificatePem();
  // The old value is copied, since setenv may invalidate the pointer; hadValue_ keeps a variable
  // set to empty apart from one not set.
  if (const char* former = std::getenv("SSL_CERT_FILE")) {
    hadValue_ = true;
    formerValue_ = former;
  }
  ::setenv("SSL_CERT_FILE", path.c_str(), 1);
}

// Nested objects must go in reverse order, or an outer value is restored too early.
TrustedAuthorityFile::~TrustedAuthorityFile() {
  if (hadValue_)
    ::setenv("SSL_CERT_FILE", formerValue_.c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
}

namespace {

// What a connection of the raw answer counts, the server's.
struct RawCount {
  const RawAnswer& answer;
  std::atomic<size_t>& sent;
  std::atomic<bool>& dropped;
};

// One accepted connection: the handshake, then request after request, each answered alike; or,
// with a raw answer, its head and then its pieces, until the client leaves.
class TlsConnection : public std::enable_shared_from_this<TlsConnection> {
 public:
  // The body and the raw counts are references into the server, which must outlive the
  // connection's handlers.
  TlsConnection(asio::ip::tcp::socket socket, asio::ssl::context& tls, const std::string& answerBody,
                std::optional<RawCount> raw)
      : stream_(std::move(socket), tls), answerBody_(answerBody), raw_(raw) {}

  // Separate from the constructor because shared_from_this works only once make_shared has
  // finished. Each handler holds self; when one returns without starting another operation, the
  // last reference goes and the socket closes.
  void Start() {
    stream_.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](boost::system::error_code error) {
      if (!error) self->ReadRequest();
    });
  }

 private:
  void ReadRequest() {
    // Each read starts from an empty message, while buffer_ is kept: it may already hold the first
    // bytes of the next request.
    request_ = {};
    http::async_read(stream_, buffer_, request_, [self = shared_from_this()](boost::system::error_code error, size_t) {
      if (error) return;
      if (self->raw_) return self->WriteRaw(self->raw_->answer.head);
      self->Answer();
    });
  }

  // asio::buffer does not copy, so bytes must live until the write ends; head and piece do, as
  // they belong to the server's raw answer.
  void WriteRaw(const std::string& bytes) {
    asio::async_write(stream_, asio::buffer(bytes), [self = shared_from_this()](boost::system::error_code error, size_t) {
      const RawCount& raw = *self->raw_;
      // A client that has left shows up only as a failed write.
      if (error) {
        raw.dropped = true;
        return;
      }
      // The head is not counted, and the total is shared by all connections. With most 10 and
      // pieces of 4 bytes, the total goes 4, 8, 12 and then sending stops, so it can pass most by
      // less than one piece.
      if (raw.sent >= raw.answer.most) return;
      raw.sent += raw.answer.piece.size();
      self->WriteRaw(raw.answer.piece);
    });
  }

  void Answer() {
    // The response is a member because async_write uses it until its handler runs.
    response_ = {};
    response_.result(http::status::ok);
    response_.version(request_.version());
    response_.set(http::field::content_type, "application/json");
    response_.body() = answerBody_;
    // Sets Content-Length from the body, so it must follow the body's assignment.
    response_.prepare_payload();
    http::async_write(stream_, response_, [self = shared_from_this()](boost::system::error_code error, size_t) {
      if (!error) self->ReadRequest();
    });
  }

  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  const std::string& answerBody_;
  std::optional<RawCount> raw_;
  boost::beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

}  // namespace

// Port 0 lets the system choose a free port. raw_ stays empty here, which makes connections give
// ordinary HTTP answers.
TlsLoopbackServer::TlsLoopbackServer(const TestCertificate& certificate, std::string answerBody)
    : answerBody_(std::move(answerBody)),
      tls_(asio::ssl::context::tls_server),
      acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  Listen(certificate);
}

TlsLoopbackServer::TlsLoopbackServer(const TestCertificate& certificate, RawAnswer answer)
    : raw_(std::move(answer)),
      tls_(asio::ssl::context::tls_server),
      acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  Listen(certificate);
}

void TlsLoopbackServer::Listen(const TestCertificate& certificate) {
  tls_.use_certificate_chain(asio::buffer(certificate.certificatePem));
  tls_.use_private_key(asio::buffer(certificate.keyPem), asio::ssl::context::pem);
  port_ = acceptor_.local_endpoint().port();
  // The first accept is queued before the thread starts, because io_.run() returns at once when it
  // has no work.
  Accept();
  thread_ = std::thread([this] { io_.run(); });
}

// stop() makes run() return without waiting for open connections; the join then ensures no handler
// still uses the members being destroyed.
TlsLoopbackServer::~TlsLoopbackServer() {
  io_.stop();
  thread_.join();
}

// For a client that checks names, host must be among those in the certificate.
std::string TlsLoopbackServer::Url(const std::string& path, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_) + path;
}

void TlsLoopbackServer::Accept() {
  acceptor_.async_accept([this](boost::system::error_code error, asio::ip::tcp::socket socket) {
    if (error) return;
    std::optional<RawCount> raw;
    if (raw_) raw.emplace(RawCount{*raw_, sent_, dropped_});
    std::make_shared<TlsConnection>(std::move(socket), tls_, answerBody_, raw)->Start();
    // Queues the next accept; after an error this is not reached and no further clients are taken.
    Accept();
  });
}

}  // namespace testsupport
