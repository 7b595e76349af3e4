// The HTTP seam on Windows, over the library's http_client (WinHTTP beneath it, which bounds the
// head of every answer): SendHttp, the reading of its reply, and SendHttpForBody through them.
#ifdef _WIN32
#include "wire/http.h"

#include <cpprest/http_client.h>
#include <cpprest/producerconsumerstream.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <atomic>
#include <mutex>
#include <exception>

#include "platform/http_stack.h"
#include "platform/process.h"
#include "wire/library_text.h"
#include "wire/body_lines.h"
#include "wire/transport_failure.h"

namespace wire {

namespace {
class CappedBodyBuffer;
}

struct HttpReply::State {
  std::shared_ptr<web::http::client::http_client> client;
  web::http::http_response response;
  // The body as it arrives: the library writes into it, the reader takes from it.
  concurrency::streams::streambuf<uint8_t> body;
  std::once_flag endWatched;
  // The body's buffer as this seam made it, and how much of it the reader has taken out.
  CappedBodyBuffer* capped = nullptr;
  size_t consumed = 0;
  BodyLines lines;
};

namespace {

using library::FromLibrary;
using library::ToLibrary;

constexpr size_t kReadChunk = 64 * 1024;
// The least block the body's buffer takes: a block is as large as what the library hands over at
// once (up to its own chunk of 64 KiB), so a large body still arrives in large blocks, while a
// small answer (a discovery probe's, of which thousands may be in flight) no longer takes 64 KiB.
constexpr size_t kBodyBlock = 4 * 1024;

// The library takes a body from the peer as fast as it comes, into a buffer that grows without a
// bound until the body ends. This buffer refuses what would take it past the cap, or past what
// the budget of all bodies has left: the library then fails the exchange and drops the
// connection. The room it took goes back to the budget when the buffer goes, with its reply.
class CappedBodyBuffer : public concurrency::streams::details::basic_producer_consumer_buffer<uint8_t> {
 public:
  CappedBodyBuffer(size_t cap, std::shared_ptr<BodyBudget> budget)
      : basic_producer_consumer_buffer<uint8_t>(kBodyBlock), cap_(cap), budget_(std::move(budget)) {}
  ~CappedBodyBuffer() override { GiveBack(); }

  // The body has been read whole: what it holds is its reader's now, no longer an answer
  // arriving. Without this the room would come back only when the library lets go of the buffer,
  // which it may do a while after the exchange (WinHTTP, on closing its handles).
  void GiveBack() {
    size_t held = fromBudget_.exchange(0);
    if (budget_ && held > 0) budget_->Give(held);
    if (held >= kLargeBodyBytes) platform::ReturnFreeMemorySoon();  // what the body took, once quiet
  }

  // Bytes the library has put in so far. The buffer's own count (in_avail) is read by the
  // library's writer under a lock that is not ours to take; this one is ours, and it only grows
  // once the bytes are in, so a reader that subtracts what it took never asks for more than is
  // there.
  size_t Arrived() const { return arrived_.load(std::memory_order_acquire); }

 protected:
  pplx::task<size_t> _putn(const uint8_t* ptr, size_t count) override {
    if (!Admit(count)) return Refused();
    auto put = basic_producer_consumer_buffer<uint8_t>::_putn(ptr, count);
    arrived_.fetch_add(count, std::memory_order_release);  // written at once: a memory buffer
    return put;
  }
  // A writer asks for room (WinHTTP's reader asks for a whole read's worth) and then says how
  // much of it it filled: what it did not fill is given back, so that only bytes that came count.
  uint8_t* _alloc(size_t count) override {
    // No room here is no failure yet: the library may write what it has through _putn instead.
    if (!Admit(count)) return nullptr;
    uint8_t* room = basic_producer_consumer_buffer<uint8_t>::_alloc(count);
    if (room == nullptr) Refund(count);
    else allocated_ = count;
    return room;
  }
  void _commit(size_t count) override {
    basic_producer_consumer_buffer<uint8_t>::_commit(count);
    if (allocated_ > count) Refund(allocated_ - count);
    allocated_ = 0;
    arrived_.fetch_add(count, std::memory_order_release);
  }

