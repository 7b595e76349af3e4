// The scripted tessavo listener.
#include "support/scripted_tessavo.h"

#include <memory>
#include <utility>

namespace testsupport {

namespace {

// Plays the listener as one request handler given to a loopback server, which picks each answer
// from the path first and then the Mcp-Method header. The discovery and tool list bodies are fixed
// before the first request, while tools/call runs the test's own function. The counting methods
// read the server's record of requests afterwards and keep no state of their own.
constexpr const char* kDiscoverAnswer =
    R"({"jsonrpc":"2.0","id":1,"result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"tessavo","version":"9.1","pid":4242}}}})";

// Names go in unescaped, so they must need no JSON escapes; {"a","b"} gives two objects with one
// comma between them, and no names an empty array.
std::string ToolListAnswer(const std::vector<std::string>& toolNames) {
  std::string tools;
  for (const auto& name : toolNames)
    tools += (tools.empty() ? "" : ",") + std::string(R"({"name":")") + name + R"(","inputSchema":{"type":"object"}})";
  return R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)" + tools + "]}}";
}

std::string MethodOf(const ReceivedRequest& request) { return request.Header("Mcp-Method").value_or(""); }

}  // namespace

// The whole response is built once; copies of the returned function share it through the pointer.
ScriptedTessavo::CallAnswer ScriptedTessavo::Answering(std::string body) {
  auto response = std::make_shared<std::string>(LoopbackServer::HttpResponse(200, "application/json", body));
  return [response](const ReceivedRequest&, LoopbackServer::Connection& connection) { connection.Send(*response); };
}

ScriptedTessavo::ScriptedTessavo(CallAnswer answerCall, std::vector<std::string> toolNames)
    : server_([answerCall = std::move(answerCall), toolList = ToolListAnswer(toolNames)](
                  const ReceivedRequest& request, LoopbackServer::Connection& connection) {
        if (request.path != "/tessavo/") {
          connection.Send(LoopbackServer::HttpResponse(404, "text/html", "<html>no such instance</html>"));
          return;
        }
        std::string method = MethodOf(request);
        if (method == "tools/call") {
          answerCall(request, connection);
          return;
        }
        // Every method other than the two named, a missing header included, gets the discovery
        // answer.
        connection.Send(LoopbackServer::HttpResponse(200, "application/json",
                                                     method == "tools/list" ? toolList : kDiscoverAnswer));
      }) {}

ScriptedTessavo::ScriptedTessavo(std::string callAnswer, std::vector<std::string> toolNames)
    : ScriptedTessavo(Answering(std::move(callAnswer)), std::move(toolNames)) {}

std::vector<ReceivedRequest> ScriptedTessavo::ProbesSince(size_t since) {
  std::vector<ReceivedRequest> probes;
  auto all = server_.Requests();
  for (size_t i = since; i < all.size(); ++i)
    if (all[i].path == "/tessavo/" && MethodOf(all[i]) == "server/discover") probes.push_back(all[i]);
  return probes;
}

// Counts on every path, unlike ProbesSince; an empty method counts the requests without the
// header.
size_t ScriptedTessavo::CallsOf(const std::string& method) {
  size_t n = 0;
  for (const auto& request : server_.Requests()) n += MethodOf(request) == method;
  return n;
}

}  // namespace testsupport
