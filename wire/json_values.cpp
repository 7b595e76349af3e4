// Comparing JSON values by what they say, and checking that they can be written.
#include "wire/json_values.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace wire {

namespace {

// An integral number against a floating-point one: equal only when the double is that very integer.
bool SameIntegerAsDouble(const web::json::number& integer, double d) {
  if (!std::isfinite(d) || std::floor(d) != d) return false;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (integer.is_int64()) return d >= -kTwo63 && d < kTwo63 && static_cast<int64_t>(d) == integer.to_int64();
  return d >= 0 && d < 2 * kTwo63 && static_cast<uint64_t>(d) == integer.to_uint64();
}

bool SameNumber(const web::json::number& a, const web::json::number& b) {
  if (a.is_integral() && b.is_integral()) {
    if (a.is_int64() && b.is_int64()) return a.to_int64() == b.to_int64();
    if (a.is_uint64() && b.is_uint64()) return a.to_uint64() == b.to_uint64();
    return false;  // one below zero, the other beyond the signed range
  }
  if (a.is_integral()) return SameIntegerAsDouble(a, b.to_double());
  if (b.is_integral()) return SameIntegerAsDouble(b, a.to_double());
  return a.to_double() == b.to_double();
}

using MemberList = std::vector<decltype(&*std::declval<const web::json::object&>().begin())>;

MemberList MembersByName(const web::json::object& object) {
  MemberList members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::stable_sort(members.begin(), members.end(), [](const auto* l, const auto* r) { return l->first < r->first; });
  return members;
}

// A text may name a member twice, and the library keeps every one (its lookup by name finds only
// one of them): members are compared as lists sorted by name, and within a run of one name each
// member must find its own equal partner, in any order.
bool SameObject(const web::json::object& a, const web::json::object& b) {
  if (a.size() != b.size()) return false;
  MemberList x = MembersByName(a), y = MembersByName(b);
  for (size_t start = 0; start < x.size();) {
    size_t end = start + 1;
    while (end < x.size() && x[end]->first == x[start]->first) ++end;
    for (size_t i = start; i < end; ++i)
      if (y[i]->first != x[start]->first) return false;
    if (end < y.size() && y[end]->first == x[start]->first) return false;
    std::vector<bool> paired(end - start, false);
    for (size_t i = start; i < end; ++i) {
      bool found = false;
      for (size_t j = start; j < end && !found; ++j) {
        if (!paired[j - start] && SameJson(x[i]->second, y[j]->second)) paired[j - start] = found = true;
      }
      if (!found) return false;
    }
    start = end;
  }
  return true;
}

}  // namespace

bool SameJson(const web::json::value& a, const web::json::value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case web::json::value::Number:
      return SameNumber(a.as_number(), b.as_number());
    case web::json::value::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!SameJson(x.at(i), y.at(i))) return false;
      return true;
    }
    case web::json::value::Object:
      return SameObject(a.as_object(), b.as_object());
    default:
      return a == b;  // strings, booleans and null the library compares as they are
  }
}

bool HoldsNumberJsonCannotCarry(const web::json::value& value) {
  switch (value.type()) {
    case web::json::value::Number: {
      const auto& number = value.as_number();
      return !number.is_integral() && !std::isfinite(number.to_double());
    }
    case web::json::value::Array:
      for (const auto& element : value.as_array())
        if (HoldsNumberJsonCannotCarry(element)) return true;
      return false;
    case web::json::value::Object:
      for (const auto& member : value.as_object())
        if (HoldsNumberJsonCannotCarry(member.second)) return true;
      return false;
    default:
      return false;
  }
}

}  // namespace wire
