// Reading the answer out of a Server-Sent Events body of the documentation server.
//
// Thread contract: pure; any thread.
#pragma once
#include <cpprest/json.h>
#include <string_view>

namespace DocsClient {

// Reads an event stream line by line (each line without its end).
class EventStreamReader {
 public:
  // Takes one line. Throws wire::JsonError for a data line whose payload is not JSON.
  void Line(std::string_view line);
  // The last answer taken; throws std::runtime_error "no answer in the event stream" when none.
  web::json::value Answer() const;

 private:
  web::json::value answer_ = web::json::value::null();
};

// The whole body at once: the last message of the stream that has an "id" and a "result" or an "error". Lines split at
// LF (one CR before it dropped); only lines beginning with "data:" count, each by itself. A data
// line whose payload is empty or only blanks carries no message (a priming event) and is skipped;
// any other payload that is not JSON fails the whole stream (wire::JsonError). Throws
// std::runtime_error "no answer in the event stream" when no such message came.
web::json::value ReadEventStream(std::string_view body);

}  // namespace DocsClient
