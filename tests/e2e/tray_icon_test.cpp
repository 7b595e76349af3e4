// The tray icon of real hubs on a private session bus, with a stand-in watcher as the panel:
// only the icon owner registers its item, and only once it has lived a second; a hub without a bus,
// or on a bus without a watcher, stays in its group but leaves the icon to one that can show it;
// the menu it serves, a click running its command, Exit all across the group, registration again
// when the panel restarts or starts late, the themed icon it names, the dialogs and notifications
// of its commands, and a hub that serves as before when there is no bus.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <filesystem>
#include <fstream>

#include "platform/hub_group.h"
#include "support/build_paths.h"
#include "support/demo_product.h"
#include "support/hub_trace.h"
#include "support/loopback_server.h"
#include "support/mcp_session.h"
#include "support/output_capture.h"
#include "support/session_bus.h"
#include "support/subprocess.h"
#include "support/virtual_display.h"
#include "tray/tray.h"
#include "support/hub_version.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr const char* kOwnerLine = "ZelmoraMCPHub: this hub shows the tray icon\n";
constexpr const char* kWaitingLine =
    "ZelmoraMCPHub: no tray icon yet: no notification area on this hub's bus; waiting for one\n";
constexpr const char* kNoIconLine = "ZelmoraMCPHub: no tray icon: this hub reaches no notification area\n";
const std::string kAboutText = "Zelmora MCP hub\nZelmora MCP hub, version " + testsupport::kHubVersion + "\nCopyright \xC2\xA9 2026 Zelmora";

class TrayIcon : public ::testing::Test {
 protected:
  TempDir home;
  std::map<std::string, std::string> env = IsolatedEnvironment(home.path());
  PrivateSessionBus bus;
  std::unique_ptr<StandInWatcher> watcher = std::make_unique<StandInWatcher>(bus.address());
  PanelClient panel{bus.address()};

  void SetUp() override {
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    env["ZELMORAMCPHUB_PORT"] = std::to_string(FreeListenerPort());
    env["ZELMORAMCPHUB_DOCS_URL"] = "http://127.0.0.1:" + std::to_string(FreeListenerPort()) + "/mcp";
  }

  std::unique_ptr<Subprocess> StartHub(const std::string& group, std::map<std::string, std::string> extra = {}) {
    auto e = env;
    e["ZELMORAMCPHUB_GROUP"] = group;
    for (auto& [k, v] : extra) e[k] = v;
    return std::make_unique<Subprocess>(HubOptions(e));
  }

  // Waits until the group's registry lists this many hubs (a hub may answer its client before its
  // tray thread has published it).
  void WaitForGroup(const std::string& group, size_t count) {
    ScopedEnvironment scoped{{{"XDG_RUNTIME_DIR", env["XDG_RUNTIME_DIR"]}}};
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (platform::ListGroupHubs(TrayClassName(group), 1s).size() != count) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the group never listed " << count << " hubs";
      std::this_thread::sleep_for(5ms);
    }
  }

  // The layout of a fresh menu, as a panel reads it when it opens the menu.
  std::string OpenMenu(const std::string& item) {
    auto updated = panel.AboutToShowRoot(item);
    EXPECT_EQ(updated, true) << panel.lastError();
    return panel.Layout(item);
  }
};

TEST_F(TrayIcon, OnlyTheIconOwnerRegistersItsItemWithItsImages) {
  auto owner = StartHub("G");
  ASSERT_TRUE(owner->WaitForStderr(kOwnerLine));
  auto member = StartHub("G");
  ASSERT_TRUE(watcher->WaitForItems({ItemNameOf(owner->pid())}, 10s));
  McpSession session(*member);
  session.Initialize("second client");  // the member is up and serving
  EXPECT_EQ(watcher->Items(), std::vector<std::string>{ItemNameOf(owner->pid())});

  GVariant* pixmaps = panel.ItemProperty(ItemNameOf(owner->pid()), "IconPixmap");
  ASSERT_NE(pixmaps, nullptr) << panel.lastError();
  std::vector<int> sizes;
  for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &bytes);
    EXPECT_EQ(w, h);
    EXPECT_EQ(g_variant_n_children(bytes), static_cast<gsize>(w) * h * 4);
    g_variant_unref(bytes);
    sizes.push_back(w);
  }
  g_variant_unref(pixmaps);
  EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 40, 48, 64, 128, 256}));
  GVariant* menu = panel.ItemProperty(ItemNameOf(owner->pid()), "Menu");
  ASSERT_NE(menu, nullptr);
  EXPECT_STREQ(g_variant_get_string(menu, nullptr), "/MenuBar");
  g_variant_unref(menu);
}

