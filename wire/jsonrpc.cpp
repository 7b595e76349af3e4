// JSON-RPC 2.0 message builders and readers.
#include "wire/jsonrpc.h"

#include "wire/json.h"
#include "wire/json_wire.h"

using web::json::value;

namespace {

// Reads members of a JSON value by name and type, and assembles requests, notifications, responses
// and tool results as new values, leaving their serialization to the caller. The typed readers
// share one lookup that gives a null pointer both for a missing member and for one of another
// type, so a single check covers both. A failure can take two forms: MakeError puts it in the
// response's error member, while MakeToolResult describes it in a result flagged isError, which
// MakeResult can then wrap.
const value* MemberOfType(const value& object, std::string_view name, value::value_type type) {
  const value* member = wire::Find(object, name);
  return member != nullptr && member->type() == type ? member : nullptr;
}

}  // namespace

const value* StringMember(const value& object, std::string_view name) {
  return MemberOfType(object, name, value::String);
}
const value* ObjectMember(const value& object, std::string_view name) {
  return MemberOfType(object, name, value::Object);
}
const value* ArrayMember(const value& object, std::string_view name) {
  return MemberOfType(object, name, value::Array);
}
// Presence alone counts here, whatever the member's type.
bool HasMember(const value& object, std::string_view name) { return wire::Find(object, name) != nullptr; }

value MakeRequest(int32_t id, std::string_view method, const value& params) {
  value request = value::object();
  wire::Set(request, "jsonrpc", wire::String("2.0"));
  wire::Set(request, "id", value::number(id));
  wire::Set(request, "method", wire::String(method));
  wire::Set(request, "params", params);
  return request;
}

// Without an id the message is a notification, which JSON-RPC leaves unanswered.
value MakeNotification(std::string_view method) {
  value notification = value::object();
  wire::Set(notification, "jsonrpc", wire::String("2.0"));
  wire::Set(notification, "method", wire::String(method));
  return notification;
}

// The id is set as the caller holds it, so a string id stays a string.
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
  // A null data means there is none, and the member is left out rather than written as null.
  if (!data.is_null()) wire::Set(error, "data", data);
  value response = value::object();
  wire::Set(response, "jsonrpc", wire::String("2.0"));
  wire::Set(response, "id", id);
  wire::Set(response, "error", error);
  return response;
}

value MakeToolResult(std::string_view text, bool isError) {
  value item = value::object();
  wire::Set(item, "type", wire::String("text"));
  wire::Set(item, "text", wire::String(text));
  value result = value::object();
  // The content is a list even for this single text item.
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

// Unlike the refusal of arguments, this text does not invite another call: the tool has already
// answered, and calling again could repeat its effect.
value ResultNotPassedOnResult(std::string_view publicName) {
  return MakeToolResult("The result of " + std::string(publicName) +
                            " could not be passed on: it holds a number beyond what JSON can carry. What the tool "
                            "was asked to do may have been done.",
                        true);
}

// Falls back to the whole answer when error is no object or its message is no string.
std::string AnswerErrorText(const value& answer) {
  if (const value* error = ObjectMember(answer, "error")) {
    if (const value* message = StringMember(*error, "message")) return wire::Text(*message);
  }
  // The unchecked serializer does not throw JsonError over a number JSON cannot express, so such
  // an answer can still be described.
  return "unexpected answer: " + wire::SerializeUnchecked(answer);
}

value MakeStringArray(const std::vector<std::string>& texts) {
  // Sized up front so that each index assigned below exists; an empty list gives an empty array.
  value array = value::array(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) array[i] = wire::String(texts[i]);
  return array;
}
