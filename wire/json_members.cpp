// A one-pass reader of an object's top-level members, and the splice of new ones.
#include "wire/json_members.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "wire/json_scan.h"

namespace wire {

namespace {

// Walks the text of a JSON object once, noting by index where each top-level key and value lies,
// then uses those indexes to find one value or to rebuild the object with members set. The Skip
// functions take an index and return the one just past what they skipped, so ReadMembers can chain
// them. Both public functions start from ReadMembers, and its indexes mean something only against
// the text it was given. The walk looks for boundaries and does not check how a number or literal
// is spelled.
[[noreturn]] void NotAnObject() { throw std::runtime_error("the text is not a JSON object"); }

size_t SkipSpace(std::string_view text, size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return i;
}

// i at the opening quote; the index just past the closing one.
size_t SkipString(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    // The character after a backslash is passed over, so an escaped quote does not end the string
    // and a doubled backslash counts as one pair.
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
  }
  NotAnObject();
}

size_t SkipValue(std::string_view text, size_t i) {
  if (i >= text.size()) NotAnObject();
  if (text[i] == '"') return SkipString(text, i);
  if (text[i] != '{' && text[i] != '[') {
    // A number or literal runs up to a delimiter, which is left for the caller: from index 0 of
    // 12,"a" this returns 2, the comma.
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != ' ' &&
           text[i] != '\t' && text[i] != '\n' && text[i] != '\r')
      ++i;
    return i;
  }
  size_t depth = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      // Brackets inside a string must not count. The minus one offsets the loop's own increment.
      i = SkipString(text, i) - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // The walk starts on an opening bracket, so depth is at least 1 here and cannot wrap: [{}]
      // counts 1, 2, 1, 0.
      if (--depth == 0) return i + 1;
    }
  }
  NotAnObject();
}

void AppendUtf8(std::string& out, unsigned codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    // For example 0xE9 becomes the bytes 0xC3 0xA9.
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

// The name a key's text stands for, in UTF-8 (escapes resolved), to be compared with an ASCII
// name: against ASCII, byte order and UTF-16 code unit order agree.
std::string KeyName(std::string_view quoted) {
  std::string name;
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    char c = quoted[i];
    if (c != '\\') {
      name += c;
      continue;
    }
    char e = quoted[++i];
    switch (e) {
      case 'b': name += '\b'; break;
      case 'f': name += '\f'; break;
      case 'n': name += '\n'; break;
      case 'r': name += '\r'; break;
      case 't': name += '\t'; break;
      case 'u': {
        unsigned unit = std::stoul(std::string(quoted.substr(i + 1, 4)), nullptr, 16);
        // Leaves i on the last hex digit; the loop's increment then moves past the escape.
        i += 4;
        // Any escaped unit at or above 0x80 sorts after every ASCII name, whatever it encodes.
        AppendUtf8(name, unit);
        break;
      }
      default: name += e;
    }
  }
  return name;
}

// The indexes point into the text read: keyBegin is at the key's opening quote and valueEnd is
// just past the value.
struct Member {
  std::string name;
  size_t keyBegin;
  size_t valueBegin;
  size_t valueEnd;
};

std::vector<Member> ReadMembers(std::string_view text) {
  std::vector<Member> members;
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') NotAnObject();
  i = SkipSpace(text, i + 1);
  // The loop below insists on a key, so an empty object has to leave here.
  if (i < text.size() && text[i] == '}') return members;
  for (;;) {
    if (i >= text.size() || text[i] != '"') NotAnObject();
    size_t keyEnd = SkipString(text, i);
    Member member{KeyName(text.substr(i, keyEnd - i)), i, 0, 0};
    i = SkipSpace(text, keyEnd);
    if (i >= text.size() || text[i] != ':') NotAnObject();
    member.valueBegin = SkipSpace(text, i + 1);
    member.valueEnd = SkipValue(text, member.valueBegin);
    members.push_back(std::move(member));
    i = SkipSpace(text, members.back().valueEnd);
    if (i < text.size() && text[i] == ',') {
      i = SkipSpace(text, i + 1);
      continue;
    }
    if (i < text.size() && text[i] == '}') return members;
    NotAnObject();
  }
}

}  // namespace

