// Test support: a scripted documentation server on loopback. It plays the remote MCP server over
// Streamable HTTP where the SDK's server cannot be made to misbehave: each HTTP request it gets
// is checked against the next step of its script (the JSON-RPC method expected) and answered as
// that step says, and everything the client sent (ids, headers, order) is kept for the test.
// A request the script does not expect is answered 500 and reported, as is a step never reached.
#pragma once
#include <cpprest/json.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_server.h"

namespace testsupport {

struct DocsRequest {
  std::string httpMethod, target;   // the request line's method and target
  std::string method;               // the JSON-RPC method ("" when the body is no JSON-RPC message)
  web::json::value id;              // null when the message has none
  web::json::value message;         // the whole body as JSON (null when it is not JSON)
  std::optional<std::string> sessionId, protocolVersion, accept, contentType;
};

class ScriptedDocsServer {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // How a step answers: raw bytes on the connection, then (hold) the connection kept open.
  struct Reply {
    std::string bytes;
    bool hold = false;
  };
  using Responder = std::function<Reply(const DocsRequest&)>;
  struct Step {
    std::string method;  // the JSON-RPC method this request must carry
    Responder respond;
  };

  explicit ScriptedDocsServer(std::vector<Step> script);
  ~ScriptedDocsServer();

  // http://127.0.0.1:<port>/mcp/
  std::string Url() const;
  int port() const { return server_->port(); }
  std::vector<DocsRequest> Requests();
  // Unexpected requests and the steps never reached; empty when the script ran exactly.
  std::vector<std::string> Problems();
  // Waits until the client has left count held connections (Reply::hold), at most limit.
  bool WaitForHeldLeft(size_t count, std::chrono::milliseconds limit);

  // ---- replies --------------------------------------------------------------------------------
  // A response with the status, the content type and the body (Content-Length set).
  static Reply Http(int status, const std::string& contentType, const std::string& body, const Headers& headers = {});
  // 200 with the body as an event stream, its end marked by closing the connection.
  static Reply EventStream(const std::string& body, const Headers& headers = {}, bool hold = false);
  // 200 with the body as an event stream in one chunk of chunked encoding (as a server sends a
  // stream it may go on writing to); with hold the stream is never ended.
  static Reply ChunkedEventStream(const std::string& body, bool hold);
  // 202 without a body, as to a notification.
  static Reply Accepted(const Headers& headers = {});

  // ---- responders -----------------------------------------------------------------------------
  // {"jsonrpc":"2.0","id":<the request's id>,"result":<result>} as JSON, with the headers.
  static Responder AnswerJson(const std::string& resultJson, const Headers& headers = {});
  // The same message in an event stream of one "message" event.
  static Responder AnswerStream(const std::string& resultJson, const Headers& headers = {});
  // An initialize result with these instructions (none when empty), giving the session id.
  static Responder Initialized(const std::string& sessionId, const std::string& instructions = "");
  static Responder Always(Reply reply);

  // The message a responder answers with, for bodies of one's own.
  static std::string AnswerText(const web::json::value& id, const std::string& resultJson);

 private:
  void Handle(const ReceivedRequest& request, LoopbackServer::Connection& connection);

  std::mutex lock_;  // guards script_, next_, requests_, problems_, heldLeft_
  std::condition_variable heldLeftChanged_;
  size_t heldLeft_ = 0;
  std::vector<Step> script_;
  size_t next_ = 0;
  std::vector<DocsRequest> requests_;
  std::vector<std::string> problems_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace testsupport
