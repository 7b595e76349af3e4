// Forwarding of a product tool call to the one instance that must answer it.
#include "instances/forwarding.h"

#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include "instances/discovery.h"
#include "instances/instance_call.h"
#include "platform/process.h"
#include "trace/identity.h"
#include "trace/text.h"
#include "trace/trace.h"
#include "wire/inline_continuation.h"
#include "wire/json.h"
#include "wire/json_members.h"
#include "wire/json_scan.h"
#include "wire/json_wire.h"
#include "wire/json_values.h"
#include "wire/jsonrpc.h"
#include "wire/tool_result.h"

namespace {

constexpr int kDiscoveryLimitSeconds = 3;
constexpr int kToolCallLimitSeconds = 7200;


// The hub's own argument: taken out of the arguments only when it is a string.
std::string TakeRequestedInstance(std::string& arguments) {
  auto requested = wire::TakeStringMembers(arguments, "instance");
  return requested ? wire::Text(wire::ParseJson(*requested)) : std::string();
}

std::vector<web::json::value> AvailableRecords(const web::json::value& records) {
  std::vector<web::json::value> available;
  for (const auto& record : records.as_array()) {
    if (IsAvailableInstance(record)) available.push_back(record);
  }
  return available;
}

std::string NameOf(const web::json::value& record) {
  const auto* name = StringMember(record, "instance");
  return name != nullptr ? wire::Text(*name) : std::string();
}

std::string AnsweringList(const std::vector<web::json::value>& available) {
  std::string list;
  for (const auto& record : available) {
    if (!list.empty()) list += "; ";
    list += NameOf(record);
    std::string shown = InstanceDisplayName(record);
    if (!shown.empty()) list += FormatText(" (%s)", {shown});
  }
  return list;
}

web::json::value Failure(const std::string& text) { return MakeToolResult(text, true); }

struct Choice {
  std::string instance;  // empty when the call cannot go anywhere
  std::string failure;
  std::string url;    // where the discovery's probe reached the instance
  std::string shown;  // its label or window title, empty when it has none
};

// The call goes where the probe found the instance: the settings are not read again, and a port
// changed meanwhile cannot send it elsewhere.
Choice Refused(std::string failure) {
  Choice choice;
  choice.failure = std::move(failure);
  return choice;
}

Choice Chosen(const web::json::value& record) {
  const auto* url = StringMember(record, "url");
  return {NameOf(record), {}, url != nullptr ? wire::Text(*url) : std::string(), InstanceDisplayName(record)};
}

Choice ChooseInstance(const ProductInfo& product, const std::string& requested, const web::json::value& records) {
  auto available = AvailableRecords(records);
  if (!requested.empty()) {
    if (available.empty())
      return Refused(FormatText("'%s' is no %s instance answering now. %s",
                                {requested, product.displayName, NoInstanceReason(product, records)}));
    for (const auto& record : available) {
      if (text::EqualIgnoringAsciiCase(NameOf(record), requested)) return Chosen(record);
    }
    return Refused(FormatText("'%s' is no %s instance answering now. %s",
                              {requested, product.displayName,
                               FormatText("Those answering: %s.", {AnsweringList(available)})}));
  }
  if (available.empty()) return Refused(NoInstanceReason(product, records));
  if (available.size() == 1) return Chosen(available.front());
  return Refused(FormatText("Several %s instances run: pass instance, one of %s.",
                            {product.displayName, AnsweringList(available)}));
}

void TraceAnswered(const std::string& label, bool reportedError, std::chrono::steady_clock::time_point start) {
  WriteTrace("Tools", "Call",
             label + (reportedError ? ": the tool reported an error" : ": answered") + ElapsedSuffix(start));
}

web::json::value ToolResultOfAnswer(web::json::value answer, const std::string& instance,
                                    const std::string& label, std::chrono::steady_clock::time_point start) {
  auto* result = wire::Find(answer, "result");
  if (result != nullptr && !result->is_object()) result = nullptr;
  if (result == nullptr) {
    std::string error = AnswerErrorText(answer);
    WriteTrace("Tools", "Call", label + ": " + error + ElapsedSuffix(start));
    return Failure(instance + ": " + error);
  }
  web::json::value toolResult = std::move(*result);  // a large answer is held once, not twice
  wire::Erase(toolResult, "resultType");
  wire::Erase(toolResult, "_meta");
  const auto* isError = wire::Find(toolResult, "isError");
  TraceAnswered(label, isError != nullptr && isError->is_boolean() && isError->as_bool(), start);
  return toolResult;
}

}  // namespace

std::string NoInstanceReason(const ProductInfo& product, const web::json::value& instances) {
  if (instances.is_array()) {
    for (const auto& record : instances.as_array()) {
      const auto* reason = StringMember(record, "reason");
      if (reason != nullptr) return FormatText("%s answers nothing for now: %s", {NameOf(record), wire::Text(*reason)});
    }
  }
  return FormatText("%s is not running on this computer: ask the user to start it, with its AI listener on (AI "
                    "Settings), then call the tool again.",
                    {product.displayName});
}

