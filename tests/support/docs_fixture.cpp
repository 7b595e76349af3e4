// Test support: the scripted documentation server.
#include "support/docs_fixture.h"

#include <cstdio>

#include "wire/json.h"
#include "wire/json_wire.h"

namespace testsupport {

namespace {

std::string HeaderLines(const ScriptedDocsServer::Headers& headers) {
  std::string lines;
  for (const auto& [name, value] : headers) lines += name + ": " + value + "\r\n";
  return lines;
}

DocsRequest Describe(const ReceivedRequest& request) {
  DocsRequest seen;
  seen.httpMethod = request.method;
  seen.target = request.path;
  // Stays null for a message without an id, such as a notification, and AnswerText then echoes
  // null.
  seen.id = web::json::value::null();
  seen.sessionId = request.Header("Mcp-Session-Id");
  seen.protocolVersion = request.Header("MCP-Protocol-Version");
  seen.accept = request.Header("Accept");
  seen.contentType = request.Header("Content-Type");
  try {
    seen.message = wire::ParseJson(request.body);
  } catch (const std::exception&) {
    // A body that isn't JSON is still recorded, with a null message, so Handle can match or report
    // it like any other request.
    seen.message = web::json::value::null();
  }
  if (const auto* method = wire::Find(seen.message, "method"); method && method->is_string())
    seen.method = wire::Text(*method);
  if (const auto* id = wire::Find(seen.message, "id")) seen.id = *id;
  return seen;
}

}  // namespace

// script_ is filled before the server is created, because the handler reads it.
ScriptedDocsServer::ScriptedDocsServer(std::vector<Step> script) : script_(std::move(script)) {
  server_ = std::make_unique<LoopbackServer>(
      [this](const ReceivedRequest& request, LoopbackServer::Connection& connection) { Handle(request, connection); });
}

// The server goes first, while the lock, script and condition variable its handler reaches through
// this still exist.
ScriptedDocsServer::~ScriptedDocsServer() { server_.reset(); }

std::string ScriptedDocsServer::Url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/mcp/"; }

std::vector<DocsRequest> ScriptedDocsServer::Requests() {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

std::vector<std::string> ScriptedDocsServer::Problems() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> problems = problems_;
  // Works on a copy, so repeated calls don't pile up entries. With three steps and next_ at 1,
  // steps 2 and 3 are reported.
  for (size_t i = next_; i < script_.size(); ++i) problems.push_back("step " + std::to_string(i + 1) + " (" +
                                                                     script_[i].method + ") was never reached");
  return problems;
}

// Matches strictly in script order. The lock covers only the matching and recording; the
// responder, the send and the hold run without it, so a held connection doesn't block Requests or
// other requests.
void ScriptedDocsServer::Handle(const ReceivedRequest& request, LoopbackServer::Connection& connection) {
  DocsRequest seen = Describe(request);
  Responder respond;
  {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back(seen);
    // A mismatch leaves next_ where it is, so the expected step can still be met by a later
    // request. A step with an empty method matches a request that carries none.
    if (next_ < script_.size() && script_[next_].method == seen.method) {
      respond = script_[next_++].respond;
    } else {
      // The request was already added, so the number counts from 1. Without a method, the first 80
      // bytes of the body identify it.
      problems_.push_back("unexpected request " + std::to_string(requests_.size()) + ": " + seen.httpMethod + " " +
                          seen.target + " " + (seen.method.empty() ? request.body.substr(0, 80) : seen.method) +
                          (next_ < script_.size() ? " (expected " + script_[next_].method + ")" : ""));
    }
  }
  Reply reply = respond ? respond(seen) : Http(500, "text/plain", "not in the script");
  connection.Send(reply.bytes);
  if (reply.hold && connection.HoldUntilStopped()) {
    std::lock_guard<std::mutex> guard(lock_);
    ++heldLeft_;
    heldLeftChanged_.notify_all();
  }
}

// heldLeft_ only grows, so count is a total since construction, not since this call. Returns at
// once if it's already reached, and false when the limit passes first.
bool ScriptedDocsServer::WaitForHeldLeft(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(lock_);
  return heldLeftChanged_.wait_for(guard, limit, [&] { return heldLeft_ >= count; });
}

ScriptedDocsServer::Reply ScriptedDocsServer::Http(int status, const std::string& contentType,
                                                   const std::string& body, const Headers& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
  if (!contentType.empty()) head += "Content-Type: " + contentType + "\r\n";
  // Content-Length counts bytes of body: "not in the script" gives 17.
  head += HeaderLines(headers) + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return Reply{head + body, false};
}

// Sends no length, so the closing of the connection marks the end of the stream; with hold it
// stays open after the body.
ScriptedDocsServer::Reply ScriptedDocsServer::EventStream(const std::string& body, const Headers& headers, bool hold) {
  return Reply{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n" +
                   HeaderLines(headers) + "Connection: close\r\n\r\n" + body,
               hold};
}

ScriptedDocsServer::Reply ScriptedDocsServer::ChunkedEventStream(const std::string& body, bool hold) {
  char size[24];
  // Chunk sizes are hexadecimal: a 26-byte body is announced as "1a".
  std::snprintf(size, sizeof size, "%zx", body.size());
  std::string bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n";
  // An empty body must be skipped, since a chunk of size 0 would end the stream.
  if (!body.empty()) bytes += std::string(size) + "\r\n" + body + "\r\n";
  // With hold the final chunk is left out, so the client sees a response that isn't finished.
  if (!hold) bytes += "0\r\n\r\n";
  return Reply{bytes, hold};
}

ScriptedDocsServer::Reply ScriptedDocsServer::Accepted(const Headers& headers) {
  return Reply{"HTTP/1.1 202 Accepted\r\n" + HeaderLines(headers) + "Content-Length: 0\r\nConnection: close\r\n\r\n",
               false};
}

// The id is serialized as JSON, so 7 stays a number and a string keeps its quotes. resultJson is
// pasted in as is and must be valid JSON.
std::string ScriptedDocsServer::AnswerText(const web::json::value& id, const std::string& resultJson) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + wire::SerializeJson(id) + ",\"result\":" + resultJson + "}";
}

