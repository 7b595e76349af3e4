// Windows: listening sockets from the IP helper's extended TCP tables, IPv4 then IPv6.
#include "platform/tcp.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

namespace platform {

namespace {

// The listener table of one family, asked twice: once for its size, then into a zeroed buffer of
// that size (again when it grew in between). Nothing when it cannot be read.
std::optional<std::vector<unsigned char>> ListenerTable(ULONG family) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = 0;
    DWORD status = ::GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (status != ERROR_INSUFFICIENT_BUFFER && status != NO_ERROR) return std::nullopt;
    std::vector<unsigned char> table(size + 1024, 0);
    size = static_cast<DWORD>(table.size());
    status = ::GetExtendedTcpTable(table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (status == NO_ERROR) return table;
    if (status != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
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