namespace {

using SharedResult = std::shared_ptr<wire::ToolResult>;

SharedResult Shared(wire::ToolResult result) { return std::make_shared<wire::ToolResult>(std::move(result)); }

// The tool result of a call to the instance: its answer's, or the failure's.
wire::ToolResult ResultOfCall(pplx::task<std::shared_ptr<std::string>> call, const std::string& instance,
                              const std::string& label, std::chrono::steady_clock::time_point start,
                              const pplx::cancellation_token& cancel) {
  auto failed = [&](std::exception_ptr error) {
    if (cancel.is_canceled()) {
      // The client gave the call up: no answer goes out, so there is nothing to tell it.
      WriteTrace("Tools", "Call", label + ": cancelled by the client" + ElapsedSuffix(start));
      return wire::ToolResult(Failure("cancelled by the client"));
    }
    std::string text = CallFailureText(instance, error);
    WriteTrace("Tools", "Call", label + ": " + text + ElapsedSuffix(start));
    return wire::ToolResult(Failure(text));
  };
  std::string body;
  try {
    // Taken out of the call's result, which the call's deadline holds on to until it fires.
    body = std::move(*call.get());
  } catch (...) {
    return failed(std::current_exception());
  }
  // A large answer is passed on as the text it came in: a tree of it would cost several times its size.
  if (body.size() >= wire::kTextResultFromBytes) {
    if (auto spliced = wire::SpliceToolResult(body)) {
      std::string().swap(body);
      TraceAnswered(label, spliced->reportsError, start);
      return std::move(spliced->result);
    }
  }
  web::json::value answer;
  try {
    answer = wire::ParseJson(body);
  } catch (...) {
    return failed(std::current_exception());  // a body that is not JSON: the instance does not answer
  }
  std::string().swap(body);
  return ToolResultOfAnswer(std::move(answer), instance, label, start);
}

}  // namespace

ProductCallProgress::ProductCallProgress(std::string productName, std::string toolName)
    : productName_(std::move(productName)), toolName_(std::move(toolName)) {}

void ProductCallProgress::SetInstance(std::string instance, std::string shown) {
  std::lock_guard<std::mutex> guard(lock_);
  instance_ = std::move(instance);
  shown_ = std::move(shown);
}

long long ProductCallProgress::SecondsWaited() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
}

std::string ProductCallProgress::Describe() const {
  std::string instance, shown;
  {
    std::lock_guard<std::mutex> guard(lock_);
    instance = instance_;
    shown = shown_;
  }
  std::string waited = std::to_string(SecondsWaited());
  if (instance.empty())
    return FormatText("%s: finding the instance for %s: %s s so far.", {productName_, toolName_, waited});
  if (!shown.empty()) instance += FormatText(" (%s)", {shown});
  return FormatText("%s is working on %s on %s: %s s so far.", {productName_, toolName_, instance, waited});
}

namespace {

// Arguments that can be read but not written (1e400 is read as infinity) are never sent: the
// model is told what could not be passed on, not that the product does not answer.
pplx::task<SharedResult> NotSent(const ProductInfo& product, const std::string& toolName) {
  WriteTrace("Tools", "Call", FormatText("%s: not sent: its arguments hold a number that JSON cannot carry", {toolName}));
  return pplx::task_from_result(Shared(ArgumentsNotPassedOnResult(product.displayName)));
}

}  // namespace

pplx::task<std::shared_ptr<wire::ToolResult>> ForwardProductToolAsync(const ProductInfo& product,
                                                                      const std::string& toolName,
                                                                      web::json::value arguments,
                                                                      const web::json::value& clientInfo,
                                                                      pplx::cancellation_token cancel,
                                                                      std::shared_ptr<ProductCallProgress> progress) {
  if (!arguments.is_object()) arguments = web::json::value::object();
  if (wire::HoldsNumberJsonCannotCarry(arguments)) return NotSent(product, toolName);
  auto text = std::make_shared<std::string>(wire::SerializeJson(arguments));
  arguments = web::json::value::null();
  return ForwardProductToolAsync(product, toolName, std::move(text), clientInfo, std::move(cancel), std::move(progress));
}

pplx::task<std::shared_ptr<wire::ToolResult>> ForwardProductToolAsync(const ProductInfo& product,
                                                                      const std::string& toolName,
                                                                      std::shared_ptr<std::string> arguments,
                                                                      const web::json::value& clientInfo,
                                                                      pplx::cancellation_token cancel,
                                                                      std::shared_ptr<ProductCallProgress> progress) {
  if (wire::TextHoldsNumberJsonCannotCarry(*arguments)) return NotSent(product, toolName);
  std::string requested = TakeRequestedInstance(*arguments);
  // Neither the discovery nor the call holds a thread while it waits: each goes on as a
  // continuation on the HTTP library's pool, which only traces and builds the result, run where
  // the exchange before it ended rather than on a thread woken for it.
  return DiscoverInstancesAsync(clientInfo, kDiscoveryLimitSeconds, &product)
      .then([row = &product, toolName, requested, arguments = std::move(arguments), clientInfo, cancel,
             progress](web::json::value records) -> pplx::task<SharedResult> {
        Choice choice = ChooseInstance(*row, requested, records);
        if (choice.instance.empty()) return pplx::task_from_result(Shared(Failure(choice.failure)));
        if (progress) progress->SetInstance(choice.instance, choice.shown);
        auto params = web::json::value::object();
        wire::Set(params, "name", wire::String(toolName));
        std::string label = FormatText("%s on %s", {toolName, choice.instance});
        auto start = std::chrono::steady_clock::now();
        WriteTrace("Tools", "Call", label + ": sent");
        // The text is moved into the request's body: the call holds it once.
        std::string url = choice.url.empty() ? InstanceUrl(*row, choice.instance) : choice.url;
        return CallInstanceBody(url, "tools/call", params, clientInfo,
                                kToolCallLimitSeconds, cancel, std::nullopt, std::move(*arguments))
            .then([instance = choice.instance, label, start, cancel](pplx::task<std::shared_ptr<std::string>> call) {
              auto result = Shared(ResultOfCall(std::move(call), instance, label, start, cancel));
              platform::ReturnFreeMemorySoon();  // the exchange's buffers, once calls stop ending
              return result;
            }, wire::WhereItEnds());
      }, wire::WhereItEnds());
}
