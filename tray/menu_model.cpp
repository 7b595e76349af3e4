// The tray menu built from what the hub reaches right now, and the commands and box texts behind
// its entries. Nothing here talks to the desktop.
#include "tray/menu_model.h"

#include "platform/version_block.h"
#include "trace/identity.h"
#include "trace/text.h"

namespace {

// Both limits count UTF-16 units: 120 units pass unchanged, while 121 become 117 and three dots,
// 120 again.
constexpr size_t kMenuTextLimit = 120;
constexpr size_t kMenuTextKept = 117;
// Their order here is the order of the submenus, and an instance joins one only when its family
// matches exactly, case included.
constexpr const char* kFamilies[] = {"Ombrel Suite", "tessavo"};

// Length in bytes of the UTF-8 sequence that starts with this byte (1 for a stray byte).
size_t SequenceLength(unsigned char lead) {
  // The thresholds nest, so the highest is tested first: 0xF0 would pass the 0xC0 test too.
  // Continuation bytes (0x80 to 0xBF) fall through to 1.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The first units of the text, never cutting a character in two (a character beyond U+FFFF
// counts two units, as it does on every system that counts UTF-16).
std::string FirstUtf16Units(const std::string& text, size_t units) {
  size_t at = 0, counted = 0;
  while (at < text.size()) {
    // A sequence broken off by the end of the text is cut to the bytes that remain, so the
    // position never passes the end.
    size_t length = std::min(SequenceLength(static_cast<unsigned char>(text[at])), text.size() - at);
    size_t weight = length == 4 ? 2 : 1;
    // With 116 units counted and a four-byte character next, 118 exceeds 117, so the result stops
    // at 116.
    if (counted + weight > units) break;
    counted += weight;
    at += length;
  }
  return text.substr(0, at);
}

// With the marker '&', "A&B" becomes "A&&B".
std::string DoubledMarkers(const std::string& text, char marker) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == marker) out += c;
  }
  return out;
}

TrayMenuItem CommandItem(std::string text, bool enabled, int command) {
  return TrayMenuItem{TrayMenuItem::Kind::Command, std::move(text), enabled, command, {}};
}

TrayMenuItem Separator() { return TrayMenuItem{TrayMenuItem::Kind::Separator, {}, false, kNoCommand, {}}; }

// Enabled although it carries no command; NodeOf looks at the kind as well, so a submenu still
// gets a plain id.
TrayMenuItem Submenu(std::string text, std::vector<TrayMenuItem> items) {
  return TrayMenuItem{TrayMenuItem::Kind::Submenu, std::move(text), true, kNoCommand, std::move(items)};
}

// Also records the process id in the menu, so the call order decides the command ids.
TrayMenuItem InstanceItem(const MenuInstance& instance, TrayMenu& menu, char marker) {
  std::string text = instance.displayName;
  if (text.empty()) text = FormatText("%s (%s)", {instance.product, instance.instance});
  if (instance.available && instance.processId) {
    // Taken before the push, so that the id matches the index the process id is about to get: the
    // first enabled instance is 100, the second 101. CommandOf reverses this.
    int command = kFirstInstanceCommand + static_cast<int>(menu.processIds.size());
    menu.processIds.push_back(*instance.processId);
    return CommandItem(MenuItemText(text, marker), true, command);
  }
  return CommandItem(MenuItemText(FormatText("%s: not answering", {text}), marker), false, kNoCommand);
}

TrayMenuItem DocsItem(const DocsClient::DocsStatus& docs, char marker) {
  // An error outranks an earlier success: a server reached once but failing now shows as
  // unreachable. This is the only one of the three entries that can be chosen, and it opens the
  // box with the error.
  if (!docs.lastError.empty()) return CommandItem(MenuItemText("Zelmora docs: unreachable, see why...", marker), true, kDocsBoxCommand);
  if (docs.reached) return CommandItem(MenuItemText("Zelmora docs: connected", marker), false, kNoCommand);
  return CommandItem(MenuItemText("Zelmora docs: not reached yet", marker), false, kNoCommand);
}

TrayMenuItem HubsSubmenu(const std::vector<std::string>& hubTitles, char marker) {
  std::vector<TrayMenuItem> items;
  for (const auto& title : hubTitles) {
    // A hub whose client is not known yet reports the program name as its title (see HubTitle), so
    // that counts as no client.
    std::string client = title.empty() || title == ProgramName() ? "no client yet" : title;
    items.push_back(CommandItem(MenuItemText(FormatText("for %s", {client}), marker), false, kNoCommand));
  }
  return Submenu(MenuItemText(FormatText("Hubs running (%s)", {DecimalText(static_cast<long long>(hubTitles.size()))}),
                              marker),
                 std::move(items));
}

