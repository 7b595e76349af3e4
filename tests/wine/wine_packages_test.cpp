// What ships for Windows, tried as a user would: the per-user MSI installed, upgraded in place
// and uninstalled with wine's msiexec, and the MCP bundle read back with the bundle tool. The
// check script names the files (HUB_MSI, HUB_LATER_MSI: the same files as a later version,
// HUB_BUNDLE, HUB_BUNDLE_TOOL, HUB_VERSION: the four-part version of the files, HUB_LINK_MAP: the
// linker's map of the .exe); the .exe of the zip is HUB_WINDOWS_EXE. The MSI's tables are also
// checked against the rules of Windows Installer's validation that msitools cannot run.
//
// Where wine differs from Windows: its msiexec lists a per-user product under HKLM's Uninstall
// key (Windows under HKCU's), so both are searched; and every wine program runs with the
// rights of an administrator, so that the MSI needs none is read from its summary instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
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

// The release version of the packages made from the four-part version A.B.C.D: A.B.(C*1000+D).
std::string ReleaseVersion(const std::string& version) {
  std::vector<int> fields;
  for (size_t at = 0;;) {
    size_t dot = version.find('.', at);
    fields.push_back(std::stoi(version.substr(at, dot == std::string::npos ? std::string::npos : dot - at)));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  if (fields.size() != 4) return "(not four fields: " + version + ")";
  return std::to_string(fields[0]) + "." + std::to_string(fields[1]) + "." + std::to_string(fields[2] * 1000 + fields[3]);
}

// The width of a square PNG image (from its header); -1 when it is no PNG or not square.
int PngSide(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return -1;
  auto big32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return static_cast<int>(v);
  };
  return big32(16) == big32(20) ? big32(16) : -1;
}

// The entries of the installed apps that name the hub: the values of each key that `reg query /s`
// lists under the Uninstall keys of the user and of the machine, those of one product code in both
// taken together (wine writes its own values under HKLM, the MSI's own DisplayIcon goes to HKCU).
std::vector<std::map<std::string, std::string>> InstalledHubEntries() {
  std::map<std::string, std::map<std::string, std::string>> byCode;
  for (const char* root : {"HKCU", "HKLM"}) {
    auto [code, text] =
        RunWineForOutput({"reg", "query", std::string(root) + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "/s"});
    (void)code;  // a missing key is no entry
    std::map<std::string, std::string> entry;
    auto flush = [&] {
      if (entry.count("key") != 0) {
        auto& merged = byCode[entry["key"].substr(entry["key"].rfind('\\') + 1)];
        for (const auto& [name, value] : entry) merged[name] = value;  // "key": either names the code
      }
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
  std::vector<std::map<std::string, std::string>> entries;
  for (auto& [code, entry] : byCode)
    if (entry.count("DisplayName") != 0 && entry["DisplayName"] == kProductName) entries.push_back(entry);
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
  // Windows paths of the prefix compare ignoring case (wine writes the user's folder in lower case).
  auto lowered = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  // The folder as Windows Installer names it: on the prefix's drive C:, not through Z:.
  std::string folder = InstallFolder();
  ASSERT_NE(folder.find("/drive_c/"), std::string::npos) << folder;
  folder = "C:\\" + folder.substr(folder.find("/drive_c/") + 9);
  std::replace(folder.begin(), folder.end(), '/', '\\');
  EXPECT_EQ(lowered(entries[0]["DisplayIcon"]), lowered(folder + "\\ZelmoraMCPHub.exe,0"));
  EXPECT_EQ(lowered(entries[0]["InstallLocation"]), lowered(folder + "\\"));
  EXPECT_EQ(entries[0]["HelpLink"].rfind("https://", 0), 0u) << entries[0]["HelpLink"];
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

  // An earlier version never replaces a later one: it stops, with its message, and changes nothing.
  EXPECT_NE(RunWine({"msiexec", "/i", WindowsPathOf(earlier), "/qn"}), 0);
  entries = InstalledHubEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["DisplayVersion"], laterVersion) << "the later version stays";
  EXPECT_EQ(FileBytes(installedExe), FileBytes(HubExe()));

  ASSERT_EQ(RunWine({"msiexec", "/x", WindowsPathOf(later), "/qn"}), 0);
  EXPECT_TRUE(InstalledHubEntries().empty());
  EXPECT_FALSE(std::filesystem::exists(InstallFolder())) << "the install folder goes with the hub";
  EXPECT_EQ(UserProductRegistrations().find("ZelmoraMCPHub.ico"), std::string::npos);
  expectHubDataKept("after the uninstall");
  RegDeleteValues("Software\\Zelmora");
}

// The library archives the linker took members from, as its map lists them ("Archive member
// included to satisfy reference by file (symbol)": one "<path>/<archive>(<member>)" a line).
std::set<std::string> LinkedArchives(const std::string& map) {
  std::set<std::string> archives;
  size_t start = 0;
  while (start < map.size()) {
    size_t end = map.find('\n', start);
    if (end == std::string::npos) end = map.size();
    std::string line = map.substr(start, end - start);
    start = end + 1;
    size_t member = line.find(".a(");
    if (line.empty() || line[0] == ' ' || member == std::string::npos) continue;
    std::string path = line.substr(0, member + 2);
    archives.insert(path.substr(path.find_last_of('/') + 1));
  }
  return archives;
}

// The sections of the notices: each under a heading underlined with "=" of its length, its text
// with every run of white space made one space (a phrase may wrap).
std::map<std::string, std::string> NoticeSections(std::string text) {
  std::erase(text, '\r');
  std::vector<std::string> lines;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::map<std::string, std::string> sections;
  std::string* current = nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i + 1 < lines.size() && !lines[i].empty() && lines[i + 1] == std::string(lines[i].size(), '=')) {
      current = &sections[lines[i]];
      ++i;
      continue;
    }
    if (current == nullptr) continue;
    for (char c : lines[i] + " ")
      if (c != ' ' || (!current->empty() && current->back() != ' ')) *current += c;
  }
  return sections;
}

