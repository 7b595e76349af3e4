// The real hub and its open files: it takes the most descriptors the system lets it have, and a
// call made when it has none left is told as the hub's own trouble, never as a product that is
// not running or does not answer.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/sanitizers.h"
#include "support/demo_product.h"
#include "support/loopback_server.h"
#include "support/mcp_session.h"
#include "support/subprocess.h"
#include "wire/json.h"
#include "wire/json_wire.h"

using namespace testsupport;
using web::json::value;

namespace {

struct OpenFileLimit {
  std::string soft;
  std::string hard;
};

// The "Max open files" row of the process's limits, as the system shows it.
OpenFileLimit OpenFileLimitOf(int pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    OpenFileLimit limit;
    fields >> limit.soft >> limit.hard;
    return limit;
  }
  return {};
}

// Sets the process's soft limit of open files, keeping its hard limit.
void SetSoftOpenFileLimit(int pid, rlim_t soft) {
  struct rlimit limit {};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = soft;
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
}

rlim_t HardOpenFileLimitOf(int pid) {
  struct rlimit limit {};
  EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
  return limit.rlim_max;
}

class OpenFiles : public ::testing::Test {
 protected:
  TempDir home;
};

TEST_F(OpenFiles, TheHubRaisesItsSoftLimitOfOpenFilesToTheHardOne) {
  auto options = HubOptions(IsolatedEnvironment(home.path()));
  // Started as a session with a low soft limit starts it (the shell's ulimit, then the hub itself).
  options.argv = {"/bin/sh", "-c", "ulimit -S -n 64 && exec \"$0\"", options.argv.front()};
  Subprocess hub(options);
  McpSession session(hub);
  session.Initialize();
  auto limit = OpenFileLimitOf(hub.pid());
  ASSERT_FALSE(limit.hard.empty());
  EXPECT_NE(limit.hard, "64") << "the test needs a hard limit above the soft one it starts the hub with";
  EXPECT_EQ(limit.soft, limit.hard);
}

TEST_F(OpenFiles, ACallWithNoDescriptorLeftIsToldAsTheHubsTroubleAndGoesThroughOnceThereAreSome) {
  // The undefined-behaviour checker of a sanitized hub tests an object's type through a pipe of
  // its own, which a process without descriptors cannot make: it reports a fault where none is.
  if (HUB_ADDRESS_SANITIZER) GTEST_SKIP() << "a sanitized hub cannot run without descriptors";
  DemoProduct tessavo("tessavo", {"--slot", "1"});
  WriteProductPorts(home.path(), {{"tessavo", tessavo.port()}});
  Subprocess hub(HubOptions(IsolatedEnvironment(home.path())));
  McpSession session(hub);
  session.Initialize();
  auto tools = session.ToolNames();
  ASSERT_NE(std::find(tools.begin(), tools.end(), "tessavo_get_started"), tools.end());

  // No descriptor can be opened any more: every socket, file and lookup of the hub now fails.
  SetSoftOpenFileLimit(hub.pid(), 0);
  value refused = session.CallTool("tessavo_get_started");
  EXPECT_TRUE(wire::At(refused, "isError").as_bool());
  std::string text = McpSession::ResultText(refused);
  EXPECT_NE(text.find("the hub has run out of file descriptors or sockets for now (the hub's own trouble, not the "
                      "product's)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("not running"), std::string::npos) << text;
  EXPECT_EQ(text.find("does not answer"), std::string::npos) << text;

  SetSoftOpenFileLimit(hub.pid(), HardOpenFileLimitOf(hub.pid()));
  value answered = session.CallTool("tessavo_get_started");
  EXPECT_FALSE(wire::At(answered, "isError").as_bool()) << McpSession::ResultText(answered);
}

}  // namespace
