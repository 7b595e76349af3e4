// Forwarding of a product tool call to the one instance that must answer it.
#include "instances/forwarding.h"

#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include "instances/discovery.h"
#include "instances/instance_call.h"
#include "trace/identity.h"
#include "trace/text.h"
#include "trace/trace.h"
#include "wire/json.h"
#include "wire/json_values.h"
#include "wire/jsonrpc.h"

namespace {

constexpr int kDiscoveryLimitSeconds = 3;
constexpr int kToolCallLimitSeconds = 7200;


// The hub's own argument: taken out of the arguments only when it is a string.
std::string TakeRequestedInstance(web::json::value& arguments) {
  const auto* requested = StringMember(arguments, "instance");
  if (requested == nullptr) return {};
  std::string name = wire::Text(*requested);
  wire::Erase(arguments, "instance");
  return name;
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
};

Choice ChooseInstance(const ProductInfo& product, const std::string& requested, const web::json::value& records) {
  auto available = AvailableRecords(records);
  if (!requested.empty()) {
    if (available.empty())
      return {{}, FormatText("'%s' is no %s instance answering now. %s",
                             {requested, product.displayName, NoInstanceReason(product, records)})};
    for (const auto& record : available) {
      if (text::EqualIgnoringAsciiCase(NameOf(record), requested)) return {NameOf(record), {}};
    }
    return {{}, FormatText("'%s' is no %s instance answering now. %s",
                           {requested, product.displayName,
                            FormatText("Those answering: %s.", {AnsweringList(available)})})};
  }
  if (available.empty()) return {{}, NoInstanceReason(product, records)};
  if (available.size() == 1) return {NameOf(available.front()), {}};
  return {{}, FormatText("Several %s instances run: pass instance, one of %s.",
                         {product.displayName, AnsweringList(available)})};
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
  bool reportedError = isError != nullptr && isError->is_boolean() && isError->as_bool();
  WriteTrace("Tools", "Call",
             label + (reportedError ? ": the tool reported an error" : ": answered") + ElapsedSuffix(start));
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

web::json::value ForwardProductTool(const ProductInfo& product, const std::string& toolName,
                                    web::json::value arguments, const web::json::value& clientInfo) {
  return ForwardProductToolAsync(product, toolName, std::move(arguments), clientInfo).get();
}

pplx::task<web::json::value> ForwardProductToolAsync(const ProductInfo& product, const std::string& toolName,
                                                     web::json::value arguments, const web::json::value& clientInfo) {
  if (!arguments.is_object()) arguments = web::json::value::object();
  // Arguments that can be read but not written (1e400 is read as infinity) are never sent: the
  // model is told what could not be passed on, not that the product does not answer.
  if (wire::HoldsNumberJsonCannotCarry(arguments)) {
    WriteTrace("Tools", "Call",
               FormatText("%s: not sent: its arguments hold a number that JSON cannot carry", {toolName}));
    return pplx::task_from_result(
        Failure(FormatText("The arguments could not be passed on to %s: they hold a number beyond what JSON can "
                           "carry (such as 1e400). Call the tool again with numbers in range.",
                           {product.displayName})));
  }
  std::string requested = TakeRequestedInstance(arguments);
  // Neither the discovery nor the call holds a thread while it waits: each goes on as a
  // continuation on the HTTP library's pool, which only traces and builds the result.
  return DiscoverInstancesAsync(clientInfo, kDiscoveryLimitSeconds, &product)
      .then([row = &product, toolName, requested, arguments = std::move(arguments),
             clientInfo](web::json::value records) -> pplx::task<web::json::value> {
        Choice choice = ChooseInstance(*row, requested, records);
        if (choice.instance.empty()) return pplx::task_from_result(Failure(choice.failure));
        auto params = web::json::value::object();
        wire::Set(params, "name", wire::String(toolName));
        wire::Set(params, "arguments", arguments);
        std::string label = FormatText("%s on %s", {toolName, choice.instance});
        auto start = std::chrono::steady_clock::now();
        WriteTrace("Tools", "Call", label + ": sent");
        // Shared, so that a large result is held once on its way here and then moved on.
        return CallInstanceShared(InstanceUrl(*row, choice.instance), "tools/call", params, clientInfo,
                                  kToolCallLimitSeconds)
            .then([instance = choice.instance, label, start](pplx::task<std::shared_ptr<web::json::value>> call) {
              std::shared_ptr<web::json::value> answer;
              try {
                answer = call.get();
              } catch (...) {
                std::string text = CallFailureText(instance, std::current_exception());
                WriteTrace("Tools", "Call", label + ": " + text + ElapsedSuffix(start));
                return Failure(text);
              }
              return ToolResultOfAnswer(std::move(*answer), instance, label, start);
            });
      });
}
