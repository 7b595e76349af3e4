// Real hub processes meeting in their group: the registry of live hubs and their titles, the
// election of the icon owner by the group lock and its takeover, exit requests, and the safety of
// the registry against other users and odd group names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/hub_group.h"
#include "support/build_paths.h"
#include "support/loopback_server.h"
#include "support/mcp_session.h"
#include "support/output_capture.h"
#include "support/session_bus.h"
#include "support/subprocess.h"
#include "tray/tray.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Hubs run as separate processes that share one home, runtime folder and private session bus,
// while the test process acts on their group through the platform functions. A hub takes its group
// from ZELMORAMCPHUB_GROUP, the test names it through TrayClassName, and both must arrive at the
// same folder under the same XDG_RUNTIME_DIR. Listing gives each hub's process id, title and entry
// name, and the entry is what an exit request is addressed to. Lines on standard error, such as
// this one, show which hub owns the icon and why a hub ended.
constexpr const char* kOwnerLine = "ZelmoraMCPHub: this hub shows the tray icon\n";

// The order of the members matters: env and runtime are built from home, and the watcher from the
// bus address, so each must stand after what it uses.
class HubGroup : public ::testing::Test {
 protected:
  TempDir home;
  std::map<std::string, std::string> env = IsolatedEnvironment(home.path());
  // Must be the folder that env gives the hubs as XDG_RUNTIME_DIR, or the test would look for the
  // group in a place where no hub registers.
  std::string runtime = home / "run";
  // Only a hub that reaches a session bus with a panel's watcher on it stands for the icon.
  PrivateSessionBus bus;
  StandInWatcher watcher{bus.address()};

  void SetUp() override { env["DBUS_SESSION_BUS_ADDRESS"] = bus.address(); }

  // Works on a copy of env, so the group of one hub does not carry over to the next. With nullopt
  // the group variable is not set here, and such a hub is found under the empty group name.
  std::unique_ptr<Subprocess> StartHub(const std::optional<std::string>& group) {
    auto e = env;
    // Nothing answers there: the hubs find no product.
    e["ZELMORAMCPHUB_PORT"] = std::to_string(FreeListenerPort());
    if (group) e["ZELMORAMCPHUB_GROUP"] = *group;
    return std::make_unique<Subprocess>(HubOptions(e));
  }

  // The runtime folder is set in the test's own environment because the platform function runs in
  // this process, not in a hub.
  std::vector<platform::GroupHub> List(const std::string& group) {
    ScopedEnvironment scoped{{{"XDG_RUNTIME_DIR", runtime}}};
    return platform::ListGroupHubs(TrayClassName(group), 1s);
  }

  // Waits until the group lists this many hubs.
  std::vector<platform::GroupHub> WaitForHubs(const std::string& group, size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto hubs = List(group);
      // Waits for exactly this count, so a surplus hub also runs into the deadline. The last
      // listing is returned even then, and the caller must check its size.
      if (hubs.size() == count || std::chrono::steady_clock::now() >= deadline) return hubs;
      std::this_thread::sleep_for(5ms);
    }
  }

  bool TellToExit(const std::string& group, const platform::GroupHub& hub) {
    ScopedEnvironment scoped{{{"XDG_RUNTIME_DIR", runtime}}};
    return platform::TellHubToExit(TrayClassName(group), hub.entry, 2s);
  }

  // An empty string means the folder was refused or could not be had. The call also makes the
  // folder when it is absent: some tests prepare it this way before any hub starts.
  std::string GroupFolderOf(const std::string& group) {
    ScopedEnvironment scoped{{{"XDG_RUNTIME_DIR", runtime}}};
    return platform::GroupFolder(TrayClassName(group)).value_or("");
  }
};

TEST_F(HubGroup, EveryHubIsListedTitledProgramNameUntilItsClientIsKnown) {
  auto first = StartHub("G");
  auto second = StartHub("G");
  auto hubs = WaitForHubs("G", 2);
  ASSERT_EQ(hubs.size(), 2u);
  for (const auto& hub : hubs) EXPECT_EQ(hub.title, "ZelmoraMCPHub");

  McpSession session(*second);
  session.Initialize("Group Client 7");
  // Listed once without waiting: the new title must be in place by the time Initialize has
  // returned.
  hubs = List("G");
  ASSERT_EQ(hubs.size(), 2u);
  // Keyed by process id, so the test does not depend on the order of the listing.
  std::map<uint32_t, std::string> titles;
  for (const auto& hub : hubs) titles[hub.processId] = hub.title;
  EXPECT_EQ(titles[static_cast<uint32_t>(first->pid())], "ZelmoraMCPHub");
  EXPECT_EQ(titles[static_cast<uint32_t>(second->pid())], "Group Client 7");
}

