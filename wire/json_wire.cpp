// Strict JSON at the edges. The JSON library's parser is lenient in ways the hub must not be
// (it stops at a 0xFF byte, keeps malformed UTF-8 in strings), and its serializer writes
// non-finite numbers as inf/nan; these wrappers close those gaps.
#include "wire/json_wire.h"

#include <cstring>
#include <sstream>

#include "wire/json.h"
#include "wire/utf8.h"

namespace wire {

namespace {

// Checks a serialized text outside its strings: the library writes a non-finite number as
// inf, -inf, nan or -nan on Linux and as 1.#INF, -1.#INF or 1.#QNAN through msvcrt, which no
// JSON token holds ('i', 'n' followed by 'a', or '#').
bool HasNonFiniteNumber(std::string_view json) {
  const char* text = json.data();
  size_t size = json.size();
  size_t i = 0;
  while (i < size) {
    char c = text[i];
    if (c == '"') {
      // Jump to the quote that ends the string: one preceded by an even number of backslashes.
      size_t from = i + 1;
      for (;;) {
        const void* quote = from < size ? std::memchr(text + from, '"', size - from) : nullptr;
        if (quote == nullptr) return false;  // an unterminated string holds no number
        size_t end = static_cast<const char*>(quote) - text;
        size_t backslashes = 0;
        while (end - backslashes > i + 1 && text[end - backslashes - 1] == '\\') ++backslashes;
        from = end + 1;
        if (backslashes % 2 == 0) break;
      }
      i = from;
      continue;
    }
    if (c == 'i' || c == '#' || (c == 'n' && i + 1 < size && text[i + 1] == 'a')) return true;
    ++i;
  }
  return false;
}

// Whether an escape names half of a surrogate pair without the other half. The library refuses a
// lone high half itself, but on this side of the seam it turns a lone low half into bytes that
// are no UTF-8: such a text is refused here, as it is where the library's text is UTF-16.
bool HasLoneSurrogateEscape(std::string_view text) {
  for (size_t i = text.find('\\'); i != std::string_view::npos && i < text.size(); i = text.find('\\', i)) {
    int unit = EscapedUtf16Unit(text, i);
    if (unit < 0) {
      i += 2;  // any other escape, \\ included, is two characters
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) return true;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int low = EscapedUtf16Unit(text, i + 6);
      if (low < 0xDC00 || low > 0xDFFF) return true;
      i += 12;
      continue;
    }
    i += 6;
  }
  return false;
}

}  // namespace

web::json::value ParseJson(const std::string& utf8) {
  if (!IsValidUtf8(utf8)) throw JsonError("the text is not valid UTF-8");
  if (HasLoneSurrogateEscape(utf8)) throw JsonError("an escape names a lone surrogate");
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

void CheckJsonText(std::string_view text) {
  if (HasNonFiniteNumber(text)) throw JsonError("a number cannot be written as JSON");
  if (!IsValidUtf8(text)) throw JsonError("a text cannot be written as UTF-8");
}

bool IsStrictJsonText(std::string_view text) { return !HasNonFiniteNumber(text) && IsValidUtf8(text); }

std::string SerializeUnchecked(const web::json::value& value) {
#ifdef _WIN32
  // The library's own text is UTF-16 there; its narrow stream writer gives UTF-8.
  std::ostringstream out;
  value.serialize(out);
  return std::move(out).str();
#else
  return value.serialize();
#endif
}

std::string SerializeJson(const web::json::value& value) {
  std::string text = SerializeUnchecked(value);
  CheckJsonText(text);
  return text;
}

}  // namespace wire
