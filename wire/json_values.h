// What a JSON value holds, looked at as a whole: whether two values say the same (numbers
// compared by their value, whatever their notation), and whether a value can be written as JSON.
//
// A product may write an integral number with a fraction or an exponent (1.0, 1e2, -0.0), the JSON
// library reads it as a floating-point number, and its own comparison then finds it unequal to
// the integer it wrote back into the cache file: every start would relearn an unchanged list.
//
// Thread contract: a pure function of the values given.
#pragma once
#include <cpprest/json.h>

namespace wire {

// Equal types and values; numbers equal in value (1 and 1.0, 0 and -0.0); object members by name,
// in any order; arrays element by element.
bool SameJson(const web::json::value& a, const web::json::value& b);

// Whether the value holds a number that no JSON text can carry: the library reads 1e400 as
// infinity, and a value holding it can be read but never written again.
bool HoldsNumberJsonCannotCarry(const web::json::value& value);

}  // namespace wire
