// Members of a JSON object given as text, changed without building its tree: an answer written
// as text (the tools/list answer, a product's large result) gets a few members of its own
// spliced in where name order puts them, as the JSON library would have placed them.
//
// Thread contract: pure functions of their arguments.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wire {

// Where a member's value lies in the text: [begin, end).
struct TextSpan {
  size_t begin = 0;
  size_t end = 0;
};

// The value of the top-level member of that name of a JSON object text; nullopt when the object
// has none. Throws std::runtime_error when the text is not a JSON object.
std::optional<TextSpan> FindMemberValue(std::string_view objectText, std::string_view name);

// The object text with each (name, compact JSON value text) set: a member of that name has its
// value replaced, any other name is inserted before the first member whose name sorts after it
// (UTF-16 code unit order). Names must be ASCII. Throws std::runtime_error when the text is not
// a JSON object.
std::string SetMembers(std::string_view objectText, std::vector<std::pair<std::string, std::string>> members);

// Names are compared below as the JSON library reads them, escapes resolved.

// Takes the value of the member `inner` of the top-level member `outer` out of the text without a
// copy of it, when the text is one strict JSON value (ScanJson, wire/json_scan.h), both names
// occur once where they are looked for and the value is an object: the text is left with {} in
// the value's place, and the value's text comes back in what was the text's own buffer. nullopt,
// and the text unchanged, otherwise. For a request whose one large part is passed on as it was
// written, while the rest is read into a tree.
std::optional<std::string> TakeOutObjectMember(std::string& text, std::string_view outer, std::string_view inner);

// Removes, in place, every top-level member of that name whose value is a string from the
// object text (one ScanJson accepted, the object alone from its { to its }), and gives back the value's text of the
// first of them (quotes and escapes as written); nullopt, and the text unchanged, when there is
// none. The members kept keep their own text; only the blanks between members go.
std::optional<std::string> TakeStringMembers(std::string& objectText, std::string_view name);

}  // namespace wire
