// The settings store read for several values at once gives each value as a read of its own would.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/settings_store.h"
#include "support/test_settings.h"

namespace {

TEST(UserStringValues, ReadTogetherAreEachWhatAReadOfItsOwnGives) {
  testsupport::WriteSettingsFile(
      R"({"SOFTWARE\\Zelmora\\Mirrow\\User_Settings":{"AIListenerPort":"40001","Other":7},)"
      R"("software\\zelmora\\TESSAVO\\user_settings":{"aiListenerPort":"40002"},"Software\\Zelmora":"text"})");
  std::vector<std::pair<std::string, std::string>> wanted = {
      {"SOFTWARE\\Zelmora\\Mirrow\\User_Settings", "AIListenerPort"},   // present
      {"SOFTWARE\\Zelmora\\tessavo\\User_Settings", "AIListenerPort"},  // keys and names in other capitals
      {"SOFTWARE\\Zelmora\\Mirrow\\User_Settings", "Other"},            // not a string
      {"SOFTWARE\\Zelmora\\Pellin\\User_Settings", "AIListenerPort"},   // no such key
      {"Software\\Zelmora", "AIListenerPort"},                         // the key is no object
      {"SOFTWARE\\Zelmora\\Mirrow\\User_Settings", "AIListenerPort"},   // asked twice
  };
  auto together = platform::ReadUserStringValues(wanted);
  ASSERT_EQ(together.size(), wanted.size());
  EXPECT_EQ(together[0], std::optional<std::string>("40001"));
  EXPECT_EQ(together[1], std::optional<std::string>("40002"));
  for (size_t i = 0; i < wanted.size(); ++i)
    EXPECT_EQ(together[i], platform::ReadUserStringValue(wanted[i].first, wanted[i].second)) << wanted[i].first;
  EXPECT_TRUE(platform::ReadUserStringValues({}).empty());
}

TEST(UserStringValues, AStoreThatCannotBeReadGivesNoneOfThem) {
  std::vector<std::pair<std::string, std::string>> wanted = {
      {"SOFTWARE\\Zelmora\\Mirrow\\User_Settings", "AIListenerPort"},
      {"SOFTWARE\\Zelmora\\tessavo\\User_Settings", "AIListenerPort"},
  };
  for (const char* text : {"", "not json", "[1,2]", "{\"SOFTWARE\\\\Zelmora\\\\Mirrow\\\\User_Settings\":"}) {
    testsupport::WriteSettingsFile(text);
    EXPECT_EQ(platform::ReadUserStringValues(wanted),
              std::vector<std::optional<std::string>>(wanted.size()))
        << text;
  }
  testsupport::ClearSettings();
}

}  // namespace