// The counter is passed by reference through the whole recursion, so plain ids stay unique across
// all submenus; a parent takes its id before its children.
platform::MenuNode NodeOf(const TrayMenuItem& item, int& nextPlainId) {
  platform::MenuNode node;
  node.label = item.text;
  node.enabled = item.enabled;
  node.separator = item.kind == TrayMenuItem::Kind::Separator;
  bool command = item.kind == TrayMenuItem::Kind::Command && item.enabled && item.command != kNoCommand;
  node.id = command ? item.command : nextPlainId++;
  for (const auto& child : item.items) node.children.push_back(NodeOf(child, nextPlainId));
  return node;
}

}  // namespace

std::string MenuItemText(const std::string& text, char mnemonicMarker) {
  std::string shown = text;
  if (text::Utf16Length(text) > kMenuTextLimit) shown = FirstUtf16Units(text, kMenuTextKept) + "...";
  // After the shortening, as the marker doubling may lengthen the text again.
  return DoubledMarkers(shown, mnemonicMarker);
}

// Instance items are made family by family, so process ids follow the menu and not the discovery:
// if discovery lists a tessavo instance before an Ombrel Suite one, both available with a process
// id, the latter still gets 100 and the former 101.
TrayMenu BuildTrayMenu(const std::vector<MenuInstance>& instances, const DocsClient::DocsStatus& docs,
                       const std::vector<std::string>& hubTitles, char mnemonicMarker) {
  TrayMenu menu;
  menu.docs = docs;
  for (const char* family : kFamilies) {
    std::vector<TrayMenuItem> items;
    for (const auto& instance : instances)
      if (instance.family == family) items.push_back(InstanceItem(instance, menu, mnemonicMarker));
    // A family without instances gets no submenu.
    if (items.empty()) continue;
    std::string title = FormatText("%s (%s)", {family, DecimalText(static_cast<long long>(items.size()))});
    menu.items.push_back(Submenu(MenuItemText(title, mnemonicMarker), std::move(items)));
  }
  if (instances.empty())
    menu.items.push_back(CommandItem(MenuItemText("No Zelmora product running", mnemonicMarker), false, kNoCommand));
  menu.items.push_back(DocsItem(docs, mnemonicMarker));
  menu.items.push_back(Separator());
  menu.items.push_back(HubsSubmenu(hubTitles, mnemonicMarker));
  menu.items.push_back(Separator());
  menu.items.push_back(CommandItem(MenuItemText("About Zelmora MCP hub...", mnemonicMarker), true, kAboutCommand));
  menu.items.push_back(CommandItem(MenuItemText("Exit all", mnemonicMarker), true, kExitAllCommand));
  return menu;
}

// The id must come from this same menu, since instance commands are positions in its processIds; a
// rebuilt menu may give the same id to another process. Unknown ids give Kind::None.
TrayCommand CommandOf(const TrayMenu& menu, int id) {
  switch (id) {
    case kExitAllCommand: return {TrayCommand::Kind::ExitAll, 0};
    case kDocsBoxCommand: return {TrayCommand::Kind::DocsBox, 0};
    case kAboutCommand: return {TrayCommand::Kind::About, 0};
    default: break;
  }
  // The lower bound is tested first, so the cast never sees a negative difference. With two
  // process ids, 101 is accepted and 102 is not.
  if (id >= kFirstInstanceCommand && static_cast<size_t>(id - kFirstInstanceCommand) < menu.processIds.size())
    return {TrayCommand::Kind::BringToFront, menu.processIds[static_cast<size_t>(id - kFirstInstanceCommand)]};
  return {};
}

platform::MenuNode MenuNodeOf(const TrayMenu& menu) {
  platform::MenuNode root;
  int nextPlainId = kFirstPlainEntryId;
  for (const auto& item : menu.items) root.children.push_back(NodeOf(item, nextPlainId));
  return root;
}

// Looks for "sandbox" anywhere in the endpoint, case-sensitively. The note starts with a space
// because DocsBoxText puts it directly behind the address.
std::string SandboxNote(const std::string& endpoint) {
  return endpoint.find("sandbox") != std::string::npos ? " (sandbox: CRMSandbox is set under HKCU\\Software\\Zelmora)"
                                                       : "";
}

std::string DocsBoxText(const DocsClient::DocsStatus& docs) {
  return FormatText(
      "The Zelmora documentation server cannot be reached, so the docs_ tools answer nothing for now.\n\nServer: "
      "%s%s\nError: %s\n\nCheck this computer's network connection and proxy settings, or ask your administrator "
      "to allow this address. The hub tries again at the AI client's next request to the documentation.",
      {docs.endpoint, SandboxNote(docs.endpoint), docs.lastError});
}

std::string AboutText(const VersionValues& values) {
  return FormatText("%s\n%s, version %s\n%s",
                    {values.productName, values.fileDescription, values.fileVersion, values.legalCopyright});
}

// The values fill the struct by position, so their order must follow the fields of VersionValues.
VersionValues ReadVersionValues() {
  return {platform::VersionString("ProductName"), platform::VersionString("FileDescription"),
          platform::VersionString("FileVersion"), platform::VersionString("LegalCopyright")};
}