TEST_F(TrayIcon, TheMenuListsInstancesDocsAndTheHubsOfTheGroupByClient) {
  int port = FreeListenerPort();
  WriteProductPorts(home.path(), {{"tessavo", port}});
  DemoProductAt product("tessavo", port, {"--label", "1=Sales & Ops_1", "--pid", "4242"});
  env.erase("ZELMORAMCPHUB_PORT");
  auto owner = StartHub("G");
  ASSERT_TRUE(watcher->WaitForItems({ItemNameOf(owner->pid())}, 10s));
  auto member = StartHub("G");
  McpSession session(*member);
  session.Initialize("Client Two");
  WaitForGroup("G", 2);
  // Both hubs have tried the documentation server (refused in tests): the menu shows its state.
  auto docsTried = std::chrono::steady_clock::now() + 20s;
  auto learnLines = [&] {
    int n = 0;
    for (const auto& e : ReadTrace(DefaultTracePath(home.path())))
      n += e.isLine && e.component == "Docs" && e.area == "Learn";
    return n;
  };
  while (learnLines() < 2 && std::chrono::steady_clock::now() < docsTried) std::this_thread::sleep_for(10ms);
  ASSERT_GE(learnLines(), 2);
  std::string layout = OpenMenu(ItemNameOf(owner->pid()));
  EXPECT_EQ(layout,
            "tessavo (1) >\n"
            "  Sales & Ops__1 [on] #100\n"
            "Zelmora docs: unreachable, see why... [on] #2\n"
            "---\n"
            "Hubs running (2) >\n"
            "  for no client yet [off] #100003\n"
            "  for Client Two [off] #100004\n"
            "---\n"
            "About Zelmora MCP hub... [on] #3\n"
            "Exit all [on] #1\n");

  // A panel may read one submenu, or some properties of some entries, instead of the whole tree.
  std::string item = ItemNameOf(owner->pid());
  int hubs = panel.IdOf(item, "Hubs running (2)");
  GVariant* submenu = panel.Call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                 g_variant_new("(ii@as)", hubs, 1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(submenu, nullptr) << panel.lastError();
  gchar* printed = g_variant_print(submenu, FALSE);
  EXPECT_NE(std::string(printed).find("'for Client Two'"), std::string::npos) << printed;
  EXPECT_EQ(std::string(printed).find("Exit all"), std::string::npos) << printed;
  g_free(printed);
  g_variant_unref(submenu);
  const gint32 ids[] = {3, 1};
  const gchar* names[] = {"label", nullptr};
  GVariant* group = panel.Call(item, "/MenuBar", "com.canonical.dbusmenu", "GetGroupProperties",
                               g_variant_new("(@ai^as)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids, 2, sizeof(gint32)),
                                             names));
  ASSERT_NE(group, nullptr) << panel.lastError();
  printed = g_variant_print(group, FALSE);
  EXPECT_EQ(std::string(printed), "([(3, {'label': <'About Zelmora MCP hub...'>}), (1, {'label': <'Exit all'>})],)");
  g_free(printed);
  g_variant_unref(group);

  // Bringing the instance to the front traces its process, whatever its window.
  ASSERT_TRUE(panel.Click(ItemNameOf(owner->pid()), 100)) << panel.lastError();
  EXPECT_TRUE(owner->WaitForStderr("ZelmoraMCPHub: process 4242\n"));
  // An id the menu does not have is refused, as a panel expects.
  EXPECT_FALSE(panel.Click(ItemNameOf(owner->pid()), 777));
}

TEST_F(TrayIcon, AboutWithoutADesktopGoesToTheErrorStream) {
  auto owner = StartHub("G");
  ASSERT_TRUE(watcher->WaitForItems({ItemNameOf(owner->pid())}, 10s));
  ASSERT_TRUE(panel.Click(ItemNameOf(owner->pid()), 3)) << panel.lastError();
  EXPECT_TRUE(owner->WaitForStderr("About Zelmora MCP hub\n\nZelmora MCP hub\nZelmora MCP hub, version " + testsupport::kHubVersion + "\n"));
}

TEST_F(TrayIcon, ExitAllEndsEveryHubOfTheGroupAndNoneOfAnother) {
  auto owner = StartHub("G");
  ASSERT_TRUE(owner->WaitForStderr(kOwnerLine));
  auto memberA = StartHub("G");
  auto memberB = StartHub("G");
  auto other = StartHub("H");
  ASSERT_TRUE(watcher->WaitForItems({ItemNameOf(owner->pid()), ItemNameOf(other->pid())}, 10s));
  // Every member is up before the click.
  McpSession a(*memberA), b(*memberB);
  a.Initialize("A");
  b.Initialize("B");
  WaitForGroup("G", 3);
  ASSERT_TRUE(panel.Click(ItemNameOf(owner->pid()), 1)) << panel.lastError();
  for (auto* hub : {owner.get(), memberA.get(), memberB.get()}) {
    EXPECT_EQ(hub->Wait(10s), 0);
    EXPECT_NE(hub->Stderr().find("ZelmoraMCPHub: Exit all chosen from the tray icon, exiting\n"), std::string::npos);
  }
  EXPECT_NE(owner->Stderr().find("ZelmoraMCPHub: Exit all chosen: 3 hub(s) told to stop\n"), std::string::npos);
  McpSession otherSession(*other);
  EXPECT_NO_THROW(otherSession.Request("ping"));
  EXPECT_TRUE(watcher->WaitForItems({ItemNameOf(other->pid())}, 10s)) << "the owner's item went with it";
}

// A hub that cannot answer the listing when Exit all is chosen (stopped here) is still one of the
// group: it is counted and told, and ends as soon as it runs again.
TEST_F(TrayIcon, ExitAllReachesAHubStoppedAtTheTimeOnceItRunsAgain) {
  auto owner = StartHub("G");
  ASSERT_TRUE(owner->WaitForStderr(kOwnerLine));
  auto running = StartHub("G");
  auto stopped = StartHub("G");
  ASSERT_TRUE(watcher->WaitForItems({ItemNameOf(owner->pid())}, 10s));
  McpSession a(*running), b(*stopped);
  a.Initialize("A");
  b.Initialize("B");
  WaitForGroup("G", 3);
  stopped->Kill(SIGSTOP);
  ASSERT_TRUE(stopped->WaitUntilStopped());
  ASSERT_TRUE(panel.Click(ItemNameOf(owner->pid()), 1)) << panel.lastError();
  for (auto* hub : {owner.get(), running.get()}) {
    EXPECT_EQ(hub->Wait(10s), 0);
    EXPECT_NE(hub->Stderr().find("ZelmoraMCPHub: Exit all chosen from the tray icon, exiting\n"), std::string::npos);
  }
  EXPECT_NE(owner->Stderr().find("ZelmoraMCPHub: Exit all chosen: 3 hub(s) told to stop\n"), std::string::npos)
      << owner->Stderr();
  EXPECT_FALSE(stopped->Wait(0ms).has_value()) << "a stopped hub cannot have ended yet";
  stopped->Kill(SIGCONT);
  EXPECT_EQ(stopped->Wait(10s), 0) << "the hub ran again and kept serving";
  EXPECT_NE(stopped->Stderr().find("ZelmoraMCPHub: Exit all chosen from the tray icon, exiting\n"),
            std::string::npos);
}

TEST_F(TrayIcon, ARestartedPanelGetsTheIconAgainFromTheOwnerOnly) {
  auto owner = StartHub("G");
  ASSERT_TRUE(owner->WaitForStderr(kOwnerLine));
  auto member = StartHub("G");
  ASSERT_TRUE(watcher->WaitForItems({ItemNameOf(owner->pid())}, 10s));
  McpSession session(*member);
  session.Initialize("member");
  watcher.reset();
  watcher = std::make_unique<StandInWatcher>(bus.address());
  EXPECT_TRUE(watcher->WaitForItems({ItemNameOf(owner->pid())}, 10s));
  EXPECT_EQ(watcher->Registrations(), std::vector<std::string>{ItemNameOf(owner->pid())});
}

// The hub waits for the panel before it stands for the icon, and shows it once the panel is there.
TEST_F(TrayIcon, ThePanelStartedAfterTheHubStillGetsTheIcon) {
  watcher.reset();
  auto owner = StartHub("G");
  ASSERT_TRUE(owner->WaitForStderr(kWaitingLine)) << owner->Stderr();
  McpSession session(*owner);
  session.Initialize("early");
  watcher = std::make_unique<StandInWatcher>(bus.address());
  EXPECT_TRUE(watcher->WaitForItems({ItemNameOf(owner->pid())}, 10s));
  EXPECT_TRUE(owner->WaitForStderr(kOwnerLine)) << owner->Stderr();
}

TEST_F(TrayIcon, APanelWhoseWatcherExportsItsObjectLateStillGetsTheIcon) {
  auto owner = StartHub("G");
  ASSERT_TRUE(watcher->WaitForItems({ItemNameOf(owner->pid())}, 10s));
  watcher.reset();
  // The name appears first: the owner's registration fails until the object is there.
  watcher = std::make_unique<StandInWatcher>(bus.address(), 700ms);
  EXPECT_TRUE(watcher->WaitForItems({ItemNameOf(owner->pid())}, 10s));
}

TEST_F(TrayIcon, TheNextOwnerRegistersItsItemWhenTheOwnerIsKilled) {
  auto owner = StartHub("G");
  ASSERT_TRUE(owner->WaitForStderr(kOwnerLine));
  auto member = StartHub("G");
  ASSERT_TRUE(watcher->WaitForItems({ItemNameOf(owner->pid())}, 10s));
  McpSession session(*member);
  session.Initialize("member");
  owner->Kill(SIGKILL);
  EXPECT_TRUE(watcher->WaitForItems({ItemNameOf(member->pid())}, 10s));
}

TEST_F(TrayIcon, TheIconGoesWhenItsHubEnds) {
  auto owner = StartHub("G");
  ASSERT_TRUE(watcher->WaitForItems({ItemNameOf(owner->pid())}, 10s));
  owner->CloseStdin();
  EXPECT_EQ(owner->Wait(15s), 0);
  EXPECT_TRUE(watcher->WaitForItems({}, 10s));
  EXPECT_FALSE(panel.NameHasOwner(ItemNameOf(owner->pid())));
}

// The child processes of a process, from every thread's list.
std::vector<int> ChildrenOf(int pid) {
  std::vector<int> children;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream in(task.path() / "children");
    for (int child; in >> child;) children.push_back(child);
  }
  return children;
}

