// Test support on Windows: the settings a test writes go into the current user's registry, where
// the hub reads them (tests/support/test_settings.h; settings.json's layout of key paths and
// values stands for the keys and values written). Every key written is removed again by the next
// write and when the test program ends.
#include "support/test_settings.h"

#include <windows.h>

#include <cpprest/json.h>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>

#include "platform/windows/wide_text.h"
#include "wire/json.h"
#include "wire/json_wire.h"

namespace testsupport {

namespace {

std::mutex writtenLock;
std::set<std::wstring>& WrittenKeys() {
  static auto* keys = new std::set<std::wstring>;
  return *keys;
}

void RemoveWrittenKeys() {
  std::lock_guard<std::mutex> hold(writtenLock);
  for (const auto& key : WrittenKeys()) ::RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
  WrittenKeys().clear();
}

}  // namespace

const std::string& TestConfigFolder() {
  static const std::string folder = [] {
    ::SetEnvironmentVariableW(L"ZELMORAMCPHUB_PORT", nullptr);
    std::atexit(RemoveWrittenKeys);
    return std::string("HKEY_CURRENT_USER");
  }();
  return folder;
}

void WriteSettingsFile(const std::string& text) {
  (void)TestConfigFolder();
  RemoveWrittenKeys();
  web::json::value root;
  try {
    root = wire::ParseJson(text);
  } catch (const std::exception&) {
    return;  // a malformed file reads as an empty registry
  }
  if (!root.is_object()) return;
  std::lock_guard<std::mutex> hold(writtenLock);
  for (const auto& key_ : wire::Members(root)) {
    std::wstring key = platform::windows::Widen(std::string(key_.name));
    WrittenKeys().insert(key);
    if (!key_.value.is_object()) continue;
    for (const auto& member : wire::Members(key_.value)) {
      const web::json::value& value = member.value;
      std::wstring valueName = platform::windows::Widen(std::string(member.name));
      if (value.is_string()) {
        std::wstring data = platform::windows::Widen(std::string(wire::Text(value)));
        ::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), valueName.c_str(), REG_SZ, data.c_str(),
                          static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
      } else {
        DWORD number = value.is_number() ? static_cast<DWORD>(value.as_double()) : 0;
        ::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), valueName.c_str(), REG_DWORD, &number, sizeof number);
      }
    }
  }
}

void WriteListenerPorts(const std::map<std::string, std::string>& portsByProduct) {
  auto root = web::json::value::object();
  for (const auto& [product, port] : portsByProduct) {
    auto values = web::json::value::object();
    wire::Set(values, "AIListenerPort", wire::String(port));
    wire::Set(root, "SOFTWARE\\Zelmora\\" + product + "\\User_Settings", values);
  }
  WriteSettingsFile(wire::SerializeJson(root));
}

void ClearSettings() { WriteSettingsFile("{}"); }

}  // namespace testsupport
