// The documentation session, the docs tools and the documentation status.
#include "docs/docs_client.h"

#include <algorithm>
#include <chrono>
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

// Speaks JSON-RPC to one MCP documentation server and turns its answers into a learned tool list,
// tool results and a status snapshot. RequestAsync queues a request in the request line; in its
// turn RequestInTurn opens a session when none is held and sends the message through Exchange.
// Learning and tool calls both go through that path and record their outcome under stateLock_,
// from where Status copies it. The free functions at the end forward to one Session shared by the
// whole process.
constexpr const char* kProtocolVersion = "2025-06-18";
constexpr const char* kCatalogKey = "docs";

// The version offered here and the MCP-Protocol-Version header of the transport come from two
// separate constants, so they have to be changed together.
web::json::value InitializeParams(const web::json::value& clientInfo) {
  web::json::value params = web::json::value::object();
  wire::Set(params, "protocolVersion", wire::String(kProtocolVersion));
  wire::Set(params, "capabilities", web::json::value::object());
  wire::Set(params, "clientInfo", clientInfo);
  return params;
}

// progressToken, when not null, goes in "_meta": the only member of the client's "_meta" passed
// on, and then as a token of the hub's own.
web::json::value CallParams(const std::string& toolName, const web::json::value& arguments,
                            const web::json::value& progressToken = web::json::value::null()) {
  web::json::value params = web::json::value::object();
  wire::Set(params, "name", wire::String(toolName));
  wire::Set(params, "arguments", arguments);
  if (!progressToken.is_null()) {
    web::json::value meta = web::json::value::object();
    wire::Set(meta, "progressToken", progressToken);
    wire::Set(params, "_meta", std::move(meta));
  }
  return params;
}

// The "tools" array of a tools/list answer; throws with the answer's error text without one.
const web::json::value& ToolsOf(const web::json::value& answer) {
  // The reference returned points into answer, so the caller has to keep answer alive while it
  // uses the tools, as LearnOnce does with its local.
  const web::json::value* result = ObjectMember(answer, "result");
  const web::json::value* tools = result ? ArrayMember(*result, "tools") : nullptr;
  if (tools == nullptr) throw std::runtime_error(AnswerErrorText(answer));
  return *tools;
}

// How long the exchange of a cancelled request stays open for the server to take the notice of
// its cancellation: far longer than a notification takes to a server that answers, short enough
// that the requests behind it hardly notice one that does not.
constexpr std::chrono::milliseconds kCancelledNoticeLimit{3000};

web::json::value CancelledNotice(int32_t requestId) {
  web::json::value params = web::json::value::object();
  wire::Set(params, "requestId", web::json::value::number(requestId));
  wire::Set(params, "reason", wire::String("cancelled by the client"));
  web::json::value notice = MakeNotification("notifications/cancelled");
  wire::Set(notice, "params", params);
  return notice;
}

// While the server has a request, the AI client's cancellation of it goes on to the server: it
// posts notifications/cancelled in the same session (the session's turn is this very exchange, so
// the notice cannot wait for one), and only once the server has taken it, or its limit has
// passed, is the exchange ended (ExchangeToken is cancelled). Closing the connection alone is no
// cancellation in the revision the hub speaks with the server: its tool would run to its end.
// The callback only starts the notice; its end comes on the HTTP library's pool.
class CancellationAtServer {
 public:
  CancellationAtServer(const std::string& endpoint, const std::string& sessionId, int32_t requestId,
                       const ExchangeLimits& limits, pplx::cancellation_token clientCancel)
      : clientCancel_(std::move(clientCancel)) {
    ExchangeLimits noticeLimits = limits;
    noticeLimits.deadline = std::min(limits.deadline, kCancelledNoticeLimit);
    noticeLimits.timeout = std::min(limits.timeout, noticeLimits.deadline);
    registration_ = clientCancel_.register_callback(
        [endpoint, sessionId, requestId, noticeLimits, exchangeEnd = exchangeEnd_] {
          pplx::task<void> told;
          try {
            told = PostNotificationAsync(endpoint, sessionId, CancelledNotice(requestId), noticeLimits);
          } catch (const std::exception&) {
            exchangeEnd.cancel();  // not even sent: the closing is all the server gets
            return;
          }
          told.then([exchangeEnd](pplx::task<void> ended) {
            try {
              ended.get();
            } catch (const std::exception&) {
              // Not taken: the exchange closes all the same, as it did before the notice.
            }
            exchangeEnd.cancel();
          });
        });
  }
  ~CancellationAtServer() { clientCancel_.deregister_callback(registration_); }
  CancellationAtServer(const CancellationAtServer&) = delete;
  CancellationAtServer& operator=(const CancellationAtServer&) = delete;

  pplx::cancellation_token ExchangeToken() const { return exchangeEnd_.get_token(); }

 private:
  pplx::cancellation_token clientCancel_;
  pplx::cancellation_token_source exchangeEnd_;
  pplx::cancellation_token_registration registration_;
};

