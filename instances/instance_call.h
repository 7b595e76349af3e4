// One JSON-RPC request to a product instance's AI listener as one HTTP POST, bounded twice:
// the HTTP client's time-out T and a deadline at T + 500 ms that cancels the call and ends the
// wait for it by itself (a platform timer raced with the call), even where the HTTP stack ignores
// its time-out and the cancellation.
//
// Thread contract: CallInstance never blocks; its task's continuations run on the HTTP library's
// pool. Callers that wait for the result do so on their own threads, never on that pool.
#pragma once
#include <cpprest/json.h>
#include <exception>
#include <memory>
#include <optional>
#include <pplx/pplxtasks.h>
#include <string>

// Sends method with params (its "_meta" replaced by the hub's) to url; yields the answer body as
// JSON whatever the HTTP status. A failure is delivered through the task. Cancelling cancel (the
// token of the AI client's request the call serves) stops the call and fails the task at once.
// connectAddress: the numeric loopback address where the caller's listening check found the url's
// listener, connected to instead of looking "localhost" up (the url and the Host header keep the
// name); empty: the check found none, so the host is looked up; absent: the url's port is checked
// here.
pplx::task<web::json::value> CallInstance(const std::string& url, const std::string& method, web::json::value params,
                                          const web::json::value& clientInfo, int timeLimitSeconds,
                                          pplx::cancellation_token cancel = pplx::cancellation_token::none(),
                                          const std::optional<std::string>& connectAddress = std::nullopt);
// The same, with the answer shared: a large one (a product tool's result) then reaches its reader
// without a copy at each step, and the reader may move it out.
pplx::task<std::shared_ptr<web::json::value>> CallInstanceShared(const std::string& url, const std::string& method,
                                                                 web::json::value params,
                                                                 const web::json::value& clientInfo,
                                                                 int timeLimitSeconds,
                                                                 pplx::cancellation_token cancel =
                                                                     pplx::cancellation_token::none(),
                                                                 const std::optional<std::string>& connectAddress =
                                                                     std::nullopt);
// The same, with the answer body as it came, not parsed: a product tool's result may be passed
// on without a tree of it (wire/tool_result.h).
pplx::task<std::shared_ptr<std::string>> CallInstanceBody(
    const std::string& url, const std::string& method, web::json::value params, const web::json::value& clientInfo,
    int timeLimitSeconds, pplx::cancellation_token cancel = pplx::cancellation_token::none(),
    const std::optional<std::string>& connectAddress = std::nullopt);
// The same for a call whose params' "arguments" member is given as text: a strict JSON object,
// moved into the body as it is (the params' own "arguments", if any, gives way to it). A product
// tool's arguments so reach the instance as the client wrote them, without a tree or a copy.
pplx::task<std::shared_ptr<std::string>> CallInstanceBody(const std::string& url, const std::string& method,
                                                          web::json::value params, const web::json::value& clientInfo,
                                                          int timeLimitSeconds, pplx::cancellation_token cancel,
                                                          const std::optional<std::string>& connectAddress,
                                                          std::string argumentsText);
// A token cancelled milliseconds from now, by a one-shot timer of the platform.
pplx::cancellation_token StartDeadline(int milliseconds);
// Whether a failed call ran out of time (its own time-out, the deadline, or a cancelled task).
bool IsTimeout(const std::exception_ptr& error);
// Whether a failed call's answer was larger than the hub accepts.
bool IsAnswerTooLarge(const std::exception_ptr& error);
// Whether a failed call's answer found no room in the budget of all answers arriving at once.
bool IsRefusedForTheBudget(const std::exception_ptr& error);
// Whether a failed call could not be made because the hub ran short of descriptors or sockets.
bool IsHubShortOfDescriptors(const std::exception_ptr& error);
// The hub's own trouble, the reason of an instance record, when a failure is one of the hub's
// (IsRefusedForTheBudget, IsHubShortOfDescriptors); empty for any other failure. Such a failure
// says nothing of whether the instance runs.
std::string HubTroubleReason(const std::exception_ptr& error);
// "%s answered with more than the hub accepts ..." when IsAnswerTooLarge, the hub's own trouble
// when HubTroubleReason has one, "%s gave no answer in time: ..." when IsTimeout, else "%s does
// not answer: ...".
std::string CallFailureText(const std::string& instanceName, const std::exception_ptr& error);
// Printable ASCII unchanged; anything else "=?base64?" + Base64 of the UTF-8 + "?=".
std::string EncodeHeaderValue(const std::string& value);
