// The HTTP seam on Linux: every exchange (SendHttp, and SendHttpForBody through the same
// connection) goes over one socket made with Boost.Beast on the HTTP library's own I/O service and
// threads, plain or inside TLS (OpenSSL through Boost.Asio), straight to the host or through the
// system's proxy. Beast's parser reads the head within kMaxHttpHeadBytes: the library's own
// client reads it into a buffer without bound, which a hostile server could grow until the hub
// ran out of memory. The body is read into room the budget of all bodies has granted, whole or a
// piece at a time for a reader of lines.
#ifndef _WIN32
// Boost first: the HTTP library's headers define a macro U that Boost's templates use as a name.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

#include "wire/http.h"

#include <cpprest/base_uri.h>
#include <cpprest/http_msg.h>
#include <pplx/threadpool.h>

#include "platform/process.h"
#include "wire/body_lines.h"
#include "wire/library_text.h"
#include "wire/system_proxy.h"
#include "wire/transport_failure.h"

namespace wire {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;

using library::FromLibrary;
using library::ToLibrary;

// The room a body of no stated length starts with, and the least it grows by: most answers are a
// few hundred bytes, and thousands of probes may be in flight at once.
constexpr size_t kFirstRoom = 4 * 1024;
// What one read of a whole body of no stated length brings at most.
constexpr size_t kWholeReadStep = 64 * 1024;
// What one read of a reader of lines brings at most.
constexpr size_t kLineReadStep = 16 * 1024;

// Where an exchange goes, as its URL says.
struct Target {
  bool secure = false;
  std::string host;        // the name or address to look up, without the brackets of an IPv6 address
  std::string hostHeader;  // the Host header: the host as the URL spells it, with the port when it names one
  uint16_t port = 80;
  std::string path;        // the request target: path and query
};

Target TargetOf(const std::string& url) {
  web::uri uri(ToLibrary(url));
  std::string scheme = FromLibrary(uri.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https")
    throw std::invalid_argument("the URL " + url + " is neither http:// nor https://");
  Target target;
  target.secure = scheme == "https";
  target.host = FromLibrary(uri.host());
  if (target.host.empty()) throw std::invalid_argument("the URL " + url + " names no host");
  target.hostHeader = target.host;
  if (target.host.size() > 2 && target.host.front() == '[' && target.host.back() == ']')
    target.host = target.host.substr(1, target.host.size() - 2);
  else if (target.host.find(':') != std::string::npos)
    target.hostHeader = "[" + target.host + "]";
  if (!uri.is_port_default()) target.hostHeader += ":" + std::to_string(uri.port());
  target.port = uri.port() > 0 ? static_cast<uint16_t>(uri.port()) : (target.secure ? 443 : 80);
  target.path = FromLibrary(uri.path());
  if (target.path.empty()) target.path = "/";
  if (!uri.query().empty()) target.path += "?" + FromLibrary(uri.query());
  return target;
}

// "host:port", as a tunnel through a proxy names its end.
std::string AuthorityOf(const Target& target) {
  bool v6 = target.host.find(':') != std::string::npos;
  return (v6 ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.port);
}

// What OpenSSL's check of the server's certificate found, for the words of a failed handshake:
// the handshake's own error says only that verification failed.
struct CertificateCheck {
  std::string host;  // the name or address the certificate must be for
  std::atomic<long> verifyResult{X509_V_OK};
};

// The certificate check of a context outlives neither the context nor its exchange: the context
// holds a share of it, dropped when OpenSSL frees the context.
void DropCheckShare(void*, void* share, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<CertificateCheck>*>(share);
}

int CheckShareIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, DropCheckShare);
  return index;
}

// The chain check of OpenSSL, with the host the exchange was made for named to it, so that the
// check covers the name too (a certificate for another name is told apart from an untrusted
// one), and its outcome noted.
int CheckChainNotingTheOutcome(X509_STORE_CTX* store, void* share) {
  CertificateCheck& check = **static_cast<std::shared_ptr<CertificateCheck>*>(share);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, check.host.c_str()) != 1)
    X509_VERIFY_PARAM_set1_host(param, check.host.c_str(), 0);
  int verified = X509_verify_cert(store);
  if (verified <= 0) check.verifyResult = X509_STORE_CTX_get_error(store);
  return verified;
}

