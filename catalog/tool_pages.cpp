// Gathering the pages of a tool list.
#include "catalog/tool_pages.h"

#include <stdexcept>

#include "trace/identity.h"
#include "wire/json.h"
#include "wire/json_wire.h"
#include "wire/jsonrpc.h"

using web::json::value;

// A reader sends the params built here, hands each answer to Take, and repeats with the cursor it
// returns until that is nullopt. Names, cursors and bytes add up across those calls, so one object
// serves one list.
value ToolListParams(const std::optional<std::string>& cursor) {
  value params = value::object();
  if (cursor) wire::Set(params, "cursor", wire::String(*cursor));
  return params;
}

namespace {

std::string SizeText(size_t bytes) {
  constexpr size_t kMiB = 1024 * 1024;
  // Only whole MiB are shortened: 2097152 gives "2 MiB", 1572864 stays in bytes.
  if (bytes >= kMiB && bytes % kMiB == 0) return DecimalText(static_cast<long long>(bytes / kMiB)) + " MiB";
  return DecimalText(static_cast<long long>(bytes)) + " bytes";
}

}  // namespace

ToolListPages::ToolListPages(size_t maxBytes) : maxBytes_(maxBytes) {}

std::optional<std::string> ToolListPages::Take(const value& result, const value& tools) {
  ++pages_;
  for (const value& tool : tools.as_array()) {
    const value* name = StringMember(tool, "name");
    // A tool without a string name is never a duplicate; a dropped one costs no bytes.
    if (name != nullptr && !names_.insert(std::string(wire::Text(*name))).second) continue;
    bytes_ += wire::SerializeJson(tool).size() + 1;
    if (bytes_ > maxBytes_)
      throw ToolListTooLarge(FormatText("the tool list is larger than the hub accepts (%s)", {SizeText(maxBytes_)}));
    tools_[tools_.size()] = tool;
  }
  const value* next = StringMember(result, "nextCursor");
  if (next == nullptr) return std::nullopt;
  std::string cursor(wire::Text(*next));
  // A repeated cursor would loop, so it ends the list without setting cutShort_.
  if (cursor.empty() || !cursors_.insert(cursor).second) return std::nullopt;
  if (pages_ >= kMaxToolListPages) {
    cutShort_ = true;
    return std::nullopt;
  }
  return cursor;
}
