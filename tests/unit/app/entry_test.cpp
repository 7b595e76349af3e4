// The process entry's texts and the group name.
#include <gtest/gtest.h>

#include "app/entry.h"
#include "support/output_capture.h"

using namespace testsupport;

namespace {

// The whole text is compared, so a changed word, a lost blank line or an added final line feed
// fails here. The path stands bare on a line of its own, to be copied into a client's settings,
// and in double quotes in the shell command, where a space would otherwise split it.
TEST(NotStartedByHand, TheTextHasThePathInBothPlacesAndNoFinalLineFeed) {
  EXPECT_EQ(NotStartedByHandText("/opt/zelmora/ZelmoraMCPHub"),
            "The Zelmora MCP hub is not started by hand: an AI client starts it, once it is registered there as an "
            "MCP server, and stops it when its session ends.\n"
            "\n"
            "Register this file as the command of an MCP server named mcp-zelmora-hub:\n"
            "/opt/zelmora/ZelmoraMCPHub\n"
            "\n"
            "In Claude Code, for instance:\n"
            "claude mcp add --scope user mcp-zelmora-hub -- \"/opt/zelmora/ZelmoraMCPHub\"\n"
            "\n"
            "While an AI client uses it, its icon stays in the notification area.");
}

// A text built by using the path as a printf-style format would replace %s and %d.
TEST(NotStartedByHand, APathWithPercentSignsIsShownAsItStands) {
  std::string text = NotStartedByHandText("/tmp/100%s/%d hub");
  EXPECT_NE(text.find("mcp-zelmora-hub:\n/tmp/100%s/%d hub\n"), std::string::npos);
  EXPECT_NE(text.find("-- \"/tmp/100%s/%d hub\"\n"), std::string::npos);
}

// The limit counts UTF-16 units, not bytes: the four-byte emoji counts as two, so 61 + 2 = 63
// passes and 62 + 2 = 64 does not, while the two-byte letter after 63 others makes 64. A name that
// is too long gives the empty group and is not cut short.
TEST(GroupName, IsTheVariableWhenItFitsSixtyThreeUnits) {
  struct Case {
    std::optional<std::string> value;
    std::string group;
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"team", "team"},
      {std::string(63, 'g'), std::string(63, 'g')},
      {std::string(64, 'g'), ""},
      {std::string(61, 'g') + "\xF0\x9F\x98\x80", std::string(61, 'g') + "\xF0\x9F\x98\x80"},  // 63 units
      {std::string(62, 'g') + "\xF0\x9F\x98\x80", ""},                                          // 64 units
      {std::string(63, 'g') + "\xC3\xA9", ""},
  };
  for (const auto& c : cases) {
    ScopedEnvironment env{{{"ZELMORAMCPHUB_GROUP", c.value}}};
    EXPECT_EQ(ReadGroupName(), c.group) << c.value.value_or("(unset)");
  }
}

}  // namespace
