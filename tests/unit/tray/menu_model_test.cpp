// The tray menu as pure logic: from a discovery's instance array, a documentation status and the
// titles of the group's hubs to the entries, their states and command ids, and back from a
// chosen id to its command.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "tray/menu_model.h"
#include "wire/json_wire.h"
#include "support/hub_version.h"

namespace {

web::json::value Instances(const std::string& json) { return wire::ParseJson(json); }

// The menu in one line per entry: "text [on|off] #command", a submenu's entries indented.
void Describe(const std::vector<TrayMenuItem>& items, const std::string& indent, std::string& out) {
  // Walks the entries depth first, so a submenu's own line comes before its entries and the text
  // reads in menu order, with two more spaces per level.
  for (const auto& item : items) {
    // A separator is written as dashes alone and skips the rest, so its command id and enabled
    // state never show up in a comparison.
    if (item.kind == TrayMenuItem::Kind::Separator) {
      out += indent + "---\n";
      continue;
    }
    out += indent + item.text;
    // A submenu's line ends in " >" without state or id, so the expected texts below check those
    // two for plain entries only.
    if (item.kind == TrayMenuItem::Kind::Submenu) {
      out += " >\n";
      Describe(item.items, indent + "  ", out);
    } else {
      out += std::string(item.enabled ? " [on]" : " [off]") + " #" + std::to_string(item.command) + "\n";
    }
  }
}

// Covers the entries alone: the process ids and the docs status that the menu also carries are not
// in the text, so tests compare them separately.
std::string Describe(const TrayMenu& menu) {
  std::string out;
  Describe(menu.items, "", out);
  return out;
}

// The endpoint is fixed and has no "sandbox" in it; a test that needs the sandbox wording replaces
// it afterwards.
DocsClient::DocsStatus Docs(bool reached, const std::string& lastError) {
  DocsClient::DocsStatus docs;
  docs.reached = reached;
  docs.endpoint = "https://docs.example/mcp";
  docs.lastError = lastError;
  return docs;
}

// What follows the docs line when exactly one hub is given, titled "Claude Code". The hub line is
// off with id 0, since it only informs; a test with other titles needs its own text.
const std::string kTail =
    "---\n"
    "Hubs running (1) >\n"
    "  for Claude Code [off] #0\n"
    "---\n"
    "About Zelmora MCP hub... [on] #3\n"
    "Exit all [on] #1\n";

// The process ids stand in the order of the command ids: pids[0] belongs to #100, pids[1] to #101.
// Entries that are not answering have no place in the list.
struct MenuCase {
  const char* name;
  std::string instances;
  std::string expected;  // the entries above the hubs submenu
  std::vector<uint32_t> pids;
};

// The case's name, so that a test's name reads the same in every build (the default print
// shows the struct's bytes, heap addresses included).
void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.name; }

class TrayMenuOf : public ::testing::TestWithParam<MenuCase> {};

// The docs status and the hub title stay the same for every case, so only the part above the docs
// line varies with the instances.
TEST_P(TrayMenuOf, ListsFamiliesInOrderWithIdsFromOneHundred) {
  const MenuCase& c = GetParam();
  TrayMenu menu = BuildTrayMenu(MenuInstancesOf(Instances(c.instances)), Docs(false, ""), {"Claude Code"}, '&');
  EXPECT_EQ(Describe(menu), c.expected + "Zelmora docs: not reached yet [off] #0\n" + kTail);
  EXPECT_EQ(menu.processIds, c.pids);
}

// The two samples differ in where the entry's text comes from: this one is shown by its label, the
// next by its window title. With neither, the text is product and instance, as in "tessavo
// (tessavo)".
const std::string kTessavo =
    R"({"available":true,"family":"tessavo","instance":"tessavo","label":"Sales tenant","pid":41,"product":"tessavo"})";
const std::string kMirrow =
    R"({"available":true,"family":"Ombrel Suite","instance":"mirrow","pid":42,"product":"Mirrow","windowTitle":"Mirrow - plan.mrw"})";

