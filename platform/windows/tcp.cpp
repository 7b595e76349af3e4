// Windows: listening sockets from the IP helper's extended TCP tables, IPv4 then IPv6. Each
// reading of a table walks the system's whole TCP state, so a discovery reads each table once
// (ListenerTables) and asks that snapshot about every product's port.
#include "platform/tcp.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace platform {

namespace {

std::atomic<uint64_t> tableReads{0};

// The listener table of one family, unsorted, with owning process ids; nothing when it cannot be
// read. A buffer that fits a few hundred listeners is offered at once, so that the table is
// usually read once (every read walks the system's connection table); when it is too small, the
// size it gives is taken, zero-filled, and the table asked again.
std::optional<std::vector<unsigned char>> ListenerTable(ULONG family) {
  tableReads.fetch_add(1, std::memory_order_relaxed);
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

// A listener that "localhost" reaches: on the loopback address or on every address.
bool ReachesLoopbackV4(const MIB_TCPROW_OWNER_PID& row) {
  return row.dwLocalAddr == 0 || row.dwLocalAddr == ::htonl(INADDR_LOOPBACK);
}

bool ReachesLoopbackV6(const MIB_TCP6ROW_OWNER_PID& row) {
  static const unsigned char kAny[16] = {};
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(row.ucLocalAddr, kAny, 16) == 0 || std::memcmp(row.ucLocalAddr, kLoopback, 16) == 0;
}

template <typename Table, typename Reaches>
void AddRows(const std::vector<unsigned char>& bytes, ListenerTables& tables, bool ipv4, Reaches reaches) {
  const auto* table = reinterpret_cast<const Table*>(bytes.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    int port = ::ntohs(static_cast<u_short>(table->table[i].dwLocalPort));
    bool reached = reaches(table->table[i]);
    tables.AddListener(port, ipv4 && reached, !ipv4 && reached);
  }
}

}  // namespace

ListenerTables ListenerTables::Read() {
  ListenerTables tables;
  if (auto v4 = ListenerTable(AF_INET)) {
    tables.MarkRead();
    AddRows<MIB_TCPTABLE_OWNER_PID>(*v4, tables, true, ReachesLoopbackV4);
  }
  if (auto v6 = ListenerTable(AF_INET6)) {
    tables.MarkRead();
    AddRows<MIB_TCP6TABLE_OWNER_PID>(*v6, tables, false, ReachesLoopbackV6);
  }
  return tables;
}

uint64_t ListenerTableReads() { return tableReads.load(std::memory_order_relaxed); }

// Tables unreadable: probed anyway, by name.
PortListener FindPortListener(int port) { return ListenerTables::Read().Find(port); }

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

bool CanOpenSocketNow() {
  // The socket layer needs its start-up once per process; it counts its users and stays up.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return true;  // nothing to tell by
  SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (probe == INVALID_SOCKET) {
    int error = ::WSAGetLastError();
    return !(error == WSAEMFILE || error == WSAENOBUFS);
  }
  ::closesocket(probe);
  return true;
}

}  // namespace platform
