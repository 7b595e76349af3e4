// Linux: the user's settings are one JSON file, $XDG_CONFIG_HOME/Zelmora/settings.json, whose
// top-level members are key paths and whose member objects hold the values. The hub never writes it.
#include "platform/settings_store.h"

#include <cpprest/json.h>

#include "platform/files.h"
#include "platform/linux/latin1_text.h"
#include "platform/process.h"

namespace platform {

namespace {

// A variable counts only when it holds an absolute path, so an unset, empty or relative
// XDG_CONFIG_HOME falls through to HOME: with HOME=/home/u the result is
// /home/u/.config/Zelmora/settings.json. When neither is usable there is no path, and the caller
// reports no value.
std::optional<std::string> SettingsFilePath() {
  auto config = EnvironmentVariable("XDG_CONFIG_HOME");
  if (config && !config->empty() && (*config)[0] == '/') return *config + "/Zelmora/settings.json";
  auto home = EnvironmentVariable("HOME");
  if (home && !home->empty() && (*home)[0] == '/') return *home + "/.config/Zelmora/settings.json";
  return std::nullopt;
}


const web::json::value* FindMemberIgnoringCase(const web::json::value& object, const std::string& name) {
  for (const auto& member : object.as_object()) {
    if (linux_text::EqualIgnoringAsciiCase(member.first, name)) return &member.second;
  }
  return nullptr;
}

// The settings file's top-level object; nothing when there is no file or it holds no JSON object.
std::optional<web::json::value> ReadSettingsRoot() {
  auto path = SettingsFilePath();
  if (!path) return std::nullopt;
  auto bytes = ReadWholeFile(*path);
  if (!bytes || !linux_text::IsWellFormedUtf8(*bytes)) return std::nullopt;
  try {
    auto root = web::json::value::parse(*bytes);
    if (!root.is_object()) return std::nullopt;
    return root;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> StringValueOf(const web::json::value& root, const std::string& keyPath,
                                         const std::string& valueName) {
  const auto* key = FindMemberIgnoringCase(root, keyPath);
  if (key == nullptr || !key->is_object()) return std::nullopt;
  const auto* value = FindMemberIgnoringCase(*key, valueName);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

}  // namespace

std::optional<std::string> ReadUserStringValue(const std::string& keyPath, const std::string& valueName) {
  auto root = ReadSettingsRoot();
  if (!root) return std::nullopt;
  return StringValueOf(*root, keyPath, valueName);
}

std::vector<std::optional<std::string>> ReadUserStringValues(
    const std::vector<std::pair<std::string, std::string>>& wanted) {
  std::vector<std::optional<std::string>> values(wanted.size());
  auto root = ReadSettingsRoot();
  if (!root) return values;
  for (size_t i = 0; i < wanted.size(); ++i) values[i] = StringValueOf(*root, wanted[i].first, wanted[i].second);
  return values;
}

}  // namespace platform
