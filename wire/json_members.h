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

}  // namespace wire
