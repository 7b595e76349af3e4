// What the fuzz targets share: the check that stops a run, and the comparison of two JSON values
// by what they mean rather than by how they are written. Unlike wire::SameJson, which the hub
// uses on values it holds, this one also pairs up members of one name in a parsed text (the
// library keeps duplicates, and its lookup by name finds only one of them).
#pragma once
#include <cpprest/json.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "wire/json.h"

namespace fuzz {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

bool SameValue(const web::json::value& a, const web::json::value& b);

// Numbers by value: the writer may spell one shorter on a second round (1.0 as 1, -0 as 0), and
// the parser then keeps it as an integer. Integers are compared exactly, as the library holds them.
inline bool SameNumber(const web::json::number& a, const web::json::number& b) {
  if (a.is_integral() && b.is_integral()) {
    if (a.is_int64() && b.is_int64()) return a.to_int64() == b.to_int64();
    if (a.is_uint64() && b.is_uint64()) return a.to_uint64() == b.to_uint64();
    return false;  // one is negative, the other beyond the signed range
  }
  return a.to_double() == b.to_double();
}

// Objects may hold several members of one name (the library keeps them all, in an order its
// sort does not fix): each member must find an equal one of the same name, one to one.
inline bool SameObject(const web::json::value& a, const web::json::value& b) {
  wire::Members left(a), right(b);
  if (left.size() != right.size()) return false;
  std::vector<bool> used(right.size(), false);
  for (const auto& member : left) {
    bool found = false;
    size_t index = 0;
    for (const auto& other : right) {
      if (!used[index] && member.name == other.name && SameValue(member.value, other.value)) {
        used[index] = true;
        found = true;
        break;
      }
      ++index;
    }
    if (!found) return false;
  }
  return true;
}

inline bool SameValue(const web::json::value& a, const web::json::value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case web::json::value::Number:
      return SameNumber(a.as_number(), b.as_number());
    case web::json::value::Boolean:
      return a.as_bool() == b.as_bool();
    case web::json::value::String:
      return wire::Text(a) == wire::Text(b);
    case web::json::value::Array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!SameValue(a.at(i), b.at(i))) return false;
      return true;
    }
    case web::json::value::Object:
      return SameObject(a, b);
    default:
      return true;  // null
  }
}

}  // namespace fuzz
