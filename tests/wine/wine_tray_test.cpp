// The tray of the Windows executable under wine, on the virtual display of
// scripts/windows-check.sh: hubs of one group elect one icon owner through the group's named
// mutex, the next one takes the icon over when the owner ends, an exit message without a sender
// of this user is ignored, About shows the .exe's version block, and Exit all from the owner's
// menu ends every hub of the group.
// tray_command.exe plays the other programs of the desktop (tests/windows/tray_command.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/hub_trace.h"
#include "support/mcp_session.h"
#include "wine/wine_support.h"
#include "support/hub_version.h"

using namespace testsupport;
using namespace winesupport;

namespace {

constexpr auto kWineLimit = std::chrono::seconds(60);

std::string TracePath() { return LocalDataFolder() + "/ZelmoraMCPHubTrace.log"; }

// The Windows process id of the hub whose client has that name, from its trace line.
unsigned long ProcessOfClient(const std::string& client) {
  for (const auto& entry : ReadTrace(TracePath()))
    if (entry.isLine && entry.area == "Client" && entry.message == "started by " + client) return entry.processId;
  return 0;
}

bool HasLine(unsigned long processId, const std::string& area, const std::string& message) {
  for (const auto& entry : ReadTrace(TracePath()))
    if (entry.isLine && entry.processId == processId && entry.area == area && entry.message == message) return true;
  return false;
}

bool WaitForLine(unsigned long processId, const std::string& area, const std::string& message) {
  auto deadline = std::chrono::steady_clock::now() + kWineLimit;
  while (!HasLine(processId, area, message)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class WineTray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "the tray needs a display";
    ASSERT_TRUE(std::filesystem::exists(TrayCommandExe())) << TrayCommandExe();
    RegDeleteValues("Software\\Zelmora");
    ClearLocalDataFolder();
  }

  std::unique_ptr<Subprocess> StartHub(const std::string& client, std::unique_ptr<McpSession>& session) {
    auto env = WineEnvironment();
    env["ZELMORAMCPHUB_GROUP"] = "T";
    auto hub = std::make_unique<Subprocess>(WineHubOptions(env));
    session = std::make_unique<McpSession>(*hub);
    session->Initialize(client);
    return hub;
  }
};

TEST_F(WineTray, OneIconOwnerPerGroupTakeoverWhenItEndsAndExitAllEndsEveryHub) {
  const std::string kShows = "this hub shows the tray icon";
  std::unique_ptr<McpSession> sa, sb, sc;
  auto a = StartHub("client-a", sa);
  unsigned long pa = ProcessOfClient("client-a");
  ASSERT_NE(pa, 0u);
  ASSERT_TRUE(WaitForLine(pa, "Run", kShows));
  auto b = StartHub("client-b", sb);
  unsigned long pb = ProcessOfClient("client-b");
  ASSERT_NE(pb, 0u);

  // Both are members of the group, titled with their clients' names (the title is set on the
  // entry's own thread: wait for it).
  auto deadline = std::chrono::steady_clock::now() + kWineLimit;
  std::string titles;
  while ((titles = TrayCommand({"titles", "ZelmoraMCPHubTrayT"}).second).find("client-b") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(titles.find("client-a"), std::string::npos) << titles;
  EXPECT_NE(titles.find("client-b"), std::string::npos) << titles;

  // An exit message whose sender is no window of this user is handled and ignored.
  EXPECT_EQ(TrayCommand({"bare-exit", "ZelmoraMCPHubTrayT"}).first, 0);
  EXPECT_NO_THROW(sa->Request("ping", web::json::value::object(), kWineLimit));
  EXPECT_NO_THROW(sb->Request("ping", web::json::value::object(), kWineLimit));
  EXPECT_FALSE(HasLine(pb, "Run", kShows)) << "the second hub waits for the group's mutex";

  // The owner ends: the waiting hub takes the icon over.
  a->CloseStdin();
  EXPECT_TRUE(EndedCleanly(*a, kWineLimit));
  ASSERT_TRUE(WaitForLine(pb, "Run", kShows));

  // About, from the icon owner's menu: the strings of the .exe's version block.
  EXPECT_EQ(TrayCommand({"command", "3"}).first, 0);
  auto about = TrayCommand({"close-box", "About Zelmora MCP hub"});
  EXPECT_EQ(about.first, 0);
  EXPECT_EQ(about.second.substr(0, about.second.find_last_not_of("\r\n") + 1),
            "Zelmora MCP hub\r\nZelmora MCP hub, version " + testsupport::kHubVersion + "\r\nCopyright \xC2\xA9 2026 Zelmora")
      << "the box's own text, its line feeds shown as the console writes them";

  auto c = StartHub("client-c", sc);
  unsigned long pc = ProcessOfClient("client-c");
  ASSERT_NE(pc, 0u);
  EXPECT_EQ(TrayCommand({"exit-all"}).first, 0);
  EXPECT_TRUE(EndedCleanly(*b, kWineLimit));
  EXPECT_TRUE(EndedCleanly(*c, kWineLimit));
  EXPECT_TRUE(HasLine(pb, "ExitAll", "Exit all chosen: 2 hub(s) told to stop"));
  EXPECT_TRUE(HasLine(pb, "Exit", "Exit all chosen from the tray icon, exiting"));
  EXPECT_TRUE(HasLine(pc, "Exit", "Exit all chosen from the tray icon, exiting"));
  EXPECT_FALSE(HasLine(pc, "Run", kShows));
}

}  // namespace
