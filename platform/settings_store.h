// The user's settings store (the registry of the current user on Windows).
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// The string value valueName under the key path (spelled with backslashes, as
// "Software\\Zelmora"); nothing when the key or value is missing or is not a string.
// Keys and value names are compared ignoring ASCII case. Read afresh at every call.
std::optional<std::string> ReadUserStringValue(const std::string& keyPath, const std::string& valueName);

// Several values (key path, value name) read together, each as ReadUserStringValue reads it, in
// the order asked: a store kept in one file is read once for all of them.
std::vector<std::optional<std::string>> ReadUserStringValues(
    const std::vector<std::pair<std::string, std::string>>& wanted);

}  // namespace platform
