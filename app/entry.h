// The process entry; a serving hub ends through ExitHub (app/hub_exit.h).
#pragma once
#include <string>

// The process entry: returns the exit code (0) only when the hub was not started by a client;
// a serving hub ends through ExitHub.
int RunHub();
bool IsStartedByClient();
// The explanation for a user who started the hub by hand, with the hub's path in both places.
std::string NotStartedByHandText(const std::string& programPath);
void ShowNotStartedByHand();
// The group name: ZELMORAMCPHUB_GROUP, empty when unset or when it does not fit 63 UTF-16 units.
std::string ReadGroupName();
