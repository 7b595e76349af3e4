// Linux: listening sockets through the kernel's socket-diagnostics netlink interface, which walks
// only the listening hash (tens of microseconds); the /proc connection tables, which walk every
// connection (milliseconds), only when netlink cannot be used. One port is asked about with the
// kernel's port filter; a snapshot of the tables takes the listeners of every port.
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {

namespace {

constexpr unsigned kTcpListenState = 10;

class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
    if (fd_ >= 0) {
      // A kernel that never answers must not hold discovery up.
      timeval limit{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
  }
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::atomic<uint64_t> tableReads{0};

// A port of 0 asks for the listeners of every port.
bool SendListenerDump(int fd, int family, int port) {
  tableReads.fetch_add(1, std::memory_order_relaxed);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << kTcpListenState;
  // The kernel skips listeners of other ports when the source port is set; rows are still compared
  // here, since not every kernel honours it.
  message.request.id.idiag_sport = htons(static_cast<uint16_t>(port));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
         static_cast<ssize_t>(sizeof message);
}

enum class DumpResult { Read, FamilyRefused, Broken };

// Whether "localhost" reaches a listener on this local address (as the kernel holds it, network
// order) by IPv4 (127.0.0.1) or by IPv6 (::1).
struct Reach {
  bool ipv4 = false;
  bool ipv6 = false;
};

Reach ReachOf(int family, const uint32_t address[4]) {
  Reach reach;
  if (family == AF_INET) {
    reach.ipv4 = address[0] == htonl(INADDR_LOOPBACK) || address[0] == htonl(INADDR_ANY);
    return reach;
  }
  bool zeroPrefix = address[0] == 0 && address[1] == 0;
  reach.ipv6 = zeroPrefix && address[2] == 0 && (address[3] == 0 || address[3] == htonl(1));
  // An IPv6 socket on the IPv4-mapped loopback address takes IPv4 connections to 127.0.0.1.
  reach.ipv4 = zeroPrefix && address[2] == htonl(0xFFFF) && address[3] == htonl(INADDR_LOOPBACK);
  return reach;
}

// Where the listeners found by a reading go: one port's findings, or a snapshot of every port.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Add(int port, Reach reach) = 0;
};

// What the listeners of one port, seen so far, tell.
struct Findings final : Sink {
  bool listening = false;
  bool reachedByIPv4Loopback = false;  // on 127.0.0.1 or every IPv4 address
  bool reachedByIPv6Loopback = false;  // on ::1 or every IPv6 address

  void Add(int, Reach reach) override {
    listening = true;
    reachedByIPv4Loopback |= reach.ipv4;
    reachedByIPv6Loopback |= reach.ipv6;
  }
  PortListener Result() const {
    PortListener result;
    result.listening = listening;
    if (reachedByIPv4Loopback)
      result.loopbackAddress = "127.0.0.1";
    else if (reachedByIPv6Loopback)
      result.loopbackAddress = "::1";
    return result;
  }
};

struct SnapshotSink final : Sink {
  ListenerTables tables;
  void Add(int port, Reach reach) override { tables.AddListener(port, reach.ipv4, reach.ipv6); }
};

// Reads the whole dump, so that the socket is left clean for the next family. An error message
// ends a dump too (a kernel without IPv6 refuses that family); a failed read leaves the socket
// in an unknown state. A port of 0 takes the listeners of every port.
DumpResult ReceiveListenerDump(int fd, int family, int port, Sink& sink) {
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return DumpResult::Broken;
    auto left = static_cast<unsigned int>(n);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE) return DumpResult::Read;
      if (header->nlmsg_type == NLMSG_ERROR) return DumpResult::FamilyRefused;
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* row = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      int rowPort = ntohs(row->id.idiag_sport);
      if (row->idiag_state == kTcpListenState && (port == 0 || rowPort == port))
        sink.Add(rowPort, ReachOf(family, row->id.idiag_src));
    }
  }
}

// The 8 or 32 hex digits of an address in a /proc/net/tcp row: each 32-bit word as the kernel
// holds it, printed as a number.
bool ParseTableAddress(const char* hex, size_t digits, uint32_t address[4]) {
  for (size_t word = 0; word < digits / 8; ++word) {
    char part[9] = {};
    std::memcpy(part, hex + word * 8, 8);
    char* end = nullptr;
    address[word] = static_cast<uint32_t>(std::strtoul(part, &end, 16));
    if (end != part + 8) return false;
  }
  return true;
}

