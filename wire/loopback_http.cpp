// The exchange of one request with a listener on this computer's loopback address, whole answer
// at once (SendHttpForBody). On Linux a request that names its connect address goes over one
// socket made straight to it with Boost.Beast, on the HTTP library's own I/O service and threads:
// no name lookup on the library's resolver thread, no client object and no stream buffers for a
// small answer. Everything else (Windows, a proxy, a host found by name) takes SendHttp.
#ifndef _WIN32
// Boost first: the HTTP library's headers define a macro U that Boost's templates use as a name.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#endif

#include "wire/http.h"

#ifndef _WIN32
#include "platform/process.h"

#include <cpprest/http_msg.h>
#include <pplx/threadpool.h>
#endif

namespace wire {

namespace {

pplx::task<std::shared_ptr<std::string>> SendAndReadWholeBody(const HttpRequest& request,
                                                              const pplx::cancellation_token& token) {
  return SendHttp(request, token).then([](HttpReply reply) { return reply.ReadWholeBody(); });
}

}  // namespace

#ifdef _WIN32

pplx::task<std::shared_ptr<std::string>> SendHttpForBody(const HttpRequest& request,
                                                         const pplx::cancellation_token& token) {
  return SendAndReadWholeBody(request, token);
}

#else

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// What one read of the body brings at most: Beast reads up to 64 KiB at a time.
constexpr size_t kReadStep = 64 * 1024;
// A body this large takes its next room from the budget before it grows into it; a smaller one
// grows by itself (most answers are a few hundred bytes) and counts what it took after each read.
constexpr size_t kRoomTakenAheadFrom = 256 * 1024;

// The parts of the request's URL that go on the wire: host (for the Host header), port and path.
struct Target {
  std::string host;  // as the URL spells it, with the port when the URL names one
  uint16_t port = 80;
  std::string path;
};

// Only plain "http://host[:port]/path" URLs are taken; anything else goes through SendHttp.
std::optional<Target> TargetOf(const std::string& url) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  size_t slash = url.find('/', scheme.size());
  size_t authorityEnd = slash == std::string::npos ? url.size() : slash;
  std::string authority = url.substr(scheme.size(), authorityEnd - scheme.size());
  Target target;
  target.path = slash == std::string::npos ? "/" : url.substr(slash);
  target.host = authority;
  size_t colon = authority.rfind(':');
  if (authority.empty() || authority.front() == '[' || authority.find('@') != std::string::npos) return std::nullopt;
  if (colon != std::string::npos) {
    std::string digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    unsigned long port = std::stoul(digits);
    if (port == 0 || port > 65535) return std::nullopt;
    target.port = static_cast<uint16_t>(port);
  }
  return target;
}

// A failure as the HTTP library would report it, so that its readers (time-out or not, and the
// texts made of it) see no difference.
std::exception_ptr LibraryFailure(const beast::error_code& error, const char* step) {
  if (error == beast::error::timeout)
    return std::make_exception_ptr(web::http::http_exception(std::make_error_code(std::errc::timed_out),
                                                             std::string(step) + ": timed out"));
  if (error == asio::error::operation_aborted)
    return std::make_exception_ptr(web::http::http_exception(std::make_error_code(std::errc::operation_canceled),
                                                             std::string(step) + ": canceled"));
  // The system's own codes carry over (a refused connection stays one); Boost's others (an answer
  // cut short, a malformed head) are failures of the exchange, never a time-out.
  std::error_code code = error.category() == boost::system::system_category()
                             ? std::error_code(error.value(), std::system_category())
                             : std::make_error_code(std::errc::io_error);
  return std::make_exception_ptr(web::http::http_exception(code, std::string(step) + ": " + error.message()));
}

