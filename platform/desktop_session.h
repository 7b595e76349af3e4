// Where the user's desktop session is, also for a hub that its AI client started with a reduced
// environment (only HOME, PATH, TERM and USER, say).
//
// Thread contract: every function may be called from any thread. The session's variables are
// looked up once per process, on first use, within a bounded wait.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The address of the user's session bus: the one the environment names, else the bus socket of
// the user's runtime folder. Nothing when there is none; a bus is never started for the hub.
std::optional<std::string> SessionBusAddress();

// A variable of the desktop session (DISPLAY, WAYLAND_DISPLAY): the process's own when set and
// not empty, else the one the user's service manager keeps for the session; nothing when neither.
std::optional<std::string> DesktopVariable(const std::string& name);

// The environment for a program the hub starts on the desktop (a dialog): the process's own, with
// the desktop variables it lacks added. Each entry is NAME=value.
std::vector<std::string> DesktopEnvironment();

}  // namespace platform
