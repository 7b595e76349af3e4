// Strict JSON read without a tree: one pass that checks a text whole, and walks that find, compare
// and copy the parts of a text already checked.
#include "wire/json_scan.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "wire/utf8.h"

namespace wire {

namespace {

// As deep as the JSON library's parser nests arrays and objects: one more and it refuses the text.
constexpr size_t kMaxNesting = 128;
// Exponents are read up to here: a number whose exponent has more digits is beyond any double
// (or zero) all the same.
constexpr int64_t kExponentCap = 1000000000;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether a strict JSON number is beyond what a double holds, as the parser reads it (the nearest
// double, infinity past the largest). Only numbers near the largest double (about 1.8e308) are
// converted: the decimal exponent of the first significant digit decides all the others.
bool NumberBeyondDouble(std::string_view number) {
  size_t i = 0, n = number.size();
  if (i < n && number[i] == '-') ++i;
  int64_t integerDigits = 0;  // without the lone leading zero
  if (i < n && number[i] == '0') {
    ++i;
  } else {
    for (; i < n && IsDigit(number[i]); ++i) ++integerDigits;
  }
  int64_t firstSignificantFraction = 0;  // 1 for the first digit after the point; 0: none
  if (i < n && number[i] == '.') {
    ++i;
    for (int64_t position = 1; i < n && IsDigit(number[i]); ++i, ++position)
      if (firstSignificantFraction == 0 && number[i] != '0') firstSignificantFraction = position;
  }
  int64_t exponent = 0;
  if (i < n && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negative = i < n && number[i] == '-';
    if (i < n && (number[i] == '-' || number[i] == '+')) ++i;
    for (; i < n && IsDigit(number[i]); ++i)
      if (exponent < kExponentCap) exponent = exponent * 10 + (number[i] - '0');
    if (negative) exponent = -exponent;
  }
  int64_t leading;
  if (integerDigits > 0)
    leading = integerDigits - 1 + exponent;
  else if (firstSignificantFraction > 0)
    leading = exponent - firstSignificantFraction;
  else
    return false;  // zero, however written
  if (leading < 308) return false;  // below 1e308
  if (leading > 308) return true;   // 1e309 and more
  double value;
  auto read = std::from_chars(number.data(), number.data() + number.size(), value);
  return read.ec == std::errc::result_out_of_range;
}

// One pass over a whole text: checks it and notes whether a number in it is beyond a double.
// Recursion is bounded by the nesting limit.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::optional<JsonScan> Scan() {
    SkipBlanks();
    size_t start = at_;
    if (!Value(0)) return std::nullopt;
    size_t end = at_;
    SkipBlanks();
    if (at_ != text_.size()) return std::nullopt;
    return JsonScan{{start, end - start}, beyondDouble_};
  }

 private:
  bool Peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
  bool PeekDigit() const { return at_ < text_.size() && IsDigit(text_[at_]); }
  void SkipBlanks() {
    while (at_ < text_.size() && IsBlank(text_[at_])) ++at_;
  }

  bool Value(size_t depth) {
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{':
        return Object(depth + 1);
      case '[':
        return Array(depth + 1);
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

  bool Object(size_t depth) {
    if (depth > kMaxNesting) return false;
    ++at_;
    SkipBlanks();
    if (Peek('}')) {
      ++at_;
      return true;
    }
    for (;;) {
      if (!Peek('"') || !String()) return false;
      SkipBlanks();
      if (!Peek(':')) return false;
      ++at_;
      SkipBlanks();
      if (!Value(depth)) return false;
      SkipBlanks();
      if (Peek('}')) {
        ++at_;
        return true;
      }
      if (!Peek(',')) return false;
      ++at_;
      SkipBlanks();
    }
  }

  bool Array(size_t depth) {
    if (depth > kMaxNesting) return false;
    ++at_;
    SkipBlanks();
    if (Peek(']')) {
      ++at_;
      return true;
    }
    for (;;) {
      if (!Value(depth)) return false;
      SkipBlanks();
      if (Peek(']')) {
        ++at_;
        return true;
      }
      if (!Peek(',')) return false;
      ++at_;
      SkipBlanks();
    }
  }

  // The text is valid UTF-8 already: what is left to check are control characters and escapes.
  bool String() {
    ++at_;  // the opening quote
    while (at_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!Escape()) return false;
      } else {
        ++at_;
      }
    }
    return false;
  }

  // A surrogate is escaped only as a pair, high then low: alone, it names no character and the
  // parser refuses it.
  bool Escape() {
    if (at_ + 1 >= text_.size()) return false;
    char kind = text_[at_ + 1];
    if (kind != 'u') {
      if (std::strchr("\"\\/bfnrt", kind) == nullptr || kind == '\0') return false;
      at_ += 2;
      return true;
    }
    int unit = EscapedUtf16Unit(text_, at_);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    at_ += 6;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int low = EscapedUtf16Unit(text_, at_);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      at_ += 6;
    }
    return true;
  }