void NoteCertificateCheck(ssl::context& context, const std::shared_ptr<CertificateCheck>& check) {
  auto* share = new std::shared_ptr<CertificateCheck>(check);
  if (SSL_CTX_set_ex_data(context.native_handle(), CheckShareIndex(), share) != 1) {
    delete share;
    throw std::runtime_error("the certificate check could not be set up");
  }
  SSL_CTX_set_cert_verify_callback(context.native_handle(), CheckChainNotingTheOutcome, share);
}

// A client context of its own for each exchange: the system's trusted authorities as they are
// now (SSL_CERT_FILE and SSL_CERT_DIR included), the peer always verified.
std::shared_ptr<ssl::context> ClientContext(const std::shared_ptr<CertificateCheck>& check) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_default_verify_paths();
  context->set_verify_mode(ssl::verify_peer);
  NoteCertificateCheck(*context, check);
  return context;
}

// The steps of an exchange, as its failures name them.
enum class Step { kLookup, kConnect, kTunnel, kHandshake, kWrite, kRead };

const char* NameOf(Step step) {
  switch (step) {
    case Step::kLookup: return "resolve";
    case Step::kConnect: return "connect";
    case Step::kTunnel: return "proxy tunnel";
    case Step::kHandshake: return "handshake";
    case Step::kWrite: return "write";
    case Step::kRead: return "read";
  }
  return "exchange";
}

bool IsBrokenOff(const beast::error_code& error) {
  return error == asio::error::eof || error == asio::error::connection_reset || error == asio::error::broken_pipe ||
         error == asio::error::connection_aborted || error == http::error::end_of_stream ||
         error == http::error::partial_message || error == ssl::error::stream_truncated;
}

TransportFailure FailureOf(const beast::error_code& error, Step step, const CertificateCheck& check) {
  if (step == Step::kLookup) return TransportFailure::kNameNotResolved;
  if (step == Step::kConnect) {
    if (error == asio::error::connection_refused) return TransportFailure::kConnectionRefused;
    if (error == asio::error::network_unreachable || error == asio::error::host_unreachable)
      return TransportFailure::kHostUnreachable;
    return TransportFailure::kOther;
  }
  if (step == Step::kHandshake)
    return check.verifyResult != X509_V_OK ? CertificateCheckFailure(check.verifyResult)
                                           : TransportFailure::kSecureChannel;
  return IsBrokenOff(error) ? TransportFailure::kConnectionBroken : TransportFailure::kOther;
}

bool IsCertificateFailure(TransportFailure failure) {
  return failure >= TransportFailure::kCertificateUntrusted && failure <= TransportFailure::kCertificateRefused;
}

// The system's own codes carry over (a refused connection stays one, descriptors short stay
// so); the resolver's, Beast's and OpenSSL's are failures of the exchange, never a time-out.
std::error_code LibraryCode(const beast::error_code& error) {
  if (error.category() == boost::system::system_category() || error.category() == boost::system::generic_category())
    return std::error_code(error.value(), std::system_category());
  return std::make_error_code(std::errc::io_error);
}

// How a failed step is told: in words a user can act on, with the number kept in brackets
// (SendHttp), or as the step and the system's text (the exchange straight to a loopback
// address, whose caller reads only the code). Either way a time-out carries ETIMEDOUT and a
// cancellation ECANCELED, as the library's own client reported them.
struct FailureTeller {
  bool inWords = true;
  std::string host;  // as a user knows it: the URL's host, with its port when the URL names one
  std::shared_ptr<CertificateCheck> check;

  std::exception_ptr TimedOut(Step step) const {
    std::string text = inWords ? TransportFailureText(TransportFailure::kTimedOut, host, std::to_string(ETIMEDOUT), "")
                               : std::string(NameOf(step)) + ": timed out";
    return std::make_exception_ptr(web::http::http_exception(std::make_error_code(std::errc::timed_out), text));
  }

