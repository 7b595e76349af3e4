// Test support: a private settings store for the test process.
#include "support/test_settings.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cpprest/json.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "wire/json.h"
#include "wire/json_wire.h"

namespace testsupport {

// Gives the test process a settings folder of its own and replaces the settings file in it. The
// first call creates the folder, changes the environment and registers the removal at exit; the
// writers ask for the folder by this function, so a first write does that setup too.
const std::string& TestConfigFolder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/zelmora-settings-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    std::string path = pattern;
    ::mkdir((path + "/Zelmora").c_str(), 0700);
    ::setenv("XDG_CONFIG_HOME", path.c_str(), 1);
    ::unsetenv("ZELMORAMCPHUB_PORT");
    // Constructed before atexit is called, so it is destroyed only after the handler has run and
    // can still be read there.
    static std::string removed;
    removed = path;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removed, ignored);
    });
    return path;
  }();
  return folder;
}

void WriteSettingsFile(const std::string& text) {
  std::string target = TestConfigFolder() + "/Zelmora/settings.json";
  std::string temporary = target + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // rename swaps the file in one step, so a reader finds the old text or the new one. The block
  // above has closed, and so flushed, the stream by then.
  std::rename(temporary.c_str(), target.c_str());
}

void WriteListenerPorts(const std::map<std::string, std::string>& portsByProduct) {
  auto root = web::json::value::object();
  for (const auto& [product, port] : portsByProduct) {
    auto values = web::json::value::object();
    wire::Set(values, "AIListenerPort", wire::String(port));
    root["SOFTWARE\\Zelmora\\" + product + "\\User_Settings"] = values;
  }
  WriteSettingsFile(wire::SerializeJson(root));
}

void ClearSettings() { WriteSettingsFile("{}"); }

}  // namespace testsupport
