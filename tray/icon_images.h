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
// "zelmora-mcp-hub" when the themed icon is installed beside the running hub, else empty (the
// images stand in for it).
std::string InstalledIconName();
constexpr const char* kHubIconName = "zelmora-mcp-hub";
