// A JSON text read without building a tree of it: checked whole, its parts found as spans of the
// text, and copied compactly. For answers too large to hold as a tree beside their text, which
// costs several times the text's size.
//
// The scan accepts JSON in its strict form (RFC 8259) and nothing more, and what it accepts
// ParseJson accepts too and reads alike: valid UTF-8; escapes of surrogates only in pairs; nesting
// at most as deep as the parser takes (128 arrays or objects); members of one name more than once,
// all of them kept. What the JSON library's parser reads beyond that form (comments, leading
// zeros, form feeds as blanks) the scan refuses: such a text is for ParseJson to judge.
//
// Thread contract: pure functions over the text given; any thread.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wire {

// A part of a text: where it starts and how many bytes it takes.
struct JsonSpan {
  size_t at = 0;
  size_t size = 0;
  std::string_view Of(std::string_view text) const { return text.substr(at, size); }
};

struct JsonScan {
  JsonSpan value;  // the value without the blanks around it
  // Whether a number anywhere in the text is beyond what JSON can carry: the parser reads 1e400
  // as infinity, and a value holding it cannot be written again.
  bool holdsNumberJsonCannotCarry = false;
};

// The text checked as one strict JSON value; nullopt when it is not one.
std::optional<JsonScan> ScanJson(std::string_view text);

// The functions below take a text that ScanJson accepted, or the span of a value in one.

struct JsonMemberSpan {
  JsonSpan name;  // the name's string, quotes included, escapes as written
  JsonSpan value;
};

// Calls visit with each member of the object at `object`, in the text's order, until visit
// returns false. Nothing when the span is no object.
void ForEachMember(std::string_view text, JsonSpan object, const std::function<bool(const JsonMemberSpan&)>& visit);

// Whether a string (quotes included) says the ASCII text given once its escapes are read:
// "\u0069sError" says isError.
bool StringSays(std::string_view string, std::string_view ascii);

// Whether a value holds a number beyond what JSON can carry (1e400, a 400-digit integer).
bool TextHoldsNumberJsonCannotCarry(std::string_view value);

// Appends the value without the blanks between its tokens: compact, on one line, as the hub
// writes JSON. Strings are copied as they are written, escapes included.
void AppendCompact(std::string& out, std::string_view value);

}  // namespace wire
