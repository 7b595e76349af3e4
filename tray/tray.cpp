// The tray state. The window and the icon live on the tray thread; until the desktop side is
// built, the hub records its client's name and has no icon to show or remove.
#include "tray/tray.h"

#include <mutex>

#include "trace/identity.h"
#include "trace/trace.h"

namespace {

struct TrayState {
  std::mutex lock;
  std::string clientName;
  bool removed = false;
};

TrayState& Tray() {
  static TrayState* state = new TrayState;  // lives until _exit
  return *state;
}

}  // namespace

void StartTrayThread() {}

void SetClientTitle(const std::string& name) {
  {
    std::lock_guard<std::mutex> guard(Tray().lock);
    if (name.empty() || name == Tray().clientName) return;
    Tray().clientName = name;
  }
  WriteTrace("Hub", "Client", FormatText("started by %s", {name}));
}

void RemoveTrayIcon() {
  std::lock_guard<std::mutex> guard(Tray().lock);
  Tray().removed = true;
}

std::string ClientTitle() {
  std::lock_guard<std::mutex> guard(Tray().lock);
  return Tray().clientName;
}
