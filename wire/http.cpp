// The HTTP client seam over the library's http_client.
#include "wire/http.h"

#include <cpprest/http_client.h>

#include <algorithm>
#include <exception>

#include "wire/library_text.h"
#include "wire/system_proxy.h"

namespace wire {

struct HttpReply::State {
  std::shared_ptr<web::http::client::http_client> client;
  web::http::http_response response;
  // Body bytes read but not yet handed out as lines.
  std::string pending;
  // How much of pending is known to hold no line end: a long line is scanned once, not again at
  // every chunk that adds to it.
  size_t scanned = 0;
  bool ended = false;
};

namespace {

using library::FromLibrary;
using library::ToLibrary;

constexpr size_t kReadChunk = 64 * 1024;

web::http::client::http_client_config ClientConfig(const HttpRequest& request) {
  web::http::client::http_client_config config;
  config.set_timeout(request.timeout);
  if (!request.useProxy) {
    config.set_proxy(web::web_proxy(web::web_proxy::disabled));
  }
#ifndef _WIN32
  // On Linux the library's default is no proxy at all: the environment's is given explicitly.
  else if (auto proxy = SystemProxyFor(request.url)) {
    config.set_proxy(web::web_proxy(web::uri(ToLibrary(*proxy))));
  }
#endif
  return config;
}

web::http::http_request LibraryRequest(const HttpRequest& request) {
  web::http::http_request message(ToLibrary(request.method));
  auto& headers = message.headers();
  for (const auto& [name, value] : request.headers) headers.add(ToLibrary(name), ToLibrary(value));
  if (!request.body.empty() || !request.contentType.empty())
    message.set_body(request.body, request.contentType.empty() ? std::string("application/octet-stream")
                                                                : request.contentType);
  return message;
}

// Takes the next whole line out of the pending bytes (the rest of them once the body has ended).
// A CR at the very end of what has come may be the first half of a CR LF: it waits for more.
std::optional<std::string> TakeLine(HttpReply::State& state, size_t maxBytes) {
  std::string& pending = state.pending;
  size_t end = pending.find_first_of("\r\n", state.scanned);
  state.scanned = end == std::string::npos ? pending.size() : end;
  if (end != std::string::npos && end > maxBytes) end = std::string::npos;
  if (end == std::string::npos) {
    if (pending.size() > maxBytes)
      throw HttpLineTooLong("a line of the answer is longer than " + std::to_string(maxBytes) + " bytes");
    if (!state.ended || pending.empty()) return std::nullopt;
    std::string last = std::move(pending);
    pending.clear();
    state.scanned = 0;
    return last;
  }
  size_t next = end + 1;
  if (pending[end] == '\r') {
    if (next == pending.size() && !state.ended) return std::nullopt;
    if (next < pending.size() && pending[next] == '\n') ++next;
  }
  std::string line = pending.substr(0, end);
  pending.erase(0, next);
  state.scanned = 0;
  return line;
}

pplx::task<std::optional<std::string>> ReadLineOf(std::shared_ptr<HttpReply::State> state, size_t maxBytes) {
  if (auto line = TakeLine(*state, maxBytes)) return pplx::task_from_result(std::move(line));
  if (state->ended) return pplx::task_from_result(std::optional<std::string>());
  auto buffer = state->response.body().streambuf();
  // Whatever has come already, or one byte when nothing has: the read ends as soon as some arrive.
  size_t want = std::clamp<size_t>(buffer.in_avail(), 1, kReadChunk);
  auto chunk = std::make_shared<std::vector<unsigned char>>(want);
  return buffer.getn(chunk->data(), want).then([state, maxBytes, chunk](size_t got) {
    if (got == 0)
      state->ended = true;
    else
      state->pending.append(reinterpret_cast<const char*>(chunk->data()), got);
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

pplx::task<std::string> HttpReply::ReadBody() const {
  auto state = state_;
  return state->response.extract_vector().then([state](std::vector<unsigned char> body) {
    return std::string(body.begin(), body.end());
  });
}

pplx::task<std::optional<std::string>> HttpReply::ReadLine(size_t maxBytes) const {
  return ReadLineOf(state_, maxBytes);
}

pplx::task<HttpReply> SendHttp(const HttpRequest& request, const pplx::cancellation_token& token) {
  try {
    auto state = std::make_shared<HttpReply::State>();
    state->client = std::make_shared<web::http::client::http_client>(ToLibrary(request.url), ClientConfig(request));
    return state->client->request(LibraryRequest(request), token).then([state](web::http::http_response response) {
      state->response = std::move(response);
      return HttpReply(state);
    });
  } catch (...) {
    return pplx::task_from_exception<HttpReply>(std::current_exception());
  }
}

}  // namespace wire
