// Test peer of the group registry, speaking its wire protocol over a real Unix socket, for the
// cases where the peer must be a process of another user (started through setpriv):
//   group_peer send <socket> <request>     connects, sends "<request>\n", prints the answer or
//                                           "NO ANSWER" (the other end closed without one)
//   group_peer serve <socket> <class>      listens at <socket>, prints "READY", answers every title
//                                           request as a hub of <class> would, and prints
//                                           "ASKED <request>" for each request it reads
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

sockaddr_un AddressOf(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  return address;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 3000) == 1) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

int Send(const char* path, const char* request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = AddressOf(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 2;
  }
  std::string line = std::string(request) + "\n";
  (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string answer = ReadAll(fd);
  std::printf("%s\n", answer.empty() ? "NO ANSWER" : answer.c_str());
  return 0;
}

int Serve(const char* path, const char* className) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = AddressOf(path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    std::perror("bind");
    return 2;
  }
  std::printf("READY\n");
  std::fflush(stdout);
  for (;;) {
    int connection = ::accept(fd, nullptr, nullptr);
    if (connection < 0) continue;
    char buffer[64] = {};
    ssize_t n = ::read(connection, buffer, sizeof buffer - 1);
    std::string request(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    std::printf("ASKED %s", request.c_str());
    std::fflush(stdout);
    std::string answer = request == "EXIT\n" ? "OK\n"
                                             : "ZelmoraMCPHub " + std::to_string(::getpid()) + "\n" + className +
                                                   "\nforeign hub\n";
    (void)!::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(connection);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "send") == 0) return Send(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "serve") == 0) return Serve(argv[2], argv[3]);
  std::fprintf(stderr, "usage: group_peer send|serve <socket> <request|class>\n");
  return 2;
}
