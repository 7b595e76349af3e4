// JSON-RPC 2.0 message builders and readers.
#include "mcp/jsonrpc.h"

using web::json::value;

namespace {

// Reads members out of JSON-RPC messages and builds new ones. The typed readers share one lookup
// that returns null for a non-object, a missing member or a member of another type, so callers
// need a single test. A pointer they return refers into the caller's object and is valid only
// while that object lives unchanged. The builders start from a fresh object and copy their
// arguments in.
const value* MemberOfType(const value& object, const std::string& name, value::value_type type) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.as_object();
  auto it = members.find(name);
  if (it == members.end() || it->second.type() != type) return nullptr;
  return &it->second;
}

}  // namespace

const value* StringMember(const value& object, const std::string& name) {
  return MemberOfType(object, name, value::String);
}
const value* ObjectMember(const value& object, const std::string& name) {
  return MemberOfType(object, name, value::Object);
}
const value* ArrayMember(const value& object, const std::string& name) {
  return MemberOfType(object, name, value::Array);
}
// Tests presence whatever the type, so a member that is JSON null counts: Dispatch treats a
// message with "id": null as a request, not as a notification.
bool HasMember(const value& object, const std::string& name) {
  return object.is_object() && object.as_object().find(name) != object.as_object().end();
}

value MakeRequest(int32_t id, const std::string& method, const value& params) {
  value request = value::object();
  request["jsonrpc"] = value::string("2.0");
  request["id"] = value::number(id);
  request["method"] = value::string(method);
  request["params"] = params;
  return request;
}

value MakeNotification(const std::string& method) {
  value notification = value::object();
  notification["jsonrpc"] = value::string("2.0");
  notification["method"] = value::string(method);
  return notification;
}

value MakeResult(const value& id, const value& result) {
  value response = value::object();
  response["jsonrpc"] = value::string("2.0");
  response["id"] = id;
  response["result"] = result;
  return response;
}

value MakeError(const value& id, int32_t code, const std::string& message, const value& data) {
  value error = value::object();
  error["code"] = value::number(code);
  error["message"] = value::string(message);
  // The data member is left out when null, rather than written as null.
  if (!data.is_null()) error["data"] = data;
  value response = value::object();
  response["jsonrpc"] = value::string("2.0");
  response["id"] = id;
  response["error"] = error;
  return response;
}

value MakeToolResult(const std::string& text, bool isError) {
  value item = value::object();
  item["type"] = value::string("text");
  item["text"] = value::string(text);
  value result = value::object();
  result["content"] = value::array({item});
  result["isError"] = value::boolean(isError);
  return result;
}

std::string AnswerErrorText(const value& answer) {
  if (const value* error = ObjectMember(answer, "error")) {
    // Without an error object holding a string message, the whole answer is quoted instead, so the
    // caller still gets a text to show.
    if (const value* message = StringMember(*error, "message")) return message->as_string();
  }
  return "unexpected answer: " + answer.serialize();
}

value MakeStringArray(const std::vector<std::string>& texts) {
  // Created at full size, so each text goes into its own slot and the order is kept; no texts give
  // an empty array.
  value array = value::array(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) array[i] = value::string(texts[i]);
  return array;
}
