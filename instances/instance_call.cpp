// One JSON-RPC request to a product instance's AI listener, as one HTTP POST of a fresh client.
#include "instances/instance_call.h"

#include <cpprest/http_client.h>
#include <pplx/threadpool.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <system_error>
#include <vector>

#include "mcp/json_wire.h"
#include "mcp/jsonrpc.h"
#include "trace/identity.h"
#include "trace/text.h"

namespace {

constexpr const char* kListenerProtocolVersion = "2026-07-28";
constexpr int kWinHttpTimeoutCode = 12002;

web::json::value HubMeta(const web::json::value& clientInfo) {
  auto meta = web::json::value::object();
  meta["io.modelcontextprotocol/protocolVersion"] = web::json::value::string(kListenerProtocolVersion);
  meta["io.modelcontextprotocol/clientInfo"] = clientInfo;
  return meta;
}

std::string ToolNameOf(const web::json::value& params) {
  const auto* name = StringMember(params, "name");
  return name != nullptr ? name->as_string() : std::string();
}

web::http::http_request MakePost(const std::string& method, const web::json::value& params) {
  web::http::http_request request(web::http::methods::POST);
  auto& headers = request.headers();
  headers.add("MCP-Protocol-Version", kListenerProtocolVersion);
  // The library writes header values as they are: the method goes through the same encoding as
  // the tool name, which leaves every method the hub sends unchanged and keeps CR/LF off the wire.
  headers.add("Mcp-Method", EncodeHeaderValue(method));
  if (method == "tools/call") headers.add("Mcp-Name", EncodeHeaderValue(ToolNameOf(params)));
  request.set_body(wire::SerializeJson(MakeRequest(1, method, params)), "application/json");
  return request;
}

web::http::client::http_client_config ClientConfig(int timeLimitSeconds) {
  web::http::client::http_client_config config;
  config.set_timeout(std::chrono::seconds(timeLimitSeconds));
  config.set_proxy(web::web_proxy(web::web_proxy::disabled));
  return config;
}

// The answer is whatever JSON the body holds, whatever the status and the content type say.
web::json::value ParseAnswerBody(const std::vector<unsigned char>& body) {
  return wire::ParseJson(std::string(body.begin(), body.end()));
}

}  // namespace

pplx::task<web::json::value> CallInstance(const std::string& url, const std::string& method, web::json::value params,
                                          const web::json::value& clientInfo, int timeLimitSeconds) {
  if (!params.is_object()) params = web::json::value::object();
  params["_meta"] = HubMeta(clientInfo);
  auto request = MakePost(method, params);
  // One client per call: a reused connection that the listener closed would make the library send
  // the POST again on its own.
  auto client = std::make_shared<web::http::client::http_client>(url, ClientConfig(timeLimitSeconds));
  auto deadline = StartDeadline(timeLimitSeconds * 1000 + 500);
  return client->request(request, deadline)
      .then([client](web::http::http_response response) { return response.extract_vector(); })
      .then([client](std::vector<unsigned char> body) { return ParseAnswerBody(body); });
}

pplx::cancellation_token StartDeadline(int milliseconds) {
  try {
    pplx::cancellation_token_source source;
    // The HTTP library's own I/O service runs the timer: no thread is kept waiting for it.
    auto timer = std::make_shared<boost::asio::steady_timer>(crossplat::threadpool::shared_instance().service());
    timer->expires_after(std::chrono::milliseconds(milliseconds));
    timer->async_wait([timer, source](const boost::system::error_code&) mutable { source.cancel(); });
    return source.get_token();
  } catch (const std::exception&) {
    return pplx::cancellation_token::none();
  }
}

bool IsTimeout(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const web::http::http_exception& e) {
    const auto& code = e.error_code();
    return code.value() == kWinHttpTimeoutCode || code == std::errc::timed_out ||
           code == std::errc::operation_canceled;
  } catch (const pplx::task_canceled&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string CallFailureText(const std::string& instanceName, const std::exception_ptr& error) {
  if (IsTimeout(error))
    return FormatText("%s gave no answer in time: it is busy, and what it was asked may still be running there.",
                      {instanceName});
  return FormatText("%s does not answer: it was closed, or its AI listener is off. Call list_instances to see what "
                    "runs now.",
                    {instanceName});
}

std::string EncodeHeaderValue(const std::string& value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7E) return "=?base64?" + text::Base64(value) + "?=";
  }
  return value;
}
