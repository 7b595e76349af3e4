// Linux only: a private connection to the user's session bus, opened within a bounded wait.
#pragma once
#include <chrono>
#include <gio/gio.h>

namespace platform::linux_bus {

// A new connection to the session bus, or nullptr when there is no bus or it did not answer in
// time. The connection dispatches its calls and signals on the main context that is the calling
// thread's default when it is used. Never starts a bus.
GDBusConnection* OpenSessionBus(std::chrono::milliseconds limit);

// The connection the tray icon is shown over (a new reference, for the caller to unref), or
// nullptr while no icon is shown or once it is removed: what the user clicks in the icon's menu
// comes over it, so a message that cannot be shown as a dialog goes back over it as well.
GDBusConnection* IconBus();

}  // namespace platform::linux_bus
