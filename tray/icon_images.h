// The hub's icon, drawn by the hub itself at every size a notification area asks for: a white
// hub of three spokes on a blue rounded square, readable at 16 pixels. The same drawing makes the
// PNG files that are installed as the themed icon (see icons/).
//
// Thread contract: pure functions, any thread.
#pragma once
#include <string>
#include <vector>

#include "platform/status_icon.h"

// 16, 20, 24, 32, 40, 48, 64, 128 and 256 pixels.
const std::vector<int>& HubIconSizes();
// The icon at one size.
platform::IconImage DrawHubIcon(int size);
// The icon at every size of HubIconSizes.
std::vector<platform::IconImage> HubIconImages();
constexpr const char* kHubIconName = "zelmora-mcp-hub";

// Where the desktop finds the hub's installed themed icon.
struct InstalledIcon {
  std::string name;       // kHubIconName; empty when it is installed nowhere (the images stand in)
  std::string themePath;  // the icon themes' folder of the hub's own installation, when it is
                          // installed there; empty when the desktop's data folders hold it
};
// The themed icon of the hub's own installation (<prefix>/share/icons beside <prefix>/bin), else
// the one in the desktop's data folders (a hub moved out of its installation, or whose folder is
// not among them).
InstalledIcon FindInstalledIcon();
