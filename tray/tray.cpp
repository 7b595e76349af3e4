// The tray thread: publishes the hub in its group's registry, and once the hub has lived a second
// and can show an icon at all, waits for the group's lock while the registry answers for it; once
// it holds the lock it shows the icon and serves its menu.
// The menu is built afresh (a discovery, the group's hubs, the documentation status) on a helper
// thread whenever the host is about to open it, and the commands run on threads of their own, so
// the tray loop keeps answering the host and the group all along.
#include "tray/tray.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "instances/discovery.h"
#include "platform/desktop_session.h"
#include "platform/hub_group.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "platform/process_windows.h"
#include "platform/status_icon.h"
#include "trace/identity.h"
#include "trace/trace.h"
#include "tray/icon_images.h"
#include "tray/menu_model.h"

namespace {

constexpr const char* kExitAllReason = "Exit all chosen from the tray icon";
constexpr int kMenuDiscoveryLimitSeconds = 1;
constexpr auto kGroupAnswerLimit = std::chrono::milliseconds(1000);
// Clients that probe first start a hub, ask it one question and end it within about 100 ms: such
// a hub never stands for the icon, so the icon does not flash in the notification area.
constexpr auto kAgeBeforeIcon = std::chrono::milliseconds(1000);

struct TrayState {
  std::mutex lock;
  std::condition_variable removal;  // signalled when removed is set
  std::chrono::steady_clock::time_point started;
  std::string clientName;
  std::string className;
  bool removed = false;
  platform::StatusIcon* icon = nullptr;  // lives until the process ends once shown
  platform::HubEntry* entry = nullptr;   // likewise, once published
  TrayServices services;
};

TrayState& Tray() {
  static TrayState* state = new TrayState;  // lives until _exit
  return *state;
}

// The tray's trace lines never follow the exit's end of the trace: RemoveTrayIcon, the exit's
// first step, closes this gate, and waits for a line of the tray that is being written. Held
// across that one trace line only, never with the tray lock.
struct TrayTraceGate {
  std::mutex lock;
  bool closed = false;
};

TrayTraceGate& TraceGate() {
  static TrayTraceGate* gate = new TrayTraceGate;  // lives until _exit
  return *gate;
}

void TraceTray(std::string_view area, const std::string& message) {
  std::lock_guard<std::mutex> guard(TraceGate().lock);
  if (!TraceGate().closed) WriteTrace("Tray", area, message);
}

TrayServices Services() {
  std::lock_guard<std::mutex> guard(Tray().lock);
  return Tray().services;
}

std::string ClassName() {
  std::lock_guard<std::mutex> guard(Tray().lock);
  return Tray().className;
}

void ExitAll() {
  std::string className = ClassName();
  auto services = Services();
  std::string ownEntry;
  {
    std::lock_guard<std::mutex> guard(Tray().lock);
    if (Tray().entry != nullptr) ownEntry = Tray().entry->Name();
  }
  // Every hub registered in the group, not only those that answer a listing now: a hub that is
  // stopped or slow is told as well, and ends when it runs again.
  auto entries = platform::GroupHubEntries(className);
  TraceTray("ExitAll", FormatText("Exit all chosen: %s hub(s) told to stop",
                                  {DecimalText(static_cast<long long>(entries.size()))}));
  // Every other hub is told first and at once; this hub's own exit comes last, as it ends the process.
  std::vector<std::thread> tellers;
  for (const auto& entry : entries) {
    if (entry == ownEntry) continue;
    tellers.emplace_back([className, entry] { platform::TellHubToExit(className, entry, kGroupAnswerLimit); });
  }
  for (auto& teller : tellers) teller.join();
  services.exitHub(kExitAllReason);
}

void BringToFront(uint32_t processId) {
  TraceTray("BringToFront", FormatText("process %s", {DecimalText(processId)}));
  auto window = WindowOfProcess(processId);
  if (!window) return;
  platform::BringWindowToFront(*window);
}

void RunCommand(const TrayMenu& menu, int id) {
  TrayCommand command = CommandOf(menu, id);
  switch (command.kind) {
    case TrayCommand::Kind::None: return;
    case TrayCommand::Kind::ExitAll: ExitAll(); return;
    case TrayCommand::Kind::DocsBox:
      platform::ShowMessageBox("Zelmora docs", DocsBoxText(menu.docs), platform::MessageIcon::Warning);
      return;
    case TrayCommand::Kind::About:
      platform::ShowMessageBox("About Zelmora MCP hub", AboutText(ReadVersionValues()),
                               platform::MessageIcon::Information);
      return;
    case TrayCommand::Kind::BringToFront: BringToFront(command.processId); return;
  }
}

std::vector<std::string> GroupHubTitles() {
  std::vector<std::string> titles;
  for (const auto& hub : platform::ListGroupHubs(ClassName(), kGroupAnswerLimit)) titles.push_back(hub.title);
  return titles;
}

TrayMenu BuildCurrentMenu() {
  auto services = Services();
  web::json::value instances =
      DiscoverInstances(services.clientInfo ? services.clientInfo() : web::json::value::object(),
                        kMenuDiscoveryLimitSeconds, nullptr);
  auto hubTitles = GroupHubTitles();
  return BuildTrayMenu(MenuInstancesOf(instances), DocsClient::Status(), hubTitles);
}

// The icon and its menu on the tray thread's loop.
class TrayIconOwner {
 public:
  explicit TrayIconOwner(platform::TrayLoop& loop) : loop_(loop) {}

