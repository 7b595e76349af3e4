// The seam over the JSON library's values: every operation on a JSON value that takes or gives
// text goes through here, in UTF-8. Owns the naming of members, the making and reading of JSON
// strings and the walk over an object's members. What takes no text (is_object, as_array,
// value::object(), value::number, value::boolean, value::null, comparisons) is used directly.
//
// Nothing outside wire/ names the library's string type, its literal macro or its conversions, and
// nothing hands a std::string to the library's text-taking calls (operator[], at, has_field, erase,
// value::string, as_string, serialize): those are the library's UTF-16 on Windows. Replacing the
// JSON library means changing this folder and the name of the value type, which the rest uses
// directly for what takes no text.
//
// Thread contract: pure functions over the values given; a value is the caller's to guard.
#pragma once
#include <cpprest/json.h>
#include <string>
#include <string_view>

#include "wire/library_text.h"

namespace wire {

// A JSON string holding the UTF-8 text. A text that is not valid UTF-8 is kept as it is on Linux
// (the strict writer refuses it later) and raises JsonError here where the library's text is UTF-16.
inline web::json::value String(std::string_view utf8) { return web::json::value::string(library::ToLibrary(utf8)); }

// The UTF-8 text of a JSON string; throws web::json::json_exception when the value is no string.
inline Utf8Text Text(const web::json::value& string) { return library::FromLibrary(string.as_string()); }

// A UTF-8 text that stays valid as long as the JSON value it was read from: a view of the
// library's own text on Linux, a converted copy where the library's text is UTF-16.
#ifdef _WIN32
using Utf8View = std::string;
#else
using Utf8View = std::string_view;
#endif

// The member of that name; nullptr when the value is no object or has no such member.
inline const web::json::value* Find(const web::json::value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.as_object();
  auto it = members.find(library::ToLibrary(name));
  return it == members.end() ? nullptr : &it->second;
}
inline web::json::value* Find(web::json::value& object, std::string_view name) {
  return const_cast<web::json::value*>(Find(static_cast<const web::json::value&>(object), name));
}

// The member of that name, which must be there: throws web::json::json_exception when the value
// is no object or has no such member (as the library's at does).
inline const web::json::value& At(const web::json::value& object, std::string_view name) {
  return object.at(library::ToLibrary(name));
}
inline web::json::value& At(web::json::value& object, std::string_view name) {
  return object.at(library::ToLibrary(name));
}

// The member of that name, added as null when missing; an object value is made of a null one
// (as the library's operator[] does).
inline web::json::value& Member(web::json::value& object, std::string_view name) {
  return object[library::ToLibrary(name)];
}
// Sets (adds or replaces) the member.
inline void Set(web::json::value& object, std::string_view name, web::json::value member) {
  object[library::ToLibrary(name)] = std::move(member);
}
// Removes the member if there is one (an object only).
inline void Erase(web::json::value& object, std::string_view name) {
  if (Find(object, name) != nullptr) object.erase(library::ToLibrary(name));
}

// The members of an object, each with its UTF-8 name, in the object's order (by name). Throws
// web::json::json_exception when the value is no object.
class Members {
 public:
  struct Entry {
    Utf8Text name;
    const web::json::value& value;
  };
  class iterator {
   public:
    explicit iterator(web::json::object::const_iterator at) : at_(at) {}
    Entry operator*() const { return Entry{library::FromLibrary(at_->first), at_->second}; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator!=(const iterator& other) const { return at_ != other.at_; }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    web::json::object::const_iterator at_;
  };

  explicit Members(const web::json::value& object) : object_(object.as_object()) {}
  iterator begin() const { return iterator(object_.begin()); }
  iterator end() const { return iterator(object_.end()); }
  size_t size() const { return object_.size(); }

 private:
  const web::json::object& object_;
};

// The compact text of a value, UTF-8, members in name order, without the strict checks of
// SerializeJson: for texts that are composed of pieces and checked whole with CheckJsonText.
std::string SerializeUnchecked(const web::json::value& value);

}  // namespace wire
