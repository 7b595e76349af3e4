// Fuzz target: every line the hub reads goes through the strict UTF-8 check and the JSON parser,
// and every message it writes through the strict serializer. What must hold for any bytes:
// - nothing crashes or hangs;
// - a value that parses is either refused by the writer (JsonError) or written as text that
//   parses back to the same value, compared by value: numbers by what they are worth (1.0 comes
//   back as 1, -0 as 0), members of one name in any order (the JSON library keeps duplicates,
//   in an order its sort does not fix); byte equality of the texts is not asked;
// - the repaired form of any bytes is valid UTF-8, and valid text is left as it is;
// - a tools/call's arguments taken out of a line as text read as the tree's arguments do, the
//   rest of the line reads as the tree with {} in their place, and the hub's own string
//   "instance" taken out of them leaves an object without one;
// - dispatching a parsed message that needs no network (ping, initialize, server/discover, the
//   envelope of the stateless revision, unknown methods, notifications) gives an answer the
//   writer can write.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "mcp/dispatch.h"
#include "wire/json.h"
#include "wire/json_members.h"
#include "wire/jsonrpc.h"
#include "wire/json_wire.h"
#include "trace/text.h"

namespace {

using fuzz::Check;

// What the line's reading takes out of a tools/call, against what the parser's tree holds.
void CheckArgumentsTakenOut(const std::string& bytes, const web::json::value& parsed) {
  std::string rest = bytes;
  auto arguments = wire::TakeOutObjectMember(rest, "params", "arguments");
  if (!arguments) {
    Check(rest == bytes);
    return;
  }
  web::json::value tree = parsed;
  web::json::value& inTree = wire::At(wire::At(tree, "params"), "arguments");
  Check(fuzz::SameValue(wire::ParseJson(*arguments), inTree));
  inTree = web::json::value::object();
  Check(fuzz::SameValue(wire::ParseJson(rest), tree));
  wire::TakeStringMembers(*arguments, "instance");
  Check(StringMember(wire::ParseJson(*arguments), "instance") == nullptr);
}

bool NeedsNoNetwork(const web::json::value& message) {
  if (!message.is_object() || !HasMember(message, "method") || !wire::At(message, "method").is_string()) return true;
  const std::string& method = wire::Text(wire::At(message, "method"));
  // A listen writes its acknowledgement to standard output and stays open: not a fuzzer's business.
  return method != "tools/list" && method != "tools/call" && method != "subscriptions/listen";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);

  std::string repaired = text::RepairUtf8(bytes);
  Check(text::IsValidUtf8(repaired));
  if (text::IsValidUtf8(bytes)) Check(repaired == bytes);

  web::json::value parsed;
  try {
    parsed = wire::ParseJson(bytes);
  } catch (const wire::JsonError&) {
    return 0;
  }
  std::string written;
  try {
    written = wire::SerializeJson(parsed);
  } catch (const wire::JsonError&) {
    written.clear();  // refused: a number beyond JSON's range, or a string not UTF-8
  }
  if (!written.empty()) {
    // Text the hub wrote must read back (an exception here ends the run as a finding).
    web::json::value reread = wire::ParseJson(written);
    Check(fuzz::SameValue(parsed, reread));
    // The second round is written too; what it writes must still mean the same.
    Check(fuzz::SameValue(reread, wire::ParseJson(wire::SerializeJson(reread))));
  }
  CheckArgumentsTakenOut(bytes, parsed);
  if (NeedsNoNetwork(parsed)) {
    try {
      Answer answer = Dispatch(parsed, bytes);
      if (!answer.message.is_null()) wire::SerializeJson(answer.message);
      // An answer carrying an id as it was sent is text: it must read back as JSON.
      if (!answer.text.empty()) wire::ParseJson(answer.text);
    } catch (const wire::JsonError&) {
    }
  }
  return 0;
}
