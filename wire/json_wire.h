// JSON as it crosses the hub's edges: every text the hub reads is checked as strict UTF-8 before
// it is parsed, and every text it writes must be strict JSON in valid UTF-8.
#pragma once
#include <cpprest/json.h>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wire {

// Raised when a text is not JSON (or not UTF-8), or a value cannot be written as strict JSON.
struct JsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses one JSON value from UTF-8 bytes; only whitespace may follow it. Throws JsonError.
web::json::value ParseJson(const std::string& utf8);

// Serializes compactly (members in name order). Throws JsonError when the value holds a number
// that JSON cannot express (infinite or NaN) or a string that is not valid UTF-8.
std::string SerializeJson(const web::json::value& value);
// The same check for a text the hub composed from serialized values itself.
void CheckJsonText(std::string_view text);
// The same check as an answer: true when CheckJsonText would let the text through.
bool IsStrictJsonText(std::string_view text);

}  // namespace wire
