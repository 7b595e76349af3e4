// The hub's presence on the desktop: its window title (the AI client's name) and the tray icon
// of its group.
//
// Thread contract: SetClientTitle runs on request tasks, RemoveTrayIcon on whichever thread
// exits; the tray lock guards the client name and the icon state and is never held across a
// trace line.
#pragma once
#include <string>

// Starts the tray thread and returns at once.
void StartTrayThread();
// Records the client's display name and makes it the hub window's title; an empty name or the
// name already recorded changes nothing.
void SetClientTitle(const std::string& name);
// Removes the icon for good; called first by the exit path.
void RemoveTrayIcon();
// The recorded client name (empty before initialize).
std::string ClientTitle();
