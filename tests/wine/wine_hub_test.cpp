// The hub's Windows executable under wine, driven by this Linux test with pipes as an AI client
// drives it: sessions against the Linux demo product on loopback (a Linux listener is reachable
// from a wine process), settings written into the prefix's registry with wine's own reg, the
// trace shared by two hubs, and %LOCALAPPDATA%\Zelmora holding the same files as on Linux.
//
// Where wine differs from Windows, the test says so: listener owner pids are 0 under wine (the
// hub does not rely on them), a console standard input is a wine console, and WinHTTP under
// wine ignores its own time-outs, so a busy instance is ended by the hub's own deadline alone.
// A cold wine start costs about a second: the limits are generous. scripts/windows-check.sh runs
// these tests in a network namespace of their own, since wine builds its TCP tables from
// /proc/net/tcp, which on a busy machine lists every socket of other work too.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/demo_product.h"
#include "support/hub_trace.h"
#include "support/loopback_server.h"
#include "support/mcp_session.h"
#include "wine/wine_support.h"
#include "wire/json.h"
#include "support/json_text.h"

using namespace testsupport;
using namespace winesupport;
using web::json::value;

namespace {

constexpr auto kWineLimit = std::chrono::seconds(60);

class WineHub : public ::testing::Test {
 protected:
  // One demo product for the suite: Mirrow's slot 1 answers, slot 2 takes every request and never
  // answers. Every other product points at a port where nothing listens.
  static void SetUpTestSuite() {
    demoPort_ = FreeListenerPort();
    demo_ = new DemoProductAt("mirrow", demoPort_, {"--slot", "1", "--busy", "2"});
    WriteProductPortsToRegistry({{"mirrow", demoPort_}});
  }
  static void TearDownTestSuite() {
    delete demo_;
    demo_ = nullptr;
  }
  void SetUp() override {
    RegDeleteValues("Software\\Zelmora");
    ClearLocalDataFolder();
  }

  static std::string TracePath() { return LocalDataFolder() + "/ZelmoraMCPHubTrace.log"; }
  static std::string CachePath(const std::string& group = "") {
    return LocalDataFolder() + "/ZelmoraMCPHub" + group + ".catalog.json";
  }