TEST(WinePackages, TheNoticesGiveEveryLibraryLinkedIntoTheExeItsOwnLicence) {
  auto archives = LinkedArchives(FileBytes(Required("HUB_LINK_MAP")));
  ASSERT_FALSE(archives.empty());
  auto sections = NoticeSections(FileBytes((std::filesystem::path(HubExe()).parent_path() / "THIRD-PARTY-NOTICES.txt").string()));
  struct Notice {
    const char* archive;
    const char* heading;  // how the heading of its section begins
    const char* phrase;   // words of its licence, which the section holds
    const char* absent;   // words of another licence, which it must not hold ("" for none)
  } notices[] = {
      {"libcpprest_2_10.a", "1. C++ REST SDK", "Permission is hereby granted, free of charge", ""},
      {"libcpprest_2_10.a", "2. SafeInt", "This license governs use of the accompanying software",
       "Permission is hereby granted"},
      {"libmingw32.a", "3. The mingw-w64 runtime", "Zope Public License", ""},
      {"libmingwex.a", "3. The mingw-w64 runtime", "Lucent Technologies", ""},
      {"libmsvcrt.a", "3. The mingw-w64 runtime", "Zope Public License", ""},
      {"libpthread.a", "4. winpthreads", "Lockless Inc.", ""},
      {"libwinpthread.a", "4. winpthreads", "Lockless Inc.", ""},
      {"libstdc++.a", "5. The GCC runtime libraries", "GCC Runtime Library Exception", ""},
      {"libgcc.a", "5. The GCC runtime libraries", "GCC Runtime Library Exception", ""},
      {"libgcc_eh.a", "5. The GCC runtime libraries", "GCC Runtime Library Exception", ""},
  };
  // The hub's own code (LICENSE.txt), and the import libraries of Windows' own DLLs.
  const std::set<std::string> noNotice = {"libzelmorahub.a", "objects.a",    "libkernel32.a", "libuser32.a",
                                          "libwinhttp.a",    "libbcrypt.a",  "libcrypt32.a",  "libadvapi32.a",
                                          "libversion.a",    "libgdi32.a",   "libws2_32.a",   "libshell32.a",
                                          "libiphlpapi.a",   "libole32.a",   "libshlwapi.a",  "libsecur32.a"};
  for (const auto& archive : archives) {
    bool known = noNotice.count(archive) != 0;
    for (const auto& notice : notices) known = known || archive == notice.archive;
    EXPECT_TRUE(known) << archive << " is linked into the .exe, and the notices have no section for it";
  }
  for (const auto& notice : notices) {
    if (archives.count(notice.archive) == 0) continue;
    auto section = std::find_if(sections.begin(), sections.end(),
                                [&](const auto& entry) { return entry.first.rfind(notice.heading, 0) == 0; });
    ASSERT_NE(section, sections.end()) << "no section " << notice.heading << " for " << notice.archive;
    EXPECT_NE(section->second.find(notice.phrase), std::string::npos) << section->first << ": " << notice.phrase;
    if (*notice.absent != '\0') {
      EXPECT_EQ(section->second.find(notice.absent), std::string::npos) << section->first << ": " << notice.absent;
    }
  }
  EXPECT_EQ(archives.count("libcpprest_2_10.a"), 1u) << "the map names the archives as this test knows them";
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
  EXPECT_EQ(PngSide(FileBytes(unpacked / "icon.png")), 512);
  std::string version = Required("HUB_VERSION");
  std::string name = std::filesystem::path(bundle).filename().string();
  EXPECT_EQ(name, "ZelmoraMCPHub-" + version + ".mcpb");
  EXPECT_EQ(text({"version"}), ReleaseVersion(version)) << "a semantic version, the build number in it";
  // An SPDX identifier: of a licence of SPDX's list, or one of the maker's own (LicenseRef-).
  std::string license = text({"license"});
  EXPECT_EQ(license.rfind("LicenseRef-", 0), 0u) << license;
  EXPECT_EQ(license.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-"),
            std::string::npos)
      << license;
  // The hub sends what the AI client asks to Zelmora's online documentation server.
  const web::json::value* policies = wire::Find(manifest, "privacy_policies");
  ASSERT_NE(policies, nullptr);
  ASSERT_TRUE(policies->is_array() && policies->size() > 0) << wire::SerializeJson(*policies);
  for (const auto& policy : policies->as_array())
    EXPECT_TRUE(policy.is_string() && wire::Text(policy).rfind("https://", 0) == 0) << wire::SerializeJson(policy);
}

