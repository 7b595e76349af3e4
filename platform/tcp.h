// Listening TCP sockets of this computer, as discovery asks about them before probing a product.
#pragma once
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

// The two ways of asking, for measurements and tests: nothing when that way cannot be used.
std::optional<bool> IsPortListeningBySocketDiagnostics(int port);
std::optional<bool> IsPortListeningByConnectionTable(int port);

}  // namespace platform