// A port of 0 takes the listeners of every port.
std::optional<bool> ReadListenersInTable(const char* path, int family, int port, Sink& sink) {
  tableReads.fetch_add(1, std::memory_order_relaxed);
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return std::nullopt;
  char line[512];
  if (std::fgets(line, sizeof line, file) != nullptr) {  // the column titles
    while (std::fgets(line, sizeof line, file) != nullptr) {
      // "  0: 0100007F:1F90 00000000:0000 0A ..." : local address:port in hex, then remote, then state.
      char local[80], state[8];
      if (std::sscanf(line, "%*s %79s %*s %7s", local, state) != 2) continue;
      if (std::strcmp(state, "0A") != 0) continue;
      const char* colon = std::strrchr(local, ':');
      if (colon == nullptr) continue;
      int rowPort = static_cast<int>(std::strtol(colon + 1, nullptr, 16));
      if (port != 0 && rowPort != port) continue;
      uint32_t address[4] = {};
      size_t digits = static_cast<size_t>(colon - local);
      if (digits != (family == AF_INET ? 8u : 32u) || !ParseTableAddress(local, digits, address)) {
        sink.Add(rowPort, Reach{});  // a row this reading does not know: listening all the same
        continue;
      }
      sink.Add(rowPort, ReachOf(family, address));
    }
  }
  std::fclose(file);
  return true;
}

// Both families, or for one port (not 0) only until a listener that 127.0.0.1 reaches is seen:
// "localhost" leads there first, so IPv6 need not be asked then.
bool ReadBySocketDiagnostics(int port, Sink& sink, const Findings* stopWhenFound) {
  NetlinkSocket socket;
  if (socket.fd() < 0) return false;
  bool anyFamilyRead = false;
  for (int family : {AF_INET, AF_INET6}) {
    if (!SendListenerDump(socket.fd(), family, port)) return false;
    switch (ReceiveListenerDump(socket.fd(), family, port, sink)) {
      case DumpResult::Read:
        anyFamilyRead = true;
        break;
      case DumpResult::FamilyRefused:
        break;
      case DumpResult::Broken:
        return false;
    }
    if (stopWhenFound != nullptr && stopWhenFound->reachedByIPv4Loopback) break;
  }
  return anyFamilyRead;
}

bool ReadByConnectionTable(int port, Sink& sink, const Findings* stopWhenFound) {
  auto v4 = ReadListenersInTable("/proc/net/tcp", AF_INET, port, sink);
  if (stopWhenFound != nullptr && stopWhenFound->reachedByIPv4Loopback) return true;
  auto v6 = ReadListenersInTable("/proc/net/tcp6", AF_INET6, port, sink);
  return v4 || v6;
}

std::optional<Findings> FindBySocketDiagnostics(int port) {
  Findings findings;
  if (!ReadBySocketDiagnostics(port, findings, &findings)) return std::nullopt;
  return findings;
}

std::optional<Findings> FindByConnectionTable(int port) {
  Findings findings;
  if (!ReadByConnectionTable(port, findings, &findings)) return std::nullopt;
  return findings;
}

}  // namespace

std::optional<bool> IsPortListeningBySocketDiagnostics(int port) {
  auto findings = FindBySocketDiagnostics(port);
  if (!findings) return std::nullopt;
  return findings->listening;
}

std::optional<bool> IsPortListeningByConnectionTable(int port) {
  auto findings = FindByConnectionTable(port);
  if (!findings) return std::nullopt;
  return findings->listening;
}

PortListener FindPortListener(int port) {
  if (auto findings = FindBySocketDiagnostics(port)) return findings->Result();
  if (auto findings = FindByConnectionTable(port)) return findings->Result();
  return {true, {}};
}

bool IsPortListening(int port) { return FindPortListener(port).listening; }

ListenerTables ListenerTables::Read() {
  SnapshotSink netlink;
  if (ReadBySocketDiagnostics(0, netlink, nullptr)) {
    netlink.tables.MarkRead();
    return netlink.tables;
  }
  // A dump that broke off may have delivered part of a table: the fallback starts afresh.
  SnapshotSink table;
  if (ReadByConnectionTable(0, table, nullptr)) table.tables.MarkRead();
  return table.tables;
}

uint64_t ListenerTableReads() { return tableReads.load(std::memory_order_relaxed); }

bool CanOpenSocketNow() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return !(errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
  ::close(fd);
  return true;
}

}  // namespace platform