TEST(TrayWithoutBus, AHubWithADisplayButNoBusServesAtOnceAndStartsNoProcess) {
  TempDir home;
  auto env = IsolatedEnvironment(home.path());
  env.erase("DBUS_SESSION_BUS_ADDRESS");  // and no bus in the runtime folder
  env["DISPLAY"] = ":97";                 // where a bus could be autolaunched from
  env["ZELMORAMCPHUB_PORT"] = std::to_string(FreeListenerPort());
  Subprocess hub(HubOptions(env));
  ASSERT_TRUE(hub.WaitForStderr(kNoIconLine));
  McpSession session(hub);
  auto started = std::chrono::steady_clock::now();
  session.Initialize("no bus");
  session.Request("ping");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(ChildrenOf(hub.pid()), std::vector<int>{});
  hub.CloseStdin();
  EXPECT_EQ(hub.Wait(15s), 0);
  EXPECT_EQ(hub.Stderr().find(kOwnerLine), std::string::npos) << "an icon owner that shows no icon";
}

// Most AI clients start the hub with HOME, PATH, TERM and USER only: the bus is then found in the
// runtime folder, and the display where the user's service manager keeps the session's
// environment.
TEST(ReducedEnvironment, TheIconAppearsAndWindowsAreFoundFromTheSessionsBusAndDisplay) {
  TempDir home;
  auto env = IsolatedEnvironment(home.path());
  env.erase("DBUS_SESSION_BUS_ADDRESS");
  std::string runtime = env["XDG_RUNTIME_DIR"];
  PrivateSessionBus bus(runtime + "/bus");
  StandInWatcher watcher(bus.address());
  VirtualDisplay display(true);
  StandInServiceManager manager(bus.address(), {"LANG=C.UTF-8", "DISPLAY=" + display.name(), "XDG_SESSION_TYPE=x11"});
  TestWindow window(display, "Ledger \xE2\x80\x94 Q3");
  ASSERT_TRUE(display.WaitFor([&] {
    auto list = display.ClientList();
    return std::find(list.begin(), list.end(), window.window()) != list.end();
  }));
  int port = FreeListenerPort();
  WriteProductPorts(home.path(), {{"tessavo", port}});
  DemoProductAt product("tessavo", port, {"--pid", std::to_string(window.pid())});

  Subprocess hub(HubOptions(env));
  ASSERT_TRUE(watcher.WaitForItems({ItemNameOf(hub.pid())}, 10s)) << hub.Stderr();
  PanelClient panel(bus.address());
  ASSERT_EQ(panel.AboutToShowRoot(ItemNameOf(hub.pid())), true) << panel.lastError();
  std::string layout = panel.Layout(ItemNameOf(hub.pid()));
  EXPECT_EQ(layout.rfind("tessavo (1) >\n  Ledger \xE2\x80\x94 Q3 [on] #100\n", 0), 0u) << layout;

  // The window's title in discovery, and the bring-to-front of the menu, on the session's display.
  McpSession session(hub);
  session.Initialize("reduced");
  auto result = session.CallTool("list_instances");
  EXPECT_NE(McpSession::ResultText(result).find("Ledger \xE2\x80\x94 Q3"), std::string::npos)
      << McpSession::ResultText(result);
  ASSERT_TRUE(panel.Click(ItemNameOf(hub.pid()), 100)) << panel.lastError();
  EXPECT_TRUE(display.WaitFor([&] { return display.ActiveWindow() == window.window(); }));
}

