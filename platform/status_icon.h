// The hub's icon in the desktop's notification area and the menu it opens, and the event loop of
// the thread that owns them.
//
// Thread contract: a TrayLoop belongs to the thread that made it; Run, Show, SetMenu and the
// handlers run there. Post and Quit may be called from any thread, and so may StatusIcon::Remove.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// The character that marks a mnemonic in a menu label of this system, written twice for itself.
char MenuMnemonicMarker();

// One entry of the icon's menu. Ids are unique in a menu; the root has id 0.
struct MenuNode {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool separator = false;
  std::vector<MenuNode> children;  // not empty: a submenu
};

// An icon image: size x size pixels, 4 bytes each, alpha red green blue, rows top to bottom.
struct IconImage {
  int size = 0;
  std::vector<uint8_t> argb;
};

struct StatusIconLook {
  std::string id;       // the application's id for the host
  std::string title;    // the application's name
  std::string tooltip;
  std::string iconName;  // a themed icon's name; the images stand in where the theme lacks it
  std::string iconThemePath;  // a folder of icon themes to search first for it; empty: the desktop's own
  std::vector<IconImage> images;
};

// The event loop of the thread that shows the icon.
class TrayLoop {
 public:
  TrayLoop();  // on the thread that will run it
  ~TrayLoop();
  TrayLoop(const TrayLoop&) = delete;
  TrayLoop& operator=(const TrayLoop&) = delete;
  // Runs the loop until Quit.
  void Run();
  void Quit();
  // Runs work once on the loop's thread.
  void Post(std::function<void()> work);
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class StatusIcon {
 public:
  struct Handlers {
    // The host is about to open the menu: a fresh menu should be built and given with SetMenu;
    // the host waits for it a few seconds at most.
    std::function<void()> menuAboutToShow;
    // The user chose the entry of this id.
    std::function<void(int id)> chosen;
  };
  // Whether this process can show an icon at all (on some systems the desktop's notification area
  // is reached over a bus the process may not have). The wait is bounded; what it opens is kept
  // for the next Show.
  static bool CanShow();
  // After CanShow: waits until the desktop's notification host is there to show an icon to, and
  // calls `absent` once first when it is not there at once (asked within a bound). A host may
  // come at any time (a panel started later), so the wait has no bound; it ends false when the
  // host can no longer come (the bus went away).
  static bool WaitForHost(const std::function<void()>& absent);
  // Shows the icon with its menu, and shows it again whenever the desktop's notification host
  // restarts. Nothing when the desktop has no session bus (never starts one). The wait for the
  // bus is bounded.
  static std::unique_ptr<StatusIcon> Show(TrayLoop& loop, const StatusIconLook& look, MenuNode menu,
                                          Handlers handlers);
  virtual ~StatusIcon() = default;
  // Replaces the menu and tells the host; answers a host waiting for a fresh menu.
  virtual void SetMenu(MenuNode menu) = 0;
  // Takes the icon off for good: it is never shown again, whatever happens after.
  virtual void Remove() = 0;
  // The icon's name on the session bus (for diagnostics and tests).
  virtual std::string BusName() const = 0;
};

}  // namespace platform