// The work's end, or wire::RequestCancelled as soon as cancel is cancelled; the work goes on.
pplx::task<void> UntilCancelled(pplx::task<void> work, const pplx::cancellation_token& cancel) {
  if (!cancel.is_cancelable()) return work;
  pplx::task_completion_event<void> outcome;
  auto registration = cancel.register_callback(
      [outcome] { outcome.set_exception(std::make_exception_ptr(wire::RequestCancelled())); });
  // The work's end takes the callback back, so that the token holds nothing of it afterwards.
  work.then([outcome, cancel, registration](pplx::task<void> ended) {
    cancel.deregister_callback(registration);
    try {
      ended.get();
      outcome.set();
    } catch (...) {
      outcome.set_exception(std::current_exception());
    }
  });
  return pplx::task<void>(outcome);
}

}  // namespace

// One deadline bounds the wait for a turn and, separately, each exchange within the turn. With the
// default 20500 ms, a request that opens a session, loses it and opens another makes six
// exchanges, so its turn may last about 123 s.
Session::Session(std::string endpoint, LearnToolsFunction learnTools, ExchangeLimits limits)
    : endpoint_(std::move(endpoint)), learnTools_(std::move(learnTools)), limits_(limits), line_(limits.deadline) {}

web::json::value Session::Send(const web::json::value& message, bool expectAnswer,
                               const pplx::cancellation_token& cancel, const ProgressSink& progress) {
  return Exchange(endpoint_, sessionId_, message, expectAnswer, limits_, cancel, progress);
}

// Makes two exchanges in a fixed order: the reply to initialize brings the session id, and the
// notification then carries it. Neither is given the client's cancellation token.
void Session::OpenSession(const web::json::value& clientInfo) {
  web::json::value answer;
  // Rethrown as a plain runtime_error, a bad opening reaches the general handler of CallResult
  // instead of the one that reports a tool result as impossible to pass on.
  try {
    answer = Send(MakeRequest(nextId_++, "initialize", InitializeParams(clientInfo)), true);
  } catch (const AnswerNotWritable& e) {
    // Not the answer of the request the session is opened for: no session, like any bad answer.
    throw std::runtime_error(e.what());
  }
  const web::json::value* result = ObjectMember(answer, "result");
  if (result == nullptr) throw std::runtime_error(AnswerErrorText(answer));
  // Instructions are optional; when a renewed session brings none, the earlier text stays.
  if (const web::json::value* instructions = StringMember(*result, "instructions")) {
    std::lock_guard<std::mutex> state(stateLock_);
    instructions_ = wire::Text(*instructions);
  }
  Send(MakeNotification("notifications/initialized"), false);
}

web::json::value Session::RequestInTurn(const std::string& method, const web::json::value& params,
                                        const web::json::value& clientInfo, const pplx::cancellation_token& cancel,
                                        const ProgressSink& progress) {
  for (int attempt = 1;; ++attempt) {
    try {
      if (sessionId_.empty()) {
        OpenSession(clientInfo);
        line_.Moved();  // the server answered in this turn: those behind it may wait on
      }
      return SendRequest(method, params, cancel, progress);
    } catch (const SessionGone&) {
      // The server forgot the session: one new session per request, then give up.
      sessionId_.clear();
      if (attempt == 2) throw std::runtime_error("the documentation server refused a new session");
    }
  }
}

web::json::value Session::SendRequest(const std::string& method, const web::json::value& params,
                                      const pplx::cancellation_token& cancel, const ProgressSink& progress) {
  // The server's progress shows it at work on this turn: the line moves, and those waiting behind
  // it wait on, as the exchange itself does.
  ProgressSink moving;
  if (progress) {
    moving = [this, &progress](const web::json::value& reported) {
      line_.Moved();
      progress(reported);
    };
  }
  if (!cancel.is_cancelable()) return Send(MakeRequest(nextId_++, method, params), true, cancel, moving);
  // Given up before it went out: nothing to tell the server, and no id used.
  if (cancel.is_canceled()) throw wire::RequestCancelled();
  int32_t id = nextId_++;
  CancellationAtServer atServer(endpoint_, sessionId_, id, limits_, cancel);
  return Send(MakeRequest(id, method, params), true, atServer.ExchangeToken(), moving);
}

pplx::task<web::json::value> Session::RequestAsync(const std::string& method, const web::json::value& params,
                                                   const web::json::value& clientInfo,
                                                   pplx::cancellation_token cancel, ProgressSink progress) {
  return line_.Enter(
      [this, method, params, clientInfo, cancel, progress] {
        return RequestInTurn(method, params, clientInfo, cancel, progress);
      },
      cancel);
}

pplx::task<void> Session::LearnDocsToolsAsync(const web::json::value& clientInfo, pplx::cancellation_token cancel) {
  pplx::task_completion_event<void> ended;
  std::optional<pplx::task<void>> underWay;
  pplx::task<void> learning;
  {
    std::lock_guard<std::mutex> state(stateLock_);
    if (reached_) return pplx::task_from_result();
    if (learning_) {
      underWay = *learning_;
      ++waitingForLearning_;
    } else {
      learning = *(learning_ = pplx::task<void>(ended));
    }
  }
  // Asking again would only wait behind that learning for the same server, and then wait as long
  // once more: its outcome (the status) is this one's.
  if (underWay) return WaitForLearning(*underWay, cancel);
  // The learning itself is no one's to cancel: others may come to wait for it.
  line_.Enter([this, clientInfo] {
         LearnInTurn(clientInfo);
         return web::json::value::null();
       })
      .then([this, ended](pplx::task<web::json::value> learned) { EndLearning(std::move(learned), ended); });
  return UntilCancelled(learning, cancel);
}