TEST_F(TrayIcon, AnOpenBoxGoesWithItsHub) {
  VirtualDisplay display(false);
  auto owner = StartHub("G", {{"DISPLAY", display.name()}});
  ASSERT_TRUE(watcher->WaitForItems({ItemNameOf(owner->pid())}, 10s));
  ASSERT_TRUE(panel.Click(ItemNameOf(owner->pid()), 3)) << panel.lastError();
  std::vector<int> dialogs;
  ASSERT_TRUE(display.WaitFor([&] { return !(dialogs = ChildrenOf(owner->pid())).empty(); })) << owner->Stderr();
  owner->CloseStdin();
  EXPECT_EQ(owner->Wait(15s), 0);
  // Gone, or ended and not yet reaped by its new parent.
  auto ended = [](int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
  };
  for (int dialog : dialogs)
    EXPECT_TRUE(display.WaitFor([&] { return ended(dialog); })) << "dialog " << dialog << " outlived its hub";
}

}  // namespace

namespace {

TEST_F(TrayIcon, AHubWithoutABusStaysInItsGroupAndLeavesTheIconToHubsThatCanShowIt) {
  // The first of the group, so that it would win the group's lock if it stood for the icon.
  auto busless = StartHub("G", {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
  ASSERT_TRUE(busless->WaitForStderr(kNoIconLine)) << busless->Stderr();
  auto owner = StartHub("G");
  ASSERT_TRUE(watcher->WaitForItems({ItemNameOf(owner->pid())}, 10s)) << owner->Stderr();
  auto next = StartHub("G");
  McpSession a(*busless), n(*next);
  a.Initialize("Busless");
  n.Initialize("Next");
  WaitForGroup("G", 3);
  std::string layout = OpenMenu(ItemNameOf(owner->pid()));
  EXPECT_NE(layout.find("Hubs running (3) >\n"), std::string::npos) << layout;
  EXPECT_NE(layout.find("  for Busless [off]"), std::string::npos) << layout;

  // The owner ends: the other hub that can show the icon takes it over, the busless one never.
  owner->Kill(SIGKILL);
  owner->Wait(5s);
  ASSERT_TRUE(watcher->WaitForItems({ItemNameOf(next->pid())}, 10s)) << next->Stderr();
  // Exit all reaches the busless hub as well.
  ASSERT_TRUE(panel.Click(ItemNameOf(next->pid()), 1)) << panel.lastError();
  for (auto* hub : {busless.get(), next.get()}) {
    EXPECT_EQ(hub->Wait(10s), 0);
    EXPECT_NE(hub->Stderr().find("ZelmoraMCPHub: Exit all chosen from the tray icon, exiting\n"), std::string::npos);
  }
  EXPECT_NE(next->Stderr().find("ZelmoraMCPHub: Exit all chosen: 2 hub(s) told to stop\n"), std::string::npos);
  EXPECT_EQ(busless->Stderr().find(kOwnerLine), std::string::npos) << busless->Stderr();
}

// A hub handed a bus without a notification host (a private bus, a container's) does not stand
// for the icon: it stays in its group and waits for a host, and a hub of the group on the
// desktop's bus shows the icon. Once a host comes to its bus, it waits for the group's lock as any
// member does, and takes the icon over when the owner ends.
TEST_F(TrayIcon, AHubOnABusWithoutAWatcherLeavesTheIconToAHubOfTheGroupOnABusWithOne) {
  PrivateSessionBus hostless;
  // The first of the group, so that it would win the group's lock if it stood for the icon.
  auto lone = StartHub("G", {{"DBUS_SESSION_BUS_ADDRESS", hostless.address()}});
  ASSERT_TRUE(lone->WaitForStderr(kWaitingLine)) << lone->Stderr();
  auto owner = StartHub("G");
  ASSERT_TRUE(watcher->WaitForItems({ItemNameOf(owner->pid())}, 10s)) << owner->Stderr();
  EXPECT_TRUE(owner->WaitForStderr(kOwnerLine));
  McpSession l(*lone);
  l.Initialize("Lone");
  WaitForGroup("G", 2);
  std::string layout = OpenMenu(ItemNameOf(owner->pid()));
  EXPECT_NE(layout.find("  for Lone [off]"), std::string::npos) << layout;

  StandInWatcher panelOfItsBus(hostless.address());
  owner->CloseStdin();
  EXPECT_EQ(owner->Wait(15s), 0);
  ASSERT_TRUE(panelOfItsBus.WaitForItems({ItemNameOf(lone->pid())}, 10s)) << lone->Stderr();
  EXPECT_NE(lone->Stderr().find(kOwnerLine), std::string::npos) << lone->Stderr();
  lone->CloseStdin();
  EXPECT_EQ(lone->Wait(15s), 0);
}

// Clients that probe first start a hub, ask it one question and end it, then start the hub that
// serves: the probe must not flash the icon.
TEST_F(TrayIcon, AHubShowsItsIconOnlyOnceItHasLivedASecondSoAProbeShowsNone) {
  auto probeStarted = std::chrono::steady_clock::now();
  auto probe = StartHub("G");
  {
    McpSession session(*probe);
    session.Initialize("probe");
  }
  probe->CloseStdin();
  ASSERT_EQ(probe->Wait(15s), 0);
  auto probeLived = std::chrono::steady_clock::now() - probeStarted;

  auto servingStarted = std::chrono::steady_clock::now();
  auto serving = StartHub("G");
  McpSession session(*serving);
  session.Initialize("serving");
  ASSERT_TRUE(watcher->WaitForItems({ItemNameOf(serving->pid())}, 10s)) << serving->Stderr();
  auto registered = watcher->FirstRegistrationOf(ItemNameOf(serving->pid()));
  ASSERT_TRUE(registered.has_value());
  EXPECT_GE(*registered - servingStarted, 1s);
  // A probe that a slow machine kept alive past a second may have shown its icon: only a probe
  // that ended sooner proves anything.
  if (probeLived < 1s) {
    EXPECT_FALSE(watcher->FirstRegistrationOf(ItemNameOf(probe->pid())).has_value());
    EXPECT_EQ(probe->Stderr().find(kOwnerLine), std::string::npos) << probe->Stderr();
  }
}

// With no display (the client dropped DISPLAY and the session keeps none), a dialog of the menu
// reaches the user as a notification over the bus the click came over, and still the error
// stream; the body is escaped only for a service that reads it as markup.
TEST_F(TrayIcon, ADialogAskedForWithNoDisplayBecomesANotificationOnTheClicksBus) {
  int docsPort = FreeListenerPort();  // nothing listens: the documentation box has an error to show
  std::string docsUrl = "http://127.0.0.1:" + std::to_string(docsPort) + "/mcp?a=1&b=2";
  struct Case {
    const char* what;
    int command;
    std::vector<std::string> capabilities;
    std::string summary, icon;
    std::vector<std::string> bodyHas;
  } cases[] = {
      {"About, plain body", 3, {"body"}, "About Zelmora MCP hub", "dialog-information", {kAboutText}},
      {"documentation box, plain body", 2, {"body", "actions"}, "Zelmora docs", "dialog-warning",
       {"Server: " + docsUrl + "\nError: "}},
      {"documentation box, markup body", 2, {"body", "body-markup"}, "Zelmora docs", "dialog-warning",
       {"Server: http://127.0.0.1:" + std::to_string(docsPort) + "/mcp?a=1&amp;b=2\nError: "}},
  };
  env["ZELMORAMCPHUB_DOCS_URL"] = docsUrl;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StandInNotifications notifications(bus.address(), c.capabilities);
    auto owner = StartHub("G");
    ASSERT_TRUE(watcher->WaitForItems({ItemNameOf(owner->pid())}, 10s)) << owner->Stderr();
    if (c.command == 2) {
      ASSERT_TRUE(owner->WaitForStderr("ZelmoraMCPHub: unreachable at " + docsUrl));
      OpenMenu(ItemNameOf(owner->pid()));  // the menu the click belongs to knows the error
    }
    ASSERT_TRUE(panel.Click(ItemNameOf(owner->pid()), c.command)) << panel.lastError();
    auto shown = notifications.Next(10s);
    ASSERT_TRUE(shown.has_value()) << owner->Stderr();
    EXPECT_EQ(shown->appName, "Zelmora MCP hub");
    EXPECT_EQ(shown->summary, c.summary);
    EXPECT_EQ(shown->appIcon, c.icon);
    EXPECT_EQ(shown->expireTimeout, 0) << "it stays until dismissed, as a box would";
    for (const auto& part : c.bodyHas) EXPECT_NE(shown->body.find(part), std::string::npos) << shown->body;
    EXPECT_TRUE(owner->WaitForStderr(c.summary + "\n\n"));
    owner->CloseStdin();
    EXPECT_EQ(owner->Wait(15s), 0);
    ASSERT_TRUE(watcher->WaitForItems({}, 10s));
  }
}

// A dialog program of the test's own, under the name of a real one: it records its name and its
// arguments and closes at once, as a dialog the user confirmed.
void WriteRecordingDialog(const std::string& folder, const std::string& program) {
  std::string path = folder + "/" + program;
  std::ofstream script(path);
  script << "#!/bin/sh\n"
            "{ printf '%s\\n' \"${0##*/}\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > \"$DIALOG_LOG.part\"\n"
            "/bin/mv \"$DIALOG_LOG.part\" \"$DIALOG_LOG\"\n";
  script.close();
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

struct RecordedDialog {
  std::string program;
  std::vector<std::string> arguments;
};

std::optional<RecordedDialog> ReadRecordedDialog(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto newline = text.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  RecordedDialog dialog{text.substr(0, newline), {}};
  size_t start = newline + 1;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    dialog.arguments.push_back(text.substr(start, end - start));
  return dialog;
}

// The dialog program a box goes to, and the text it is given: xmessage, which draws bytes as
// Latin-1, only when no other is there, and then with Latin-1 text.
TEST_F(TrayIcon, TheAboutBoxGoesToTheBestDialogProgramWithTextItCanDraw) {
  struct Case {
    std::vector<std::string> programs;
    std::string desktop;  // XDG_CURRENT_DESKTOP
    std::string chosen;
    std::string text;
  } cases[] = {
      {{"xmessage"}, "", "xmessage", "Zelmora MCP hub\nZelmora MCP hub, version " + testsupport::kHubVersion + "\nCopyright \xA9 2026 Zelmora"},
      {{"xmessage", "yad"}, "", "yad", kAboutText},
      {{"kdialog", "zenity", "xmessage"}, "XFCE", "zenity", kAboutText},
      {{"kdialog", "zenity", "xmessage"}, "KDE", "kdialog", kAboutText},
      {{"kdialog", "xmessage"}, "", "kdialog", kAboutText},
  };
  // Every case's hub at once, each in a group of its own with its own programs.
  std::vector<std::unique_ptr<TempDir>> folders;
  std::vector<std::unique_ptr<Subprocess>> hubs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    folders.push_back(std::make_unique<TempDir>());
    for (const auto& program : cases[i].programs) WriteRecordingDialog(folders.back()->path(), program);
    std::map<std::string, std::string> extra = {{"PATH", folders.back()->path()},
                                                {"DISPLAY", ":97"},  // a display no program here opens
                                                {"DIALOG_LOG", *folders.back() / "dialog.log"}};
    if (!cases[i].desktop.empty()) extra["XDG_CURRENT_DESKTOP"] = cases[i].desktop;
    hubs.push_back(StartHub("D" + std::to_string(i), extra));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].chosen + " of " + std::to_string(cases[i].programs.size()));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!panel.NameHasOwner(ItemNameOf(hubs[i]->pid())) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);  // the hub's icon is up once it has lived a second
    ASSERT_TRUE(panel.Click(ItemNameOf(hubs[i]->pid()), 3)) << panel.lastError() << hubs[i]->Stderr();
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].chosen + " of " + std::to_string(cases[i].programs.size()));
    std::string log = *folders[i] / "dialog.log";
    std::optional<RecordedDialog> dialog;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(dialog = ReadRecordedDialog(log)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(dialog.has_value()) << hubs[i]->Stderr();
    EXPECT_EQ(dialog->program, cases[i].chosen);
    auto has = [&](const std::string& argument) {
      return std::find(dialog->arguments.begin(), dialog->arguments.end(), argument) != dialog->arguments.end();
    };
    EXPECT_TRUE(has("About Zelmora MCP hub"));
    EXPECT_TRUE(has(cases[i].text)) << testing::PrintToString(dialog->arguments);
    // Shown as a dialog: nothing on the error stream.
    EXPECT_EQ(hubs[i]->Stderr().find("About Zelmora MCP hub\n\n"), std::string::npos);
  }
}

