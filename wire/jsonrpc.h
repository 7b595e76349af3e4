// JSON-RPC 2.0 messages and the MCP tool result: pure builders, no state, no trace.
#pragma once
#include <cpprest/json.h>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
