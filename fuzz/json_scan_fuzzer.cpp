// Fuzz target: the strict scan of a product's answer body and the splice of its result into the
// client's line, which pass a large answer on without a tree. What must hold for any bytes:
// - nothing crashes or hangs;
// - what the scan accepts the parser accepts, and its compact copy is strict, holds no blank
//   between tokens and parses to the same value (compared by value, members of one name in any
//   order); the scan and the parsed value agree on whether a number is beyond what JSON carries;
// - what the hub's writer writes the scan accepts (the writer's JSON is strict);
// - the splice gives a result exactly when the scan accepts an object with one object "result"
//   that names isError, resultType and _meta at most once each, and then says what the parsed
//   answer says: the result without resultType and _meta, the same isError decision, the same
//   answer line by value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "wire/json.h"
#include "wire/json_scan.h"
#include "wire/json_values.h"
#include "wire/json_wire.h"
#include "wire/jsonrpc.h"
#include "wire/tool_result.h"

namespace {

using fuzz::Check;
using web::json::value;

size_t MembersNamed(const value& object, const std::string& name) {
  size_t n = 0;
  for (const auto& member : wire::Members(object)) n += member.name == name;
  return n;
}

// Whether the parsed answer names each member that decides something once at most, and so
// leaves nothing to the order its parser's sort gives members of one name.
bool SpliceExpected(const value& answer) {
  if (!answer.is_object() || MembersNamed(answer, "result") != 1) return false;
  const value& result = wire::At(answer, "result");
  if (!result.is_object()) return false;
  return MembersNamed(result, "isError") <= 1 && MembersNamed(result, "resultType") <= 1 &&
         MembersNamed(result, "_meta") <= 1;
}

void CheckSplice(const std::string& bytes, bool scanned, const value* parsed) {
  auto spliced = wire::SpliceToolResult(bytes);
  Check(spliced.has_value() == (scanned && SpliceExpected(*parsed)));
  if (!spliced) return;
  value tree = wire::At(*parsed, "result");
  wire::Erase(tree, "resultType");
  wire::Erase(tree, "_meta");
  Check(spliced->result.IsText());
  Check(fuzz::SameValue(spliced->result.ToJson(), tree));
  const value* isError = wire::Find(tree, "isError");
  Check(spliced->reportsError == (isError != nullptr && isError->is_boolean() && isError->as_bool()));
  Check(spliced->result.HoldsNumberJsonCannotCarry() == wire::HoldsNumberJsonCannotCarry(tree));
  value id = value::number(1);
  std::string line = spliced->result.TakeAnswerText(id);
  Check(wire::ScanJson(line).has_value());
  Check(fuzz::SameValue(wire::ParseJson(line), MakeResult(id, tree)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto scan = wire::ScanJson(bytes);

  value parsed;
  bool parses = true;
  try {
    parsed = wire::ParseJson(bytes);
  } catch (const wire::JsonError&) {
    parses = false;
  }
  Check(parses || !scan);

  if (scan) {
    std::string compact;
    wire::AppendCompact(compact, scan->value.Of(bytes));
    auto rescan = wire::ScanJson(compact);
    Check(rescan.has_value() && rescan->value.at == 0 && rescan->value.size == compact.size());
    std::string again;
    wire::AppendCompact(again, compact);
    Check(again == compact);
    // An exception here ends the run as a finding.
    Check(fuzz::SameValue(parsed, wire::ParseJson(compact)));
    bool beyond = wire::HoldsNumberJsonCannotCarry(parsed);
    Check(scan->holdsNumberJsonCannotCarry == beyond);
    Check(wire::TextHoldsNumberJsonCannotCarry(bytes) == beyond);
  }
  if (parses) {
    std::string written;
    try {
      written = wire::SerializeJson(parsed);
    } catch (const wire::JsonError&) {
      // refused: a number beyond JSON's range, or a string not UTF-8
    }
    if (!written.empty()) Check(wire::ScanJson(written).has_value());
  }
  CheckSplice(bytes, scan.has_value(), parses ? &parsed : nullptr);
  return 0;
}
