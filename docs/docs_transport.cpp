// The documentation client's Streamable HTTP exchange, on the HTTP seam of wire/.
#include "docs/docs_transport.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "docs/event_stream.h"
#include "wire/deadline.h"
#include "wire/http.h"
#include "wire/json.h"
#include "wire/json_values.h"
#include "wire/json_wire.h"
#include "wire/jsonrpc.h"
#include "wire/redirect.h"

namespace DocsClient {

namespace {

constexpr const char* kAccept = "application/json, text/event-stream";
constexpr const char* kProtocolVersion = "2025-06-18";

wire::HttpRequest MakePost(const std::string& endpoint, const std::string& sessionId, const web::json::value& message,
                           const ExchangeLimits& limits) {
  wire::HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  request.headers.emplace_back("Accept", kAccept);
  if (!sessionId.empty()) {
    request.headers.emplace_back("Mcp-Session-Id", sessionId);
    request.headers.emplace_back("MCP-Protocol-Version", kProtocolVersion);
  }
  request.body = wire::SerializeJson(message);
  request.contentType = "application/json";
  request.timeout = limits.timeout;
  request.maxBodyBytes = limits.maxAnswerBytes;  // the reading stops there, not after the whole body
  // Unlike the calls to an instance, the documentation server may lie behind the user's proxy.
  request.useProxy = true;
  return request;
}

// The time limits of one exchange: the server's silence, counted again from each message its
// event stream brings, and the bound of the whole exchange. Each is one platform timer; a new
// message replaces the silence's timer with a fresh one.
class ExchangeClock {
 public:
  explicit ExchangeClock(const ExchangeLimits& limits)
      : limits_(limits), silence_(limits.deadline), whole_(std::max(limits.streamBound, limits.deadline)) {}
  // However the exchange ends, its timers go then rather than at their time.
  ~ExchangeClock() {
    silence_.Stop();
    whole_.Stop();
  }
  ExchangeClock(const ExchangeClock&) = delete;
  ExchangeClock& operator=(const ExchangeClock&) = delete;

  // The server has just been heard from.
  void Restart() {
    silence_.Stop();
    silence_ = wire::Deadline(limits_.deadline);
  }
  const wire::Deadline& Silence() const { return silence_; }
  const wire::Deadline& Whole() const { return whole_; }

  [[noreturn]] void FailLate() const {
    auto limit = whole_.Token().is_canceled() ? std::max(limits_.streamBound, limits_.deadline) : limits_.deadline;
    throw std::runtime_error("no answer within " + std::to_string(limit.count()) + " ms");
  }

