// The hub's MCP client of Zelmora's online documentation server: a session opened on first use
// and renewed once when the server forgot it, the server's tools learned into the catalog under
// "docs", calls of those tools, and the state that get-started and the tray report.
//
// Thread contract: every function may run on any thread; LearnDocsTools, which blocks, never on the
// HTTP library's pool. A Session's requests take turns with the server
// in its request line: one at a time, in order of arrival, the whole of each request (the opening
// of a session, the retry and every wait for the server) in its turn, on the line's thread. The
// session id and the request ids belong to the turn and are touched by no one else (a cancellation
// notice takes copies of them). A request waiting for its turn, and a learning waiting for the one
// under way, hold no thread. The state lock is held only while the status items (and
// the learning in progress) are read or written; it is taken inside a turn, never held while one
// is waited for, nor while the catalog lock is taken. Status never waits for the server.
#pragma once
#include <cpprest/json.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <mutex>
#include <string>

#include "docs/docs_transport.h"
#include "docs/request_line.h"

namespace DocsClient {

struct DocsStatus {
  bool reached = false;
  std::string endpoint;
  std::string lastError;   // empty when the last outcome was good
  std::string statusText;  // "not reached yet" while nothing was tried
  std::string instructions;
};

// One documentation client: the process has one (behind the free functions below); tests make
// their own, pointed at a server of theirs with limits of their own.
class Session {
 public:
  // learnTools receives the "docs" tools the server listed (the catalog's LearnTools).
  using LearnToolsFunction = std::function<void(const std::string& key, const web::json::value& tools)>;
  Session(std::string endpoint, LearnToolsFunction learnTools, ExchangeLimits limits = {});

  // One request inside the session (opened first when none is), in its turn; the answer as the
  // server gave it, with "result" or "error". The task fails with a std::exception, never
  // SessionGone: among them wire::RequestCancelled when cancel (the AI client's cancellation of the
  // request this one serves) is cancelled, waiting or in its turn, and NeverSent when the line
  // stood still for the exchange's deadline while it waited. A request cancelled while the server
  // has it is cancelled at the server too: notifications/cancelled goes out in the session, and
  // then its exchange closes.
  // progress is handed the server's progress of the request (see Exchange) when params carry a
  // "_meta" "progressToken".
  pplx::task<web::json::value> RequestAsync(const std::string& method, const web::json::value& params,
                                            const web::json::value& clientInfo,
                                            pplx::cancellation_token cancel = pplx::cancellation_token::none(),
                                            ProgressSink progress = {});
  // Learns the server's tools into the catalog, until it has once succeeded. While a learning is
  // under way, another one waits for it (as a continuation) and takes its outcome instead of
  // asking too. The task ends when the learning has ended, well or not (its outcome is in the
  // status), and fails only with wire::RequestCancelled when cancel is cancelled first: the one
  // waiting goes, the learning goes on.
  pplx::task<void> LearnDocsToolsAsync(const web::json::value& clientInfo,
                                       pplx::cancellation_token cancel = pplx::cancellation_token::none());
  // The same, waited for on the calling thread; never throws.
  void LearnDocsTools(const web::json::value& clientInfo);
  // A call of the server's own tool name: the tool result for the AI client, also on failure.
  // The task's continuations run on the HTTP library's pool; it never fails. With progress, the
  // call carries a progress token of the hub's own, and progress is handed the params of each
  // progress notification the server sends for it, in order, before the task ends (on the line's
  // thread, in the call's turn).
  pplx::task<web::json::value> CallDocsToolAsync(const std::string& toolName, const web::json::value& arguments,
                                                 const web::json::value& clientInfo,
                                                 pplx::cancellation_token cancel = pplx::cancellation_token::none(),
                                                 ProgressSink progress = {});
  DocsStatus Status();
  // The calls of LearnDocsTools waiting now for the learning under way (for tests).
  size_t WaitingForLearning();

 private:
  // In the turn of a request.
  web::json::value RequestInTurn(const std::string& method, const web::json::value& params,
                                 const web::json::value& clientInfo, const pplx::cancellation_token& cancel,
                                 const ProgressSink& progress);
  void OpenSession(const web::json::value& clientInfo);
  web::json::value SendRequest(const std::string& method, const web::json::value& params,
                               const pplx::cancellation_token& cancel, const ProgressSink& progress);
  void LearnInTurn(const web::json::value& clientInfo);
  void EndLearning(pplx::task<web::json::value> learned, pplx::task_completion_event<void> ended);
  pplx::task<void> WaitForLearning(pplx::task<void> learning, const pplx::cancellation_token& cancel);
  web::json::value Send(const web::json::value& message, bool expectAnswer,
                        const pplx::cancellation_token& cancel = pplx::cancellation_token::none(),
                        const ProgressSink& progress = {});
  web::json::value CallResult(const std::string& toolName, std::chrono::steady_clock::time_point start,
                              pplx::task<web::json::value> asked);

  const std::string endpoint_;
  const LearnToolsFunction learnTools_;
  const ExchangeLimits limits_;

  // Touched only in a turn of line_.
  std::string sessionId_;
  int32_t nextId_ = 1;

  std::mutex stateLock_;  // guards the six items below
  bool reached_ = false;
  std::string statusText_;
  std::string lastError_;
  std::string instructions_;
  std::optional<pplx::task<void>> learning_;  // while a learning is under way; ends after it
  size_t waitingForLearning_ = 0;

  // The progress tokens the hub gives its calls: one of its own per call, never the client's.
  std::atomic<int64_t> nextProgressToken_{1};

  // Last, so that it goes first: the turn in progress, which uses everything above, ends before.
  RequestLine line_;
};

// The process's documentation client, at DocsEndpoint(), learning into the catalog.
void LearnDocsTools(const web::json::value& clientInfo);
pplx::task<void> LearnDocsToolsAsync(const web::json::value& clientInfo,
                                     pplx::cancellation_token cancel = pplx::cancellation_token::none());
pplx::task<web::json::value> CallDocsToolAsync(const std::string& toolName, const web::json::value& arguments,
                                               const web::json::value& clientInfo,
                                               pplx::cancellation_token cancel = pplx::cancellation_token::none(),
                                               ProgressSink progress = {});
DocsStatus Status();

}  // namespace DocsClient