// The rows of an MSI's table as `msiinfo export` writes them: after the three lines of column
// names, types and keys, one row a line, its fields apart by tabs.
std::vector<std::vector<std::string>> MsiTable(const std::string& msi, const std::string& table) {
  auto [code, text] = RunProgram({"/usr/bin/msiinfo", "export", msi, table});
  EXPECT_EQ(code, 0) << table << ": " << text;
  std::vector<std::vector<std::string>> rows;
  size_t start = 0;
  for (int line = 0; start < text.size(); ++line) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string row = text.substr(start, end - start);
    start = end + 1;
    if (!row.empty() && row.back() == '\r') row.pop_back();
    if (line < 3 || row.empty()) continue;
    std::vector<std::string> fields;
    for (size_t at = 0;;) {
      size_t tab = row.find('\t', at);
      fields.push_back(row.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    rows.push_back(fields);
  }
  return rows;
}

std::vector<std::string> RowWhere(const std::vector<std::vector<std::string>>& rows, size_t column,
                                  const std::string& value) {
  for (const auto& row : rows)
    if (row.size() > column && row[column] == value) return row;
  return {};
}

int Number(const std::string& text) { return text.empty() ? 0 : std::stoi(text); }

// Versions as Windows Installer compares them: field by field, as numbers.
std::vector<int> VersionFields(const std::string& version) {
  std::vector<int> fields;
  for (size_t at = 0; at <= version.size();) {
    size_t dot = version.find('.', at);
    fields.push_back(Number(version.substr(at, dot == std::string::npos ? std::string::npos : dot - at)));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  return fields;
}

TEST(WineInstaller, TablesKeepTheRulesOfWindowsInstallersValidation) {
  std::string msi = Required("HUB_MSI"), version = Required("HUB_VERSION");
  auto components = MsiTable(msi, "Component"), registry = MsiTable(msi, "Registry");
  auto directories = MsiTable(msi, "Directory"), removed = MsiTable(msi, "RemoveFile");
  auto upgrades = MsiTable(msi, "Upgrade"), conditions = MsiTable(msi, "LaunchCondition");
  auto files = MsiTable(msi, "File"), actions = MsiTable(msi, "CustomAction");
  auto sequence = MsiTable(msi, "InstallExecuteSequence");
  std::string productVersion = MsiProperty(msi, "ProductVersion");
  ASSERT_FALSE(components.empty());

  // The version the installer compares carries the build number in its three fields; the .exe's
  // own version, in the File table, is the four-part one.
  EXPECT_EQ(productVersion, ReleaseVersion(version));
  auto exe = RowWhere(files, 0, "HubExe");
  ASSERT_GE(exe.size(), 5u);
  EXPECT_EQ(exe[2], "ZelmoraMCPHub.exe");
  EXPECT_EQ(exe[4], version) << "the File table gives the .exe its version";

  // ICE38: a per-user component's key path is a value under HKCU (Root 1), not a file.
  for (const auto& component : components) {
    ASSERT_GE(component.size(), 6u);
    auto value = RowWhere(registry, 0, component[5]);
    ASSERT_GE(value.size(), 2u) << component[0] << "'s key path " << component[5] << " is no registry value";
    EXPECT_EQ(value[1], "1") << component[0];
  }

  // ICE64: each folder the package makes in the profile (every one below LocalAppDataFolder) is
  // removed on uninstall (RemoveFile, install mode 2 or 3).
  std::set<std::string> profileFolders;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& directory : directories) {
      if (directory.size() < 2 || profileFolders.count(directory[0]) != 0) continue;
      if (directory[1] == "LocalAppDataFolder" || profileFolders.count(directory[1]) != 0) {
        profileFolders.insert(directory[0]);
        grew = true;
      }
    }
  }
  EXPECT_EQ(profileFolders, (std::set<std::string>{"UserProgramsFolder", "INSTALLDIR"}));
  for (const auto& folder : profileFolders) {
    auto removal = RowWhere(removed, 3, folder);
    ASSERT_GE(removal.size(), 5u) << folder << " stays after an uninstall";
    EXPECT_NE(Number(removal[4]) & 2, 0) << folder;
  }

  // ICE61: the upgrade replaces only earlier versions of the product; a later one is only
  // detected, and its property refuses the installation with a message.
  std::string upgradeCode = MsiProperty(msi, "UpgradeCode");
  auto lowered = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  bool replacesEarlier = false;
  std::string laterFound;
  for (const auto& upgrade : upgrades) {
    ASSERT_GE(upgrade.size(), 7u);
    EXPECT_EQ(lowered(upgrade[0]), lowered(upgradeCode));
    int attributes = Number(upgrade[4]);
    constexpr int kOnlyDetect = 2, kIncludeMinimum = 256, kIncludeMaximum = 512;
    if ((attributes & kOnlyDetect) != 0) {
      EXPECT_EQ(upgrade[1], productVersion) << "the later versions are detected";
      EXPECT_EQ(attributes & kIncludeMinimum, 0) << "this version itself is no later one";
      EXPECT_EQ(upgrade[2], "");
      laterFound = upgrade[6];
      continue;
    }
    ASSERT_FALSE(upgrade[2].empty()) << "an upgrade without a most version replaces later ones too";
    auto most = VersionFields(upgrade[2]), own = VersionFields(productVersion);
    EXPECT_TRUE(most < own || (most == own && (attributes & kIncludeMaximum) == 0)) << upgrade[2];
    replacesEarlier = true;
  }
  EXPECT_TRUE(replacesEarlier);
  ASSERT_FALSE(laterFound.empty());
  auto refusal = RowWhere(conditions, 0, "NOT " + laterFound);
  ASSERT_EQ(refusal.size(), 2u) << "no launch condition refuses the earlier version";
  EXPECT_NE(refusal[1].find("later version"), std::string::npos) << refusal[1];

  // The installed-apps entry: its icon, its folder (set before the product is registered) and a
  // link for help.
  EXPECT_EQ(MsiProperty(msi, "ARPPRODUCTICON"), "ZelmoraMCPHub.ico");
  EXPECT_EQ(MsiProperty(msi, "ARPHELPLINK").rfind("https://", 0), 0u);
  bool iconValue = false;
  for (const auto& value : registry)
    if (value.size() >= 5 && value[3] == "DisplayIcon" && value[2].find("\\Uninstall\\[ProductCode]") != std::string::npos)
      iconValue = value[4] == "[INSTALLDIR]ZelmoraMCPHub.exe,0";
  EXPECT_TRUE(iconValue);
  auto location = RowWhere(actions, 2, "ARPINSTALLLOCATION");
  ASSERT_GE(location.size(), 4u);
  EXPECT_EQ(location[3], "[INSTALLDIR]");
  auto step = [&](const std::string& action) {
    auto row = RowWhere(sequence, 0, action);
    return row.size() >= 3 ? Number(row[2]) : -1;
  };
  EXPECT_GT(step(location[0]), step("CostFinalize"));
  EXPECT_LT(step(location[0]), step("RegisterProduct"));
}

}  // namespace