 private:
  const ExchangeLimits& limits_;
  wire::Deadline silence_;
  const wire::Deadline whole_;
};

// A request the HTTP library gave up by itself (its task cancelled, as a task the library drops
// unfinished is), long before the deadline: that is no time-out, and must not read as one.
[[noreturn]] void FailGivenUp() {
  throw std::runtime_error("the HTTP client gave the request up without an answer");
}

// The time limits and the client's cancellation of the request, for one exchange.
struct ExchangeEnd {
  const ExchangeClock& clock;
  const pplx::cancellation_token& cancel;
};

// Waits on the calling thread (never one of the HTTP library's) for work raced with the time
// limits and the client's cancellation; either becomes an error that says what happened.
template <class T>
T AwaitBefore(pplx::task<T> work, const ExchangeEnd& end) {
  try {
    // Each step races the limits as they stand when it starts; Exchange stops them once it is over.
    auto raced = wire::RaceWithToken(wire::RaceWithToken(std::move(work), end.cancel), end.clock.Whole().Token());
    return wire::RaceWithToken(std::move(raced), end.clock.Silence().Token()).get();
  } catch (const pplx::task_canceled&) {
    if (end.cancel.is_canceled()) throw wire::RequestCancelled();
    if (end.clock.Whole().Token().is_canceled() || end.clock.Silence().Token().is_canceled()) end.clock.FailLate();
    FailGivenUp();
  } catch (...) {
    // Whatever the exchange failed with once the client had given the request up, it is that.
    if (end.cancel.is_canceled()) throw wire::RequestCancelled();
    throw;
  }
}

[[noreturn]] void FailTooLarge(const ExchangeLimits& limits) {
  throw std::runtime_error("the answer is larger than " + std::to_string(limits.maxAnswerBytes) + " bytes");
}

void CheckAnswerSize(size_t bytes, const ExchangeLimits& limits) {
  if (bytes > limits.maxAnswerBytes) FailTooLarge(limits);
}

// A session id goes back out in a header of every later request: only visible ASCII may, and no
// more of it than a header of ours should carry (a server could hand out megabytes).
const std::string& CheckedSessionId(const std::string& id) {
  if (id.size() > kMaxSessionIdBytes)
    throw std::runtime_error("the server's session id is longer than " + std::to_string(kMaxSessionIdBytes) +
                             " bytes");
  for (unsigned char c : id)
    if (c < 0x21 || c > 0x7E) throw std::runtime_error("the server's session id is not visible ASCII");
  return id;
}

// Where a redirect pointed, as it may be shown in a text: the server's bytes need not be UTF-8 or
// short, and the text goes into the trace's one line, the tray's box and the model's result.
std::string ShownLocation(std::string_view location) {
  constexpr size_t kMaxShown = 300;
  std::string shown;
  for (char c : location.substr(0, kMaxShown)) shown += c >= 0x20 && c <= 0x7E ? c : '?';
  if (location.size() > kMaxShown) shown += "...";
  return shown;
}

// A status from 300 up is never the answer. A redirect that is not followed (to another origin,
// which would carry the call and the session to where the user never pointed the hub; one of
// another kind; one too many) says where it went.
[[noreturn]] void FailStatus(int status, const wire::HttpReply& reply) {
  std::string text = "HTTP " + std::to_string(status);
  if (status < 400) {
    if (auto location = reply.Header("Location")) text += " (a redirect to " + ShownLocation(*location) + ", not followed)";
  }
  throw std::runtime_error(text);
}

// The Content-Length in bytes; nothing when it is no decimal number (the body then tells).
std::optional<size_t> DeclaredLength(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t length = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (length > (SIZE_MAX - 9) / 10) return SIZE_MAX;
    length = length * 10 + static_cast<size_t>(c - '0');
  }
  return length;
}

std::optional<size_t> DeclaredLengthOf(const wire::HttpReply& reply) {
  auto header = reply.Header("Content-Length");
  return header ? DeclaredLength(*header) : std::nullopt;
}

// The progress token the hub gave the request it sends, or JSON null.
web::json::value ProgressTokenSent(const web::json::value& message) {
  const web::json::value* params = ObjectMember(message, "params");
  const web::json::value* meta = params ? ObjectMember(*params, "_meta") : nullptr;
  const web::json::value* token = meta ? wire::Find(*meta, "progressToken") : nullptr;
  return token ? *token : web::json::value::null();
}

// What becomes of the messages a stream brings before its answer: the progress of the request's
// own token goes to the sink, everything else is dropped.
EventStreamReader::MessageSink ProgressOf(const web::json::value& token, const ProgressSink& progress) {
  if (token.is_null() || !progress) return {};
  return [token, &progress](const web::json::value& message) {
    const web::json::value* method = StringMember(message, "method");
    if (method == nullptr || wire::Text(*method) != "notifications/progress") return;
    const web::json::value* params = ObjectMember(message, "params");
    const web::json::value* sentToken = params ? wire::Find(*params, "progressToken") : nullptr;
    if (sentToken == nullptr || !wire::SameJson(*sentToken, token)) return;
    progress(*params);
  };
}

web::json::value ReadStreamAnswer(const wire::HttpReply& reply, ExchangeClock& clock, const ExchangeEnd& end,
                                  const ExchangeLimits& limits, EventStreamReader::MessageSink beforeAnswer) {
  // Every message before the answer shows that the server is at work: its silence counts anew.
  EventStreamReader reader([&clock, &beforeAnswer](const web::json::value& message) {
    clock.Restart();
    if (beforeAnswer) beforeAnswer(message);
  });
  size_t total = 0;
  for (;;) {
    std::optional<std::string> line;
    try {
      line = AwaitBefore(reply.ReadLine(limits.maxAnswerBytes), end);
    } catch (const wire::HttpLineTooLong&) {
      FailTooLarge(limits);
    }
    if (!line) break;
    total += line->size() + 1;
    CheckAnswerSize(total, limits);
    // The answer ends the exchange, though the server may keep the stream open after it.
    if (reader.Line(*line)) break;
  }
  return reader.Answer();
}

web::json::value ReadJsonAnswer(const wire::HttpReply& reply, const ExchangeEnd& end, const ExchangeLimits& limits) {
  // A declared length over the limit fails before a byte of it is read.
  if (auto length = DeclaredLengthOf(reply)) CheckAnswerSize(*length, limits);
  std::string body = AwaitBefore(reply.ReadBody(), end);
  CheckAnswerSize(body.size(), limits);
  return wire::ParseJson(body);
}

// The token of one exchange's HTTP request: cancelled at the bound of the whole exchange, at the
// client's cancellation, and when the exchange is over, whichever comes first. The last closes
// the connection, so that a stream the server keeps open after its answer is not read on; it is
// also how a server's silence past its limit ends the connection (the wait for it fails first).
class ConnectionEnd {
 public:
  ConnectionEnd(const wire::Deadline& whole, const pplx::cancellation_token& cancel) {
    std::vector<pplx::cancellation_token> ends;
    for (const auto& end : {whole.Token(), cancel})
      if (end.is_cancelable()) ends.push_back(end);
    if (!ends.empty()) source_ = pplx::cancellation_token_source::create_linked_source(ends.begin(), ends.end());
  }
  ~ConnectionEnd() { source_.cancel(); }
  ConnectionEnd(const ConnectionEnd&) = delete;
  ConnectionEnd& operator=(const ConnectionEnd&) = delete;
  pplx::cancellation_token Token() const { return source_.get_token(); }