  std::exception_ptr Cancelled(Step step) const {
    return std::make_exception_ptr(web::http::http_exception(std::make_error_code(std::errc::operation_canceled),
                                                             std::string(NameOf(step)) + ": canceled"));
  }

  std::exception_ptr Failed(const beast::error_code& error, Step step) const {
    std::string plain = std::string(NameOf(step)) + ": " + error.message();
    // Beast's parser refuses what is no HTTP (a control character in a header, a bad status line).
    if (error.category() == http::make_error_code(http::error::bad_value).category() && !IsBrokenOff(error))
      plain = std::string(NameOf(step)) + ": the answer is not valid HTTP (" + error.message() + ")";
    if (!inWords) return std::make_exception_ptr(web::http::http_exception(LibraryCode(error), plain));
    TransportFailure failure = FailureOf(error, step, *check);
    std::string number = IsCertificateFailure(failure) ? std::to_string(check->verifyResult.load())
                                                       : std::to_string(error.value());
    return std::make_exception_ptr(
        web::http::http_exception(LibraryCode(error), TransportFailureText(failure, host, number, plain)));
  }
};

// The request as it goes on the wire: the caller's headers in their order after the Host, the
// body with its content type, moved out of the request (a tool call's arguments may be large).
// Through a proxy a plain request names its whole URL.
http::request<http::string_body> MessageFor(HttpRequest& request, const Target& target, bool viaProxy) {
  http::request<http::string_body> message;
  message.method_string(request.method);
  message.target(viaProxy && !target.secure ? "http://" + target.hostHeader + target.path : target.path);
  message.version(11);
  bool hostGiven = std::any_of(request.headers.begin(), request.headers.end(),
                               [](const auto& header) { return beast::iequals(header.first, "Host"); });
  if (!hostGiven) message.set(http::field::host, target.hostHeader);
  for (const auto& [name, value] : request.headers) message.insert(name, value);
  if (!request.body.empty() || !request.contentType.empty()) {
    message.set(http::field::content_type,
                request.contentType.empty() ? std::string("application/octet-stream") : request.contentType);
    message.body() = std::move(request.body);
  }
  message.prepare_payload();
  return message;
}

// The status and headers of an answer, copied once its head is read: the parser may add a
// chunked body's trailer to its own while the body is read on the strand.
struct AnswerHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
};

