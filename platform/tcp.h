// Listening TCP sockets of this computer, as discovery asks about them before probing a product.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace platform {

// Whether any listening TCP socket, IPv4 or IPv6, on any local address, has this local port.
// When the system's tables cannot be read at all the port counts as listening, so that the
// caller probes it anyway rather than missing a running product.
bool IsPortListening(int port);

// What the check found for a port: whether anything listens (as IsPortListening says), and the
// numeric loopback address where a connection to "localhost" on that port reaches a listener:
// "127.0.0.1" for an IPv4 listener on 127.0.0.1 or on every address, "::1" for an IPv6 one on
// ::1 or on every address, the IPv4 one first. Empty when no listener is on such an address or
// the tables could not be read: the caller then connects by name.
struct PortListener {
  bool listening = false;
  std::string loopbackAddress;
};
PortListener FindPortListener(int port);

// One reading of the system's listener tables, IPv4 and IPv6, that answers for any number of
// ports. A discovery asks about the port of every product, and each reading of a table walks the
// system's connections (Windows builds the table from its whole TCP state, wine from
// /proc/net/tcp, where tens of thousands of TIME_WAIT sockets of a busy host make one reading
// cost tens of milliseconds): so it reads the tables once and asks this snapshot.
//
// A snapshot is a value: it may be copied and read from any thread; reading one takes no lock.
class ListenerTables {
 public:
  // Reads both tables now. A table that cannot be read is left out; when neither can be read,
  // the snapshot is unreadable and every port counts as listening, as FindPortListener says.
  static ListenerTables Read();

  // What FindPortListener would have said about the port at the time of the reading.
  PortListener Find(int port) const {
    if (!readable_) return {true, {}};
    auto found = ports_.find(port);
    if (found == ports_.end()) return {};
    PortListener listener;
    listener.listening = true;
    if (found->second.reachedByIPv4Loopback)
      listener.loopbackAddress = "127.0.0.1";
    else if (found->second.reachedByIPv6Loopback)
      listener.loopbackAddress = "::1";
    return listener;
  }
  bool readable() const { return readable_; }

  // A listener seen on a port by the reading, and whether "localhost" reaches it by either family.
  void AddListener(int port, bool reachedByIPv4Loopback, bool reachedByIPv6Loopback) {
    readable_ = true;
    auto& reach = ports_[port];
    reach.reachedByIPv4Loopback |= reachedByIPv4Loopback;
    reach.reachedByIPv6Loopback |= reachedByIPv6Loopback;
  }
  // A table was read (even one without listeners).
  void MarkRead() { readable_ = true; }

 private:
  struct Reach {
    bool reachedByIPv4Loopback = false;
    bool reachedByIPv6Loopback = false;
  };
  bool readable_ = false;
  std::map<int, Reach> ports_;
};

// Whether this process could open a socket now: false when it has run out of descriptors, or the
// system out of sockets or their buffers. A failed connection does not always say so itself (a
// name lookup that could not open its files reads as a name not found), so a failure is checked
// against this before it is taken for a peer that is not there.
bool CanOpenSocketNow();

// How many times this process has asked the system for a listener table of one family (every
// check and every snapshot counts one per family it asked about), for tests and measurements.
uint64_t ListenerTableReads();

// The two ways of asking, for measurements and tests: nothing when that way cannot be used.
std::optional<bool> IsPortListeningBySocketDiagnostics(int port);
std::optional<bool> IsPortListeningByConnectionTable(int port);

}  // namespace platform
