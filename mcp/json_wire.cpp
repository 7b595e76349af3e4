// Strict JSON at the edges. The JSON library's parser is lenient in ways the hub must not be
// (it stops at a 0xFF byte, keeps malformed UTF-8 in strings), and its serializer writes
// non-finite numbers as inf/nan; these wrappers close those gaps.
#include "mcp/json_wire.h"

#include "trace/text.h"

namespace wire {

namespace {

// Checks a serialized text outside its strings: the library writes a non-finite number as
// inf, -inf, nan or -nan, which no JSON token starts with ('i', or 'n' followed by 'a').
bool HasNonFiniteNumber(std::string_view json) {
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == 'i') return true;
    else if (c == 'n' && i + 1 < json.size() && json[i + 1] == 'a') return true;
  }
  return false;
}

}  // namespace

web::json::value ParseJson(const std::string& utf8) {
  if (!text::IsValidUtf8(utf8)) throw JsonError("the text is not valid UTF-8");
  try {
    std::error_code error;
    auto value = web::json::value::parse(utf8, error);
    if (error) throw JsonError(error.message());
    return value;
  } catch (const JsonError&) {
    throw;
  } catch (const std::exception& e) {
    // Escapes that name a lone surrogate end up here as a conversion error.
    throw JsonError(e.what());
  }
}

std::string SerializeJson(const web::json::value& value) {
  std::string text = value.serialize();
  if (HasNonFiniteNumber(text)) throw JsonError("a number cannot be written as JSON");
  if (!text::IsValidUtf8(text)) throw JsonError("a text cannot be written as UTF-8");
  return text;
}

}  // namespace wire