  bool Literal(std::string_view literal) {
    if (text_.substr(at_, literal.size()) != literal) return false;
    at_ += literal.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? — a leading zero followed by a digit ends the
  // number at the zero, and the digit then fails where the caller expects what follows a value.
  bool Number() {
    size_t start = at_;
    if (Peek('-')) ++at_;
    if (!PeekDigit()) return false;
    if (Peek('0')) {
      ++at_;
    } else {
      while (PeekDigit()) ++at_;
    }
    if (Peek('.')) {
      ++at_;
      if (!PeekDigit()) return false;
      while (PeekDigit()) ++at_;
    }
    if (Peek('e') || Peek('E')) {
      ++at_;
      if (Peek('+') || Peek('-')) ++at_;
      if (!PeekDigit()) return false;
      while (PeekDigit()) ++at_;
    }
    if (!beyondDouble_ && NumberBeyondDouble(text_.substr(start, at_ - start))) beyondDouble_ = true;
    return true;
  }

  std::string_view text_;
  size_t at_ = 0;
  bool beyondDouble_ = false;
};

size_t SkipBlanksFrom(std::string_view text, size_t at) {
  while (at < text.size() && IsBlank(text[at])) ++at;
  return at;
}

// Past the closing quote of the string whose opening quote is at `at`: the first quote after it
// that follows an even number of backslashes.
size_t StringEnd(std::string_view text, size_t at) {
  size_t from = at + 1;
  while (from < text.size()) {
    const void* quote = std::memchr(text.data() + from, '"', text.size() - from);
    if (quote == nullptr) break;
    size_t end = static_cast<size_t>(static_cast<const char*>(quote) - text.data());
    size_t backslashes = 0;
    while (end - backslashes > at + 1 && text[end - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return end + 1;
    from = end + 1;
  }
  return text.size();
}

// Past the end of the value that starts at `at`.
size_t ValueEnd(std::string_view text, size_t at) {
  char first = text[at];
  if (first == '"') return StringEnd(text, at);
  if (first == '{' || first == '[') {
    size_t depth = 0;
    for (size_t i = at; i < text.size();) {
      char c = text[i];
      if (c == '"') {
        i = StringEnd(text, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return text.size();
  }
  size_t i = at;  // a number or a literal: up to what follows a value
  while (i < text.size() && !IsBlank(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
  return i;
}

}  // namespace

std::optional<JsonScan> ScanJson(std::string_view text) {
  if (!IsValidUtf8(text)) return std::nullopt;
  return Scanner(text).Scan();
}

void ForEachMember(std::string_view text, JsonSpan object, const std::function<bool(const JsonMemberSpan&)>& visit) {
  if (object.size < 2 || text[object.at] != '{') return;
  size_t end = object.at + object.size;
  size_t at = SkipBlanksFrom(text, object.at + 1);
  if (at >= end || text[at] == '}') return;
  for (;;) {
    JsonMemberSpan member;
    size_t nameEnd = StringEnd(text, at);
    member.name = {at, nameEnd - at};
    at = SkipBlanksFrom(text, nameEnd) + 1;  // past the colon
    at = SkipBlanksFrom(text, at);
    size_t valueEnd = ValueEnd(text, at);
    member.value = {at, valueEnd - at};
    if (!visit(member)) return;
    at = SkipBlanksFrom(text, valueEnd);
    if (at >= end || text[at] != ',') return;
    at = SkipBlanksFrom(text, at + 1);
  }
}

bool StringSays(std::string_view string, std::string_view ascii) {
  if (string.size() < 2) return false;
  size_t i = 1, last = string.size() - 1, j = 0;  // between the quotes
  while (i < last) {
    char c = string[i];
    if (c != '\\') {
      ++i;
    } else if (string[i + 1] == 'u') {
      int unit = EscapedUtf16Unit(string, i);
      if (unit < 0 || unit >= 0x80) return false;  // no ASCII character
      c = static_cast<char>(unit);
      i += 6;
    } else {
      static constexpr std::string_view kEscaped = "\"\\/bfnrt", kMeant = "\"\\/\b\f\n\r\t";
      size_t kind = kEscaped.find(string[i + 1]);
      if (kind == std::string_view::npos) return false;
      c = kMeant[kind];
      i += 2;
    }
    if (j >= ascii.size() || ascii[j] != c) return false;
    ++j;
  }
  return j == ascii.size();
}

bool TextHoldsNumberJsonCannotCarry(std::string_view value) {
  for (size_t i = 0; i < value.size();) {
    char c = value[i];
    if (c == '"') {
      i = StringEnd(value, i);
    } else if (c == '-' || IsDigit(c)) {
      size_t end = ValueEnd(value, i);
      if (NumberBeyondDouble(value.substr(i, end - i))) return true;
      i = end;
    } else {
      ++i;
    }
  }
  return false;
}

void AppendCompact(std::string& out, std::string_view value) {
  for (size_t i = 0; i < value.size();) {
    char c = value[i];
    if (c == '"') {
      size_t end = StringEnd(value, i);
      out.append(value.data() + i, end - i);
      i = end;
    } else if (IsBlank(c)) {
      ++i;
    } else {
      size_t run = i + 1;
      while (run < value.size() && value[run] != '"' && !IsBlank(value[run])) ++run;
      out.append(value.data() + i, run - i);
      i = run;
    }
  }
}

}  // namespace wire
