// One JSON-RPC request to a product instance's AI listener, as one HTTP POST of a fresh client.
#include "instances/instance_call.h"

#include <cpprest/http_msg.h>

#include <chrono>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/process.h"
#include "platform/tcp.h"
#include "trace/identity.h"
#include "trace/text.h"
#include "wire/deadline.h"
#include "wire/http.h"
#include "wire/inline_continuation.h"
#include "wire/json.h"
#include "wire/json_members.h"
#include "wire/json_wire.h"
#include "wire/jsonrpc.h"

namespace {

constexpr const char* kListenerProtocolVersion = "2026-07-28";
constexpr int kWinHttpTimeoutCode = 12002;

web::json::value HubMeta(const web::json::value& clientInfo) {
  auto meta = web::json::value::object();
  wire::Set(meta, "io.modelcontextprotocol/protocolVersion", wire::String(kListenerProtocolVersion));
  wire::Set(meta, "io.modelcontextprotocol/clientInfo", clientInfo);
  // The revision requires the client's capabilities on every request: the hub, as a client of
  // the listeners, declares none.
  wire::Set(meta, "io.modelcontextprotocol/clientCapabilities", web::json::value::object());
  return meta;
}

std::string ToolNameOf(const web::json::value& params) {
  const auto* name = StringMember(params, "name");
  return name != nullptr ? std::string(wire::Text(*name)) : std::string();
}

// The body with the arguments' text in place of the {} that holds their place in params: the
// text's own buffer becomes the body, so a large one is not copied.
std::string BodyWithArguments(const std::string& body, std::string arguments) {
  auto params = wire::FindMemberValue(body, "params");
  auto placeholder =
      params ? wire::FindMemberValue(std::string_view(body).substr(params->begin, params->end - params->begin),
                                     "arguments")
             : std::nullopt;
  if (!placeholder) throw std::runtime_error("the request has no arguments to send");
  size_t at = params->begin + placeholder->begin, end = params->begin + placeholder->end;
  arguments.reserve(body.size() - (end - at) + arguments.size());
  arguments.insert(0, body, 0, at);
  arguments.append(body, end, std::string::npos);
  return arguments;
}

wire::HttpRequest MakePost(const std::string& url, const std::string& method, const web::json::value& params,
                           int timeLimitSeconds, std::optional<std::string> argumentsText = std::nullopt) {
  wire::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("MCP-Protocol-Version", kListenerProtocolVersion);
  // The library writes header values as they are: the method goes through the same encoding as
  // the tool name, which leaves every method the hub sends unchanged and keeps CR/LF off the wire.
  request.headers.emplace_back("Mcp-Method", EncodeHeaderValue(method));
  if (method == "tools/call") request.headers.emplace_back("Mcp-Name", EncodeHeaderValue(ToolNameOf(params)));
  request.body = wire::SerializeJson(MakeRequest(1, method, params));
  if (argumentsText) request.body = BodyWithArguments(request.body, std::move(*argumentsText));
  request.contentType = "application/json";
  request.timeout = std::chrono::seconds(timeLimitSeconds);
  request.useProxy = false;
  return request;
}

// Where a listener on localhost is found without a name lookup: the listening check of the url's
// port, for a caller that has not just made one. Empty for any other url (connected by name).
std::string LoopbackAddressOf(const std::string& url) {
  const std::string prefix = "http://localhost:";
  if (url.compare(0, prefix.size(), prefix) != 0) return {};
  size_t end = url.find_first_not_of("0123456789", prefix.size());
  if (end == prefix.size() || end - prefix.size() > 5 || (end != std::string::npos && url[end] != '/')) return {};
  int port = std::stoi(url.substr(prefix.size(), end - prefix.size()));
  return platform::FindPortListener(port).loopbackAddress;
}

}  // namespace

namespace {

pplx::task<std::shared_ptr<std::string>> SendCall(const std::string& url, const std::string& method,
                                                  web::json::value params, const web::json::value& clientInfo,
                                                  int timeLimitSeconds, pplx::cancellation_token cancel,
                                                  const std::optional<std::string>& connectAddress,
                                                  std::optional<std::string> argumentsText) {
  if (!params.is_object()) params = web::json::value::object();
  wire::Set(params, "_meta", HubMeta(clientInfo));
  if (argumentsText) wire::Set(params, "arguments", web::json::value::object());  // its place in the body
  auto request = MakePost(url, method, params, timeLimitSeconds, std::move(argumentsText));
  request.connectAddress = connectAddress ? *connectAddress : LoopbackAddressOf(url);
  wire::Deadline deadline(std::chrono::milliseconds(timeLimitSeconds * 1000 + 500));
  // One client per call (SendHttp makes a new one): a reused connection that the listener closed
  // would make the library send the POST again on its own. The answer is whatever the body
  // holds, whatever the status and the content type say.
  auto body = wire::SendHttpForBody(std::move(request), wire::EitherToken(deadline.Token(), cancel));
  // The token stops the request where the HTTP stack honours it; the race ends the wait at the
  // deadline where it does not. The client's cancellation of the request this call serves ends
  // the wait the same way. The call's end stops the deadline, so that a call that took a second
  // does not leave two hours of timer behind with what its token holds.
  return wire::RaceWithDeadline(wire::RaceWithToken(body, cancel), deadline);
}

}  // namespace

