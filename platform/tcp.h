// Listening TCP sockets of this computer, as discovery asks about them before probing a product.
#pragma once
#include <optional>

namespace platform {

// Whether any listening TCP socket, IPv4 or IPv6, on any local address, has this local port.
// When the system's tables cannot be read at all the port counts as listening, so that the
// caller probes it anyway rather than missing a running product.
bool IsPortListening(int port);

// The two ways of asking, for measurements and tests: nothing when that way cannot be used.
std::optional<bool> IsPortListeningBySocketDiagnostics(int port);
std::optional<bool> IsPortListeningByConnectionTable(int port);

}  // namespace platform
