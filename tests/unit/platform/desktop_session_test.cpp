// Where the hub finds the user's session bus, also when its environment names none, and never an
// address that would start a bus for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/desktop_session.h"
#include "support/output_capture.h"
#include "support/subprocess.h"

using namespace testsupport;

namespace {

// A Unix socket file at the path (nobody needs to listen: only the file is looked at).
void MakeSocketFile(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST(SessionBusAddress, IsTheEnvironmentsElseTheRuntimeFoldersBusSocketAndNeverAnAutolaunch) {
  TempDir withBus, withoutBus, withFile;
  MakeSocketFile(withBus / "bus");
  WriteFile(withFile / "bus", "not a socket");
  struct {
    std::optional<std::string> address;
    std::string runtime;
    std::optional<std::string> expected;
  } cases[] = {
      {"unix:path=/run/user/1000/bus", withBus.path(), "unix:path=/run/user/1000/bus"},
      {std::nullopt, withBus.path(), "unix:path=" + withBus.path() + "/bus"},
      {"", withBus.path(), "unix:path=" + withBus.path() + "/bus"},
      {std::nullopt, withoutBus.path(), std::nullopt},
      {std::nullopt, withFile.path(), std::nullopt},
      {"autolaunch:", withBus.path(), std::nullopt},
      {"unix:path=/x;autolaunch:", withBus.path(), std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnvironment env{{{"DBUS_SESSION_BUS_ADDRESS", c.address}, {"XDG_RUNTIME_DIR", c.runtime}}};
    EXPECT_EQ(platform::SessionBusAddress(), c.expected) << c.address.value_or("(unset)") << " in " << c.runtime;
  }
}

TEST(DesktopVariable, TheProcessesOwnValueComesFirst) {
  ScopedEnvironment env{{{"DISPLAY", ":42"}, {"WAYLAND_DISPLAY", "wayland-7"}}};
  EXPECT_EQ(platform::DesktopVariable("DISPLAY"), ":42");
  EXPECT_EQ(platform::DesktopVariable("WAYLAND_DISPLAY"), "wayland-7");
  auto entries = platform::DesktopEnvironment();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "DISPLAY=:42"), 1);
}

}  // namespace