pplx::task<std::shared_ptr<std::string>> CallInstanceBody(const std::string& url, const std::string& method,
                                                          web::json::value params, const web::json::value& clientInfo,
                                                          int timeLimitSeconds, pplx::cancellation_token cancel,
                                                          const std::optional<std::string>& connectAddress) {
  return SendCall(url, method, std::move(params), clientInfo, timeLimitSeconds, std::move(cancel), connectAddress,
                  std::nullopt);
}

pplx::task<std::shared_ptr<std::string>> CallInstanceBody(const std::string& url, const std::string& method,
                                                          web::json::value params, const web::json::value& clientInfo,
                                                          int timeLimitSeconds, pplx::cancellation_token cancel,
                                                          const std::optional<std::string>& connectAddress,
                                                          std::string argumentsText) {
  return SendCall(url, method, std::move(params), clientInfo, timeLimitSeconds, std::move(cancel), connectAddress,
                  std::move(argumentsText));
}

pplx::task<std::shared_ptr<web::json::value>> CallInstanceShared(const std::string& url, const std::string& method,
                                                                 web::json::value params,
                                                                 const web::json::value& clientInfo,
                                                                 int timeLimitSeconds,
                                                                 pplx::cancellation_token cancel,
                                                                 const std::optional<std::string>& connectAddress) {
  return CallInstanceBody(url, method, std::move(params), clientInfo, timeLimitSeconds, cancel, connectAddress)
      .then([](std::shared_ptr<std::string> body) {
        std::string text = std::move(*body);  // freed once parsed
        return std::make_shared<web::json::value>(wire::ParseJson(text));
      }, wire::WhereItEnds());
}

pplx::task<web::json::value> CallInstance(const std::string& url, const std::string& method, web::json::value params,
                                          const web::json::value& clientInfo, int timeLimitSeconds,
                                          pplx::cancellation_token cancel,
                                          const std::optional<std::string>& connectAddress) {
  // Parsed in the body's own continuation: each continuation more would wake another thread.
  return CallInstanceBody(url, method, std::move(params), clientInfo, timeLimitSeconds, std::move(cancel),
                          connectAddress)
      .then([](std::shared_ptr<std::string> body) {
        std::string text = std::move(*body);  // freed once parsed
        return wire::ParseJson(text);
      }, wire::WhereItEnds());
}

pplx::cancellation_token StartDeadline(int milliseconds) {
  return wire::Deadline(std::chrono::milliseconds(milliseconds)).Token();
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

namespace {

// Whether the failure is one of type Failure (or derived from it).
template <class Failure>
bool IsFailureOf(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const Failure&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool IsAnswerTooLarge(const std::exception_ptr& error) { return IsFailureOf<wire::HttpBodyTooLarge>(error); }

bool IsRefusedForTheBudget(const std::exception_ptr& error) { return IsFailureOf<wire::HttpBodyBudgetRefused>(error); }

bool IsHubShortOfDescriptors(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const web::http::http_exception& e) {
    if (platform::IsOutOfDescriptors(e.error_code())) return true;
    // A connection that failed for another reason it gives (a name not found: the lookup could
    // not open its files) may still have failed for want of descriptors: so it did, if the hub
    // cannot open a socket now. A time-out is a time-out whatever else is short.
    return !IsTimeout(error) && !platform::CanOpenSocketNow();
  } catch (const std::system_error& e) {
    return platform::IsOutOfDescriptors(e.code());
  } catch (...) {
    return false;
  }
}

std::string HubTroubleReason(const std::exception_ptr& error) {
  if (IsRefusedForTheBudget(error))
    return "not heard out: the hub is receiving other large answers now; calling again shortly may succeed.";
  if (IsHubShortOfDescriptors(error))
    return "not reached: the hub has run out of file descriptors or sockets for now (the hub's own trouble, not "
           "the product's); calling again shortly may succeed, else restart the AI client.";
  return {};
}

std::string CallFailureText(const std::string& instanceName, const std::exception_ptr& error) {
  if (IsAnswerTooLarge(error))
    return FormatText("%s answered with more than the hub accepts (64 MiB): ask it for less at a time, for instance "
                      "a smaller range or fewer rows.",
                      {instanceName});
  if (IsRefusedForTheBudget(error))
    return FormatText("The answer of %s was not taken: the hub is receiving other large answers now; calling again "
                      "shortly may succeed.",
                      {instanceName});
  if (IsHubShortOfDescriptors(error))
    return FormatText("The hub could not reach %s: it has run out of file descriptors or sockets for now (the hub's "
                      "own trouble, not %s's); calling again shortly may succeed, else restart the AI client.",
                      {instanceName, instanceName});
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
