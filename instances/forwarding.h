// A product tool call forwarded to the one instance that must answer it.
#pragma once
#include <cpprest/json.h>
#include <pplx/pplxtasks.h>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "instances/products.h"
#include "wire/tool_result.h"

// A product tool call while it is under way, as the client is told of it (progress notifications,
// a task's status): the product, the tool, the instance once the discovery has chosen it, and
// when the call began. Shared between the forwarding, which sets the instance, and whoever
// reports the call.
//
// Thread contract: any thread; lock_ guards instance_ and is held only to copy or set it.
class ProductCallProgress {
 public:
  ProductCallProgress(std::string productName, std::string toolName);
  // Set by the forwarding once it knows which instance answers (its name, and the label or
  // window title that tells it apart, when there is one).
  void SetInstance(std::string instance, std::string shown);
  std::chrono::steady_clock::time_point Start() const { return start_; }
  // The whole seconds since the call began.
  long long SecondsWaited() const;
  // What a person reads of the call now, e.g. "Mirrow is working on list_grids on mirrow-2
  // (Sales db): 75 s so far."; before an instance is chosen, "Mirrow: finding the instance for
  // list_grids: 1 s so far."
  std::string Describe() const;

 private:
  const std::string productName_;
  const std::string toolName_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  mutable std::mutex lock_;
  std::string instance_;
  std::string shown_;
};

// The tool result for the AI client (a large one as text); every failure is a tool result with
// isError true. It arrives with the task, for as long as the instance takes (up to two hours) or
// until cancel (the client's cancellation of the request) is cancelled; the task's continuations
// run on the HTTP library's pool, so a held call holds no thread. Failures before the call (a
// discovery that raised an error) end the task with that error.
//
// The arguments go to the instance as the text they are given in, with the hub's own "instance"
// taken out: a strict JSON object (the text the client wrote, which no tree is built of; a large
// one is not copied on the way: the forwarding moves the text out of what it is handed).
pplx::task<std::shared_ptr<wire::ToolResult>> ForwardProductToolAsync(
    const ProductInfo& product, const std::string& toolName, std::shared_ptr<std::string> arguments,
    const web::json::value& clientInfo, pplx::cancellation_token cancel = pplx::cancellation_token::none(),
    std::shared_ptr<ProductCallProgress> progress = nullptr);
// The same with the arguments as a tree (a call composed in code), sent as their compact text.
pplx::task<std::shared_ptr<wire::ToolResult>> ForwardProductToolAsync(
    const ProductInfo& product, const std::string& toolName, web::json::value arguments,
    const web::json::value& clientInfo, pplx::cancellation_token cancel = pplx::cancellation_token::none(),
    std::shared_ptr<ProductCallProgress> progress = nullptr);
std::string NoInstanceReason(const ProductInfo& product, const web::json::value& instances);