// The whole object is read before any name is compared, so a malformed later member throws even
// when the name comes earlier. Among repeated names the first wins.
std::optional<TextSpan> FindMemberValue(std::string_view objectText, std::string_view name) {
  for (const Member& member : ReadMembers(objectText)) {
    if (member.name == name) return TextSpan{member.valueBegin, member.valueEnd};
  }
  return std::nullopt;
}

std::string SetMembers(std::string_view objectText, std::vector<std::pair<std::string, std::string>> members) {
  std::sort(members.begin(), members.end());
  std::vector<Member> existing = ReadMembers(objectText);
  std::string out = "{";
  auto append = [&out](std::string_view member) {
    if (out.size() > 1) out += ',';
    out += member;
  };
  auto added = members.begin();
  // A merge of two lists, which relies on the object's members being in name order: setting c and
  // d in {"b":1,"d":2} copies b, inserts c before d, then writes the new d in place of the old.
  for (const Member& member : existing) {
    while (added != members.end() && added->first < member.name) {
      // Name and value go in as given, so the name must need no escaping.
      append("\"" + added->first + "\":" + added->second);
      ++added;
    }
    if (added != members.end() && added->first == member.name) {
      append("\"" + added->first + "\":" + added->second);
      ++added;
      continue;
    }
    append(objectText.substr(member.keyBegin, member.valueEnd - member.keyBegin));
  }
  // What remains sorts after the existing members; for an empty object that is the whole list.
  for (; added != members.end(); ++added) append("\"" + added->first + "\":" + added->second);
  out += '}';
  return out;
}

namespace {

// The value of the only member of that name of the object at `object`; nullopt when there is no
// such member or more than one (which of them the library's tree would hold is its own affair).
std::optional<JsonSpan> OnlyMemberValue(std::string_view text, JsonSpan object, std::string_view name) {
  std::optional<JsonSpan> found;
  bool twice = false;
  ForEachMember(text, object, [&](const JsonMemberSpan& member) {
    if (!StringSays(member.name.Of(text), name)) return true;
    twice = found.has_value();
    found = member.value;
    return !twice;
  });
  if (twice) return std::nullopt;
  return found;
}

}  // namespace

std::optional<std::string> TakeOutObjectMember(std::string& text, std::string_view outer, std::string_view inner) {
  auto scan = ScanJson(text);
  if (!scan) return std::nullopt;
  auto outerValue = OnlyMemberValue(text, scan->value, outer);
  if (!outerValue) return std::nullopt;
  auto value = OnlyMemberValue(text, *outerValue, inner);
  if (!value || text[value->at] != '{') return std::nullopt;
  std::string rest;
  rest.reserve(text.size() - value->size + 2);
  rest.append(text, 0, value->at);
  rest += "{}";
  rest.append(text, value->at + value->size, std::string::npos);
  // The value is moved to the front of the buffer it is in: no second buffer of its size.
  text.resize(value->at + value->size);
  text.erase(0, value->at);
  std::swap(text, rest);
  return rest;
}

std::optional<std::string> TakeStringMembers(std::string& objectText, std::string_view name) {
  std::vector<JsonMemberSpan> kept;
  std::optional<std::string> first;
  JsonSpan object{0, objectText.size()};
  ForEachMember(objectText, object, [&](const JsonMemberSpan& member) {
    bool taken = objectText[member.value.at] == '"' && StringSays(member.name.Of(objectText), name);
    if (!taken) {
      kept.push_back(member);
    } else if (!first) {
      first = std::string(member.value.Of(objectText));
    }
    return true;
  });
  if (!first) return std::nullopt;
  // Each kept member moves towards the front, never past where it was: one pass in place.
  size_t to = 1;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) objectText[to++] = ',';
    size_t from = kept[i].name.at, size = kept[i].value.at + kept[i].value.size - from;
    std::memmove(&objectText[to], &objectText[from], size);
    to += size;
  }
  objectText[to++] = '}';
  objectText.resize(to);
  return first;
}

}  // namespace wire