  static inline int demoPort_ = 0;
  static inline DemoProductAt* demo_ = nullptr;
};

void ExpectWellFormedTrace(const std::string& path, size_t hubs) {
  std::string bytes = ReadFile(path);
  ASSERT_GE(bytes.size(), 2u) << path;
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE") << "UTF-16LE with its byte order mark";
  size_t begins = 0, ends = 0;
  for (const auto& entry : ReadTrace(path)) {
    if (entry.raw.rfind("*** BEGIN AT ", 0) == 0) {
      ++begins;
    } else if (entry.raw.rfind(" *** END AT ", 0) == 0) {
      ++ends;
    } else if (!entry.raw.empty()) {
      EXPECT_TRUE(entry.isLine && IsWellFormedTraceLine(entry.raw)) << entry.raw;
    }
  }
  EXPECT_EQ(begins, hubs);
  EXPECT_EQ(ends, hubs);
}

TEST_F(WineHub, ServesASessionAgainstTheLinuxDemoProductAndEndsWhenStdinCloses) {
  Subprocess hub(WineHubOptions(WineEnvironment()));
  McpSession session(hub);
  value init = McpSession::ResultOf(session.Initialize("wine-e2e"));
  EXPECT_EQ(init.at("serverInfo").at("name").as_string(), "ZelmoraMCPHub");
  EXPECT_EQ(init.at("serverInfo").at("version").as_string(), "1.0.0.13");

  value list = McpSession::ResultOf(session.Request("tools/list", value::object(), kWineLimit));
  std::vector<std::string> names;
  for (const auto& tool : list.at("tools").as_array()) names.push_back(tool.at("name").as_string());
  EXPECT_TRUE(Contains(names, "zelmora_get_started"));
  EXPECT_TRUE(Contains(names, "list_instances"));
  EXPECT_TRUE(Contains(names, "mirrow_list_grids")) << wire::SerializeUnchecked(list);

  value arguments = value::object();
  arguments["database"] = value::string("names.nsf");
  value call = session.CallTool("mirrow_list_grids", arguments, kWineLimit);
  EXPECT_FALSE(call.has_field("isError") && call.at("isError").as_bool()) << wire::SerializeUnchecked(call);

  // The busy slot never answers: WinHTTP under wine does not end the wait by its own time-out,
  // the hub's deadline does, and the slot is listed as not answering.
  value instances = wire::ParseJson(McpSession::ResultText(session.CallTool("list_instances", value::object(), kWineLimit)));
  std::map<std::string, value> byName;
  for (const auto& instance : instances.at("instances").as_array()) byName[instance.at("instance").as_string()] = instance;
  ASSERT_EQ(byName.count("mirrow"), 1u) << wire::SerializeUnchecked(instances);
  EXPECT_TRUE(byName["mirrow"].at("available").as_bool()) << wire::SerializeUnchecked(instances);
  ASSERT_EQ(byName.count("mirrow-2"), 1u) << wire::SerializeUnchecked(instances);
  EXPECT_FALSE(byName["mirrow-2"].at("available").as_bool());

  hub.CloseStdin();
  EXPECT_TRUE(EndedCleanly(hub, kWineLimit));

  ExpectWellFormedTrace(TracePath(), 1);
  std::set<std::string> messages;
  for (const auto& entry : ReadTrace(TracePath())) messages.insert(entry.message);
  bool startLine = false;
  for (const auto& message : messages)
    if (message.rfind("version 1.0.0.13 started from ", 0) == 0 && message.find(".exe, 11 products") != std::string::npos &&
        message.find(":\\") != std::string::npos)
      startLine = true;
  EXPECT_TRUE(startLine) << "the start line names the .exe by its Windows path";
  EXPECT_TRUE(messages.count("started by wine-e2e"));
  EXPECT_TRUE(messages.count("stdin closed, exiting"));
}

TEST_F(WineHub, TheCatalogCacheFileIsTheLinuxHubsByteForByte) {
  {
    Subprocess hub(WineHubOptions(WineEnvironment()));
    McpSession session(hub);
    session.Initialize("wine-e2e");
    EXPECT_TRUE(Contains(session.ToolNames(), "mirrow_list_grids"));
    hub.CloseStdin();
    EXPECT_TRUE(EndedCleanly(hub, kWineLimit));
  }
  TempDir home;
  WriteProductPorts(home.path(), {{"mirrow", demoPort_}});
  {
    Subprocess hub(HubOptions(IsolatedEnvironment(home.path())));
    McpSession session(hub);
    session.Initialize("linux-e2e");
    EXPECT_TRUE(Contains(session.ToolNames(), "mirrow_list_grids"));
    hub.CloseStdin();
    EXPECT_EQ(hub.Wait(), 0);
  }
  std::string windows = ReadFile(CachePath());
  ASSERT_FALSE(windows.empty());
  EXPECT_EQ(windows, ReadFile(home / ".local/state/Zelmora/ZelmoraMCPHub.catalog.json"));
}

TEST_F(WineHub, TwoHubsShareTheTraceFileTheRegistryNames) {
  TempDir folder;
  RegAdd("Software\\Zelmora", "ZelmoraMCPHubEnableTrace", WindowsPathOf(folder / "shared.log"));
  RegAdd("Software\\Zelmora", "MaxTraceFiles2", "3");
  auto env = WineEnvironment();
  env["ZELMORAMCPHUB_GROUP"] = "W";
  Subprocess first(WineHubOptions(env));
  Subprocess second(WineHubOptions(env));
  McpSession a(first), b(second);
  a.Initialize("wine-a");
  b.Initialize("wine-b");
  EXPECT_TRUE(Contains(a.ToolNames(), "mirrow_list_grids"));  // the group's cache file is written
  for (int i = 0; i < 5; ++i) {
    a.Request("ping");
    b.Request("ping");
  }
  first.CloseStdin();
  second.CloseStdin();
  EXPECT_TRUE(EndedCleanly(first, kWineLimit));
  EXPECT_TRUE(EndedCleanly(second, kWineLimit));

  ExpectWellFormedTrace(folder / "shared.log", 2);
  std::set<unsigned long> processes;
  std::set<std::string> clients;
  for (const auto& entry : ReadTrace(folder / "shared.log")) {
    if (!entry.isLine) continue;
    processes.insert(entry.processId);
    if (entry.area == "Client") clients.insert(entry.message);
  }
  EXPECT_EQ(processes.size(), 2u);
  EXPECT_EQ(clients, (std::set<std::string>{"started by wine-a", "started by wine-b"}));
  // Nothing went to the default file, and the group named its own cache file.
  EXPECT_FALSE(std::filesystem::exists(TracePath()));
  EXPECT_TRUE(std::filesystem::exists(CachePath("W")));
}

TEST_F(WineHub, AGroupNameNeverLeavesTheHubsFolderNorItsObjectNames) {
  // Backslashes, a drive colon and the other characters a Windows name cannot hold are written
  // as %XX in the cache file's name; the group's mutex carries a hash of the name (platform test).
  auto env = WineEnvironment();
  env["ZELMORAMCPHUB_GROUP"] = "..\\..\\x:y*";
  Subprocess hub(WineHubOptions(env));
  McpSession session(hub);
  session.Initialize("wine-group");
  EXPECT_TRUE(Contains(session.ToolNames(), "mirrow_list_grids"));
  hub.CloseStdin();
  EXPECT_TRUE(EndedCleanly(hub, kWineLimit));
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(LocalDataFolder()))
    files.insert(entry.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"ZelmoraMCPHub..%5C..%5Cx%3Ay%2A.catalog.json", "ZelmoraMCPHubTrace.log"}));
}

