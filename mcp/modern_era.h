// The stateless revision of MCP (2026-07-28) beside the handshake, on the same process: a request
// whose params' "_meta" carries the revision's protocol version (or its client capabilities, or
// whose method exists only in that revision) is served from what it carries itself, without an
// earlier initialize. initialize keeps the handshake, whatever it carries.
//
// Thread contract: any thread; no state of its own. What a request's clientInfo changes (the
// hub's title) belongs to the units that own it.
#pragma once
#include <cpprest/json.h>
#include <pplx/pplxtasks.h>

#include <string>
#include <vector>

#include "mcp/answer.h"
#include "mcp/request_context.h"

// The revisions served statelessly, newest first (the "supportedVersions" of server/discover).
const std::vector<std::string>& ModernProtocolVersions();

// Whether a request (not initialize) is one of the stateless revision.
bool IsModernRequest(const std::string& method, const web::json::value& params);

// The answer to a modern request: its envelope checked (-32602, -32022), then server/discover,
// tools/list, tools/call or subscriptions/listen, and for a client that declared the tasks
// extension (mcp/tasks.h) tasks/get, tasks/update and tasks/cancel (-32021 for one that did
// not); every other method -32601. cancel is the request's own cancellation token; arguments, a
// tools/call's arguments taken out of its line. The answer is finished with FinishModernAnswer.
Answer DispatchModern(const web::json::value& id, const std::string& method, const web::json::value& params,
                      pplx::cancellation_token cancel, ToolArgumentsText arguments = nullptr);

// What every result of the revision carries, set at the edge where the answer is made, on a
// message or on an answer given as text: "resultType" "complete", the hub's serverInfo in
// "_meta", and for server/discover and tools/list the cache hints "ttlMs" and "cacheScope".
// An error answer, or nothing, is returned as it is.
Answer FinishModernAnswer(Answer answer, const std::string& method);

// The cache hints of a method's result; none (ttlMs negative) for a method whose result is not
// cached.
struct CacheHints {
  long long ttlMs = -1;
  const char* cacheScope = "";
};
CacheHints CacheHintsOf(const std::string& method);
