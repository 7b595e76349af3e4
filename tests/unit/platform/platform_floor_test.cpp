// The platform layer is the floor everything stands on: none of its files includes a header of the
// floors above it, so that it builds and is tested by itself on each system.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/build_paths.h"

TEST(PlatformFloor, IncludesNothingAboveIt) {
  const std::vector<std::string> above = {"app/", "mcp/", "instances/", "catalog/", "docs/",
                                          "trace/", "tray/", "wire/"};
  auto platform = std::filesystem::path(testsupport::TestsSourceDir()).parent_path() / "platform";
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(platform)) {
    auto extension = entry.path().extension();
    if (extension != ".h" && extension != ".cpp") continue;
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("#include \"", 0) != 0) continue;
      for (const auto& floor : above)
        EXPECT_NE(line.rfind("#include \"" + floor, 0), 0u) << entry.path().string() << ": " << line;
    }
  }
  EXPECT_GT(files, 20u);
}