TEST_F(WineHub, StartedWithoutAClientItExplainsInAMessageBoxAndEndsWithCodeZero) {
  // Standard input on /dev/null: wine gives it as a character device, as a console would be.
  auto options = WineHubOptions(WineEnvironment());
  options.pipeStdin = false;
  Subprocess hub(options);
  if (std::getenv("DISPLAY") != nullptr) {
    // The box is there until its OK button is pressed; it names the .exe in both places.
    auto [code, text] = TrayCommand({"close-box", "Zelmora MCP hub"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text.rfind("The Zelmora MCP hub is not started by hand", 0), 0u) << text;
    EXPECT_NE(text.find("claude mcp add --scope user mcp-zelmora-hub -- \""), std::string::npos) << text;
    size_t first = text.find("ZelmoraMCPHub.exe");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find("ZelmoraMCPHub.exe\"", first + 1), std::string::npos) << text;
  }
  // Without a display wine answers the box at once.
  EXPECT_TRUE(EndedCleanly(hub, kWineLimit));
  bool explained = false;
  for (const auto& entry : ReadTrace(TracePath()))
    explained |= entry.message == "started without an AI client: explained to the user, exiting";
  EXPECT_TRUE(explained);
  EXPECT_FALSE(std::filesystem::exists(CachePath())) << "no catalog cache is loaded or saved";
}

TEST_F(WineHub, AnExecutablePathOf300CharactersIsWholeInTheStartLineAndInTheBox) {
  TempDir top;
  std::string folder = top.path();
  while (folder.size() < 290) folder += "/" + std::string(40, 'd');
  std::filesystem::create_directories(folder);
  std::string copy = folder + "/ZelmoraMCPHub.exe";
  std::filesystem::copy_file(HubExe(), copy);
  std::string windowsPath = WindowsPathOf(copy);
  ASSERT_GE(windowsPath.size(), 300u);
  auto options = WineHubOptions(WineEnvironment());
  options.argv = {"/usr/bin/wine", copy};
  options.pipeStdin = false;
  Subprocess hub(options);
  if (std::getenv("DISPLAY") != nullptr) {
    auto [code, boxText] = TrayCommand({"close-box", "Zelmora MCP hub"});
    EXPECT_EQ(code, 0);
    // The box's text reads back with CR LF line ends.
    std::string text;
    for (char c : boxText)
      if (c != '\r') text += c;
    EXPECT_NE(text.find(":\n" + windowsPath + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("-- \"" + windowsPath + "\""), std::string::npos) << text;
  }
  EXPECT_TRUE(EndedCleanly(hub, kWineLimit));
  bool whole = false;
  for (const auto& entry : ReadTrace(TracePath()))
    whole |= entry.message == "version 1.0.0.13 started from " + windowsPath + ", 11 products";
  EXPECT_TRUE(whole) << ReadFile(TracePath()).size() << " bytes of trace; the path: " << windowsPath;
}

}  // namespace
