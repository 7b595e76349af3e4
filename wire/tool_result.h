// A tools/call result on its way to the AI client, as a JSON value or as text.
//
// Most results are JSON values: built by the hub, or read from a small answer. A large answer of
// a product is never made a tree (a tree of a 40 MiB answer and its serialization cost the hub
// several times the answer's size): its "result" object is kept as the compact text it came in,
// without the members the hub takes out, and becomes the client's line by the JSON-RPC envelope
// put around it in place. Each byte of such an answer is held at most twice at a time: in the body
// as received, then in the client's line.
//
// A text result says the same as the tree of the same answer (wire::SameJson), but keeps the
// members in the product's order and its numbers and escapes as the product wrote them; the
// envelope is the one of every answer, {"id":..,"jsonrpc":"2.0","result":..}.
//
// Thread contract: a value type, used by one thread at a time; SpliceToolResult is a pure function.
#pragma once
#include <cpprest/json.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wire {

// Answers of a product this large and larger are passed on as text. Below it a tree costs little,
// and the result is written like every other the hub writes, its members in name order.
constexpr size_t kTextResultFromBytes = 1024 * 1024;

class ToolResult {
 public:
  // Every result the hub builds or reads as a tree is one.
  ToolResult(web::json::value result);  // NOLINT(google-explicit-constructor)
  // An object as compact strict JSON text (as SpliceToolResult makes it).
  static ToolResult OfText(std::string object, bool holdsNumberJsonCannotCarry);

  bool IsText() const { return isText_; }
  // Whether the result holds a number that JSON cannot carry: such a result cannot be written.
  bool HoldsNumberJsonCannotCarry() const;
  // Sets the member, in front of the others in a text (a tree keeps its members in name order);
  // a member of that name already there is replaced.
  void SetLeadingMember(std::string_view name, const web::json::value& member);
  // The result as a JSON value (a text parsed).
  web::json::value ToJson() const;
  // The tree, taken out (a text parsed).
  web::json::value TakeJson();
  // The whole answer line of a text result to the request of that id, without its line feed:
  // {"id":<id>,"jsonrpc":"2.0","result":<the text>}, made in place. The result is used up.
  std::string TakeAnswerText(const web::json::value& id);

 private:
  ToolResult() = default;
  bool isText_ = false;
  web::json::value tree_;
  std::string text_;
  bool textHoldsNumberJsonCannotCarry_ = false;
};

struct SplicedToolResult {
  ToolResult result;  // the answer's "result" without resultType and _meta, as text
  bool reportsError;  // its isError is the boolean true
};

// The tool result of a product's answer body, read without a tree. Nothing when the body is not
// strict JSON (see wire/json_scan.h), has no single object "result", or names a member that
// decides something twice (isError, resultType or _meta in the result): the parsed answer then
// decides, as for a small one.
std::optional<SplicedToolResult> SpliceToolResult(std::string_view answer);

}  // namespace wire
