// The trace file where the user may not do everything with it: the real hub run as another user
// (the suite runs as root, who may read any file) into a trace it may write but not read, and
// pointed at a trace it may not open at all.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/hub_trace.h"
#include "support/mcp_session.h"
#include "support/subprocess.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kOtherUser = 65534;

// Gives the folder and everything in it to the user.
bool GiveTo(const std::string& folder, uid_t user) {
  if (::chown(folder.c_str(), user, user) != 0) return false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (::lchown(entry.path().c_str(), user, user) != 0) return false;
  return true;
}

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// One ping, then the end of input: the hub traces its start, the request and its exit.
void PingAndEnd(Subprocess& hub) {
  hub.WriteLine(Ping(1));
  ASSERT_EQ(hub.ReadLine(10s), Pong(1));
  hub.CloseStdin();
  ASSERT_EQ(hub.Wait(15s), 0);
}

TEST(TraceFileAccess, ATraceTheUserMayWriteButNotReadGetsEveryLine) {
  TempDir home;
  auto env = IsolatedEnvironment(home.path());
  std::string trace = DefaultTracePath(home.path());
  std::filesystem::create_directories(std::filesystem::path(trace).parent_path());
  ::chmod(std::filesystem::path(trace).parent_path().c_str(), 0700);
  WriteFile(trace, "");
  ::chmod(trace.c_str(), 0200);
  if (::getuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv") || !GiveTo(home.path(), kOtherUser)) GTEST_SKIP() << "running the hub as another user needs root and setpriv";
  auto options = HubOptions(env);
  options.argv.insert(options.argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  Subprocess hub(options);
  PingAndEnd(hub);
  std::string text = Utf16LeToUtf8(ReadFile(trace));
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF\r\n*** BEGIN AT ", 0), 0u) << text;
  EXPECT_NE(text.find(" *** END AT "), std::string::npos) << text;
  EXPECT_EQ(ExitMessageOf(ReadTrace(trace)), "stdin closed, exiting");
  EXPECT_EQ(hub.Stderr().find("tracing to"), std::string::npos) << hub.Stderr();
}

TEST(TraceFileAccess, ATraceThatCannotBeOpenedIsToldOnceOnStandardError) {
  TempDir home;
  auto env = IsolatedEnvironment(home.path());
  std::string trace = DefaultTracePath(home.path());
  std::filesystem::create_directories(std::filesystem::path(trace).parent_path());
  // Another user's link under the trace file's name, to a file of the user's own.
  std::string target = home / "target";
  WriteFile(target, "");
  ASSERT_EQ(::symlink(target.c_str(), trace.c_str()), 0);
  if (::lchown(trace.c_str(), kOtherUser, kOtherUser) != 0) GTEST_SKIP() << "giving a link to another user needs root";
  Subprocess hub(HubOptions(env));
  PingAndEnd(hub);
  std::string told = "ZelmoraMCPHub: tracing to " + trace +
                     " is off: the file cannot be opened: it is a symbolic link of another user\n";
  std::string stderrText = hub.Stderr();
  EXPECT_EQ(CountOf(stderrText, told), 1u) << stderrText;
  EXPECT_EQ(stderrText.rfind(told, 0), 0u) << "said before any traced message: " << stderrText;
  EXPECT_EQ(ReadFile(target), "");
}

}  // namespace
