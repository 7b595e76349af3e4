// The hub's MCP client of Zelmora's online documentation server: a session opened on first use
// and renewed once when the server forgot it, the server's tools learned into the catalog under
// "docs", calls of those tools, and the state that get-started and the tray report.
//
// Thread contract: every function may run on any thread. A Session's request lock is held for the
// whole of each Request (the opening of a session, the retry and every wait for the server are in
// it), so one request of a Session is with the server at a time; its state lock is held only
// while the status items are read or written, and may be taken under the request lock, never the
// reverse. Neither is held while the catalog lock is taken. Status never waits for the server.
#pragma once
#include <cpprest/json.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "docs/docs_transport.h"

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

  // One request inside the session (opened first when none is); the answer as the server gave
  // it, with "result" or "error". Throws a std::exception on failure, never SessionGone.
  // cancel: the AI client's cancellation of the request this one serves; it ends the wait with
  // wire::RequestCancelled.
  web::json::value Request(const std::string& method, const web::json::value& params,
                           const web::json::value& clientInfo,
                           pplx::cancellation_token cancel = pplx::cancellation_token::none());
  // Learns the server's tools into the catalog, until it has once succeeded; never throws.
  void LearnDocsTools(const web::json::value& clientInfo);
  // A call of the server's own tool name: the tool result for the AI client, also on failure.
  web::json::value CallDocsTool(const std::string& toolName, const web::json::value& arguments,
                                const web::json::value& clientInfo,
                                pplx::cancellation_token cancel = pplx::cancellation_token::none());
  DocsStatus Status();

 private:
  void OpenSession(const web::json::value& clientInfo);  // request lock held
  // request lock held
  web::json::value Send(const web::json::value& message, bool expectAnswer,
                        const pplx::cancellation_token& cancel = pplx::cancellation_token::none());

  const std::string endpoint_;
  const LearnToolsFunction learnTools_;
  const ExchangeLimits limits_;

  std::mutex requestLock_;  // guards sessionId_, nextId_; held across each Request
  std::string sessionId_;
  int32_t nextId_ = 1;

  std::mutex stateLock_;  // guards the four items below; taken after requestLock_, never before
  bool reached_ = false;
  std::string statusText_;
  std::string lastError_;
  std::string instructions_;
};

// The process's documentation client, at DocsEndpoint(), learning into the catalog.
web::json::value Request(const std::string& method, const web::json::value& params,
                         const web::json::value& clientInfo);
void LearnDocsTools(const web::json::value& clientInfo);
web::json::value CallDocsTool(const std::string& toolName, const web::json::value& arguments,
                              const web::json::value& clientInfo,
                              pplx::cancellation_token cancel = pplx::cancellation_token::none());
DocsStatus Status();

}  // namespace DocsClient