// Ids follow the order of the menu, not of the array: with tessavo (pid 41) listed before Mirrow
// (pid 42), the suite still comes first, so 42 gets #100 and 41 gets #101. An instance that is not
// answering counts in its family's number but uses up no id, so the one after it still gets #100.
// The family "Other" yields neither a submenu nor the "No Zelmora product running" line, hence its
// empty expected text.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrayMenuOf,
    ::testing::Values(
        MenuCase{"nothing_running", "[]", "No Zelmora product running [off] #0\n", {}},
        MenuCase{"one_of_each_family_suite_first",
                 "[" + kTessavo + "," + kMirrow + "]",
                 "Ombrel Suite (1) >\n  Mirrow - plan.mrw [on] #100\ntessavo (1) >\n  Sales tenant [on] #101\n",
                 {42, 41}},
        MenuCase{"not_answering_takes_no_id",
                 R"([{"available":false,"family":"Ombrel Suite","instance":"mirrow","product":"Mirrow","reason":"busy"},)" +
                     kMirrow + "]",
                 "Ombrel Suite (2) >\n  Mirrow (mirrow): not answering [off] #0\n  Mirrow - plan.mrw [on] #100\n",
                 {42}},
        MenuCase{"available_without_a_numeric_pid_is_not_answering",
                 R"([{"available":true,"family":"tessavo","instance":"tessavo-2","label":"B","pid":"7","product":"tessavo"}])",
                 "tessavo (1) >\n  B: not answering [off] #0\n",
                 {}},
        MenuCase{"a_family_of_neither_kind_is_not_shown_but_counts_as_found",
                 R"([{"available":true,"family":"Other","instance":"x","pid":1,"product":"X"}])", "", {}},
        MenuCase{"ampersands_doubled_for_the_menu",
                 R"([{"available":true,"family":"tessavo","instance":"tessavo","label":"R&D & Sales","pid":9,"product":"tessavo"}])",
                 "tessavo (1) >\n  R&&D && Sales [on] #100\n",
                 {9}},
        MenuCase{"a_fractional_pid_is_cut",
                 R"([{"available":true,"family":"tessavo","instance":"tessavo","pid":12.9,"product":"tessavo"}])",
                 "tessavo (1) >\n  tessavo (tessavo) [on] #100\n",
                 {12}}),
    [](const ::testing::TestParamInfo<MenuCase>& info) { return std::string(info.param.name); });

// The last error decides before the reached flag: a server reached earlier that now has "timed
// out" shows as unreachable. Only that state makes the entry clickable, with id 2.
TEST(TrayMenu, DocsItemFollowsTheDocsStatus) {
  struct {
    bool reached;
    std::string lastError;
    std::string line;
  } cases[] = {
      {false, "", "Zelmora docs: not reached yet [off] #0"},
      {true, "", "Zelmora docs: connected [off] #0"},
      {true, "timed out", "Zelmora docs: unreachable, see why... [on] #2"},
      {false, "refused", "Zelmora docs: unreachable, see why... [on] #2"},
  };
  for (const auto& c : cases) {
    TrayMenu menu = BuildTrayMenu({}, Docs(c.reached, c.lastError), {}, '&');
    EXPECT_NE(Describe(menu).find(c.line + "\n"), std::string::npos) << Describe(menu);
    // The menu keeps the status it was built from, error text included.
    EXPECT_EQ(menu.docs.lastError, c.lastError);
  }
}

// A hub titled "ZelmoraMCPHub" is listed like one with an empty title, as having no client yet,
// and both still count in the total of 4. With '_' as the marker, "Goose_dev" gets its underscore
// doubled.
TEST(TrayMenu, HubsSubmenuNamesEachClientOrNoClientYet) {
  TrayMenu menu = BuildTrayMenu({}, Docs(false, ""), {"ZelmoraMCPHub", "", "Codex", "Goose_dev"}, '_');
  EXPECT_NE(Describe(menu).find("Hubs running (4) >\n"
                                "  for no client yet [off] #0\n"
                                "  for no client yet [off] #0\n"
                                "  for Codex [off] #0\n"
                                "  for Goose__dev [off] #0\n"),
            std::string::npos)
      << Describe(menu);
}

// The limit of 120 units applies before doubling: 121 ampersands are cut to 117, which double to
// 234, plus three dots. Only the marker passed in is doubled, so '&' stays single when the marker
// is '_'.
TEST(MenuItemText, ShortensTo117UnitsAndThreeDotsThenDoublesMarkers) {
  EXPECT_EQ(MenuItemText(std::string(120, 'a'), '&'), std::string(120, 'a'));
  EXPECT_EQ(MenuItemText(std::string(130, 'a'), '&'), std::string(117, 'a') + "...");
  EXPECT_EQ(MenuItemText(std::string(121, '&'), '&'), std::string(234, '&') + "...");
  EXPECT_EQ(MenuItemText("a_b&c", '_'), "a__b&c");
  // A character beyond U+FFFF counts two units and is never cut in two.
  std::string emoji = "\xF0\x9F\x98\x80";
  // 116 + 2 + 6 makes 124 units, so the text is cut. Position 117 would fall inside the emoji's
  // pair, so the cut moves back to 116; with 115 letters in front, the pair ends exactly at 117
  // and stays.
  std::string long_text = std::string(116, 'a') + emoji + "bbbbbb";
  EXPECT_EQ(MenuItemText(long_text, '&'), std::string(116, 'a') + "...");
  EXPECT_EQ(MenuItemText(std::string(115, 'a') + emoji + "bbbbbb", '&'), std::string(115, 'a') + emoji + "...");
}

