// The user's settings store (the registry of the current user on Windows).
#pragma once
#include <optional>
#include <string>

namespace platform {

// The string value valueName under the key path (spelled with backslashes, as
// "Software\\Zelmora"); nothing when the key or value is missing or is not a string.
// Keys and value names are compared ignoring ASCII case. Read afresh at every call.
std::optional<std::string> ReadUserStringValue(const std::string& keyPath, const std::string& valueName);

}  // namespace platform
