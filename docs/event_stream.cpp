// The event-stream reader of the documentation client's exchanges.
#include "docs/event_stream.h"

#include <stdexcept>
#include <string>

#include "wire/json_wire.h"
#include "wire/jsonrpc.h"

namespace DocsClient {

namespace {

// Data payloads are parsed one line at a time until a JSON-RPC answer turns up. ReadEventStream
// cuts the body at LF and feeds the pieces to Line, which passes other messages to the sink and
// keeps the answer. Answer then hands it out or throws.
constexpr std::string_view kDataPrefix = "data:";

// Servers that let a client resume a stream open it with an event whose data line is empty.
bool IsBlankPayload(std::string_view payload) {
  return payload.find_first_not_of(" \t\r") == std::string_view::npos;
}

bool IsAnswer(const web::json::value& message) {
  return HasMember(message, "id") && (HasMember(message, "result") || HasMember(message, "error"));
}

}  // namespace

bool EventStreamReader::Line(std::string_view line) {
  // A non-null answer_ doubles as the finished flag, so later lines are neither parsed nor given
  // to the sink.
  if (!answer_.is_null()) return true;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < kDataPrefix.size() || line.substr(0, kDataPrefix.size()) != kDataPrefix) return false;
  // A space after the colon stays in: "data: {}" gives " {}", and JSON allows leading blanks.
  std::string_view payload = line.substr(kDataPrefix.size());
  if (IsBlankPayload(payload)) return false;
  web::json::value message = wire::ParseJson(std::string(payload));
  if (!IsAnswer(message)) {
    if (beforeAnswer_) beforeAnswer_(message);
    return false;
  }
  answer_ = std::move(message);
  return true;
}

web::json::value EventStreamReader::Answer() const {
  if (answer_.is_null()) throw std::runtime_error("no answer in the event stream");
  return answer_;
}

web::json::value ReadEventStream(std::string_view body, EventStreamReader::MessageSink beforeAnswer) {
  EventStreamReader reader(std::move(beforeAnswer));
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    if (reader.Line(body.substr(start, end - start))) break;
    // After a last line without LF, end is body.size(), so start passes it and the loop ends.
    start = end + 1;
  }
  return reader.Answer();
}

}  // namespace DocsClient
