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

enum class DumpResult { Found, NotFound, FamilyRefused, Broken };

// Reads the whole dump, so that the socket is left clean for the next family. An error message
// ends a dump too (a kernel without IPv6 refuses that family); a failed read leaves the socket
// in an unknown state.
DumpResult ReceiveListenerDump(int fd, int port) {
  alignas(nlmsghdr) char buffer[16384];
  bool found = false;
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return DumpResult::Broken;
    auto left = static_cast<unsigned int>(n);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE) return found ? DumpResult::Found : DumpResult::NotFound;
      if (header->nlmsg_type == NLMSG_ERROR) return DumpResult::FamilyRefused;
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* row = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      if (row->idiag_state == kTcpListenState && ntohs(row->id.idiag_sport) == port) found = true;
    }
  }
}

std::optional<bool> HasListenerInTable(const char* path, int port) {
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return std::nullopt;
  char line[512];
  bool found = false;
  if (std::fgets(line, sizeof line, file) != nullptr) {  // the column titles
    while (!found && std::fgets(line, sizeof line, file) != nullptr) {
      // "  0: 0100007F:1F90 00000000:0000 0A ..." : local address:port in hex, then remote, then state.
      char local[80], state[8];
      if (std::sscanf(line, "%*s %79s %*s %7s", local, state) != 2) continue;
      if (std::strcmp(state, "0A") != 0) continue;
      const char* colon = std::strrchr(local, ':');
      if (colon != nullptr && std::strtol(colon + 1, nullptr, 16) == port) found = true;
    }
  }
  std::fclose(file);
  return found;
}

}  // namespace

std::optional<bool> IsPortListeningBySocketDiagnostics(int port) {
  NetlinkSocket socket;
  if (socket.fd() < 0) return std::nullopt;
  bool anyFamilyRead = false;
  for (int family : {AF_INET, AF_INET6}) {
    if (!SendListenerDump(socket.fd(), family, port)) return std::nullopt;
    switch (ReceiveListenerDump(socket.fd(), port)) {
      case DumpResult::Found:
        return true;
      case DumpResult::NotFound:
        anyFamilyRead = true;
        break;
      case DumpResult::FamilyRefused:
        break;
      case DumpResult::Broken:
        return std::nullopt;
    }
  }
  if (!anyFamilyRead) return std::nullopt;
  return false;
}

std::optional<bool> IsPortListeningByConnectionTable(int port) {
  auto v4 = HasListenerInTable("/proc/net/tcp", port);
  if (v4 && *v4) return true;
  auto v6 = HasListenerInTable("/proc/net/tcp6", port);
  if (v6 && *v6) return true;
  if (!v4 && !v6) return std::nullopt;
  return false;
}

bool IsPortListening(int port) {
  if (auto answer = IsPortListeningBySocketDiagnostics(port)) return *answer;
  if (auto answer = IsPortListeningByConnectionTable(port)) return *answer;
  return true;
}

}  // namespace platform
