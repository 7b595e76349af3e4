// Tool results as values or as text, and a product's large answer read into one without a tree.
#include "wire/tool_result.h"

#include "wire/json.h"
#include "wire/json_scan.h"
#include "wire/json_values.h"
#include "wire/json_wire.h"

namespace wire {

namespace {

// Room kept in front of a text result for the envelope and for members set in front, so that both
// go in without a second copy of the text; a longer request id costs one.
constexpr size_t kEnvelopeRoom = 1024;

// "name":value, compact.
std::string MemberText(std::string_view name, const web::json::value& member) {
  web::json::value one = web::json::value::object();
  Set(one, name, member);
  std::string text = SerializeUnchecked(one);
  return text.substr(1, text.size() - 2);
}

JsonSpan Whole(std::string_view text) { return {0, text.size()}; }

}  // namespace

ToolResult::ToolResult(web::json::value result) : tree_(std::move(result)) {}

ToolResult ToolResult::OfText(std::string object, bool holdsNumberJsonCannotCarry) {
  ToolResult result;
  result.isText_ = true;
  result.text_ = std::move(object);
  result.textHoldsNumberJsonCannotCarry_ = holdsNumberJsonCannotCarry;
  return result;
}

bool ToolResult::HoldsNumberJsonCannotCarry() const {
  return isText_ ? textHoldsNumberJsonCannotCarry_ : wire::HoldsNumberJsonCannotCarry(tree_);
}

void ToolResult::SetLeadingMember(std::string_view name, const web::json::value& member) {
  if (!isText_) {
    Set(tree_, name, member);
    return;
  }
  bool present = false;
  ForEachMember(text_, Whole(text_), [&](const JsonMemberSpan& m) {
    present = StringSays(m.name.Of(text_), name);
    return !present;
  });
  if (present) {
    // The text is compact: each member is its name, a colon and its value, side by side.
    std::string kept;
    kept.reserve(text_.capacity());
    kept += '{';
    ForEachMember(text_, Whole(text_), [&](const JsonMemberSpan& m) {
      if (StringSays(m.name.Of(text_), name)) return true;
      if (kept.size() > 1) kept += ',';
      kept.append(text_, m.name.at, m.value.at + m.value.size - m.name.at);
      return true;
    });
    kept += '}';
    text_ = std::move(kept);
    if (textHoldsNumberJsonCannotCarry_) textHoldsNumberJsonCannotCarry_ = TextHoldsNumberJsonCannotCarry(text_);
  }
  std::string added = MemberText(name, member);
  if (text_.size() > 2) added += ',';
  text_.insert(1, added);
  if (wire::HoldsNumberJsonCannotCarry(member)) textHoldsNumberJsonCannotCarry_ = true;
}

web::json::value ToolResult::ToJson() const { return isText_ ? ParseJson(text_) : tree_; }

web::json::value ToolResult::TakeJson() {
  if (!isText_) return std::move(tree_);
  web::json::value tree = ParseJson(text_);
  text_ = std::string();
  return tree;
}

std::string ToolResult::TakeAnswerText(const web::json::value& id) {
  std::string head = "{\"id\":" + SerializeUnchecked(id) + ",\"jsonrpc\":\"2.0\",\"result\":";
  if (!isText_) return head + SerializeUnchecked(tree_) + "}";
  text_.insert(0, head);
  text_ += '}';
  return std::move(text_);
}

std::optional<SplicedToolResult> SpliceToolResult(std::string_view answer) {
  auto scan = ScanJson(answer);
  if (!scan) return std::nullopt;
  std::optional<JsonSpan> result;
  bool resultTwice = false;
  ForEachMember(answer, scan->value, [&](const JsonMemberSpan& m) {
    if (!StringSays(m.name.Of(answer), "result")) return true;
    resultTwice = result.has_value();
    result = m.value;
    return !resultTwice;
  });
  if (resultTwice || !result || answer[result->at] != '{') return std::nullopt;

  // The parsed answer would keep one member of each name for these and drop or read that one:
  // which, when there are two, only its order of members tells.
  int resultTypes = 0, metas = 0, isErrors = 0;
  bool reportsError = false;
  auto dropped = [&](std::string_view name) { return StringSays(name, "resultType") || StringSays(name, "_meta"); };
  ForEachMember(answer, *result, [&](const JsonMemberSpan& m) {
    std::string_view name = m.name.Of(answer);
    if (StringSays(name, "resultType")) {
      ++resultTypes;
    } else if (StringSays(name, "_meta")) {
      ++metas;
    } else if (StringSays(name, "isError")) {
      ++isErrors;
      reportsError = m.value.Of(answer) == "true";
    }
    return true;
  });
  if (resultTypes > 1 || metas > 1 || isErrors > 1) return std::nullopt;

  std::string text;
  text.reserve(result->size + kEnvelopeRoom);
  text += '{';
  bool holdsNumberJsonCannotCarry = false;
  ForEachMember(answer, *result, [&](const JsonMemberSpan& m) {
    if (dropped(m.name.Of(answer))) return true;
    if (text.size() > 1) text += ',';
    text.append(m.name.Of(answer));  // a string holds no blanks outside it
    text += ':';
    AppendCompact(text, m.value.Of(answer));
    if (scan->holdsNumberJsonCannotCarry && TextHoldsNumberJsonCannotCarry(m.value.Of(answer)))
      holdsNumberJsonCannotCarry = true;
    return true;
  });
  text += '}';
  return SplicedToolResult{ToolResult::OfText(std::move(text), holdsNumberJsonCannotCarry), reportsError};
}

}  // namespace wire
