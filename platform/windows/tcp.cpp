// Windows: listening sockets from the IP helper's extended TCP tables, IPv4 then IPv6.
#include "platform/tcp.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

namespace platform {

namespace {

// The listener table of one family, unsorted, with owning process ids; nothing when it cannot be
// read. A buffer that fits a few hundred listeners is offered at once, so that the table is
// usually read once (every read walks the system's connection table); when it is too small, the
// size it gives is taken, zero-filled, and the table asked again.
std::optional<std::vector<unsigned char>> ListenerTable(ULONG family) {
  DWORD size = 16 * 1024;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<unsigned char> table(size, 0);
    DWORD status = ::GetExtendedTcpTable(table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (status == NO_ERROR) return table;
    if (status != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    size += 1024;  // room for listeners opened meanwhile
  }
  return std::nullopt;
}

template <typename Table>
bool HasPort(const std::vector<unsigned char>& bytes, int port) {
  const auto* table = reinterpret_cast<const Table*>(bytes.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    if (::ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == port) return true;
  }
  return false;
}

}  // namespace

std::optional<bool> IsPortListeningBySocketDiagnostics(int) { return std::nullopt; }

std::optional<bool> IsPortListeningByConnectionTable(int port) {
  auto v4 = ListenerTable(AF_INET);
  if (v4 && HasPort<MIB_TCPTABLE_OWNER_PID>(*v4, port)) return true;
  auto v6 = ListenerTable(AF_INET6);
  if (v6 && HasPort<MIB_TCP6TABLE_OWNER_PID>(*v6, port)) return true;
  if (!v4 && !v6) return std::nullopt;
  return false;
}

bool IsPortListening(int port) { return IsPortListeningByConnectionTable(port).value_or(true); }

}  // namespace platform