// One exchange over one connection: look the host up (or take the address given), connect,
// tunnel through the proxy when one is used, shake hands for TLS, write the request, read the
// head; then the body, whole or in pieces, as its reader asks. Every step runs on the strand, the
// cancellation of its token and the closing by its reply too, so the stream is never touched by
// two threads at once; each step is bounded by the request's time-out, anew.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Route {
    Target target;
    std::optional<Target> proxy;
    std::optional<asio::ip::address> address;  // connect straight to it, no lookup
  };

  Connection(HttpRequest request, Route route, FailureTeller teller)
      : strand_(asio::make_strand(crossplat::threadpool::shared_instance().service())),
        resolver_(strand_),
        lookupTimer_(strand_),
        tcp_(strand_),
        route_(std::move(route)),
        teller_(std::move(teller)),
        timeout_(request.timeout),
        maxBodyBytes_(request.maxBodyBytes),
        budget_(request.bodyBudget),
        message_(MessageFor(request, route_.target, route_.proxy.has_value())) {
    if (route_.target.secure) tlsContext_ = ClientContext(teller_.check);
    // A stated length is checked against the body's own cap when the body is read: the head
    // comes back whatever the length says, so that its reader may refuse it in its own words.
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_.header_limit(static_cast<uint32_t>(kMaxHttpHeadBytes));
    if (request.method == "HEAD") parser_.skip(true);
  }

  ~Connection() {
    if (token_.is_cancelable()) token_.deregister_callback(registration_);
    GiveRoomBack();
  }

  // The head of the answer; the token cancels the exchange, head or body, until it ends.
  pplx::task<void> Open(const pplx::cancellation_token& token) {
    pplx::task<void> opened(opened_);
    Start(token);
    return opened;
  }

  // The whole body, read as soon as the head has come, with no step between them: the exchange
  // of a probe, of which a discovery makes hundreds at once.
  pplx::task<std::shared_ptr<std::string>> OpenReadingWhole(const pplx::cancellation_token& token) {
    pplx::task<std::shared_ptr<std::string>> whole(whole_);
    wholeOnHead_ = true;
    waiting_ = Waiting::kWhole;
    Start(token);
    return whole;
  }

  const AnswerHead& Head() const { return head_; }

  // The whole body, in room taken from the budget before the body grows into it.
  pplx::task<std::shared_ptr<std::string>> ReadWhole() {
    pplx::task_completion_event<std::shared_ptr<std::string>> event;
    asio::post(strand_, [self = shared_from_this(), event] {
      self->whole_ = event;
      self->StartWhole();
    });
    return pplx::task<std::shared_ptr<std::string>>(event);
  }

  // Appends what comes next of the body to into (at least a byte); 0 once the body has ended.
  // into is the reader's, and untouched by it until the task is done.
  pplx::task<size_t> ReadSomeInto(std::string& into) {
    pplx::task_completion_event<size_t> event;
    asio::post(strand_, [self = shared_from_this(), event, &into] {
      self->some_ = event;
      self->StartSome(into);
    });
    return pplx::task<size_t>(event);
  }

  // Its reply is gone: the connection closes now, a read still under way ends with it.
  void CloseSoon() {
    asio::post(strand_, [self = shared_from_this()] { self->Close(); });
  }

 private:
  enum class Waiting { kNothing, kHead, kWhole, kSome };

  // Before anything runs on the strand: what is set here is seen there.
  void Start(const pplx::cancellation_token& token) {
    auto self = shared_from_this();
    if (token.is_canceled()) {
      asio::post(strand_, [self] { self->Fail(self->teller_.Cancelled(Step::kConnect)); });
      return;
    }
    if (token.is_cancelable()) {
      std::weak_ptr<Connection> weak = self;
      registration_ = token.register_callback([weak] {
        if (auto connection = weak.lock()) asio::post(connection->strand_, [connection] { connection->Cancel(); });
      });
      token_ = token;
    }
    asio::post(strand_, [self] { self->Begin(); });
  }

  // ---- the head --------------------------------------------------------------------------------
  void Begin() {
    if (closed_) return Fail(teller_.Cancelled(Step::kConnect));
    const Target& peer = route_.proxy ? *route_.proxy : route_.target;
    if (route_.address) {
      std::array<asio::ip::tcp::endpoint, 1> endpoints{asio::ip::tcp::endpoint(*route_.address, peer.port)};
      return Connect(endpoints);
    }
    step_ = Step::kLookup;
    lookupTimer_.expires_after(timeout_);
    lookupTimer_.async_wait([self = shared_from_this()](const beast::error_code& error) {
      if (error) return;
      self->lookupTimedOut_ = true;
      self->resolver_.cancel();
    });
    resolver_.async_resolve(peer.host, std::to_string(peer.port),
                            [self = shared_from_this()](const beast::error_code& error,
                                                        const asio::ip::tcp::resolver::results_type& results) {
                              self->lookupTimer_.cancel();
                              if (self->lookupTimedOut_) return self->Fail(beast::error::timeout);
                              if (error) return self->Fail(error);
                              self->Connect(results);
                            });
  }

  template <class Endpoints>
  void Connect(const Endpoints& endpoints) {
    step_ = Step::kConnect;
    tcp_.expires_after(timeout_);
    tcp_.async_connect(endpoints, [self = shared_from_this()](const beast::error_code& error,
                                                               const asio::ip::tcp::endpoint&) {
      if (error) return self->Fail(error);
      beast::error_code ignored;
      self->tcp_.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
      if (self->route_.proxy && self->route_.target.secure) return self->Tunnel();
      if (self->route_.target.secure) return self->Handshake();
      self->Write();
    });
  }

  // Through a proxy, a secure exchange asks for a tunnel to its host; the proxy's answer is
  // bounded as every head is.
  void Tunnel() {
    step_ = Step::kTunnel;
    std::string authority = AuthorityOf(route_.target);
    tunnelRequest_.method(http::verb::connect);
    tunnelRequest_.target(authority);
    tunnelRequest_.version(11);
    tunnelRequest_.set(http::field::host, authority);
    tunnelAnswer_.emplace();
    tunnelAnswer_->header_limit(static_cast<uint32_t>(kMaxHttpHeadBytes));
    tunnelAnswer_->skip(true);  // an answer to CONNECT has no body: the tunnel follows its head
    tcp_.expires_after(timeout_);
    http::async_write(tcp_, tunnelRequest_, [self = shared_from_this()](const beast::error_code& error, size_t) {
      if (error) return self->Fail(error);
      self->tcp_.expires_after(self->timeout_);
      http::async_read_header(self->tcp_, self->buffer_, *self->tunnelAnswer_,
                              [self](const beast::error_code& readError, size_t) {
                                if (readError == http::error::header_limit) return self->HeadTooLarge();
                                if (readError) return self->Fail(readError);
                                unsigned status = self->tunnelAnswer_->get().result_int();
                                if (status < 200 || status > 299) return self->TunnelRefused(status);
                                self->buffer_.consume(self->buffer_.size());
                                self->Handshake();
                              });
    });
  }

  void Handshake() {
    step_ = Step::kHandshake;
    tls_.emplace(std::move(tcp_), *tlsContext_);
    const std::string& host = route_.target.host;
    beast::error_code notAnAddress;
    asio::ip::make_address(host, notAnAddress);
    // The name goes in the handshake (SNI) so that a server of many names shows this one's.
    if (notAnAddress && !SSL_set_tlsext_host_name(tls_->native_handle(), host.c_str()))
      return Fail(beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    Tcp().expires_after(timeout_);
    tls_->async_handshake(ssl::stream_base::client, [self = shared_from_this()](const beast::error_code& error) {
      if (error) return self->Fail(error);
      self->Write();
    });
  }

  void Write() {
    step_ = Step::kWrite;
    Tcp().expires_after(timeout_);
    OnStream([this](auto& stream) {
      http::async_write(stream, message_, [self = shared_from_this()](const beast::error_code& error, size_t) {
        if (error) return self->Fail(error);
        self->ReadHead();
      });
    });
  }

  void ReadHead() {
    step_ = Step::kRead;
    Tcp().expires_after(timeout_);
    OnStream([this](auto& stream) {
      http::async_read_header(stream, buffer_, parser_, [self = shared_from_this()](const beast::error_code& error,
                                                                                  size_t) {
        if (error == http::error::header_limit) return self->HeadTooLarge();
        if (error) return self->Fail(error);
        self->parser_.body_limit(self->maxBodyBytes_);
        if (self->wholeOnHead_) return self->StartWhole();
        self->head_.status = static_cast<int>(self->parser_.get().result_int());
        for (const auto& field : self->parser_.get())
          self->head_.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
        self->waiting_ = Waiting::kNothing;
        self->opened_.set();
      });
    });
  }

  // ---- the body, whole -------------------------------------------------------------------------
  void StartWhole() {
    waiting_ = Waiting::kWhole;
    if (failure_) return Settle(failure_);
    text_ = std::make_shared<std::string>();
    got_ = 0;
    if (parser_.is_done()) return WholeDone();
    if (closed_) return Settle(teller_.Cancelled(Step::kRead));
    auto length = parser_.content_length();
    if (length && *length > maxBodyBytes_) return TooLarge();
    lengthStated_ = length.has_value();
    if (lengthStated_) {
      // All the room the body will ever take, taken at once, and exactly that.
      if (!TakeRoomFor(static_cast<size_t>(*length))) return BudgetRefused();
      text_->resize(static_cast<size_t>(*length));
    }
    ReadWholeStep();
  }

  void ReadWholeStep() {
    if (parser_.is_done()) return WholeDone();
    if (!lengthStated_ && got_ == text_->size() && !GrowRoom()) return BudgetRefused();
    ReadInto(text_->data() + got_, text_->size() - got_, [this](size_t written) {
      got_ += written;
      ReadWholeStep();
    });
  }

  // A body of no stated length: its capacity grows by half, into room taken before it grows
  // (short of room to grow by half, by what one step needs, if that is left), up to a little past
  // its cap, so that the parser meets the cap rather than a full buffer. Only the next step of it
  // is filled in ahead of the read, so the capacity not read into yet takes no memory.
  bool GrowRoom() {
    size_t step = std::clamp(got_, kFirstRoom, kWholeReadStep);
    size_t least = got_ + step;
    if (text_->capacity() < least) {
      size_t grown = std::min(std::max(least, got_ + got_ / 2), std::max(least, maxBodyBytes_ + kFirstRoom));
      if (!TakeRoomFor(grown)) {
        if (!TakeRoomFor(least)) return false;
        grown = least;
      }
      text_->reserve(grown);
    }
    // The string may have made more room than asked for (it grows to twice its size at least):
    // what it holds is what counts.
    if (!TakeRoomFor(text_->capacity())) return false;
    text_->resize(least);
    return true;
  }

  void WholeDone() {
    Close();
    text_->resize(got_);
    GiveRoomBack();  // the body is the caller's now, no longer an answer arriving
    auto text = std::move(text_);
    waiting_ = Waiting::kNothing;
    whole_.set(std::move(text));
  }

  // ---- the body, a piece at a time -----------------------------------------------------------
  void StartSome(std::string& into) {
    waiting_ = Waiting::kSome;
    if (failure_) return Settle(failure_);
    if (parser_.is_done()) {
      GiveRoomBack();
      return SomeDone(0);
    }
    if (closed_) return Settle(teller_.Cancelled(Step::kRead));
    auto length = parser_.content_length();
    if (length && *length > maxBodyBytes_) return TooLarge();
    size_t at = into.size();
    someInto_ = &into;
    someAt_ = at;
    // The pieces waiting to be taken as lines are what this body holds.
    if (!TakeRoomFor(at + kLineReadStep)) return BudgetRefused();
    into.resize(at + kLineReadStep);
    if (!TakeRoomFor(into.capacity())) return BudgetRefused();
    ReadSomeStep(into, at);
  }

  void ReadSomeStep(std::string& into, size_t at) {
    ReadInto(into.data() + at, kLineReadStep, [this, &into, at](size_t written) {
      if (written == 0 && !parser_.is_done()) return ReadSomeStep(into, at);  // framing only, so far
      into.resize(at + written);
      if (parser_.is_done()) GiveRoomBack();
      SomeDone(written);
    });
  }

  void SomeDone(size_t written) {
    waiting_ = Waiting::kNothing;
    someInto_ = nullptr;
    some_.set(written);
  }

  // ---- reading ----------------------------------------------------------------------------------
  // One read into [data, data + room); then(written) once it went well. A body's end with the
  // connection's (over TLS without its closing notice, as many servers end) ends a body that
  // ends so; the cap of the body fails the exchange.
  template <class Then>
  void ReadInto(char* data, size_t room, Then then) {
    auto& body = parser_.get().body();
    body.data = data;
    body.size = room;
    body.more = true;
    Tcp().expires_after(timeout_);
    OnStream([this, room, then](auto& stream) {
      http::async_read_some(stream, buffer_, parser_,
                            [self = shared_from_this(), room, then](beast::error_code error, size_t) {
                              size_t written = room - self->parser_.get().body().size;
                              if (error == http::error::need_buffer) error = {};
                              if (error == ssl::error::stream_truncated && self->parser_.need_eof()) {
                                error = {};
                                self->parser_.put_eof(error);
                              }
                              if (error == http::error::body_limit) return self->TooLarge();
                              if (error) return self->Fail(error);
                              then(written);
                            });
    });
  }

  // ---- room for the body ------------------------------------------------------------------------
  // Holds room for `bytes` of body in all (more than held so far); false when the budget has not
  // that much left.
  bool TakeRoomFor(size_t bytes) {
    if (bytes <= room_) return true;
    if (budget_ && !budget_->Take(bytes - room_)) return false;
    room_ = bytes;
    return true;
  }

  void GiveRoomBack() {
    if (budget_ && room_ > 0) budget_->Give(room_);
    // What a large body took (whole, or cut at a bound) is given back to the system once quiet.
    if (room_ >= kLargeBodyBytes) platform::ReturnFreeMemorySoon();
    room_ = 0;
  }

  // ---- endings ----------------------------------------------------------------------------------
  void TooLarge() {
    Fail(std::make_exception_ptr(HttpBodyTooLarge("the answer is larger than the " +
                                                  std::to_string(maxBodyBytes_ / (1024 * 1024)) +
                                                  " MiB the hub accepts")));
  }

  void HeadTooLarge() { Fail(std::make_exception_ptr(HttpHeadersTooLarge())); }

  void BudgetRefused() { Fail(std::make_exception_ptr(HttpBodyBudgetRefused())); }

  void TunnelRefused(unsigned status) {
    Fail(std::make_exception_ptr(web::http::http_exception(
        std::make_error_code(std::errc::io_error), "the proxy " + route_.proxy->hostHeader +
                                                       " refused a tunnel to " + route_.target.hostHeader +
                                                       " (HTTP " + std::to_string(status) + ")")));
  }

  void Fail(const beast::error_code& error) {
    if (cancelled_) return Fail(teller_.Cancelled(step_));
    if (error == beast::error::timeout) return Fail(teller_.TimedOut(step_));
    Fail(teller_.Failed(error, step_));
  }

  // The exchange is over: every later read meets the same failure.
  void Fail(std::exception_ptr failure) {
    Close();
    GiveRoomBack();
    text_.reset();
    if (!failure_) failure_ = failure;
    Settle(failure_);
  }

  void Settle(const std::exception_ptr& failure) {
    Waiting waiting = std::exchange(waiting_, Waiting::kNothing);
    switch (waiting) {
      case Waiting::kHead: opened_.set_exception(failure); break;
      case Waiting::kWhole: whole_.set_exception(failure); break;
      case Waiting::kSome:
        // What the read made room for and never filled is no part of the body.
        if (someInto_ != nullptr) someInto_->resize(someAt_);
        some_.set_exception(failure);
        break;
      case Waiting::kNothing: break;
    }
  }

  void Cancel() {
    cancelled_ = true;
    Close();
  }

  void Close() {
    closed_ = true;
    lookupTimer_.cancel();
    resolver_.cancel();
    beast::error_code ignored;
    Tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    Tcp().close();
  }

  beast::tcp_stream& Tcp() { return tls_ ? beast::get_lowest_layer(*tls_) : tcp_; }

  template <class Operation>
  void OnStream(Operation operation) {
    if (tls_)
      operation(*tls_);
    else
      operation(tcp_);
  }

  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer lookupTimer_;
  bool lookupTimedOut_ = false;
  beast::tcp_stream tcp_;  // moved into tls_ for a secure exchange
  std::shared_ptr<ssl::context> tlsContext_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
  const Route route_;
  const FailureTeller teller_;
  const std::chrono::milliseconds timeout_;
  const size_t maxBodyBytes_;
  const std::shared_ptr<BodyBudget> budget_;
  http::request<http::string_body> message_;
  http::request<http::empty_body> tunnelRequest_;
  std::optional<http::response_parser<http::empty_body>> tunnelAnswer_;
  beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
  AnswerHead head_;  // written on the strand before the head is handed over; read-only after

  // On the strand only:
  Step step_ = Step::kConnect;
  Waiting waiting_ = Waiting::kHead;
  std::exception_ptr failure_;
  bool cancelled_ = false;
  bool closed_ = false;
  size_t room_ = 0;  // taken from the budget for the body
  bool lengthStated_ = false;
  bool wholeOnHead_ = false;  // set before the strand runs, read-only after
  std::shared_ptr<std::string> text_;  // the whole body being read
  size_t got_ = 0;                     // how much of text_ the body has filled
  std::string* someInto_ = nullptr;    // where a piece is being read, and from where
  size_t someAt_ = 0;

  pplx::task_completion_event<void> opened_;
  pplx::task_completion_event<std::shared_ptr<std::string>> whole_;
  pplx::task_completion_event<size_t> some_;
  pplx::cancellation_token token_ = pplx::cancellation_token::none();
  pplx::cancellation_token_registration registration_;
};

