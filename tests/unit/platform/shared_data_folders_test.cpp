// The desktop's data folders, where the hub looks for its installed themed icon: the user's own
// first, then the system's, each only when it is an absolute path.
#include <gtest/gtest.h>

#include "platform/folders.h"
#include "support/output_capture.h"

using namespace testsupport;

namespace {

TEST(SharedDataFolders, AreTheUsersThenTheSystemsWithTheirDefaultsAndOnlyAbsolutePaths) {
  using Env = std::map<std::string, std::optional<std::string>>;
  struct Case {
    const char* what;
    Env env;
    std::vector<std::string> folders;
  } cases[] = {
      {"defaults", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", std::nullopt}, {"XDG_DATA_DIRS", std::nullopt}},
       {"/home/u/.local/share", "/usr/local/share", "/usr/share"}},
      {"both set", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data/u"}, {"XDG_DATA_DIRS", "/opt/share:/usr/share/"}},
       {"/data/u", "/opt/share", "/usr/share"}},
      {"empty values take the defaults", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", ""}, {"XDG_DATA_DIRS", ""}},
       {"/home/u/.local/share", "/usr/local/share", "/usr/share"}},
      {"relative entries are passed over",
       {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "data"}, {"XDG_DATA_DIRS", "share::/usr/share"}},
       {"/home/u/.local/share", "/usr/share"}},
      {"no home and no data home", {{"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"XDG_DATA_DIRS", "/s"}},
       {"/s"}},
  };
  for (const auto& c : cases) {
    ScopedEnvironment scoped(c.env);
    EXPECT_EQ(platform::SharedDataFolders(), c.folders) << c.what;
  }
}

}  // namespace