TEST(TrayMenu, ChosenIdsRunTheirCommandsFromTheirOwnMenu) {
  // The error "x" makes the docs entry clickable, so id 2 stands in this menu.
  TrayMenu menu = BuildTrayMenu(MenuInstancesOf(Instances("[" + kTessavo + "," + kMirrow + "]")), Docs(false, "x"),
                                {"a"}, '_');
  struct {
    int id;
    TrayCommand::Kind kind;
    uint32_t pid;
  } cases[] = {
      {0, TrayCommand::Kind::None, 0},          {1, TrayCommand::Kind::ExitAll, 0},
      {2, TrayCommand::Kind::DocsBox, 0},       {3, TrayCommand::Kind::About, 0},
      {100, TrayCommand::Kind::BringToFront, 42}, {101, TrayCommand::Kind::BringToFront, 41},
      {102, TrayCommand::Kind::None, 0},        {99, TrayCommand::Kind::None, 0},
      {kFirstPlainEntryId, TrayCommand::Kind::None, 0},
  };
  // With two process ids the valid range is 100 to 101; its neighbours 99 and 102 give no command
  // and process id 0.
  for (const auto& c : cases) {
    TrayCommand command = CommandOf(menu, c.id);
    EXPECT_EQ(command.kind, c.kind) << c.id;
    EXPECT_EQ(command.processId, c.pid) << c.id;
  }
}

TEST(TrayMenu, ServedMenuKeepsCommandIdsAndGivesEveryOtherEntryAnIdOfItsOwn) {
  TrayMenu menu = BuildTrayMenu(MenuInstancesOf(Instances("[" + kTessavo + "]")), Docs(false, ""), {"a", "b"}, '_');
  platform::MenuNode root = MenuNodeOf(menu);
  std::set<int> ids;
  // A std::function held by name, because the lambda has to call itself for the children.
  std::function<void(const platform::MenuNode&)> walk = [&](const platform::MenuNode& node) {
    EXPECT_TRUE(ids.insert(node.id).second) << "id " << node.id << " twice";
    for (const auto& child : node.children) walk(child);
  };
  walk(root);
  EXPECT_EQ(root.id, 0);
  // Stops the test here on another count, since the indexes below would read past the end. The
  // seven are the family, docs, a separator, the hubs, a separator, About and Exit all.
  ASSERT_EQ(root.children.size(), 7u);
  EXPECT_EQ(root.children[0].label, "tessavo (1)");
  EXPECT_GE(root.children[0].id, kFirstPlainEntryId);
  EXPECT_EQ(root.children[0].children[0].id, 100);
  EXPECT_EQ(root.children[1].label, "Zelmora docs: not reached yet");
  EXPECT_FALSE(root.children[1].enabled);
  EXPECT_TRUE(root.children[2].separator);
  EXPECT_EQ(root.children[3].children.size(), 2u);
  EXPECT_EQ(root.children[5].id, kAboutCommand);
  EXPECT_EQ(root.children[6].id, kExitAllCommand);
}

TEST(TrayBoxes, DocsBoxNamesServerSandboxAndError) {
  DocsClient::DocsStatus docs = Docs(false, "connection refused");
  EXPECT_EQ(DocsBoxText(docs),
            "The Zelmora documentation server cannot be reached, so the docs_ tools answer nothing for now.\n\n"
            "Server: https://docs.example/mcp\nError: connection refused\n\n"
            "Check this computer's network connection and proxy settings, or ask your administrator to allow this "
            "address. The hub tries again at the AI client's next request to the documentation.");
  docs.endpoint = "https://sandbox.docs.example/mcp";
  // Only the endpoint changed, so the note in brackets comes from the address itself. The match is
  // exact: "Sandbox" with a capital and the shortened "sandbo" give no note.
  EXPECT_NE(DocsBoxText(docs).find("Server: https://sandbox.docs.example/mcp (sandbox: CRMSandbox is set under "
                                   "HKCU\\Software\\Zelmora)\nError: "),
            std::string::npos);
  EXPECT_EQ(SandboxNote("Sandbox"), "");
  EXPECT_EQ(SandboxNote("sandbo"), "");
}

TEST(TrayBoxes, AboutShowsTheBuildsVersionValues) {
  // The same four values on every system: the Windows executable's version resource, the Linux
  // build's metadata.
  VersionValues values = ReadVersionValues();
  EXPECT_EQ(values.productName, "Zelmora MCP hub");
  EXPECT_EQ(values.fileDescription, "Zelmora MCP hub");
  EXPECT_EQ(values.fileVersion, testsupport::kHubVersion);
  EXPECT_EQ(values.legalCopyright, "Copyright \u00A9 2026 Zelmora");
  // Product name and description are equal in the real build, so only made-up values show that
  // each lands in its own place.
  EXPECT_EQ(AboutText({"P", "D", "1.2", "(C) Z"}), "P\nD, version 1.2\n(C) Z");
  EXPECT_EQ(AboutText(values), values.productName + "\nZelmora MCP hub, version " + testsupport::kHubVersion + "\n" + values.legalCopyright);
}

}  // namespace