TEST_F(HubGroup, HubsOfDifferentGroupsNeverSeeEachOtherAndEachShowsItsIcon) {
  auto unnamed = StartHub(std::nullopt);
  auto named = StartHub("B");
  // Both hubs must own an icon at the same time, which shows that the groups do not compete for
  // one lock.
  EXPECT_TRUE(unnamed->WaitForStderr(kOwnerLine, 10s));
  EXPECT_TRUE(named->WaitForStderr(kOwnerLine, 10s));
  auto unnamedGroup = WaitForHubs("", 1);
  auto groupB = WaitForHubs("B", 1);
  ASSERT_EQ(unnamedGroup.size(), 1u);
  ASSERT_EQ(groupB.size(), 1u);
  EXPECT_EQ(unnamedGroup[0].processId, static_cast<uint32_t>(unnamed->pid()));
  EXPECT_EQ(groupB[0].processId, static_cast<uint32_t>(named->pid()));
  EXPECT_NE(GroupFolderOf(""), GroupFolderOf("B"));
}

TEST_F(HubGroup, OneHubShowsTheIconAndAnotherTakesOverHoweverTheOwnerEnds) {
  auto owner = StartHub("G");
  ASSERT_TRUE(owner->WaitForStderr(kOwnerLine, 10s));
  std::vector<std::unique_ptr<Subprocess>> waiting;
  waiting.push_back(StartHub("G"));
  waiting.push_back(StartHub("G"));
  ASSERT_EQ(WaitForHubs("G", 3).size(), 3u);
  // All three hubs are listed by now, and the two later ones must still be waiting for the lock.
  for (auto& hub : waiting) EXPECT_EQ(hub->Stderr().find(kOwnerLine), std::string::npos);

  // Killed without notice: the lock goes with the process.
  owner->Kill(SIGKILL);
  owner->Wait(5s);
  // The takeover comes at once; the bound is for a loaded machine, where a hub may wait seconds
  // for its turn to run. Which one takes it and that only one does is what the test checks.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Stays -1 until one of the two waiting hubs has written the owner line.
  int next = -1;
  while (next < 0 && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 2; ++i)
      if (waiting[i]->Stderr().find(kOwnerLine) != std::string::npos) next = i;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_GE(next, 0) << "no hub took the icon over";
  // The other index, 0 for 1 and 1 for 0. Had both hubs written the line in one pass, next would
  // be 1 and last 0, and the check below would find the second owner.
  int last = 1 - next;
  EXPECT_EQ(waiting[last]->Stderr().find(kOwnerLine), std::string::npos) << "two icon owners";

  // Ended by its client closing standard input.
  waiting[next]->CloseStdin();
  EXPECT_EQ(waiting[next]->Wait(15s), 0);
  EXPECT_TRUE(waiting[last]->WaitForStderr(kOwnerLine, 20s));
}

TEST_F(HubGroup, TheEntryOfAKilledHubIsRemovedByTheNextListing) {
  auto alive = StartHub("G");
  auto killed = StartHub("G");
  ASSERT_EQ(WaitForHubs("G", 2).size(), 2u);
  std::string folder = GroupFolderOf("G");
  // Counts the entries named after a process. The dash belongs to the prefix, so that process 12
  // does not match an entry of process 123.
  auto entriesOf = [&](int pid) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (e.path().filename().string().rfind(std::to_string(pid) + "-", 0) == 0) ++n;
    return n;
  };
  EXPECT_EQ(entriesOf(killed->pid()), 1);
  killed->Kill(SIGKILL);
  killed->Wait(5s);
  // A single listing, not WaitForHubs: this one call must both leave out the killed hub and remove
  // its entry.
  auto hubs = List("G");
  ASSERT_EQ(hubs.size(), 1u);
  EXPECT_EQ(hubs[0].processId, static_cast<uint32_t>(alive->pid()));
  EXPECT_EQ(entriesOf(killed->pid()), 0);
}

TEST_F(HubGroup, AnExitRequestEndsAWaitingHubWithTheExitAllReason) {
  // The owner is started and confirmed first, so the hub started next is sure to be one that
  // waits.
  auto owner = StartHub("G");
  ASSERT_TRUE(owner->WaitForStderr(kOwnerLine, 10s));
  auto member = StartHub("G");
  auto hubs = WaitForHubs("G", 2);
  ASSERT_EQ(hubs.size(), 2u);
  for (const auto& hub : hubs)
    if (hub.processId == static_cast<uint32_t>(member->pid())) {
      EXPECT_TRUE(TellToExit("G", hub));
    }
  EXPECT_EQ(member->Wait(10s), 0);
  EXPECT_NE(member->Stderr().find("ZelmoraMCPHub: Exit all chosen from the tray icon, exiting\n"), std::string::npos);
  EXPECT_EQ(List("G").size(), 1u) << "the owner goes on";
}