// xmessage draws each line of its text as one, however wide: the documentation box, whose
// paragraph is the longest text the hub shows, comes to it in lines that fit a small screen, with
// nothing of its text lost.
TEST_F(TrayIcon, TheDocumentationBoxComesToXmessageInLinesThatFitASmallScreen) {
  std::string docsUrl = "http://127.0.0.1:" + std::to_string(FreeListenerPort()) + "/mcp/";
  env["ZELMORAMCPHUB_DOCS_URL"] = docsUrl;
  TempDir programs;
  WriteRecordingDialog(programs.path(), "xmessage");
  std::string log = programs / "dialog.log";
  auto owner = StartHub("G", {{"PATH", programs.path()}, {"DISPLAY", ":97"}, {"DIALOG_LOG", log}});
  ASSERT_TRUE(watcher->WaitForItems({ItemNameOf(owner->pid())}, 10s)) << owner->Stderr();
  ASSERT_TRUE(owner->WaitForStderr("ZelmoraMCPHub: unreachable at " + docsUrl));
  OpenMenu(ItemNameOf(owner->pid()));  // the menu the click belongs to knows the error
  ASSERT_TRUE(panel.Click(ItemNameOf(owner->pid()), 2)) << panel.lastError();

  std::optional<RecordedDialog> dialog;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(dialog = ReadRecordedDialog(log)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(dialog.has_value()) << owner->Stderr();
  ASSERT_EQ(dialog->program, "xmessage");
  ASSERT_FALSE(dialog->arguments.empty());
  const std::string& text = dialog->arguments.back();
  size_t lines = 0;
  for (size_t start = 0, end = 0; end != std::string::npos; start = end + 1, ++lines) {
    end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    EXPECT_LE(line.size(), 80u) << line;
  }
  EXPECT_GE(lines, 4u) << text;
  std::string joined = text;
  std::replace(joined.begin(), joined.end(), '\n', ' ');
  for (const char* part : {"Server: ", docsUrl.c_str(),
                           "The hub tries again at the AI client's next request to the documentation."})
    EXPECT_NE(joined.find(part), std::string::npos) << part << " in:\n" << text;
  owner->CloseStdin();
  EXPECT_EQ(owner->Wait(15s), 0);
}

// A hard link where the file system allows it, else a copy: the hub finds its installation from
// its own path, which a symbolic link would not change.
void PlaceHub(const std::string& bin) {
  std::filesystem::create_directories(bin);
  std::error_code error;
  std::filesystem::create_hard_link(HubBinary(), bin + "/ZelmoraMCPHub", error);
  if (error) std::filesystem::copy_file(HubBinary(), bin + "/ZelmoraMCPHub");
}

void InstallIcons(const std::string& share) {
  std::filesystem::create_directories(share + "/icons");
  std::filesystem::copy(std::string(TestsSourceDir()) + "/../icons/hicolor", share + "/icons/hicolor",
                        std::filesystem::copy_options::recursive);
}

std::string StringProperty(PanelClient& panel, const std::string& item, const std::string& property) {
  GVariant* value = panel.ItemProperty(item, property);
  if (value == nullptr) return "(no " + property + ": " + panel.lastError() + ")";
  std::string text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return text;
}

// The item names the installed themed icon, so that panels draw it at their own size, and keeps
// the images for panels (and installations) without it.
TEST_F(TrayIcon, TheItemNamesTheInstalledThemedIconAndKeepsItsImages) {
  TempDir places;
  std::string empty = places / "no-data";
  std::filesystem::create_directories(empty);
  struct Case {
    std::string what;
    std::string program;
    std::string dataDirs;
    std::string iconName, themePath;
  } cases[] = {
      {"installed under a prefix of its own", places / "opt/bin/ZelmoraMCPHub", empty, "zelmora-mcp-hub",
       places / "opt/share/icons"},
      {"installed under a prefix the desktop searches", places / "usr/bin/ZelmoraMCPHub", places / "usr/share",
       "zelmora-mcp-hub", ""},
      {"moved out of its installation, the icon in the user's data", places / "lone/bin/ZelmoraMCPHub", empty,
       "zelmora-mcp-hub", ""},
      {"run where it was built, nothing installed", HubBinary(), empty, "", ""},
  };
  PlaceHub(places / "opt/bin");
  InstallIcons(places / "opt/share");
  PlaceHub(places / "usr/bin");
  InstallIcons(places / "usr/share");
  PlaceHub(places / "lone/bin");
  std::vector<std::unique_ptr<Subprocess>> hubs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto e = env;
    e["ZELMORAMCPHUB_GROUP"] = "I" + std::to_string(i);
    e["XDG_DATA_DIRS"] = cases[i].dataDirs;
    e["XDG_DATA_HOME"] = places / ("user" + std::to_string(i));
    if (i == 2) InstallIcons(places / ("user" + std::to_string(i)));
    Subprocess::Options options = HubOptions(e);
    options.argv[0] = cases[i].program;
    hubs.push_back(std::make_unique<Subprocess>(options));
  }
  std::vector<std::string> items;
  for (auto& hub : hubs) items.push_back(ItemNameOf(hub->pid()));
  ASSERT_TRUE(watcher->WaitForItems(items, 10s));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(StringProperty(panel, items[i], "IconName"), cases[i].iconName);
    EXPECT_EQ(StringProperty(panel, items[i], "IconThemePath"), cases[i].themePath);
    GVariant* pixmaps = panel.ItemProperty(items[i], "IconPixmap");
    ASSERT_NE(pixmaps, nullptr) << panel.lastError();
    EXPECT_EQ(g_variant_n_children(pixmaps), 9u);
    g_variant_unref(pixmaps);
  }
}

}  // namespace