Connection::Route RouteOf(const HttpRequest& request, bool straightToAddress) {
  Connection::Route route;
  route.target = TargetOf(request.url);
  if (request.useProxy) {
    if (auto proxy = SystemProxyFor(request.url)) route.proxy = TargetOf(*proxy);
  }
  if (straightToAddress && !route.proxy && !request.connectAddress.empty()) {
    beast::error_code invalid;
    auto address = asio::ip::make_address(request.connectAddress, invalid);
    if (!invalid) route.address = address;
  }
  return route;
}

}  // namespace

struct HttpReply::State {
  explicit State(std::shared_ptr<Connection> c) : connection(std::move(c)) {}
  ~State() { connection->CloseSoon(); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::shared_ptr<Connection> connection;
  BodyLines lines;
};

namespace {

std::shared_ptr<Connection> ConnectionFor(HttpRequest request, bool straightToAddress) {
  auto route = RouteOf(request, straightToAddress);
  FailureTeller teller;
  teller.inWords = !route.address;
  teller.host = route.target.hostHeader;
  teller.check = std::make_shared<CertificateCheck>();
  teller.check->host = route.target.host;
  return std::make_shared<Connection>(std::move(request), std::move(route), std::move(teller));
}

pplx::task<HttpReply> Send(const HttpRequest& request, const pplx::cancellation_token& token) {
  try {
    auto connection = ConnectionFor(request, false);
    auto state = std::make_shared<HttpReply::State>(connection);
    return connection->Open(token).then([state] { return HttpReply(state); });
  } catch (...) {
    return pplx::task_from_exception<HttpReply>(std::current_exception());
  }
}

pplx::task<std::optional<std::string>> ReadLineOf(std::shared_ptr<HttpReply::State> state, size_t maxBytes) {
  if (auto line = state->lines.Take(maxBytes)) return pplx::task_from_result(std::move(line));
  if (state->lines.ended) return pplx::task_from_result(std::optional<std::string>());
  return state->connection->ReadSomeInto(state->lines.pending).then([state, maxBytes](size_t got) {
    if (got == 0) state->lines.ended = true;
    return ReadLineOf(state, maxBytes);
  });
}

}  // namespace

HttpReply::HttpReply(std::shared_ptr<State> state) : state_(std::move(state)) {}

int HttpReply::Status() const { return state_->connection->Head().status; }

std::optional<std::string> HttpReply::Header(std::string_view name) const {
  // A header given more than once reads as its values joined, as the library's own did.
  std::optional<std::string> value;
  for (const auto& [field, text] : state_->connection->Head().fields) {
    if (!beast::iequals(field, beast::string_view(name.data(), name.size()))) continue;
    value = value ? *value + ", " + text : text;
  }
  return value;
}

pplx::task<std::shared_ptr<std::string>> HttpReply::ReadWholeBody() const {
  // A read under way keeps its reply, and so its connection, until it ends.
  return state_->connection->ReadWhole().then([state = state_](std::shared_ptr<std::string> body) { return body; });
}

pplx::task<std::string> HttpReply::ReadBody() const {
  return ReadWholeBody().then([](std::shared_ptr<std::string> text) { return std::move(*text); });
}

pplx::task<std::optional<std::string>> HttpReply::ReadLine(size_t maxBytes) const {
  return ReadLineOf(state_, maxBytes);
}

pplx::task<HttpReply> SendHttp(const HttpRequest& request, const pplx::cancellation_token& token) {
  return Send(request, token);
}

pplx::task<std::shared_ptr<std::string>> SendHttpForBody(HttpRequest request, const pplx::cancellation_token& token) {
  try {
    return ConnectionFor(std::move(request), true)->OpenReadingWhole(token);
  } catch (...) {
    return pplx::task_from_exception<std::shared_ptr<std::string>>(std::current_exception());
  }
}

}  // namespace wire
#endif
