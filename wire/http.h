// The seam of the hub's HTTP exchanges: one request described in UTF-8, sent over a connection of
// its own, and its reply read in UTF-8 (status, headers by name, the body whole or line by line);
// and the whole-body exchange (SendHttpForBody), straight to a loopback listener whose address is
// known. On Linux every exchange goes over Boost.Beast on the HTTP library's own I/O service
// (wire/http_beast_client.cpp), on Windows through the library's client over WinHTTP
// (wire/http_library_client.cpp); both read the head within kMaxHttpHeadBytes. The library's
// string type stays inside wire/ (see wire/library_text.h).
//
// Thread contract: SendHttp and SendHttpForBody never block; they return tasks whose continuations
// run on the HTTP library's threads, which must never be blocked on a result. An HttpReply may be read by one
// reader at a time: one ReadBody, or a sequence of ReadLine calls each started after the last
// one ended (not both). A reply keeps its connection open until the reply is dropped (or, while a
// read of it is under way, until that read ends).
#pragma once
#include <pplx/pplxtasks.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wire {

// The cap of every body the hub reads, unless a request names another.
constexpr size_t kMaxHttpBodyBytes = 64u * 1024 * 1024;

// The cap of the head of every answer the hub reads (status line and headers), on every route.
constexpr size_t kMaxHttpHeadBytes = 64u * 1024;

// A body this large leaves enough freed memory behind, once its exchange is done with it (read
// whole, or failed), to be worth giving back to the system when the hub is quiet.
constexpr size_t kLargeBodyBytes = 1024 * 1024;

// The most bytes held at once for bodies still arriving, all exchanges of the process together:
// twenty answers that never end would otherwise hold twenty times the cap of each.
constexpr size_t kMaxHeldBodyBytes = 256u * 1024 * 1024;

// Raised by the reading of a body that grows past its request's cap: the answer itself is more
// than the hub takes.
struct HttpBodyTooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Raised when the head of an answer passes kMaxHttpHeadBytes: a header line that never ends, or
// headers without end, would otherwise grow until the exchange's time runs out.
struct HttpHeadersTooLarge : std::runtime_error {
  HttpHeadersTooLarge() : std::runtime_error("the headers of the answer are larger than the 64 KiB the hub accepts") {}
};

// Raised by the reading of a body that the budget of all bodies had no room left for: the answer
// may be well within its cap, but other large answers arriving at the same time hold the room,
// so the same request may go through once they are done. A story of its own, not the cap's.
struct HttpBodyBudgetRefused : std::runtime_error {
  HttpBodyBudgetRefused()
      : std::runtime_error("the hub is receiving other large answers now; calling again shortly may succeed") {}
};

// Bytes held for bodies still arriving, shared by the exchanges that name it. A body takes room
// before it holds more, and gives all of it back when its exchange is done with it (the body
// handed over whole, or the exchange failed); a body that would take it past the cap fails with
// HttpBodyBudgetRefused, and the others go on.
//
// Thread contract: any thread; lock-free.
class BodyBudget {
 public:
  explicit BodyBudget(size_t capBytes) : cap_(capBytes) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The process's budget, of kMaxHeldBodyBytes: every request's unless it names another.
  static const std::shared_ptr<BodyBudget>& Shared();

  // Takes bytes of room; false, taking nothing, when that would pass the cap.
  bool Take(size_t bytes);
  void Give(size_t bytes);
  size_t Held() const { return held_.load(); }
  // The most ever held at once.
  size_t MostHeld() const { return mostHeld_.load(); }
  size_t Cap() const { return cap_; }

 private:
  const size_t cap_;
  std::atomic<size_t> held_{0};
  std::atomic<size_t> mostHeld_{0};
};