TEST_F(HubGroup, AStoppedHubIsLeftOutOfTheListingButKeepsItsEntryAndEndsOnceToldAndRunning) {
  auto running = StartHub("G");
  auto stopped = StartHub("G");
  auto hubs = WaitForHubs("G", 2);
  ASSERT_EQ(hubs.size(), 2u);
  std::string stoppedEntry;
  for (const auto& hub : hubs)
    if (hub.processId == static_cast<uint32_t>(stopped->pid())) stoppedEntry = hub.entry;
  ASSERT_FALSE(stoppedEntry.empty());
  // SIGSTOP cannot be caught, so the hub stays alive with its socket open but runs no code until
  // SIGCONT.
  stopped->Kill(SIGSTOP);
  ASSERT_TRUE(stopped->WaitUntilStopped());
  {
    ScopedEnvironment scoped{{{"XDG_RUNTIME_DIR", runtime}}};
    auto listed = platform::ListGroupHubs(TrayClassName("G"), 200ms);
    ASSERT_EQ(listed.size(), 1u) << "a stopped hub cannot answer the listing";
    EXPECT_EQ(listed[0].processId, static_cast<uint32_t>(running->pid()));
    // Reads the entry names without needing an answer from the hubs, so the stopped one is still
    // among them.
    auto entries = platform::GroupHubEntries(TrayClassName("G"));
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_NE(std::find(entries.begin(), entries.end(), stoppedEntry), entries.end());
    // False means only that no confirmation came in 200 ms. The request itself stays pending, and
    // the hub acts on it after SIGCONT without being told again.
    EXPECT_FALSE(platform::TellHubToExit(TrayClassName("G"), stoppedEntry, 200ms)) << "no confirmation while stopped";
  }
  stopped->Kill(SIGCONT);
  EXPECT_EQ(stopped->Wait(10s), 0);
  EXPECT_NE(stopped->Stderr().find("ZelmoraMCPHub: Exit all chosen from the tray icon, exiting\n"), std::string::npos);
  {
    ScopedEnvironment scoped{{{"XDG_RUNTIME_DIR", runtime}}};
    EXPECT_EQ(platform::GroupHubEntries(TrayClassName("G")).size(), 1u) << "the entry went with its hub";
  }
}

TEST_F(HubGroup, AHubThatEndsTakesItsEntryWithIt) {
  auto hub = StartHub("G");
  ASSERT_EQ(WaitForHubs("G", 1).size(), 1u);
  std::string folder = GroupFolderOf("G");
  hub->CloseStdin();
  EXPECT_EQ(hub->Wait(15s), 0);
  std::vector<std::string> entries;  // the lock file may be there or not, as the hub ended early
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().extension() == ".sock" || e.path().extension() == ".tmp") entries.push_back(e.path().filename());
  // Comparing with an empty list, not a count, makes a failure print the names left behind.
  EXPECT_EQ(entries, std::vector<std::string>{});
}

// The folders are opened to everyone so that only the peer check stands in the way (root passes
// every permission check anyway).
void OpenToEveryone(const std::string& home, const std::string& folder) {
  // Climbs from the group folder to the home itself, the last path not shorter than home. For /t/h
  // and /t/h/run/Zelmora/g it changes four folders. Each one needs it, since a user must be able
  // to pass through every folder on the way.
  for (std::filesystem::path p = folder; p.string().size() >= home.size(); p = p.parent_path())
    ::chmod(p.c_str(), 0777);
  // Connecting to a Unix socket on Linux needs write permission on the socket file.
  for (const auto& e : std::filesystem::directory_iterator(folder)) ::chmod(e.path().c_str(), 0777);
}

// Runs the command under another user and group id and drops the extra groups, so nothing of
// root's access is left. Returns what it printed.
std::string RunAsOtherUser(const std::vector<std::string>& command) {
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  argv.insert(argv.end(), command.begin(), command.end());
  Subprocess::Options options;
  options.argv = argv;
  options.env = {{"PATH", "/usr/bin:/bin"}};
  options.pipeStdin = false;
  Subprocess peer(options);
  std::string out = peer.RemainingStdout(10s);
  peer.Wait(10s);
  return out;
}

TEST_F(HubGroup, RequestsFromAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto hub = StartHub("G");
  auto hubs = WaitForHubs("G", 1);
  ASSERT_EQ(hubs.size(), 1u);
  std::string folder = GroupFolderOf("G");
  OpenToEveryone(home.path(), folder);
  std::string socket = folder + "/" + hubs[0].entry;
  // The peer prints this when it gets no reply. The title is asked for as well, so that refusal
  // covers reading as much as ending the hub.
  EXPECT_EQ(RunAsOtherUser({GroupPeerBinary(), "send", socket, "EXIT"}), "NO ANSWER\n");
  EXPECT_EQ(RunAsOtherUser({GroupPeerBinary(), "send", socket, "TITLE"}), "NO ANSWER\n");
  McpSession session(*hub);
  EXPECT_NO_THROW(session.Request("ping")) << "the hub still serves";
  EXPECT_EQ(hub->Stderr().find("Exit all chosen"), std::string::npos);
}

