// Request dispatch: one parsed message from the AI client in, the answer to write (or JSON null
// for nothing) out. Runs on the request's own line task; takes no lock of its own.
#pragma once
#include <cpprest/json.h>
#include <optional>
#include <pplx/pplxtasks.h>
#include <string>

// What a request is answered with: nothing (message JSON null and no text), a message, or — for
// the tools/list answer, which may hold thousands of tools — the message already written as text.
// A product tool call's answer is pending instead: the whole message comes with the task (its
// continuations run on the HTTP library's pool), so that the request holds no thread meanwhile.
struct Answer {
  web::json::value message;
  std::string text;
  std::optional<pplx::task<web::json::value>> pending = std::nullopt;
  bool IsNothing() const { return text.empty() && message.is_null() && !pending; }
};

// Throws whatever a handler throws; the line task turns that into the error -32603.
Answer Dispatch(const web::json::value& request);
