// What ships for Windows, tried as a user would: the per-user MSI installed, upgraded in place
// and uninstalled with wine's msiexec, and the MCP bundle read back with the bundle tool. The
// check script names the files (HUB_MSI, HUB_LATER_MSI: the same files as a later version,
// HUB_BUNDLE, HUB_BUNDLE_TOOL); the .exe of the zip is HUB_WINDOWS_EXE.
//
// Where wine differs from Windows: its msiexec lists a per-user product under HKLM's Uninstall
// key (Windows under HKCU's), so both are searched; and every wine program runs with the
// rights of an administrator, so that the MSI needs none is read from its summary instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/loopback_server.h"
#include "wine/wine_support.h"
#include "wire/json.h"

using namespace testsupport;
using namespace winesupport;

namespace {

constexpr auto kWineLimit = std::chrono::seconds(60);
constexpr const char* kProductName = "Zelmora MCP hub";

std::string Required(const char* name) {
  auto value = ScriptVariable(name);
  if (!value) throw std::runtime_error(std::string(name) + " is not set (scripts/windows-check.sh sets it)");
  return *value;
}

std::string InstallFolder() {
  return (std::filesystem::path(LocalDataFolder()).parent_path() / "Programs" / "Zelmora").string();
}

// The value of a property of an MSI's Property table, as msiinfo exports it.
std::string MsiProperty(const std::string& msi, const std::string& name) {
  auto [code, table] = RunProgram({"/usr/bin/msiinfo", "export", msi, "Property"});
  EXPECT_EQ(code, 0) << table;
  size_t at = table.find("\n" + name + "\t");
  if (at == std::string::npos) return {};
  at += name.size() + 2;
  return table.substr(at, table.find_first_of("\r\n", at) - at);
}

// The entries of the installed apps that name the hub: the values of each key that `reg query /s`
// lists under the Uninstall keys of the user and of the machine.
std::vector<std::map<std::string, std::string>> InstalledHubEntries() {
  std::vector<std::map<std::string, std::string>> entries;
  for (const char* root : {"HKCU", "HKLM"}) {
    auto [code, text] =
        RunWineForOutput({"reg", "query", std::string(root) + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "/s"});
    (void)code;  // a missing key is no entry
    std::map<std::string, std::string> entry;
    auto flush = [&] {
      if (entry.count("DisplayName") != 0 && entry["DisplayName"] == kProductName) entries.push_back(entry);
      entry.clear();
    };
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      start = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("HKEY_", 0) == 0) {
        flush();
        entry["key"] = line;
        continue;
      }
      // "    DisplayName    REG_SZ    Zelmora MCP hub": name, type and value apart by four spaces.
      std::vector<std::string> fields;
      for (size_t at = 0; at < line.size();) {
        size_t gap = line.find("    ", at);
        if (gap != at) fields.push_back(line.substr(at, gap == std::string::npos ? std::string::npos : gap - at));
        if (gap == std::string::npos) break;
        at = line.find_first_not_of(' ', gap);
        if (at == std::string::npos) break;
      }
      if (fields.size() >= 2) entry[fields[0]] = fields.size() >= 3 ? fields[2] : "";
    }
    flush();
  }
  return entries;
}

// Product codes of the hub that Windows Installer has registered for this user.
std::string UserProductRegistrations() {
  return RunWineForOutput({"reg", "query", "HKCU\\Software\\Microsoft\\Installer\\Products", "/s"}).second;
}

void UninstallEveryHub() {
  for (const auto& entry : InstalledHubEntries()) {
    auto key = entry.at("key");
    auto code = key.substr(key.rfind('\\') + 1);
    RunWine({"msiexec", "/x", code, "/qn"});
  }
}

