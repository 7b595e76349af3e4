// The documentation session, the docs tools and the documentation status.
#include "docs/docs_client.h"

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <utility>

#include "catalog/catalog.h"
#include "catalog/refresh.h"
#include "catalog/tool_pages.h"
#include "docs/docs_endpoint.h"
#include "trace/identity.h"
#include "trace/trace.h"
#include "wire/deadline.h"
#include "wire/json.h"
#include "wire/json_values.h"
#include "wire/jsonrpc.h"

namespace DocsClient {

namespace {

constexpr const char* kProtocolVersion = "2025-06-18";
constexpr const char* kCatalogKey = "docs";

web::json::value InitializeParams(const web::json::value& clientInfo) {
  web::json::value params = web::json::value::object();
  wire::Set(params, "protocolVersion", wire::String(kProtocolVersion));
  wire::Set(params, "capabilities", web::json::value::object());
  wire::Set(params, "clientInfo", clientInfo);
  return params;
}

web::json::value CallParams(const std::string& toolName, const web::json::value& arguments) {
  web::json::value params = web::json::value::object();
  wire::Set(params, "name", wire::String(toolName));
  wire::Set(params, "arguments", arguments);
  return params;
}

// The "tools" array of a tools/list answer; throws with the answer's error text without one.
const web::json::value& ToolsOf(const web::json::value& answer) {
  const web::json::value* result = ObjectMember(answer, "result");
  const web::json::value* tools = result ? ArrayMember(*result, "tools") : nullptr;
  if (tools == nullptr) throw std::runtime_error(AnswerErrorText(answer));
  return *tools;
}

}  // namespace

Session::Session(std::string endpoint, LearnToolsFunction learnTools, ExchangeLimits limits)
    : endpoint_(std::move(endpoint)), learnTools_(std::move(learnTools)), limits_(limits), line_(limits.deadline) {}

web::json::value Session::Send(const web::json::value& message, bool expectAnswer,
                               const pplx::cancellation_token& cancel) {
  return Exchange(endpoint_, sessionId_, message, expectAnswer, limits_, cancel);
}

void Session::OpenSession(const web::json::value& clientInfo) {
  web::json::value answer;
  try {
    answer = Send(MakeRequest(nextId_++, "initialize", InitializeParams(clientInfo)), true);
  } catch (const AnswerNotWritable& e) {
    // Not the answer of the request the session is opened for: no session, like any bad answer.
    throw std::runtime_error(e.what());
  }
  const web::json::value* result = ObjectMember(answer, "result");
  if (result == nullptr) throw std::runtime_error(AnswerErrorText(answer));
  if (const web::json::value* instructions = StringMember(*result, "instructions")) {
    std::lock_guard<std::mutex> state(stateLock_);
    instructions_ = wire::Text(*instructions);
  }
  Send(MakeNotification("notifications/initialized"), false);
}

web::json::value Session::RequestInTurn(const std::string& method, const web::json::value& params,
                                        const web::json::value& clientInfo, const pplx::cancellation_token& cancel) {
  for (int attempt = 1;; ++attempt) {
    try {
      if (sessionId_.empty()) OpenSession(clientInfo);
      return Send(MakeRequest(nextId_++, method, params), true, cancel);
    } catch (const SessionGone&) {
      // The server forgot the session: one new session per request, then give up.
      sessionId_.clear();
      if (attempt == 2) throw std::runtime_error("the documentation server refused a new session");
    }
  }
}

pplx::task<web::json::value> Session::RequestAsync(const std::string& method, const web::json::value& params,
                                                   const web::json::value& clientInfo,
                                                   pplx::cancellation_token cancel) {
  return line_.Enter(
      [this, method, params, clientInfo, cancel] { return RequestInTurn(method, params, clientInfo, cancel); },
      cancel);
}

void Session::LearnDocsTools(const web::json::value& clientInfo) {
  std::promise<void> finished;
  std::shared_future<void> underWay;
  {
    std::lock_guard<std::mutex> state(stateLock_);
    if (reached_) return;
    if (learning_.valid()) {
      underWay = learning_;
      ++waitingForLearning_;
    } else {
      learning_ = finished.get_future().share();
    }
  }
  if (underWay.valid()) {
    // Asking again would only wait behind that learning for the same server, and then wait as
    // long once more: its outcome (the status) is this one's.
    underWay.wait();
    std::lock_guard<std::mutex> state(stateLock_);
    --waitingForLearning_;
    return;
  }
  // However this learning ends, the next one asks afresh and those waiting for it go on.
  struct Finish {
    Session& session;
    std::promise<void>& finished;
    ~Finish() {
      {
        std::lock_guard<std::mutex> state(session.stateLock_);
        session.learning_ = {};
      }
      finished.set_value();
    }
  } finish{*this, finished};
  LearnOnce(clientInfo);
}

web::json::value Session::ReadToolList(const web::json::value& clientInfo) {
  ToolListPages pages(limits_.maxAnswerBytes);
  std::optional<std::string> cursor;
  do {
    web::json::value answer = RequestAsync("tools/list", ToolListParams(cursor), clientInfo).get();
    const web::json::value& tools = ToolsOf(answer);
    cursor = pages.Take(*ObjectMember(answer, "result"), tools);
  } while (cursor);
  if (pages.CutShort())
    WriteTrace("Docs", "Learn",
               FormatText("the tool list was read to its first %s pages",
                          {DecimalText(static_cast<long long>(pages.Pages()))}));
  return pages.Tools();
}

void Session::LearnOnce(const web::json::value& clientInfo) {
  try {
    learnTools_(kCatalogKey, ReadToolList(clientInfo));
    std::lock_guard<std::mutex> state(stateLock_);
    reached_ = true;
    statusText_ = FormatText("reachable at %s", {endpoint_});
    lastError_.clear();
  } catch (const std::exception& e) {
    std::string error = WidenText(e.what());
    std::string status = FormatText("unreachable at %s: %s", {endpoint_, error});
    {
      std::lock_guard<std::mutex> state(stateLock_);
      lastError_ = error;
      statusText_ = status;
    }
    WriteTrace("Docs", "Learn", status);
  }
}

pplx::task<web::json::value> Session::CallDocsToolAsync(const std::string& toolName,
                                                        const web::json::value& arguments,
                                                        const web::json::value& clientInfo,
                                                        pplx::cancellation_token cancel) {
  auto start = std::chrono::steady_clock::now();
  // Arguments that can be read but not written (1e400 is read as infinity) are never sent: the
  // model is told what could not be passed on, and the server's state is none of it.
  if (wire::HoldsNumberJsonCannotCarry(arguments)) {
    WriteTrace("Docs", "Call",
               FormatText("%s: not sent: its arguments hold a number that JSON cannot carry", {toolName}));
    return pplx::task_from_result(ArgumentsNotPassedOnResult("Zelmora docs"));
  }
  return RequestAsync("tools/call", CallParams(toolName, arguments), clientInfo, std::move(cancel))
      .then([this, toolName, start](pplx::task<web::json::value> asked) {
        return CallResult(toolName, start, std::move(asked));
      });
}

web::json::value Session::CallResult(const std::string& toolName, std::chrono::steady_clock::time_point start,
                                     pplx::task<web::json::value> asked) {
  web::json::value answer;
  try {
    answer = asked.get();
  } catch (const wire::RequestCancelled&) {
    // The client gave the call up; the server did nothing wrong, and no answer goes out.
    WriteTrace("Docs", "Call", FormatText("%s: cancelled by the client", {toolName}) + ElapsedSuffix(start));
    return MakeToolResult("cancelled by the client", true);
  } catch (const AnswerNotWritable&) {
    // The server answered, so it is no more unreachable than before; its result cannot go on.
    WriteTrace("Docs", "Call",
               FormatText("%s: the result could not be passed on: it holds a number that JSON cannot carry",
                          {toolName}) +
                   ElapsedSuffix(start));
    return ResultNotPassedOnResult(PublicToolName(kCatalogKey, toolName));
  } catch (const std::exception& e) {
    std::string error = WidenText(e.what());
    {
      std::lock_guard<std::mutex> state(stateLock_);
      lastError_ = error;
    }
    std::string message = FormatText("The Zelmora documentation server does not answer (%s): %s", {endpoint_, error});
    WriteTrace("Docs", "Call", FormatText("%s: %s", {toolName, message}) + ElapsedSuffix(start));
    return MakeToolResult(message, true);
  }
  if (const web::json::value* result = ObjectMember(answer, "result")) {
    web::json::value toolResult = *result;
    wire::Erase(toolResult, "_meta");
    {
      std::lock_guard<std::mutex> state(stateLock_);
      lastError_.clear();
    }
    WriteTrace("Docs", "Call", FormatText("%s: answered", {toolName}) + ElapsedSuffix(start));
    return toolResult;
  }
  std::string error = AnswerErrorText(answer);
  WriteTrace("Docs", "Call", FormatText("%s: %s", {toolName, error}) + ElapsedSuffix(start));
  return MakeToolResult(FormatText("Zelmora docs: %s", {error}), true);
}

DocsStatus Session::Status() {
  DocsStatus status;
  status.endpoint = endpoint_;
  std::lock_guard<std::mutex> state(stateLock_);
  status.reached = reached_;
  status.lastError = lastError_;
  status.statusText = statusText_.empty() ? std::string("not reached yet") : statusText_;
  status.instructions = instructions_;
  return status;
}

size_t Session::WaitingForLearning() {
  std::lock_guard<std::mutex> state(stateLock_);
  return waitingForLearning_;
}

namespace {

// Made at the first use of the documentation client, which is also when the endpoint is chosen.
Session& ProcessSession() {
  static Session session(DocsEndpoint(), [](const std::string& key, const web::json::value& tools) {
    LearnTools(key, tools);
  });
  return session;
}

}  // namespace

void LearnDocsTools(const web::json::value& clientInfo) { ProcessSession().LearnDocsTools(clientInfo); }

pplx::task<web::json::value> CallDocsToolAsync(const std::string& toolName, const web::json::value& arguments,
                                               const web::json::value& clientInfo, pplx::cancellation_token cancel) {
  return ProcessSession().CallDocsToolAsync(toolName, arguments, clientInfo, std::move(cancel));
}

DocsStatus Status() { return ProcessSession().Status(); }

}  // namespace DocsClient
