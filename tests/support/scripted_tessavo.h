// Test support: tessavo's AI listener played on loopback, over real HTTP. At /tessavo/ it answers
// server/discover as a running tessavo does and tools/list with the tools the test names; every
// tools/call goes to the test's answer, run on the thread of that connection, which may answer
// at once, slowly, never, or close the connection. Any other path is no instance (404).
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace testsupport {

class ScriptedTessavo {
 public:
  using CallAnswer = std::function<void(const ReceivedRequest& request, LoopbackServer::Connection& connection)>;

  // Answers each call with status 200 and that JSON body.
  static CallAnswer Answering(std::string body);

  explicit ScriptedTessavo(CallAnswer answerCall, std::vector<std::string> toolNames = {"get_started"});
  // The same, answering every call with that JSON body.
  explicit ScriptedTessavo(std::string callAnswer, std::vector<std::string> toolNames = {"get_started"});

  int port() const { return server_.port(); }
  std::vector<ReceivedRequest> Requests() { return server_.Requests(); }
  // The discovery probes of /tessavo/ among the requests after the first `since`.
  std::vector<ReceivedRequest> ProbesSince(size_t since);
  // How many requests came with that method (by their Mcp-Method header).
  size_t CallsOf(const std::string& method);

 private:
  LoopbackServer server_;
};

}  // namespace testsupport