TEST_F(HubGroup, AHubOfAnotherUserIsNeitherListedNorTold) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::string folder = GroupFolderOf("G");
  ASSERT_FALSE(folder.empty());
  // The other user's peer listens in a place of its own; its socket is then moved into the group.
  std::string elsewhere = home / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  ::chmod(home.path().c_str(), 0755);
  ::chmod(elsewhere.c_str(), 0777);
  Subprocess::Options options;
  options.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", GroupPeerBinary(), "serve",
                  elsewhere + "/peer.sock", TrayClassName("G")};
  options.env = {{"PATH", "/usr/bin:/bin"}};
  Subprocess peer(options);
  // READY tells that the socket file exists, without which the rename below could fail.
  ASSERT_EQ(peer.ReadLine(10s), "READY");
  // Shaped like a hub's own entry, a number, a dash and .sock, so that the listing does not pass
  // it over for its name alone.
  std::string entry = "4242-00000000000000aa.sock";
  // A Unix socket keeps its listener when its file is renamed, so the moved entry leads to the
  // live peer. Both places lie under home.
  ASSERT_EQ(::rename((elsewhere + "/peer.sock").c_str(), (folder + "/" + entry).c_str()), 0);
  EXPECT_TRUE(List("G").empty());
  ScopedEnvironment scoped{{{"XDG_RUNTIME_DIR", runtime}}};
  EXPECT_FALSE(platform::TellHubToExit(TrayClassName("G"), entry, 2s));
  EXPECT_TRUE(std::filesystem::exists(folder + "/" + entry)) << "a live socket is not taken for a stale one";
  EXPECT_EQ(peer.ReadLine(200ms), std::nullopt) << "nothing was asked of it";
}

TEST_F(HubGroup, ARuntimeFolderOfAnotherUserIsRefusedAndTheHubServesWithoutAGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a folder as another user";
  std::filesystem::create_directories(runtime + "/Zelmora");
  // Done before the hub starts, so it meets a folder that exists but belongs to someone else.
  ASSERT_EQ(::chown((runtime + "/Zelmora").c_str(), 65534, 65534), 0);
  auto hub = StartHub("G");
  ASSERT_TRUE(hub->WaitForStderr("ZelmoraMCPHub: no tray icon: its window could not be created\n", 10s));
  McpSession session(*hub);
  EXPECT_NO_THROW(session.Request("ping"));
}

TEST_F(HubGroup, AGroupFolderOpenToOthersIsRefused) {
  std::string folder = GroupFolderOf("G");
  ASSERT_FALSE(folder.empty());
  ::chmod(folder.c_str(), 0755);
  auto hub = StartHub("G");
  ASSERT_TRUE(hub->WaitForStderr("ZelmoraMCPHub: no tray icon: its window could not be created\n", 10s));
  // The refusal must come before anything is written: neither a lock file nor a socket may be left
  // here.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(HubGroup, GroupNamesNeverLeaveTheGroupsFolder) {
  for (const std::string& group :
       std::vector<std::string>{"../../escape", "a/b", "%2F..", "..", std::string(63, '/')}) {
    SCOPED_TRACE(group);
    auto hub = StartHub(group);
    auto hubs = WaitForHubs(group, 1);
    ASSERT_EQ(hubs.size(), 1u);
    std::string folder = GroupFolderOf(group);
    // The folder must be a direct child of Zelmora, so any name has to become one path component.
    // Taken as it stands, a/b would give a parent one level deeper and fail here.
    EXPECT_EQ(std::filesystem::path(folder).parent_path(), std::filesystem::path(runtime + "/Zelmora"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/" + hubs[0].entry));
  }
  // Nothing was made anywhere else.
  std::vector<std::string> top;
  for (const auto& e : std::filesystem::directory_iterator(runtime)) top.push_back(e.path().filename().string());
  EXPECT_EQ(top, std::vector<std::string>{"Zelmora"});
}

TEST_F(HubGroup, EntryNamesThatCouldLeaveTheFolderAreNeverAsked) {
  ScopedEnvironment scoped{{{"XDG_RUNTIME_DIR", runtime}}};
  // The names cover a step upwards, an absolute path, a leading dot, a wrong ending, a path hidden
  // behind a start like a real entry's, and no name at all.
  for (const char* entry : {"../x.sock", "/tmp/x.sock", ".hidden.sock", "tray.lock", "1-a/../../b.sock", ""})
    EXPECT_FALSE(platform::TellHubToExit(TrayClassName("G"), entry, 100ms)) << entry;
}

}  // namespace