TEST(WineInstaller, InstallsForTheUserUpgradesInPlaceAndUninstallsLeavingTheHubsOwnDataAlone) {
  std::string earlier = Required("HUB_MSI"), later = Required("HUB_LATER_MSI");
  std::string earlierVersion = MsiProperty(earlier, "ProductVersion");
  std::string laterVersion = MsiProperty(later, "ProductVersion");
  ASSERT_FALSE(earlierVersion.empty());
  ASSERT_NE(earlierVersion, laterVersion);

  // A package that needs no administrator: no ALLUSERS, and the summary's word count says so
  // (bit 3: elevated privileges are not required).
  EXPECT_EQ(MsiProperty(earlier, "ALLUSERS"), "");
  auto [infoCode, summary] = RunProgram({"/usr/bin/msiinfo", "suminfo", earlier});
  ASSERT_EQ(infoCode, 0) << summary;
  size_t source = summary.find("Source: ");
  ASSERT_NE(source, std::string::npos) << summary;
  EXPECT_NE(std::stoi(summary.substr(source + 8)) & 8, 0) << summary;

  UninstallEveryHub();
  std::error_code ignored;
  std::filesystem::remove_all(InstallFolder(), ignored);
  ClearLocalDataFolder();

  ASSERT_EQ(RunWine({"msiexec", "/i", WindowsPathOf(earlier), "/qn"}), 0);
  std::string installedExe = InstallFolder() + "/ZelmoraMCPHub.exe";
  ASSERT_TRUE(std::filesystem::exists(installedExe));
  EXPECT_EQ(FileBytes(installedExe), FileBytes(HubExe())) << "the MSI installs the zip's .exe";
  for (const char* text : {"README.txt", "LICENSE.txt", "THIRD-PARTY-NOTICES.txt"})
    EXPECT_TRUE(std::filesystem::exists(InstallFolder() + "/" + text)) << text;
  auto entries = InstalledHubEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["DisplayVersion"], earlierVersion);
  EXPECT_EQ(entries[0]["Publisher"], "Zelmora");
  EXPECT_NE(entries[0]["Comments"].find("a running ZelmoraMCPHub.exe cannot be replaced"), std::string::npos);
  EXPECT_NE(UserProductRegistrations().find("ZelmoraMCPHub.ico"), std::string::npos) << "the entry's icon";

  // The installed hub serves a client.
  {
    testsupport::Subprocess::Options options;
    options.argv = {"/usr/bin/wine", installedExe};
    options.env = WineEnvironment();
    options.env["ZELMORAMCPHUB_PORT"] = std::to_string(FreeListenerPort());
    Subprocess hub(options);
    hub.WriteLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    EXPECT_EQ(hub.ReadLine(kWineLimit), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    hub.CloseStdin();
    EXPECT_TRUE(EndedCleanly(hub, kWineLimit));
  }

  // What the hub keeps of its own, which the installer must never touch.
  RegAdd("Software\\Zelmora", "MaxTraceFiles2", "7");
  std::string trace = FileBytes(LocalDataFolder() + "/ZelmoraMCPHubTrace.log");
  ASSERT_FALSE(trace.empty());
  WriteFile(LocalDataFolder() + "/ZelmoraMCPHub.catalog.json", "{\"kept\":true}");
  auto expectHubDataKept = [&](const char* when) {
    EXPECT_EQ(FileBytes(LocalDataFolder() + "/ZelmoraMCPHubTrace.log"), trace) << when;
    EXPECT_EQ(FileBytes(LocalDataFolder() + "/ZelmoraMCPHub.catalog.json"), "{\"kept\":true}") << when;
    auto [code, values] = RunWineForOutput({"reg", "query", "HKCU\\Software\\Zelmora", "/v", "MaxTraceFiles2"});
    EXPECT_EQ(code, 0) << when;
    EXPECT_NE(values.find("REG_SZ    7"), std::string::npos) << when << ": " << values;
  };

  ASSERT_EQ(RunWine({"msiexec", "/i", WindowsPathOf(later), "/qn"}), 0);
  entries = InstalledHubEntries();
  ASSERT_EQ(entries.size(), 1u) << "the later version replaced the earlier one";
  EXPECT_EQ(entries[0]["DisplayVersion"], laterVersion);
  EXPECT_EQ(FileBytes(installedExe), FileBytes(HubExe()));
  expectHubDataKept("after the upgrade");

  ASSERT_EQ(RunWine({"msiexec", "/x", WindowsPathOf(later), "/qn"}), 0);
  EXPECT_TRUE(InstalledHubEntries().empty());
  EXPECT_FALSE(std::filesystem::exists(InstallFolder())) << "the install folder goes with the hub";
  EXPECT_EQ(UserProductRegistrations().find("ZelmoraMCPHub.ico"), std::string::npos);
  expectHubDataKept("after the uninstall");
  RegDeleteValues("Software\\Zelmora");
}

TEST(WineBundle, HoldsTheZipsExecutableAndAManifestTheBundleToolAccepts) {
  std::string bundle = Required("HUB_BUNDLE"), tool = Required("HUB_BUNDLE_TOOL");
  auto [infoCode, info] = RunProgram({"/usr/bin/env", "node", tool, "info", bundle});
  EXPECT_EQ(infoCode, 0) << info;
  EXPECT_NE(info.find("Size:"), std::string::npos) << info;

  TempDir unpacked;
  auto [unpackCode, unpackOutput] = RunProgram({"/usr/bin/env", "node", tool, "unpack", bundle, unpacked.path()});
  ASSERT_EQ(unpackCode, 0) << unpackOutput;
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(unpacked.path()))
    files.insert(entry.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"LICENSE.txt", "THIRD-PARTY-NOTICES.txt", "ZelmoraMCPHub.exe", "icon.png",
                                          "manifest.json"}))
      << "no debug file, nothing of the build";
  EXPECT_EQ(FileBytes(unpacked / "ZelmoraMCPHub.exe"), FileBytes(HubExe())) << "the same .exe as the zip";

  auto [validateCode, validation] = RunProgram({"/usr/bin/env", "node", tool, "validate", unpacked / "manifest.json"});
  EXPECT_EQ(validateCode, 0) << validation;
  EXPECT_NE(validation.find("Manifest schema validation passes"), std::string::npos) << validation;

  auto manifest = wire::ParseJson(FileBytes(unpacked / "manifest.json"));
  auto text = [&](std::initializer_list<const char*> path) {
    const web::json::value* at = &manifest;
    for (const char* key : path) {
      at = wire::Find(*at, key);
      if (at == nullptr) return std::string("(missing)");
    }
    return at->is_string() ? wire::Text(*at) : wire::SerializeJson(*at);
  };
  EXPECT_EQ(text({"server", "type"}), "binary");
  EXPECT_EQ(text({"server", "entry_point"}), "ZelmoraMCPHub.exe");
  EXPECT_EQ(text({"server", "mcp_config", "command"}), "${__dirname}/ZelmoraMCPHub.exe");
  EXPECT_EQ(text({"server", "mcp_config", "env", "ZELMORAMCPHUB_GROUP"}), "${user_config.group}");
  EXPECT_EQ(text({"compatibility", "platforms"}), R"(["win32"])");
  EXPECT_EQ(text({"user_config", "group", "type"}), "string");
  EXPECT_EQ(text({"user_config", "group", "required"}), "false");
  EXPECT_EQ(text({"icon"}), "icon.png");
  std::string name = std::filesystem::path(bundle).filename().string();
  EXPECT_EQ(name, "ZelmoraMCPHub-" + text({"version"}) + ".mcpb");
}

}  // namespace