ScriptedDocsServer::Responder ScriptedDocsServer::AnswerJson(const std::string& resultJson, const Headers& headers) {
  // The request's id is known only when it arrives, so the answer is built then, from captured
  // copies of the arguments.
  return [resultJson, headers](const DocsRequest& request) {
    return Http(200, "application/json", AnswerText(request.id, resultJson), headers);
  };
}

ScriptedDocsServer::Responder ScriptedDocsServer::AnswerStream(const std::string& resultJson, const Headers& headers) {
  return [resultJson, headers](const DocsRequest& request) {
    // The blank line completes the event. resultJson must be free of line breaks, because one
    // would end the data field early.
    return EventStream("event: message\ndata: " + AnswerText(request.id, resultJson) + "\n\n", headers);
  };
}

ScriptedDocsServer::Responder ScriptedDocsServer::Initialized(const std::string& sessionId,
                                                              const std::string& instructions) {
  // The outer object is left open here so that instructions can be appended before the closing
  // brace.
  std::string result = R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
                       R"("serverInfo":{"name":"scripted-docs","version":"1"})";
  if (!instructions.empty()) result += ",\"instructions\":" + wire::SerializeJson(wire::String(instructions));
  result += "}";
  Headers headers;
  if (!sessionId.empty()) headers.emplace_back("Mcp-Session-Id", sessionId);
  return AnswerStream(result, headers);
}

// Ignores the request, so an id inside the reply is fixed beforehand. As a step's responder it
// still answers just that one step.
ScriptedDocsServer::Responder ScriptedDocsServer::Always(Reply reply) {
  return [reply](const DocsRequest&) { return reply; };
}

}  // namespace testsupport
