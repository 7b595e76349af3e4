// Two JSON texts that say the same compare equal, whatever the notation of their numbers.
#include <gtest/gtest.h>

#include "wire/json_values.h"
#include "wire/json_wire.h"

namespace {

// Both texts are parsed before they are compared, so they must be valid JSON.
struct Case {
  const char* a;
  const char* b;
  bool same;
};

TEST(SameJson, ComparesNumbersByValueAndEverythingElseExactly) {
  // The large numbers catch comparisons made through the wrong type. 18446744073709551615 is
  // 2^64-1, which has the same 64 bits as -1. 9007199254740993 is 2^53+1, which no double can
  // hold: turned into one it would round to 2^53 and wrongly equal the other side.
  const Case cases[] = {
      {"1", "1.0", true},
      {"100", "1e2", true},
      {"100", "100.0", true},
      {"0", "-0.0", true},
      {"-0", "0", true},
      {"-5", "-5.0", true},
      {"1.5", "1.50", true},
      {"1", "1.5", false},
      {"1", "2", false},
      {"18446744073709551615", "-1", false},
      {"9223372036854775807", "9223372036854775807.0", false},  // the double is 2^63, one more
      {"9007199254740993", "9007199254740992.0", false},
      {"1", "\"1\"", false},
      {"true", "1", false},
      {"null", "0", false},
      {"\"a\"", "\"a\"", true},
      {"\"a\"", "\"A\"", false},
      {"[1,2]", "[1.0,2e0]", true},
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1,1]", false},
      {R"({"a":1,"b":{"c":[1.0]}})", R"({"b":{"c":[1]},"a":1.0})", true},
      {R"({"a":1})", R"({"a":1,"b":1})", false},
      {R"({"a":1})", R"({"b":1})", false},
      {R"({"minimum":0,"maximum":100})", R"({"minimum":0.0,"maximum":1e2})", true},
      // A text may name a member twice; the library keeps both, so both count.
      {R"({"d":"x","d":"y"})", R"({"d":"x","d":"y"})", true},
      {R"({"d":"x","d":"y"})", R"({"d":"y","d":"x"})", true},
      {R"({"d":1,"d":[2]})", R"({"d":[2.0],"d":1.0})", true},
      {R"({"d":"x","d":"y"})", R"({"d":"x","d":"x"})", false},
      {R"({"d":"x","d":"x"})", R"({"d":"x","e":"x"})", false},
      {R"({"a":1,"d":"x","d":"y","z":2})", R"({"z":2,"d":"y","a":1,"d":"x"})", true},
  };
  // Each pair is compared both ways round, because a walk over one side only can miss what the
  // other has in addition. With {"a":1} on the left, each of its members is found in
  // {"a":1,"b":1}, though the objects differ.
  for (const auto& c : cases) {
    auto a = wire::ParseJson(c.a);
    auto b = wire::ParseJson(c.b);
    EXPECT_EQ(wire::SameJson(a, b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(wire::SameJson(b, a), c.same) << c.b << " vs " << c.a;
  }
}

}  // namespace
