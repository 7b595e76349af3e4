// JSON-RPC 2.0 messages and the MCP tool result: pure builders, no state, no trace.
#pragma once
#include <cpprest/json.h>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A request's id as its client wrote it. The parser reads a number as the nearest integer or
// double it holds, so 18446744073709551616 would go back as 1.8446744073709552e+19 and 1e-400 as
// 0, and a client matches an answer by the id it sent: a numeric id keeps the text it had in the
// line, and answers carry that text. Any other id is its compact JSON, which says the same.
class RequestId {
 public:
  RequestId() = default;  // no id: JSON null
  // The member `name` of `message`, the object parsed from `text`. A text that is no strict JSON
  // number (the parser also takes 01) is not echoed: the id is then written as it was read.
  RequestId(const web::json::value& message, std::string_view text, std::string_view name = "id");
  const web::json::value& Value() const { return value_; }
  // A number beyond what JSON can carry: 1e400 is read as infinity, and cannot be answered by.
  bool IsBeyondJson() const;
  // The id as an answer carries it, and as the hub knows it (1 and "1" stay two ids).
  const std::string& Text() const { return text_; }
  // Whether an answer written from Value() would carry another text than Text().
  bool IsRewritten() const { return text_ != written_; }
  // An answer written by the hub (a compact object whose member "id" was written from Value())
  // with the id as it was sent.
  std::string Echo(std::string answer) const;

 private:
  web::json::value value_;
  std::string written_ = "null";  // Value() as the hub writes it
  std::string text_ = "null";
};

// The text of the value of an object's first top-level member of that name, read only as far as
// it (a large member after it costs nothing); empty when there is none or the text is no object
// in JSON's strict form.
std::string_view MemberTextOf(std::string_view object, std::string_view name);

web::json::value MakeRequest(int32_t id, std::string_view method, const web::json::value& params);
web::json::value MakeNotification(std::string_view method);
// The result is taken by value: a large one (a product's answer) is moved in, not copied.
web::json::value MakeResult(const web::json::value& id, web::json::value result);
// "data" is added only when data is not JSON null.
web::json::value MakeError(const web::json::value& id, int32_t code, std::string_view message,
                           const web::json::value& data = web::json::value::null());
// {"content":[{"type":"text","text":text}],"isError":isError}
web::json::value MakeToolResult(std::string_view text, bool isError);
// The failed tool results of a call that holds a number JSON cannot carry (1e400 is read as
// infinity), in the same words on every route: arguments never sent to target (a product's
// display name, or the documentation's), or a result of the tool of that public name that was
// not passed on.
web::json::value ArgumentsNotPassedOnResult(std::string_view target);
web::json::value ResultNotPassedOnResult(std::string_view publicName);
// The error's message of an answer without a usable "result", or "unexpected answer: " + the answer.
std::string AnswerErrorText(const web::json::value& answer);
web::json::value MakeStringArray(const std::vector<std::string>& texts);

// Members of a JSON object by name and type; nullptr when absent or of another type.
const web::json::value* StringMember(const web::json::value& object, std::string_view name);
const web::json::value* ObjectMember(const web::json::value& object, std::string_view name);
const web::json::value* ArrayMember(const web::json::value& object, std::string_view name);
bool HasMember(const web::json::value& object, std::string_view name);
