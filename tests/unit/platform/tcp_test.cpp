// The listening-port check against real sockets on loopback, by both ways of asking.
#include <gtest/gtest.h>

#include "platform/tcp.h"
#include "support/loopback_server.h"

using testsupport::ListeningSocket;

namespace {

// One way of asking whether a port listens, with the name that failures print. No value means that
// the question could not be answered; it equals neither true nor false, so it fails either
// expectation.
struct Check {
  const char* name;
  std::optional<bool> (*ask)(int);
};

std::optional<bool> Combined(int port) { return platform::IsPortListening(port); }

// Takes a new reading on each call, since a snapshot would not know sockets opened after it.
std::optional<bool> Snapshot(int port) {
  auto tables = platform::ListenerTables::Read();
  // Needed before Find, which reports every port as listening when nothing was read; that would
  // pass for a real answer here.
  if (!tables.readable()) return std::nullopt;
  return tables.Find(port).listening;
}

// Each test runs the whole table on the same socket, so the ways of asking are also held to agree
// with each other.
const Check kChecks[] = {
    {"combined", Combined},
    {"snapshot of the tables", Snapshot},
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
    // The port number is kept before the socket is closed, for it is asked about afterwards.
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
  // The client's port is in use by an established connection, so a check that looked only for the
  // port number, and not for the listening state, would answer true.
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
    // The direct question and the snapshot have to name the same address for the same socket.
    auto snapshot = platform::ListenerTables::Read().Find(socket.port());
    EXPECT_TRUE(snapshot.listening) << c.address;
    EXPECT_EQ(snapshot.loopbackAddress, c.address);
  }
  ListeningSocket bound(ListeningSocket::Family::IPv4, false);
  auto none = platform::FindPortListener(bound.port());
  EXPECT_FALSE(none.listening);
  // With no listener there is no address to connect to, and the text is empty.
  EXPECT_EQ(none.loopbackAddress, "");
  EXPECT_FALSE(platform::ListenerTables::Read().Find(bound.port()).listening);
}

TEST(ListenerTables, OneReadingOfEachFamilyAnswersForEveryPort) {
  ListeningSocket v4(ListeningSocket::Family::IPv4, true);
  ListeningSocket v6(ListeningSocket::Family::IPv6, true);
  ListeningSocket bound(ListeningSocket::Family::IPv4, false);
  // The counter runs on through the whole process, so only its growth from here is compared.
  auto before = platform::ListenerTableReads();
  auto tables = platform::ListenerTables::Read();
  EXPECT_EQ(platform::ListenerTableReads() - before, 2u) << "IPv4 and IPv6, once each";
  ASSERT_TRUE(tables.readable());
  EXPECT_EQ(tables.Find(v4.port()).loopbackAddress, "127.0.0.1");
  EXPECT_EQ(tables.Find(v6.port()).loopbackAddress, "::1");
  EXPECT_FALSE(tables.Find(bound.port()).listening);
  EXPECT_EQ(platform::ListenerTableReads() - before, 2u) << "asking the snapshot reads nothing";
  // A socket that starts listening after the reading is not in it: the snapshot is of its moment.
  ListeningSocket later(ListeningSocket::Family::IPv4, true);
  // The port is new to the snapshot, which was read before this socket existed, so the answer is
  // still no.
  EXPECT_FALSE(tables.Find(later.port()).listening);
}

TEST(ListenerTables, AnUnreadableSnapshotCountsEveryPortAsListeningAndNamesNoAddress) {
  // Built directly instead of by Read, this holds no reading, just as if the system's tables could
  // not be read.
  platform::ListenerTables nothingRead;
  EXPECT_FALSE(nothingRead.readable());
  auto listener = nothingRead.Find(33380);
  // Not knowing counts as listening, so a caller looking for a free port does not take one on the
  // strength of a failed reading. The empty address tells that no listener was really seen.
  EXPECT_TRUE(listener.listening);
  EXPECT_EQ(listener.loopbackAddress, "");
  // Read but empty: nothing listens.
  platform::ListenerTables empty;
  // Marks the reading as done although no listener was added, which turns "unknown" into "nothing
  // listens".
  empty.MarkRead();
  EXPECT_FALSE(empty.Find(33380).listening);
}

TEST(ListenerTables, ALoopbackListenerOfEitherFamilyIsNamedTheIPv4OneFirst) {
  struct Case {
    const char* name;
    bool v4, v6;
    const char* address;
  } cases[] = {{"no loopback", false, false, ""},
               {"IPv6 only", false, true, "::1"},
               {"IPv4 only", true, false, "127.0.0.1"},
               {"both", true, true, "127.0.0.1"}};
  for (const auto& c : cases) {
    platform::ListenerTables tables;
    // The two flags say whether the listener can be reached on the IPv4 and on the IPv6 loopback
    // address. With both false the port still counts as listening, but no address is named.
    tables.AddListener(40000, false, false);  // another address of the host
    tables.AddListener(40000, false, c.v6);
    tables.AddListener(40000, c.v4, false);
    auto listener = tables.Find(40000);
    EXPECT_TRUE(listener.listening) << c.name;
    EXPECT_EQ(listener.loopbackAddress, c.address) << c.name;
  }
}

}  // namespace