// One exchange: connect, write, read the whole answer. Its steps run one after another on the
// strand; the cancellation of its token is posted there too, so the stream is never touched by
// two threads at once.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(const HttpRequest& request, const Target& target, asio::ip::tcp::endpoint endpoint)
      : stream_(asio::make_strand(crossplat::threadpool::shared_instance().service())),
        endpoint_(endpoint),
        timeout_(request.timeout),
        maxBodyBytes_(request.maxBodyBytes),
        budget_(request.bodyBudget) {
    message_.method_string(request.method);
    message_.target(target.path);
    message_.version(11);
    message_.set(http::field::host, target.host);
    for (const auto& [name, value] : request.headers) message_.insert(name, value);
    if (!request.body.empty() || !request.contentType.empty()) {
      message_.set(http::field::content_type,
                   request.contentType.empty() ? std::string("application/octet-stream") : request.contentType);
      message_.body() = request.body;
    }
    message_.prepare_payload();
  }

  pplx::task<std::shared_ptr<std::string>> Start(const pplx::cancellation_token& token) {
    pplx::task<std::shared_ptr<std::string>> answer(outcome_);
    auto self = shared_from_this();
    if (token.is_canceled()) {
      Fail(asio::error::operation_aborted, "connect");
      return answer;
    }
    if (token.is_cancelable()) {
      std::weak_ptr<Exchange> weak = self;
      registration_ = token.register_callback([weak] {
        if (auto exchange = weak.lock())
          asio::post(exchange->stream_.get_executor(), [exchange] { exchange->Cancel(); });
      });
      token_ = token;
    }
    asio::post(stream_.get_executor(), [self] { self->Connect(); });
    return answer;
  }

  ~Exchange() {
    if (token_.is_cancelable()) token_.deregister_callback(registration_);
    GiveRoomBack();
  }

 private:
  void Connect() {
    stream_.expires_after(timeout_);
    stream_.async_connect(endpoint_, [self = shared_from_this()](const beast::error_code& error) {
      if (error) return self->Fail(error, "connect");
      beast::error_code ignored;
      self->stream_.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
      self->Write();
    });
  }

  void Write() {
    stream_.expires_after(timeout_);
    http::async_write(stream_, message_, [self = shared_from_this()](const beast::error_code& error, size_t) {
      if (error) return self->Fail(error, "write");
      self->Read();
    });
  }

  // The head first: a length beyond the cap is refused before any of the body is taken. The
  // parser's own limit then bounds a body of no stated length as it comes.
  void Read() {
    stream_.expires_after(timeout_);
    parser_.body_limit(maxBodyBytes_);
    parser_.header_limit(static_cast<uint32_t>(kMaxHttpHeadBytes));
    http::async_read_header(stream_, buffer_, parser_, [self = shared_from_this()](const beast::error_code& error,
                                                                                 size_t) {
      if (error == http::error::body_limit) return self->TooLarge();
      if (error == http::error::header_limit) return self->HeadTooLarge();
      if (error) return self->Fail(error, "read");
      auto length = self->parser_.content_length();
      if (length && *length > self->maxBodyBytes_) return self->TooLarge();
      // A stated length is room the parser makes at once, and all the room the body will ever
      // take: exactly that is taken, before, and the body never grows past it.
      if (length && !self->TakeRoomFor(static_cast<size_t>(*length))) return self->BudgetRefused();
      self->lengthStated_ = length.has_value();
      self->ReadBody();
    });
  }

  // The body is read a step at a time. A body of stated length has its room already; any other
  // takes its room from the budget before its text grows into it: answers that never end then
  // fail at what the budget has left, not after each has held its whole cap.
  void ReadBody() {
    if (!lengthStated_ && !MakeRoomForNextStep()) return BudgetRefused();
    if (parser_.is_done()) return Done();
    stream_.expires_after(timeout_);
    http::async_read_some(stream_, buffer_, parser_,
                          [self = shared_from_this()](const beast::error_code& error, size_t) {
                            if (error == http::error::body_limit) return self->TooLarge();
                            if (error) return self->Fail(error, "read");
                            self->ReadBody();
                          });
  }

  // A body of no stated length: what its text has grown to is held (a small body grows by
  // itself; a large one only into room taken here, before it is made). False when the budget has
  // no room for it.
  bool MakeRoomForNextStep() {
    auto& body = parser_.get().body();
    if (!TakeRoomFor(body.capacity())) return false;
    if (parser_.is_done()) return true;
    // One step parses what is buffered and what one read brings: room for both, beside the text.
    size_t needed = body.size() + buffer_.size() + kReadStep;
    if (body.size() >= kRoomTakenAheadFrom && needed > body.capacity()) {
      size_t grown = std::max(needed, body.capacity() + body.capacity() / 2);
      grown = std::min(grown, std::max(needed, maxBodyBytes_ + kReadStep));
      // Short of room to grow by half, the body takes what this step needs, if that is left.
      if (!TakeRoomFor(grown)) {
        if (!TakeRoomFor(needed)) return false;
        grown = needed;
      }
      body.reserve(grown);
    }
    return true;
  }

  void Done() {
    Close();
    auto body = std::make_shared<std::string>(std::move(parser_.get().body()));
    if (body->size() > maxBodyBytes_) return TooLarge();
    GiveRoomBack();  // the body is the caller's now, no longer an answer arriving
    if (done_.exchange(true)) return;
    outcome_.set(std::move(body));
  }

  // Holds room for `bytes` of body in all (more than held so far); false when the budget has
  // not that much left.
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

  void TooLarge() {
    Close();
    GiveRoomBack();
    SetFailure(std::make_exception_ptr(HttpBodyTooLarge("the answer is larger than the " +
                                                        std::to_string(maxBodyBytes_ / (1024 * 1024)) +
                                                        " MiB the hub accepts")));
  }

  void HeadTooLarge() {
    Close();
    GiveRoomBack();
    SetFailure(std::make_exception_ptr(HttpHeadersTooLarge()));
  }

  void BudgetRefused() {
    Close();
    GiveRoomBack();
    SetFailure(std::make_exception_ptr(HttpBodyBudgetRefused()));
  }

  void Cancel() {
    cancelled_ = true;
    Close();
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  void Fail(beast::error_code error, const char* step) {
    Close();
    GiveRoomBack();
    SetFailure(LibraryFailure(cancelled_ ? beast::error_code(asio::error::operation_aborted) : error, step));
  }

  void SetFailure(std::exception_ptr failure) {
    if (done_.exchange(true)) return;
    outcome_.set_exception(failure);
  }

  beast::tcp_stream stream_;
  asio::ip::tcp::endpoint endpoint_;
  std::chrono::milliseconds timeout_;
  size_t maxBodyBytes_;
  std::shared_ptr<BodyBudget> budget_;
  size_t room_ = 0;  // taken from the budget for the body; on the strand only
  bool lengthStated_ = false;  // the head gave the body's length; on the strand only
  http::request<http::string_body> message_;
  beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
  pplx::task_completion_event<std::shared_ptr<std::string>> outcome_;
  std::atomic<bool> done_{false};
  bool cancelled_ = false;  // on the strand only
  pplx::cancellation_token token_ = pplx::cancellation_token::none();
  pplx::cancellation_token_registration registration_;
};

}  // namespace

pplx::task<std::shared_ptr<std::string>> SendHttpForBody(const HttpRequest& request,
                                                         const pplx::cancellation_token& token) {
  if (request.connectAddress.empty() || request.useProxy) return SendAndReadWholeBody(request, token);
  auto target = TargetOf(request.url);
  beast::error_code invalid;
  auto address = asio::ip::make_address(request.connectAddress, invalid);
  if (!target || invalid) return SendAndReadWholeBody(request, token);
  try {
    auto exchange = std::make_shared<Exchange>(request, *target, asio::ip::tcp::endpoint(address, target->port));
    return exchange->Start(token);
  } catch (...) {
    return pplx::task_from_exception<std::shared_ptr<std::string>>(std::current_exception());
  }
}

#endif

}  // namespace wire