struct HttpRequest {
  std::string method = "POST";
  // The whole URL, scheme to path (http:// or https://).
  std::string url;
  // Sent as given, in order, after the Host header the URL makes (unless one is given here).
  std::vector<std::pair<std::string, std::string>> headers;
  // Bytes of the body, with its content type; no body (and no content type) when both are empty.
  std::string body;
  std::string contentType;
  // The time-out of each step of the exchange, anew for each: the lookup, the connection, each
  // write and each read (a stream that keeps sending is never cut by it).
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // False: straight to the host, whatever proxy the system has. True: the system's proxy setting.
  bool useProxy = false;
  // For SendHttpForBody: a numeric loopback address (127.0.0.1, ::1) to connect to instead of
  // looking the URL's host up, where the caller has just seen a listener. The URL, and so the
  // Host header, keep the name. Empty, or with a proxy: the host is looked up as usual.
  std::string connectAddress;
  // The most bytes of body taken from the peer: past it the reading fails with HttpBodyTooLarge
  // and the connection is dropped, so an answer that never ends cannot grow the hub's memory.
  // A body the budget below has no room for fails with HttpBodyBudgetRefused.
  size_t maxBodyBytes = kMaxHttpBodyBytes;
  // Where the room for the body is taken from, with the bodies of other exchanges.
  std::shared_ptr<BodyBudget> bodyBudget = BodyBudget::Shared();
};

// Raised by HttpReply::ReadLine for a line longer than its cap.
struct HttpLineTooLong : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class HttpReply {
 public:
  struct State;
  // An empty reply, only for the task library, which needs one to hold a result; SendHttp gives
  // real ones.
  HttpReply() = default;
  explicit HttpReply(std::shared_ptr<State> state);

  int Status() const;
  // The value of the header of that name (compared ignoring case); nullopt when it is absent.
  std::optional<std::string> Header(std::string_view name) const;
  // The whole body, whatever the status and the content type say.
  pplx::task<std::string> ReadBody() const;
  // The same, shared: a large body then passes from task to task without being copied (a task's
  // result is copied into each continuation). Its reader may move the text out.
  pplx::task<std::shared_ptr<std::string>> ReadWholeBody() const;
  // The next line of the body without its end (LF, CR LF or CR), as event streams are read;
  // nullopt once the body has ended. A last line without an end is given too. Fails with
  // HttpLineTooLong when maxBytes bytes come without an end of line.
  pplx::task<std::optional<std::string>> ReadLine(size_t maxBytes) const;

 private:
  std::shared_ptr<State> state_;
};

// Sizes the HTTP library's shared pool of threads, which runs every socket completion, timer and
// task continuation of the process. Called once at start, before any exchange or task; false
// when the pool was running already or the platform's pool is not the library's to size.
bool SizeHttpThreadPool(size_t threads);

// The whole body of the answer, whatever its status and content type, shared as ReadWholeBody
// gives it. A request with a connectAddress and no proxy goes, on Linux, straight to that
// address (no name lookup); its failures then read as the step and the system's text, which its
// caller tells apart by their codes. Otherwise as SendHttp and ReadWholeBody. Failures read as SendHttp's do: a
// web::http::http_exception whose code tells a time-out or a cancellation, HttpBodyTooLarge,
// HttpBodyBudgetRefused. A body of stated length holds exactly that length of the budget. The
// request is taken by value: a caller that moves it in hands its body over without a copy.
pplx::task<std::shared_ptr<std::string>> SendHttpForBody(
    HttpRequest request, const pplx::cancellation_token& token = pplx::cancellation_token::none());

// Sends the request over a new connection; the token cancels it (and the reading of its body). A
// redirect is never followed here: it comes back as the reply, with its status and Location
// (wire/redirect.h tells where a caller may follow it). Every
// failure, from a malformed URL to a refused connection, is delivered through the task: a
// connection's as a web::http::http_exception in words (wire/transport_failure.h) whose code
// tells a time-out (ETIMEDOUT) or a cancellation (ECANCELED); a head past its cap as
// HttpHeadersTooLarge.
pplx::task<HttpReply> SendHttp(const HttpRequest& request,
                               const pplx::cancellation_token& token = pplx::cancellation_token::none());

}  // namespace wire
