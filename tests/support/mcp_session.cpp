// Test support: JSON-RPC over a hub's standard streams.
#include "support/mcp_session.h"

#include <stdexcept>

#include "wire/json.h"
#include "wire/jsonrpc.h"

namespace testsupport {

using web::json::value;

// Holds a JSON-RPC conversation over the hub's standard streams, one message per line. Request
// writes a call and reads lines until its answer comes; WaitForNotification reads the same stream.
// Both put messages without an id into notifications_, which NotificationCount and Notifications
// search without reading anything new. Initialize, CallTool and ToolNames are built on Request,
// and the last two pass its answer through ResultOf, which throws when there is no result.
value McpSession::Request(const std::string& method, const value& params, std::chrono::milliseconds limit) {
  int id = nextId_++;
  value request = value::object();
  wire::Set(request, "jsonrpc", wire::String("2.0"));
  wire::Set(request, "id", value::number(id));
  wire::Set(request, "method", wire::String(method));
  wire::Set(request, "params", params);
  hub_.WriteLine(wire::SerializeUnchecked(request));
  // One deadline covers the whole loop, so a stream of notifications cannot stretch the wait
  // beyond limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = left.count() > 0 ? hub_.ReadLine(left) : std::nullopt;
    if (!line) throw std::runtime_error("no answer to " + method);
    value message = value::parse(*line);
    if (!HasMember(message, "id")) {
      notifications_.push_back(message);
      continue;
    }
    // Answers with another id are dropped: if request 3 timed out and 4 is now waiting, a late
    // answer to 3 is read and skipped.
    if (wire::At(message, "id").is_integer() && wire::At(message, "id").as_integer() == id) return message;
  }
}

value McpSession::ResultOf(const value& answer) {
  if (!HasMember(answer, "result")) throw std::runtime_error("no result in " + wire::SerializeUnchecked(answer));
  return wire::At(answer, "result");
}

// Returns the whole answer, not its result, so an error answer does not throw here.
value McpSession::Initialize(const std::string& clientName) {
  value clientInfo = value::object();
  wire::Set(clientInfo, "name", wire::String(clientName));
  wire::Set(clientInfo, "version", wire::String("1.0"));
  value params = value::object();
  wire::Set(params, "protocolVersion", wire::String("2025-06-18"));
  wire::Set(params, "capabilities", value::object());
  wire::Set(params, "clientInfo", clientInfo);
  value answer = Request("initialize", params);
  hub_.WriteLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  return answer;
}

value McpSession::CallTool(const std::string& name, const value& arguments, std::chrono::milliseconds limit) {
  value params = value::object();
  wire::Set(params, "name", wire::String(name));
  wire::Set(params, "arguments", arguments);
  return ResultOf(Request("tools/call", params, limit));
}

// Takes the first content item only; at(0) throws when the content array is empty.
std::string McpSession::ResultText(const value& result) { return wire::Text(wire::At(wire::At(result, "content").at(0), "text")); }

std::vector<std::string> McpSession::ToolNames() {
  std::vector<std::string> names;
  value result = ResultOf(Request("tools/list"));
  for (const auto& tool : wire::At(result, "tools").as_array()) {
    names.push_back(wire::Text(wire::At(tool, "name")));
  }
  return names;
}

bool McpSession::WaitForNotification(const std::string& method, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Checked before reading, since Request may already have stored the notification. Stored ones
    // are never used up here, so a second wait for the same method returns true at once.
    if (NotificationCount(method) > 0) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto line = hub_.ReadLine(left);
    if (!line) return false;
    value message = value::parse(*line);
    // A message with an id is discarded here, so a later Request cannot find it.
    if (!HasMember(message, "id")) notifications_.push_back(message);
  }
}

int McpSession::NotificationCount(const std::string& method) const {
  int count = 0;
  for (const auto& n : notifications_) {
    if (HasMember(n, "method") && wire::Text(wire::At(n, "method")) == method) ++count;
  }
  return count;
}

std::vector<value> McpSession::Notifications(const std::string& method) const {
  std::vector<value> seen;
  for (const auto& n : notifications_) {
    if (HasMember(n, "method") && wire::Text(wire::At(n, "method")) == method) seen.push_back(n);
  }
  return seen;
}

std::string Ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }
// The members stand in a different order from Ping's, which matters when the line is compared as
// text: Pong(7) starts with {"id":7,"jsonrpc".
std::string Pong(int id) { return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})"; }

}  // namespace testsupport
