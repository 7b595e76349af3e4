// The listening-port check against real sockets on loopback, by both ways of asking.
#include <gtest/gtest.h>

#include "platform/tcp.h"
#include "support/loopback_server.h"

using testsupport::ListeningSocket;

namespace {

struct Check {
  const char* name;
  std::optional<bool> (*ask)(int);
};

std::optional<bool> Combined(int port) { return platform::IsPortListening(port); }

const Check kChecks[] = {
    {"combined", Combined},
    {"socket diagnostics", platform::IsPortListeningBySocketDiagnostics},
    {"connection table", platform::IsPortListeningByConnectionTable},
};

TEST(PortListening, ListeningSocketsOfBothFamiliesAreSeen) {
  for (auto family : {ListeningSocket::Family::IPv4, ListeningSocket::Family::IPv6}) {
    ListeningSocket socket(family, true);
    for (const auto& check : kChecks) {
      EXPECT_EQ(check.ask(socket.port()), true) << check.name << " port " << socket.port();
    }
  }
}

TEST(PortListening, BoundButNotListeningAndClosedSocketsAreNotListening) {
  for (auto family : {ListeningSocket::Family::IPv4, ListeningSocket::Family::IPv6}) {
    ListeningSocket bound(family, false);
    ListeningSocket closed(family, true);
    int closedPort = closed.port();
    closed.Close();
    for (const auto& check : kChecks) {
      EXPECT_EQ(check.ask(bound.port()), false) << check.name << " bound port " << bound.port();
      EXPECT_EQ(check.ask(closedPort), false) << check.name << " closed port " << closedPort;
    }
  }
}

TEST(PortListening, APortUsedOnlyByAConnectionIsNotListening) {
  ListeningSocket server(ListeningSocket::Family::IPv4, true);
  testsupport::LoopbackClient client(server.port());
  for (const auto& check : kChecks) {
    EXPECT_EQ(check.ask(client.localPort()), false) << check.name << " client port " << client.localPort();
  }
}

TEST(PortListener, NamesTheLoopbackAddressThatReachesTheListener) {
  struct Case {
    ListeningSocket::Family family;
    const char* address;
  } cases[] = {{ListeningSocket::Family::IPv4, "127.0.0.1"}, {ListeningSocket::Family::IPv6, "::1"}};
  for (const auto& c : cases) {
    ListeningSocket socket(c.family, true);
    auto listener = platform::FindPortListener(socket.port());
    EXPECT_TRUE(listener.listening) << c.address;
    EXPECT_EQ(listener.loopbackAddress, c.address);
  }
  ListeningSocket bound(ListeningSocket::Family::IPv4, false);
  auto none = platform::FindPortListener(bound.port());
  EXPECT_FALSE(none.listening);
  EXPECT_EQ(none.loopbackAddress, "");
}

}  // namespace
