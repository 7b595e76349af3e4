// Test support: a JSON-RPC session with a hub under test, matching answers by id and keeping the
// notifications that arrive in between.
#pragma once
#include <chrono>
#include <cpprest/json.h>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace testsupport {

class McpSession {
 public:
  explicit McpSession(Subprocess& hub) : hub_(hub) {}
  // Sends a request and returns its answer (the whole message); throws after the limit.
  web::json::value Request(const std::string& method, const web::json::value& params = web::json::value::object(),
                           std::chrono::milliseconds limit = std::chrono::seconds(20));
  // initialize with a clientInfo name, then notifications/initialized.
  web::json::value Initialize(const std::string& clientName = "e2e-test");
  // tools/call; returns the result object.
  web::json::value CallTool(const std::string& name, const web::json::value& arguments = web::json::value::object(),
                            std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The "result" of an answer; throws when it is an error.
  static web::json::value ResultOf(const web::json::value& answer);
  // The single text of a tool result.
  static std::string ResultText(const web::json::value& result);
  // Public tool names of a tools/list.
  std::vector<std::string> ToolNames();
  // Waits for a notification of that method (one seen earlier counts); false after the limit.
  bool WaitForNotification(const std::string& method, std::chrono::milliseconds limit);
  int NotificationCount(const std::string& method) const;
  // The notifications of that method seen so far, in the order they came.
  std::vector<web::json::value> Notifications(const std::string& method) const;

 private:
  Subprocess& hub_;
  int nextId_ = 1;
  std::vector<web::json::value> notifications_;
};

// A ping request with this id as one line of JSON (no line feed), and the hub's answer to it.
std::string Ping(int id);
std::string Pong(int id);

}  // namespace testsupport
