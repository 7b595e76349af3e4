// Test support: JSON-RPC over a hub's standard streams.
#include "support/mcp_session.h"

#include <stdexcept>

namespace testsupport {

using web::json::value;

value McpSession::Request(const std::string& method, const value& params, std::chrono::milliseconds limit) {
  int id = nextId_++;
  value request = value::object();
  request["jsonrpc"] = value::string("2.0");
  request["id"] = value::number(id);
  request["method"] = value::string(method);
  request["params"] = params;
  hub_.WriteLine(request.serialize());
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = left.count() > 0 ? hub_.ReadLine(left) : std::nullopt;
    if (!line) throw std::runtime_error("no answer to " + method);
    value message = value::parse(*line);
    if (!message.has_field("id")) {
      notifications_.push_back(message);
      continue;
    }
    if (message.at("id").is_integer() && message.at("id").as_integer() == id) return message;
  }
}

value McpSession::ResultOf(const value& answer) {
  if (!answer.has_field("result")) throw std::runtime_error("no result in " + answer.serialize());
  return answer.at("result");
}

value McpSession::Initialize(const std::string& clientName) {
  value clientInfo = value::object();
  clientInfo["name"] = value::string(clientName);
  clientInfo["version"] = value::string("1.0");
  value params = value::object();
  params["protocolVersion"] = value::string("2025-06-18");
  params["capabilities"] = value::object();
  params["clientInfo"] = clientInfo;
  value answer = Request("initialize", params);
  hub_.WriteLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  return answer;
}

value McpSession::CallTool(const std::string& name, const value& arguments, std::chrono::milliseconds limit) {
  value params = value::object();
  params["name"] = value::string(name);
  params["arguments"] = arguments;
  return ResultOf(Request("tools/call", params, limit));
}

std::string McpSession::ResultText(const value& result) { return result.at("content").at(0).at("text").as_string(); }

std::vector<std::string> McpSession::ToolNames() {
  std::vector<std::string> names;
  value result = ResultOf(Request("tools/list"));
  for (const auto& tool : result.at("tools").as_array()) {
    names.push_back(tool.at("name").as_string());
  }
  return names;
}

bool McpSession::WaitForNotification(const std::string& method, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (NotificationCount(method) > 0) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto line = hub_.ReadLine(left);
    if (!line) return false;
    value message = value::parse(*line);
    if (!message.has_field("id")) notifications_.push_back(message);
  }
}

int McpSession::NotificationCount(const std::string& method) const {
  int count = 0;
  for (const auto& n : notifications_) {
    if (n.has_field("method") && n.at("method").as_string() == method) ++count;
  }
  return count;
}

}  // namespace testsupport
