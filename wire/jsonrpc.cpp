// JSON-RPC 2.0 message builders and readers.
#include "wire/jsonrpc.h"

#include <optional>

#include <cmath>

#include "wire/json.h"
#include "wire/json_scan.h"
#include "wire/json_wire.h"

using web::json::value;

namespace {

// A member of the wrong type gives the same nullptr as a missing one, so the three typed lookups
// below need a single check from their callers.
const value* MemberOfType(const value& object, std::string_view name, value::value_type type) {
  const value* member = wire::Find(object, name);
  return member != nullptr && member->type() == type ? member : nullptr;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

size_t SkipBlanks(std::string_view text, size_t at) {
  while (at < text.size() && IsBlank(text[at])) ++at;
  return at;
}

// Past the string whose opening quote is at `at`; the text's end when it has no end.
size_t PastString(std::string_view text, size_t at) {
  // A backslash steps over the character it escapes, so an escaped quote does not end the string:
  // in "a\"b" the backslash at index 2 moves i to the quote at 3, and the loop goes on at 4. A
  // backslash as the last byte runs i past the end, which yields text.size().
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
  }
  return text.size();
}

// Past the value that starts at `at`; the text's end when it has no end.
size_t PastValue(std::string_view text, size_t at) {
  if (at >= text.size()) return text.size();
  if (text[at] == '"') return PastString(text, at);
  // A number or literal ends at the first blank, comma or closing bracket; whether it is well
  // formed is not looked at here. When `at` already stands on such a delimiter the value is empty.
  if (text[at] != '{' && text[at] != '[') {
    while (at < text.size() && !IsBlank(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']') ++at;
    return at;
  }
  // Both kinds of bracket share one count: {"a":[1]} goes 1, 2, 1, 0. The first character is an
  // opening one, so depth is at least 1 before any decrement and cannot wrap below zero.
  size_t depth = 0;
  for (size_t i = at; i < text.size();) {
    char c = text[i];
    // Strings are passed over whole, so a bracket inside one does not count. PastString already
    // leaves i behind the closing quote, hence no further step.
    if (c == '"') {
      i = PastString(text, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return text.size();
}

// The text of the first top-level member of that name of an object, read only as far as it, so
// that a large member after it costs nothing. Nothing when the text is no object in the strict
// form (the parser also takes comments, for instance): the caller then does without.
std::optional<std::string_view> MemberText(std::string_view object, std::string_view name) {
  size_t at = SkipBlanks(object, 0);
  if (at >= object.size() || object[at] != '{') return std::nullopt;
  at = SkipBlanks(object, at + 1);
  // An empty object, or a comma with no name after it, ends the loop and gives nothing.
  while (at < object.size() && object[at] == '"') {
    size_t nameEnd = PastString(object, at);
    // The key keeps its surrounding quotes and its escapes as written.
    std::string_view key = object.substr(at, nameEnd - at);
    at = SkipBlanks(object, nameEnd);
    if (at >= object.size() || object[at] != ':') return std::nullopt;
    size_t valueAt = SkipBlanks(object, at + 1);
    size_t valueEnd = PastValue(object, valueAt);
    // The view returned points into the caller's buffer, so it lives only as long as that text;
    // Echo also relies on this to work out an offset.
    if (wire::StringSays(key, name)) return object.substr(valueAt, valueEnd - valueAt);
    at = SkipBlanks(object, valueEnd);
    if (at >= object.size() || object[at] != ',') return std::nullopt;
    at = SkipBlanks(object, at + 1);
  }
  return std::nullopt;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsStrictJsonNumber(std::string_view text) {
  size_t i = 0, n = text.size();
  auto digits = [&] {
    size_t from = i;
    while (i < n && IsDigit(text[i])) ++i;
    return i > from;
  };
  if (i < n && text[i] == '-') ++i;
  // A leading zero must stand alone: for 01 only the 0 is taken here, i stays at 1 of 2, and the
  // final comparison refuses the text.
  if (i < n && text[i] == '0') ++i;
  else if (i >= n || !digits()) return false;
  if (i < n && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

}  // namespace

RequestId::RequestId(const value& message, std::string_view text, std::string_view name) {
  // Without such a member value_ stays JSON null, and the id is written as that.
  if (const value* id = wire::Find(message, name)) value_ = *id;
  written_ = wire::SerializeUnchecked(value_);
  text_ = written_;
  if (!value_.is_number()) return;
  auto sent = MemberText(text, name);
  if (!sent || !IsStrictJsonNumber(*sent)) return;
  // The text found must be the one the parser read (a name given twice, a name escaped).
  try {
    // Comparing values guards against `sent` being another member than the one in value_: with
    // {"id":1,"id":2} the scan finds 1, and if the parser kept 2 the text stays as written_.
    if (wire::ParseJson(std::string(*sent)) == value_) text_ = *sent;
  } catch (const wire::JsonError&) {
    // not the id the parser read: written as read
  }
}

std::string_view MemberTextOf(std::string_view object, std::string_view name) {
  return MemberText(object, name).value_or(std::string_view());
}

// The type is tested first because as_double() throws on a value that is not a number.
bool RequestId::IsBeyondJson() const { return value_.is_double() && !std::isfinite(value_.as_double()); }

std::string RequestId::Echo(std::string answer) const {
  if (!IsRewritten()) return answer;
  auto written = MemberText(answer, "id");
  // Only an id spelled exactly as written_ is replaced; any other answer goes back untouched.
  // Since the scan sees top-level members only, an "id" nested in an error's data is not mistaken
  // for it.
  if (!written || *written != written_) return answer;
  // The offset is taken before the replacement, which invalidates the view. In
  // {"id":7,"jsonrpc":"2.0"} it is 6.
  size_t at = static_cast<size_t>(written->data() - answer.data());
  answer.replace(at, written->size(), text_);
  return answer;
}

const value* StringMember(const value& object, std::string_view name) {
  return MemberOfType(object, name, value::String);
}
const value* ObjectMember(const value& object, std::string_view name) {
  return MemberOfType(object, name, value::Object);
}
const value* ArrayMember(const value& object, std::string_view name) {
  return MemberOfType(object, name, value::Array);
}
bool HasMember(const value& object, std::string_view name) { return wire::Find(object, name) != nullptr; }

value MakeRequest(int32_t id, std::string_view method, const value& params) {
  value request = value::object();
  wire::Set(request, "jsonrpc", wire::String("2.0"));
  wire::Set(request, "id", value::number(id));
  wire::Set(request, "method", wire::String(method));
  wire::Set(request, "params", params);
  return request;
}

// No "id" is set: in JSON-RPC that is what marks a message as a notification, which gets no
// answer.
value MakeNotification(std::string_view method) {
  value notification = value::object();
  wire::Set(notification, "jsonrpc", wire::String("2.0"));
  wire::Set(notification, "method", wire::String(method));
  return notification;
}

value MakeResult(const value& id, value result) {
  value response = value::object();
  wire::Set(response, "jsonrpc", wire::String("2.0"));
  wire::Set(response, "id", id);
  wire::Set(response, "result", std::move(result));
  return response;
}

value MakeError(const value& id, int32_t code, std::string_view message, const value& data) {
  value error = value::object();
  wire::Set(error, "code", value::number(code));
  wire::Set(error, "message", wire::String(message));
  if (!data.is_null()) wire::Set(error, "data", data);
  value response = value::object();
  wire::Set(response, "jsonrpc", wire::String("2.0"));
  wire::Set(response, "id", id);
  wire::Set(response, "error", error);
  return response;
}

// A failed tool call is still a successful JSON-RPC result; only isError tells it apart, so this
// goes into MakeResult, not MakeError.
value MakeToolResult(std::string_view text, bool isError) {
  value item = value::object();
  wire::Set(item, "type", wire::String("text"));
  wire::Set(item, "text", wire::String(text));
  value result = value::object();
  wire::Set(result, "content", value::array({item}));
  wire::Set(result, "isError", value::boolean(isError));
  return result;
}

value ArgumentsNotPassedOnResult(std::string_view target) {
  return MakeToolResult("The arguments could not be passed on to " + std::string(target) +
                            ": they hold a number beyond what JSON can carry (such as 1e400). Call the tool again "
                            "with numbers in range.",
                        true);
}

value ResultNotPassedOnResult(std::string_view publicName) {
  return MakeToolResult("The result of " + std::string(publicName) +
                            " could not be passed on: it holds a number beyond what JSON can carry. What the tool "
                            "was asked to do may have been done.",
                        true);
}

// The fallback covers a missing "error", one that is not an object, and one whose "message" is not
// a string.
std::string AnswerErrorText(const value& answer) {
  if (const value* error = ObjectMember(answer, "error")) {
    if (const value* message = StringMember(*error, "message")) return wire::Text(*message);
  }
  return "unexpected answer: " + wire::SerializeUnchecked(answer);
}

// The array is made at full size and filled by index, so order and duplicates are kept, and no
// texts give an empty array, not null.
value MakeStringArray(const std::vector<std::string>& texts) {
  value array = value::array(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) array[i] = wire::String(texts[i]);
  return array;
}
