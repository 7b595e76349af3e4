// The hub's presence on the desktop and in its group: its entry in the group's registry (titled
// with the AI client's name), the election of the group's icon owner, the tray icon with its menu
// and commands, and Exit all. A hub stands for the group's icon only once it has lived a second
// (clients that probe start and end hubs far sooner) and only when it can show an icon at all;
// until then, and for good when it cannot, it is a member that the group lists and tells to exit.
//
// Thread contract: StartTrayThread runs once, from the process entry. SetClientTitle runs on
// request tasks, RemoveTrayIcon on whichever thread exits, HubTitle and ClientTitle anywhere. The
// tray lock guards the client name, the class name and the icon state; it is never held across a
// trace line, a call to the desktop or a wait on another process. The icon, its menu and its
// commands belong to the tray thread.
#pragma once
#include <cpprest/json.h>
#include <functional>
#include <string>

// What the tray needs of the rest of the hub.
struct TrayServices {
  std::string groupName;
  // Ends the hub with a reason (ExitHub).
  std::function<void(const std::string& reason)> exitHub;
  // The hub's own client identity for the calls of discovery.
  std::function<web::json::value()> clientInfo;
};

// Starts the tray thread and returns at once; a failure to start it is thrown.
void StartTrayThread(TrayServices services);
// Records the client's display name and makes it the hub's title in its group; an empty name or
// the name already recorded changes nothing.
void SetClientTitle(const std::string& name);
// Removes the icon for good; called first by the exit path.
void RemoveTrayIcon();
// The recorded client name (empty before initialize).
std::string ClientTitle();
// The hub's title in its group: the client name once known, ProgramName before.
std::string HubTitle();
// "ZelmoraMCPHubTray" followed directly by the group name.
std::string TrayClassName(const std::string& groupName);