  void Show() {
    {
      std::lock_guard<std::mutex> guard(Tray().lock);
      if (Tray().removed) return;
    }
    menu_ = BuildTrayMenu({}, DocsClient::Status(), {HubTitle()});
    platform::StatusIcon::Handlers handlers;
    handlers.menuAboutToShow = [this] { RebuildMenu(); };
    handlers.chosen = [this](int id) {
      std::thread([menu = menu_, id] { RunCommand(menu, id); }).detach();
    };
    auto icon = platform::StatusIcon::Show(loop_, Look(), MenuNodeOf(menu_), handlers);
    if (!icon) return;  // no desktop bus: no icon, as when adding it fails
    icon_ = icon.release();
    bool removed;
    {
      std::lock_guard<std::mutex> guard(Tray().lock);
      removed = Tray().removed;
      Tray().icon = icon_;
    }
    if (removed) icon_->Remove();
    RebuildMenu();  // a host may read the menu before it first asks for a fresh one
  }

 private:
  static platform::StatusIconLook Look() {
    platform::StatusIconLook look;
    look.id = ProgramName();
    look.title = "Zelmora MCP hub";
    look.tooltip = "Zelmora MCP hub";
    InstalledIcon installed = FindInstalledIcon();
    look.iconName = installed.name;
    look.iconThemePath = installed.themePath;
    look.images = HubIconImages();
    return look;
  }

  void RebuildMenu() {
    if (building_) return;
    building_ = true;
    std::thread([this] {
      TrayMenu menu = BuildCurrentMenu();
      loop_.Post([this, menu] {
        building_ = false;
        menu_ = menu;
        icon_->SetMenu(MenuNodeOf(menu_));
      });
    }).detach();
  }

  platform::TrayLoop& loop_;
  platform::StatusIcon* icon_ = nullptr;
  TrayMenu menu_;
  bool building_ = false;
};

// Waits until the hub has lived long enough to stand for the icon; false when it is exiting.
bool WaitForIconAge() {
  std::unique_lock<std::mutex> guard(Tray().lock);
  return !Tray().removal.wait_until(guard, Tray().started + kAgeBeforeIcon, [] { return Tray().removed; });
}

void TrayThread() {
  std::string className = ClassName();
  auto services = Services();
  auto entry = platform::HubEntry::Publish(className, HubTitle, [exitHub = services.exitHub] { exitHub(kExitAllReason); });
  if (!entry) {
    TraceTray("Run", "no tray icon: its window could not be created");
    return;
  }
  bool removed;
  {
    std::lock_guard<std::mutex> guard(Tray().lock);
    Tray().entry = entry.release();  // answers for the hub until the process ends
    removed = Tray().removed;
  }
  if (removed) Tray().entry->Withdraw();
  // A client name recorded while the entry was being published is shown as well.
  Tray().entry->TitleChanged();
  if (!WaitForIconAge()) return;
  // The session's display is looked up here once, so that the window lookups of later discoveries
  // find it ready. A hub that ends within its first second (a client's probe) never pays for it
  // (nor for the desktop's libraries it needs); a lookup that comes sooner makes it itself, within
  // its own bound.
  (void)platform::DesktopVariable("DISPLAY");
  // A hub that cannot show an icon stays a member of its group (listed, told to exit) but never
  // takes the group's lock: otherwise it would keep the icon from a hub that can show it.
  if (!platform::StatusIcon::CanShow()) {
    TraceTray("Run", "no tray icon: this hub reaches no notification area");
    return;
  }
  // The same for a bus without a notification host (a private bus, a container's): the hub stands
  // for the icon only once a host is there, which may be never, and meanwhile a hub of the group
  // on the desktop's own bus shows it.
  bool hostCame = platform::StatusIcon::WaitForHost(
      [] { TraceTray("Run", "no tray icon yet: no notification area on this hub's bus; waiting for one"); });
  if (!hostCame) {
    TraceTray("Run", "no tray icon: this hub reaches no notification area");
    return;
  }
  // A failed wait shows the icon as well: better two icons than none.
  (void)platform::WaitForGroupLock(className);
  TraceTray("Run", "this hub shows the tray icon");
  platform::TrayLoop loop;
  TrayIconOwner owner(loop);
  owner.Show();
  loop.Run();
}

}  // namespace

std::string TrayClassName(const std::string& groupName) { return "ZelmoraMCPHubTray" + groupName; }

void StartTrayThread(TrayServices services) {
  {
    std::lock_guard<std::mutex> guard(Tray().lock);
    Tray().className = TrayClassName(services.groupName);
    Tray().started = std::chrono::steady_clock::now();
    Tray().services = std::move(services);
  }
  std::thread(TrayThread).detach();
}

void SetClientTitle(const std::string& name) {
  platform::HubEntry* entry;
  {
    std::lock_guard<std::mutex> guard(Tray().lock);
    if (name.empty() || name == Tray().clientName) return;
    Tray().clientName = name;
    entry = Tray().entry;
  }
  WriteTrace("Hub", "Client", FormatText("started by %s", {name}));
  // An entry published before the name was known shows it from now on.
  if (entry != nullptr) entry->TitleChanged();
}

void RemoveTrayIcon() {
  {
    std::lock_guard<std::mutex> guard(TraceGate().lock);
    TraceGate().closed = true;
  }
  platform::StatusIcon* icon;
  platform::HubEntry* entry;
  {
    std::lock_guard<std::mutex> guard(Tray().lock);
    Tray().removed = true;
    icon = Tray().icon;
    entry = Tray().entry;
  }
  Tray().removal.notify_all();
  if (icon != nullptr) icon->Remove();
  // A hub on its way out is no longer counted by its group.
  if (entry != nullptr) entry->Withdraw();
  platform::CloseMessageBoxes();
}

std::string ClientTitle() {
  std::lock_guard<std::mutex> guard(Tray().lock);
  return Tray().clientName;
}

std::string HubTitle() {
  std::string name = ClientTitle();
  return name.empty() ? ProgramName() : name;
}