 private:
  bool Admit(size_t count) {
    size_t taken = taken_.fetch_add(count) + count;
    if (taken > cap_) {
      refusedByBudget_ = false;
      return false;
    }
    if (budget_ && !budget_->Take(count)) {
      taken_.fetch_sub(count);
      refusedByBudget_ = true;
      return false;
    }
    fromBudget_.fetch_add(count);
    return true;
  }
  void Refund(size_t count) {
    taken_.fetch_sub(count);
    size_t held = fromBudget_.load();
    size_t refund = count < held ? count : held;  // nothing twice once the room was given back
    while (refund > 0 && !fromBudget_.compare_exchange_weak(held, held - refund))
      refund = count < held ? count : held;
    if (budget_ && refund > 0) budget_->Give(refund);
  }
  // A refused write fails the exchange: its room goes back to the budget now, with the failure,
  // not when the library lets go of this buffer, which may be a while later; the answers still
  // arriving meanwhile would meet a bound that the failed one still seemed to fill.
  pplx::task<size_t> Refused() {
    GiveBack();
    if (refusedByBudget_) return pplx::task_from_exception<size_t>(HttpBodyBudgetRefused());
    return pplx::task_from_exception<size_t>(TooLarge());
  }
  HttpBodyTooLarge TooLarge() const {
    return HttpBodyTooLarge("the answer is larger than the " + std::to_string(cap_ / (1024 * 1024)) +
                            " MiB the hub accepts");
  }
  const size_t cap_;
  const std::shared_ptr<BodyBudget> budget_;
  std::atomic<size_t> taken_{0};
  std::atomic<size_t> fromBudget_{0};
  std::atomic<size_t> arrived_{0};
  size_t allocated_ = 0;  // room handed out by _alloc and not committed yet; one writer at a time
  // Why the last write was refused: the budget's want of room, or the cap. One writer at a time.
  bool refusedByBudget_ = false;
};

// The body's buffer ends when the library is done with the body: at its end, or with the failure
// that cut it (the cap, a broken connection), which its reader then meets.
void EndBodyWithTheResponse(const std::shared_ptr<HttpReply::State>& state) {
  auto body = state->body;
  state->response.content_ready().then([body](pplx::task<web::http::http_response> ready) mutable {
    std::exception_ptr failure;
    try {
      ready.wait();  // done already: this continuation runs once it is
    } catch (...) {
      failure = std::current_exception();
    }
    // Never waited for here: this runs on the library's own threads, which must not block.
    auto closed = failure ? body.close(std::ios_base::out, failure) : body.close(std::ios_base::out);
    auto observe = [](pplx::task<void> done) {
      try {
        done.wait();
      } catch (...) {
        // A buffer that was closed already: nothing more to end.
      }
    };
    // A memory buffer closes at once: its outcome is seen here, with no task left in flight.
    if (closed.is_done())
      observe(closed);
    else
      closed.then(observe);
  });
}


web::http::client::http_client_config ClientConfig(const HttpRequest& request) {
  web::http::client::http_client_config config;
  config.set_timeout(request.timeout);
  // A redirect is the peer's answer, never followed by the library: it would follow one to any
  // host (carrying a documentation session to a host the user never named), and on some systems
  // only. The caller follows those it may (the documentation transport: 307 and 308 within the
  // endpoint's origin), the same on every system.
  config.set_max_redirects(0);
  // WinHTTP reads the head: it is bounded there, and an answer past the bound fails the request.
  config.set_nativehandle_options([](web::http::client::native_handle handle) {
    platform::BoundResponseHead(handle, static_cast<uint32_t>(kMaxHttpHeadBytes));
  });
  if (!request.useProxy) {
    config.set_proxy(web::web_proxy(web::web_proxy::disabled));
  }
  return config;
}

// The body is moved into the library's request: a tool call's arguments may be large.
web::http::http_request LibraryRequest(HttpRequest& request) {
  web::http::http_request message(ToLibrary(request.method));
  auto& headers = message.headers();
  for (const auto& [name, value] : request.headers) headers.add(ToLibrary(name), ToLibrary(value));
  if (!request.body.empty() || !request.contentType.empty())
    message.set_body(std::move(request.body), request.contentType.empty() ? std::string("application/octet-stream")
                                                                           : request.contentType);
  return message;
}

void BodyReadWhole(HttpReply::State& state) {
  if (state.capped != nullptr) state.capped->GiveBack();
}

// What has come and is not read yet, counted without the buffer's lock (see Arrived). Only the
// reader calls this, between its reads. The buffer hands bytes to a waiting read before the count
// says they came, so the reader may have taken more than the count shows for a moment: that is
// nothing unread, not a difference that wraps round to a huge read which waits for bytes a
// stream held open never sends.
size_t ArrivedUnread(const HttpReply::State& state) {
  if (state.capped == nullptr) return 0;
  size_t arrived = state.capped->Arrived();
  return arrived > state.consumed ? arrived - state.consumed : 0;
}

pplx::task<std::optional<std::string>> ReadLineOf(std::shared_ptr<HttpReply::State> state, size_t maxBytes) {
  if (auto line = state->lines.Take(maxBytes)) return pplx::task_from_result(std::move(line));
  if (state->lines.ended) return pplx::task_from_result(std::optional<std::string>());
  auto buffer = state->body;
  // Whatever has come already, or one byte when nothing has: the read ends as soon as some arrive.
  size_t want = std::clamp<size_t>(ArrivedUnread(*state), 1, kReadChunk);
  auto chunk = std::make_shared<std::vector<unsigned char>>(want);
  return buffer.getn(chunk->data(), want).then([state, maxBytes, chunk](size_t got) {
    state->consumed += got;
    if (got == 0) {
      state->lines.ended = true;
      BodyReadWhole(*state);
    } else {
      state->lines.pending.append(reinterpret_cast<const char*>(chunk->data()), got);
    }
    return ReadLineOf(state, maxBytes);
  });
}

}  // namespace

HttpReply::HttpReply(std::shared_ptr<State> state) : state_(std::move(state)) {}

int HttpReply::Status() const { return state_->response.status_code(); }

std::optional<std::string> HttpReply::Header(std::string_view name) const {
  const auto& headers = state_->response.headers();
  auto it = headers.find(ToLibrary(name));
  if (it == headers.end()) return std::nullopt;
  return std::string(FromLibrary(it->second));
}

namespace {

// Bodies up to this size are taken once the library has them whole (one step); larger ones are
// taken as they arrive, so that the buffer never holds much of them beside the text.
constexpr size_t kWholeBodyAtOnceBytes = 1024 * 1024;

// Takes what is in the buffer into the text; true when the body has ended.
pplx::task<std::shared_ptr<std::string>> ReadRestOfBody(std::shared_ptr<HttpReply::State> state,
                                                        std::shared_ptr<std::string> text) {
  size_t want = std::clamp<size_t>(ArrivedUnread(*state), 1, 16 * kReadChunk);
  size_t at = text->size();
  text->resize(at + want);
  return state->body.getn(reinterpret_cast<uint8_t*>(text->data() + at), want)
      .then([state, text, at](size_t got) -> pplx::task<std::shared_ptr<std::string>> {
        state->consumed += got;
        text->resize(at + got);
        if (got == 0) {
          BodyReadWhole(*state);
          return pplx::task_from_result(text);
        }
        return ReadRestOfBody(state, text);
      });
}

}  // namespace

pplx::task<std::shared_ptr<std::string>> HttpReply::ReadWholeBody() const {
  auto state = state_;
  auto text = std::make_shared<std::string>();
  auto length = state->response.headers().content_length();
  if (length > 0 && length <= kWholeBodyAtOnceBytes) {
    // The library is done with it soon: then the buffer holds all of it and it is taken in one go
    // (its writer has ended by then, so its own count is read safely).
    text->reserve(static_cast<size_t>(length));
    return state->response.content_ready().then([state, text](web::http::http_response) {
      for (size_t available; (available = state->body.in_avail()) > 0;) {
        size_t at = text->size();
        text->resize(at + available);
        // What is in the buffer is handed over at once: this never waits.
        size_t got = state->body.getn(reinterpret_cast<uint8_t*>(text->data() + at), available).get();
        text->resize(at + got);
        if (got == 0) break;
      }
      BodyReadWhole(*state);
      return text;
    });
  }
  if (length > 0 && length <= kMaxHttpBodyBytes) text->reserve(static_cast<size_t>(length));
  // The buffer closes when the library is done with the body, which ends the reading.
  std::call_once(state->endWatched, [state] { EndBodyWithTheResponse(state); });
  return ReadRestOfBody(state, text);
}

pplx::task<std::string> HttpReply::ReadBody() const {
  return ReadWholeBody().then([](std::shared_ptr<std::string> text) { return std::move(*text); });
}

pplx::task<std::optional<std::string>> HttpReply::ReadLine(size_t maxBytes) const {
  // A reader of lines meets the body's end, or the failure that cut it, when the buffer closes.
  std::call_once(state_->endWatched, [state = state_] { EndBodyWithTheResponse(state); });
  return ReadLineOf(state_, maxBytes);
}

namespace {

// The host of an exchange as a user knows it: its name, and the port when the URL gives one.
std::string HostOf(const web::uri& url) {
  std::string host = FromLibrary(url.host());
  if (url.port() > 0) host += ":" + std::to_string(url.port());
  return host;
}

TransportFailure ConnectionFailure(const web::http::http_exception& e) {
  return WinHttpFailure(static_cast<unsigned long>(e.error_code().value()), e.what());
}

std::string NumberOf(const web::http::http_exception& e) {
  auto code = static_cast<unsigned long>(e.error_code().value());
  // A secure-failure notice carries flags, not a number: it is the failure WinHTTP numbers 12175.
  if (code == 0) return "12175";
  char text[16];
  std::snprintf(text, sizeof text, code > 0xFFFF ? "0x%08lX" : "%lu", code);
  return text;
}

// The library's failure of a connection, told in words with its number kept; the same error
// code, so that a time-out or a cancellation is still seen as one.
web::http::http_exception InWords(const web::http::http_exception& e, const web::uri& url) {
  TransportFailure failure = ConnectionFailure(e);
  std::string text = TransportFailureText(failure, HostOf(url), NumberOf(e), e.what());
  return web::http::http_exception(e.error_code(), ToLibrary(text));
}

}  // namespace

namespace {

pplx::task<HttpReply> Send(HttpRequest request, const pplx::cancellation_token& token) {
  try {
    auto state = std::make_shared<HttpReply::State>();
    web::uri url(ToLibrary(request.url));
    state->client = std::make_shared<web::http::client::http_client>(url, ClientConfig(request));
    auto capped = std::make_shared<CappedBodyBuffer>(request.maxBodyBytes, request.bodyBudget);
    state->capped = capped.get();  // kept alive by the stream buffer, as long as the state
    state->body = concurrency::streams::streambuf<uint8_t>(std::move(capped));
    auto message = LibraryRequest(request);
    message.set_response_stream(state->body.create_ostream());
    return state->client->request(message, token).then([state, url](pplx::task<web::http::http_response> sent) {
      try {
        state->response = sent.get();
      } catch (const web::http::http_exception& e) {
        if (platform::IsResponseHeadTooLarge(e.error_code().value())) throw HttpHeadersTooLarge();
        throw InWords(e, url);
      }
      return HttpReply(state);
    });
  } catch (...) {
    return pplx::task_from_exception<HttpReply>(std::current_exception());
  }
}

}  // namespace

pplx::task<HttpReply> SendHttp(const HttpRequest& request, const pplx::cancellation_token& token) {
  return Send(request, token);
}

pplx::task<std::shared_ptr<std::string>> SendHttpForBody(HttpRequest request, const pplx::cancellation_token& token) {
  return Send(std::move(request), token).then([](HttpReply reply) { return reply.ReadWholeBody(); });
}

}  // namespace wire
#endif