pplx::task<void> Session::WaitForLearning(pplx::task<void> learning, const pplx::cancellation_token& cancel) {
  return UntilCancelled(std::move(learning), cancel).then([this](pplx::task<void> waited) {
    {
      std::lock_guard<std::mutex> state(stateLock_);
      --waitingForLearning_;
    }
    waited.get();
  });
}

void Session::LearnDocsTools(const web::json::value& clientInfo) {
  try {
    LearnDocsToolsAsync(clientInfo).get();
  } catch (const std::exception&) {
    // Not cancellable, and its failures are in the status.
  }
}

// In a turn: the tools are learned and the status says so; throws on any failure.
void Session::LearnInTurn(const web::json::value& clientInfo) {
  // Every page in the same turn: the list is the server's as it stood when the learning began.
  ToolListPages pages(limits_.maxAnswerBytes);
  std::optional<std::string> cursor;
  do {
    web::json::value answer = RequestInTurn("tools/list", ToolListParams(cursor), clientInfo,
                                            pplx::cancellation_token::none(), {});
    line_.Moved();  // each page answered moves the line
    const web::json::value& tools = ToolsOf(answer);  // throws for an answer without a result
    cursor = pages.Take(*ObjectMember(answer, "result"), tools);
  } while (cursor);
  if (pages.CutShort())
    WriteTrace("Docs", "Learn",
               FormatText("the tool list was read to its first %s pages",
                          {DecimalText(static_cast<long long>(pages.Pages()))}));
  learnTools_(kCatalogKey, pages.Tools());
  std::lock_guard<std::mutex> state(stateLock_);
  reached_ = true;
  statusText_ = FormatText("reachable at %s", {endpoint_});
  lastError_.clear();
}

// However the learning ended, the next one asks afresh and those waiting for it go on.
void Session::EndLearning(pplx::task<web::json::value> learned, pplx::task_completion_event<void> ended) {
  try {
    learned.get();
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
  {
    std::lock_guard<std::mutex> state(stateLock_);
    learning_.reset();
  }
  ended.set();
}

pplx::task<web::json::value> Session::CallDocsToolAsync(const std::string& toolName,
                                                        const web::json::value& arguments,
                                                        const web::json::value& clientInfo,
                                                        pplx::cancellation_token cancel, ProgressSink progress) {
  auto start = std::chrono::steady_clock::now();
  // Arguments that can be read but not written (1e400 is read as infinity) are never sent: the
  // model is told what could not be passed on, and the server's state is none of it.
  if (wire::HoldsNumberJsonCannotCarry(arguments)) {
    WriteTrace("Docs", "Call",
               FormatText("%s: not sent: its arguments hold a number that JSON cannot carry", {toolName}));
    return pplx::task_from_result(ArgumentsNotPassedOnResult("Zelmora docs"));
  }
  auto progressToken = progress ? web::json::value::number(nextProgressToken_++) : web::json::value::null();
  return RequestAsync("tools/call", CallParams(toolName, arguments, progressToken), clientInfo, std::move(cancel),
                      std::move(progress))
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
  } catch (const NeverSent& e) {
    // Nothing of the call reached the server, so it tells nothing new of the server: the last
    // error, from which the tray tells the documentation unreachable, stays as it was.
    std::string message = FormatText("The Zelmora documentation server does not answer (%s): %s",
                                     {endpoint_, WidenText(e.what())});
    WriteTrace("Docs", "Call", FormatText("%s: %s", {toolName, message}) + ElapsedSuffix(start));
    return MakeToolResult(message, true);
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
  // Only LearnOnce writes statusText_, so this default remains even after successful tool calls if
  // no learning was tried.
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
  // Concurrent first callers wait for a single construction of this static.
  static Session session(DocsEndpoint(), [](const std::string& key, const web::json::value& tools) {
    LearnTools(key, tools);
  });
  return session;
}

}  // namespace

void LearnDocsTools(const web::json::value& clientInfo) { ProcessSession().LearnDocsTools(clientInfo); }

pplx::task<void> LearnDocsToolsAsync(const web::json::value& clientInfo, pplx::cancellation_token cancel) {
  return ProcessSession().LearnDocsToolsAsync(clientInfo, std::move(cancel));
}

pplx::task<web::json::value> CallDocsToolAsync(const std::string& toolName, const web::json::value& arguments,
                                               const web::json::value& clientInfo, pplx::cancellation_token cancel,
                                               ProgressSink progress) {
  return ProcessSession().CallDocsToolAsync(toolName, arguments, clientInfo, std::move(cancel), std::move(progress));
}

// As the first call it fixes the endpoint but sends nothing.
DocsStatus Status() { return ProcessSession().Status(); }

}  // namespace DocsClient
