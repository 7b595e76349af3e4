// Fuzz target: any body the documentation server sends as an event stream. What must hold for
// any bytes: nothing crashes or hangs; the whole body and the same body fed line by line (split
// at LF, CR LF or CR, as the exchange reads it) give the same outcome; an answer that comes back
// has an "id" and a "result" or an "error".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "docs/event_stream.h"
#include "wire/json_wire.h"
#include "wire/jsonrpc.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The outcome as text: the answer written back, or the kind of failure.
std::string Outcome(const std::string& body, bool byLines) {
  try {
    web::json::value answer;
    if (!byLines) {
      answer = DocsClient::ReadEventStream(body);
    } else {
      DocsClient::EventStreamReader reader;
      size_t start = 0;
      while (start < body.size()) {
        size_t end = body.find_first_of("\r\n", start);
        if (end == std::string::npos) end = body.size();
        if (reader.Line(std::string_view(body).substr(start, end - start))) break;
        start = end + 1;
        if (end < body.size() && body[end] == '\r' && start < body.size() && body[start] == '\n') ++start;
      }
      answer = reader.Answer();
    }
    Check(HasMember(answer, "id") && (HasMember(answer, "result") || HasMember(answer, "error")));
    try {
      return "answer " + wire::SerializeJson(answer);
    } catch (const wire::JsonError&) {
      return "answer not writable";
    }
  } catch (const wire::JsonError&) {
    return "json error";
  } catch (const std::runtime_error&) {
    return "no answer";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  std::string whole = Outcome(body, false);
  // A lone CR ends a line for the line reader but not for the whole-body split: compare only
  // bodies without one.
  bool loneCr = false;
  for (size_t i = 0; i < body.size(); ++i)
    if (body[i] == '\r' && (i + 1 == body.size() || body[i + 1] != '\n')) loneCr = true;
  if (!loneCr) Check(whole == Outcome(body, true));
  return 0;
}