namespace {

// The shared libraries a process has mapped whose file name holds the text.
std::vector<std::string> MappedLibraries(int pid, const std::string& text) {
  std::vector<std::string> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    std::string name = line.substr(slash + 1);
    if (name.find(text) != std::string::npos && std::find(found.begin(), found.end(), name) == found.end())
      found.push_back(name);
  }
  return found;
}

// The desktop's libraries cost a hub's start and its memory: a hub with no desktop never maps
// them, and the hub that shows the icon maps them when it does.
TEST(DesktopLibraries, AreMappedOnlyByAHubThatUsesTheDesktop) {
  TempDir home;
  auto env = IsolatedEnvironment(home.path());
  env.erase("DBUS_SESSION_BUS_ADDRESS");  // and no bus in the runtime folder, no display
  env["ZELMORAMCPHUB_PORT"] = std::to_string(FreeListenerPort());
  Subprocess alone(HubOptions(env));
  McpSession session(alone);
  session.Initialize("no desktop");
  ASSERT_TRUE(alone.WaitForStderr(kNoIconLine));  // past its first second: the tray has decided
  EXPECT_EQ(MappedLibraries(alone.pid(), "libgio"), std::vector<std::string>{});
  EXPECT_EQ(MappedLibraries(alone.pid(), "libxcb"), std::vector<std::string>{});

  PrivateSessionBus bus;
  StandInWatcher watcher(bus.address());
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  env["ZELMORAMCPHUB_GROUP"] = "other";
  Subprocess owner(HubOptions(env));
  ASSERT_TRUE(watcher.WaitForItems({ItemNameOf(owner.pid())}, 10s)) << owner.Stderr();
  EXPECT_NE(MappedLibraries(owner.pid(), "libgio"), std::vector<std::string>{});
}

}  // namespace
