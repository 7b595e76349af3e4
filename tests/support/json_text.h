// Test support: the small helpers many tests share, for JSON values and lists of names.
#pragma once
#include <algorithm>
#include <cpprest/json.h>
#include <string>
#include <vector>

#include "wire/json.h"
#include "wire/json_wire.h"

namespace testsupport {

// JSON text as a value, read by the hub's own strict parser.
inline web::json::value Json(const std::string& text) { return wire::ParseJson(text); }

// The clientInfo object of an MCP client; the tests' plain client unless named otherwise.
inline web::json::value ClientInfo(const std::string& name = "test client", const std::string& version = "1") {
  return Json(R"({"name":)" + wire::SerializeJson(wire::String(name)) + R"(,"version":)" +
              wire::SerializeJson(wire::String(version)) + "}");
}

inline bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace testsupport
