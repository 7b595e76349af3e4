// Linux: listening sockets through the kernel's socket-diagnostics netlink interface, which walks
// only the listening hash (tens of microseconds); the /proc connection tables, which walk every
// connection (milliseconds), only when netlink cannot be used.
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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

bool SendListenerDump(int fd, int family, int port) {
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

// What the listeners of one port, seen so far, tell.
struct Findings {
  bool listening = false;
  bool reachedByIPv4Loopback = false;  // on 127.0.0.1 or every IPv4 address
  bool reachedByIPv6Loopback = false;  // on ::1 or every IPv6 address

  // The local address of one listener of the port, as the kernel holds it (network order).
  void Add(int family, const uint32_t address[4]) {
    listening = true;
    if (family == AF_INET) {
      if (address[0] == htonl(INADDR_LOOPBACK) || address[0] == htonl(INADDR_ANY)) reachedByIPv4Loopback = true;
      return;
    }
    bool zeroPrefix = address[0] == 0 && address[1] == 0;
    if (zeroPrefix && address[2] == 0 && (address[3] == 0 || address[3] == htonl(1))) reachedByIPv6Loopback = true;
    // An IPv6 socket on the IPv4-mapped loopback address takes IPv4 connections to 127.0.0.1.
    if (zeroPrefix && address[2] == htonl(0xFFFF) && address[3] == htonl(INADDR_LOOPBACK))
      reachedByIPv4Loopback = true;
  }
  bool LoopbackFound() const { return reachedByIPv4Loopback || reachedByIPv6Loopback; }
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

// Reads the whole dump, so that the socket is left clean for the next family. An error message
// ends a dump too (a kernel without IPv6 refuses that family); a failed read leaves the socket
// in an unknown state.
DumpResult ReceiveListenerDump(int fd, int family, int port, Findings& findings) {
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
      if (row->idiag_state == kTcpListenState && ntohs(row->id.idiag_sport) == port)
        findings.Add(family, row->id.idiag_src);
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

std::optional<bool> ReadListenersInTable(const char* path, int family, int port, Findings& findings) {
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
      if (colon == nullptr || std::strtol(colon + 1, nullptr, 16) != port) continue;
      uint32_t address[4] = {};
      size_t digits = static_cast<size_t>(colon - local);
      if (digits != (family == AF_INET ? 8u : 32u) || !ParseTableAddress(local, digits, address)) {
        findings.listening = true;  // a row this reading does not know: listening all the same
        continue;
      }
      findings.Add(family, address);
    }
  }
  std::fclose(file);
  return true;
}

std::optional<Findings> FindBySocketDiagnostics(int port) {
  NetlinkSocket socket;
  if (socket.fd() < 0) return std::nullopt;
  Findings findings;
  bool anyFamilyRead = false;
  for (int family : {AF_INET, AF_INET6}) {
    if (!SendListenerDump(socket.fd(), family, port)) return std::nullopt;
    switch (ReceiveListenerDump(socket.fd(), family, port, findings)) {
      case DumpResult::Read:
        anyFamilyRead = true;
        break;
      case DumpResult::FamilyRefused:
        break;
      case DumpResult::Broken:
        return std::nullopt;
    }
    // The IPv4 loopback is where "localhost" leads first: no need to ask for IPv6 then.
    if (findings.reachedByIPv4Loopback) break;
  }
  if (!anyFamilyRead) return std::nullopt;
  return findings;
}

std::optional<Findings> FindByConnectionTable(int port) {
  Findings findings;
  auto v4 = ReadListenersInTable("/proc/net/tcp", AF_INET, port, findings);
  if (findings.reachedByIPv4Loopback) return findings;
  auto v6 = ReadListenersInTable("/proc/net/tcp6", AF_INET6, port, findings);
  if (!v4 && !v6) return std::nullopt;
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

}  // namespace platform