 private:
  pplx::cancellation_token_source source_;
};

// The redirects that keep a request's method and body (307, 308) are followed within the
// endpoint's origin, at most kMaxRedirects times; any other answer comes back as it is.
constexpr int kMaxRedirects = 2;

bool KeepsMethodAndBody(int status) { return status == 307 || status == 308; }

wire::HttpReply SendFollowingRedirects(wire::HttpRequest request, const ConnectionEnd& connection,
                                       const ExchangeEnd& end) {
  for (int followed = 0;; ++followed) {
    wire::HttpReply reply = AwaitBefore(wire::SendHttp(request, connection.Token()), end);
    if (!KeepsMethodAndBody(reply.Status()) || followed == kMaxRedirects) return reply;
    auto location = reply.Header("Location");
    auto target = location ? wire::SameOriginRedirectTarget(request.url, *location) : std::nullopt;
    if (!target) return reply;
    request.url = *target;
  }
}

}  // namespace

web::json::value Exchange(const std::string& endpoint, std::string& sessionId, const web::json::value& message,
                          bool expectAnswer, const ExchangeLimits& limits, pplx::cancellation_token cancel,
                          const ProgressSink& progress) {
  wire::HttpRequest request = MakePost(endpoint, sessionId, message, limits);
  // The platform timers cancel the request at its limits, and every wait below ends then.
  ExchangeClock clock(limits);
  ExchangeEnd end{clock, cancel};
  ConnectionEnd connection(clock.Whole(), cancel);
  wire::HttpReply reply = SendFollowingRedirects(std::move(request), connection, end);
  int status = reply.Status();
  if (status == 404 && !sessionId.empty()) throw SessionGone{};
  if (status >= 300) FailStatus(status, reply);
  if (auto session = reply.Header("Mcp-Session-Id")) sessionId = CheckedSessionId(*session);
  if (!expectAnswer) return web::json::value::null();
  std::string contentType = reply.Header("Content-Type").value_or("");
  web::json::value answer;
  auto beforeAnswer = ProgressOf(ProgressTokenSent(message), progress);
  if (contentType.find("text/event-stream") == std::string::npos) {
    answer = ReadJsonAnswer(reply, end, limits);
  } else if (auto length = DeclaredLengthOf(reply)) {
    // A stream whose length is declared (within the limit) is read whole, in one step.
    CheckAnswerSize(*length, limits);
    answer = ReadEventStream(AwaitBefore(reply.ReadBody(), end), beforeAnswer);
  } else {
    answer = ReadStreamAnswer(reply, clock, end, limits, beforeAnswer);
  }
  // A result goes on to the AI client (or into the catalog), so it must be writable as strict
  // JSON again; an error answer is used only for its message.
  if (const web::json::value* result = wire::Find(answer, "result");
      result != nullptr && wire::HoldsNumberJsonCannotCarry(*result))
    throw AnswerNotWritable();
  return answer;
}

pplx::task<void> PostNotificationAsync(const std::string& endpoint, const std::string& sessionId,
                                       const web::json::value& message, const ExchangeLimits& limits) {
  wire::HttpRequest request = MakePost(endpoint, sessionId, message, limits);
  wire::Deadline timer(limits.deadline);
  return wire::RaceWithDeadline(wire::SendHttp(request, timer.Token()), timer)
      .then([limits](pplx::task<wire::HttpReply> sent) {
        wire::HttpReply reply;
        try {
          reply = sent.get();
        } catch (const pplx::task_canceled&) {
          throw std::runtime_error("no answer within " + std::to_string(limits.deadline.count()) + " ms");
        }
        if (int status = reply.Status(); status >= 300) throw std::runtime_error("HTTP " + std::to_string(status));
      });
}

}  // namespace DocsClient
