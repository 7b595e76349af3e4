// The tray menu as pure logic: what it lists from a discovery's instances, the documentation
// status and the hubs of the group; the command behind each choice; and the texts of its boxes.
//
// Thread contract: pure functions over the values given.
#pragma once
#include <cpprest/json.h>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "docs/docs_client.h"
#include "platform/status_icon.h"

// Command ids of the menu.
constexpr int kNoCommand = 0;
constexpr int kExitAllCommand = 1;
constexpr int kDocsBoxCommand = 2;
constexpr int kAboutCommand = 3;
constexpr int kFirstInstanceCommand = 100;

// What the menu reads of one discovered instance.
struct MenuInstance {
  std::string family;
  std::string product;
  std::string instance;
  std::string displayName;  // InstanceDisplayName
  bool available = false;
  std::optional<uint32_t> processId;
};

// The instances of a discovery result, in its order.
std::vector<MenuInstance> MenuInstancesOf(const web::json::value& instances);

struct TrayMenuItem {
  enum class Kind { Command, Submenu, Separator };
  Kind kind = Kind::Command;
  std::string text;  // as the menu shows it, passed through MenuItemText
  bool enabled = false;
  int command = kNoCommand;
  std::vector<TrayMenuItem> items;  // of a submenu
};

struct TrayMenu {
  std::vector<TrayMenuItem> items;
  std::vector<uint32_t> processIds;  // of the enabled instance items, by command id - 100
  DocsClient::DocsStatus docs;       // as taken while the menu was built
};

// A text shortened to 120 UTF-16 units (117 and "...") with every mnemonic marker doubled, so
// that the menu shows it as it stands.
std::string MenuItemText(const std::string& text, char mnemonicMarker = platform::MenuMnemonicMarker());

// The whole menu, top to bottom. hubTitles: the title of each hub of the group, this one's too.
TrayMenu BuildTrayMenu(const std::vector<MenuInstance>& instances, const DocsClient::DocsStatus& docs,
                       const std::vector<std::string>& hubTitles,
                       char mnemonicMarker = platform::MenuMnemonicMarker());

struct TrayCommand {
  enum class Kind { None, ExitAll, DocsBox, About, BringToFront };
  Kind kind = Kind::None;
  uint32_t processId = 0;  // of BringToFront
};
// The command of a chosen id in the menu it was chosen from.
TrayCommand CommandOf(const TrayMenu& menu, int id);

// The menu as the icon serves it: enabled commands keep their command id as the entry's id;
// every other entry takes an id of its own from kFirstPlainEntryId on.
constexpr int kFirstPlainEntryId = 100000;
platform::MenuNode MenuNodeOf(const TrayMenu& menu);

// The texts of the boxes.
std::string SandboxNote(const std::string& endpoint);
std::string DocsBoxText(const DocsClient::DocsStatus& docs);
struct VersionValues {
  std::string productName, fileDescription, fileVersion, legalCopyright;
};
std::string AboutText(const VersionValues& values);
// The values of the executable's version block.
VersionValues ReadVersionValues();
