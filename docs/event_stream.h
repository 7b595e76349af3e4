// Reading the answer out of a Server-Sent Events body of the documentation server.
//
// Thread contract: pure; any thread.
#pragma once
#include <cpprest/json.h>

#include <functional>
#include <string_view>
#include <utility>

namespace DocsClient {

// Reads an event stream line by line (each line without its end). The first answer ends the
// reading: a server may keep the stream open after it, and what follows it is not the answer's.
class EventStreamReader {
 public:
  // Each message of the stream before the answer (a notification, a request of the server's own).
  using MessageSink = std::function<void(const web::json::value& message)>;
  EventStreamReader() = default;
  explicit EventStreamReader(MessageSink beforeAnswer) : beforeAnswer_(std::move(beforeAnswer)) {}

  // Takes one line; true once the answer has been read (the lines after it are not looked at).
  // Throws wire::JsonError for a data line before the answer whose payload is not JSON.
  bool Line(std::string_view line);
  // The answer taken; throws std::runtime_error "no answer in the event stream" when none came.
  web::json::value Answer() const;

 private:
  MessageSink beforeAnswer_;
  web::json::value answer_ = web::json::value::null();
};

// The whole body at once: the first message of the stream that has an "id" and a "result" or an
// "error" (messages before it, notifications and the server's own requests, are skipped; nothing
// after it is read). Lines split at LF (one CR before it dropped); only lines beginning with
// "data:" count, each by itself. A data line whose payload is empty or only blanks carries no
// message (a priming event) and is skipped; any other payload before the answer that is not JSON
// fails the whole stream (wire::JsonError). Throws std::runtime_error "no answer in the event
// stream" when no such message came. beforeAnswer, when given, is handed the messages before the
// answer, in order.
web::json::value ReadEventStream(std::string_view body, EventStreamReader::MessageSink beforeAnswer = {});

}  // namespace DocsClient
