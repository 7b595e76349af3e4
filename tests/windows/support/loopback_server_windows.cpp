// Test support on Windows: the loopback HTTP peers and bare sockets of
// tests/support/loopback_server.h over Winsock. A socket handle fits the header's int: Winsock's
// handles are kernel handles, kept within 32 bits on 64-bit Windows. DemoProduct, a child process
// of the Linux build, is not offered here.
#include "support/loopback_server.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <random>
#include <stdexcept>

namespace testsupport {

namespace {

// Runs small HTTP servers, bare listening sockets and clients on the loopback addresses, so that
// tests need no outside peer. A LoopbackServer binds a random port, accepts on one thread and
// serves each connection on a thread of its own, which reads one request, records it and hands it
// to the handler. The mutex lock_ guards the recorded requests, the thread list and stopping_.
// Waits inside a connection watch stopping_, because the destructor joins all of these threads.
// Winsock must be started before the first socket is made.
struct WinsockStarted {
  WinsockStarted() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
};

// The function-local static makes WSAStartup run once, even when several threads get here first
// together.
void StartWinsock() { static WinsockStarted started; }

// Going through unsigned int keeps a handle with its top bit set from being sign-extended: an int
// holding 0x80000000 becomes 0x80000000, not 0xFFFFFFFF80000000, on 64-bit Windows.
SOCKET SocketOf(int fd) { return static_cast<SOCKET>(static_cast<unsigned int>(fd)); }
int FdOf(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

// Binds fd to a random loopback port from 20000 to 32000, both ends included, and returns it. A
// port that cannot be bound costs one of 200 attempts; 0 means that none succeeded, and callers
// must check for it.
int BindListenerPort(SOCKET fd, bool ipv6Only = false) {
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  // Without exclusive use, Windows lets a second socket bind a port another listens on.
  BOOL exclusive = TRUE;
  ::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  if (ipv6Only) {
    DWORD only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only), sizeof only);
  }
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = pick(random);
    if (port == 33380) continue;
    int bound;
    if (ipv6Only) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_loopback;
      address.sin6_port = htons(static_cast<uint16_t>(port));
      bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(port));
      bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (bound == 0) return port;
  }
  return 0;
}

}  // namespace

// Finds a port by binding a socket to it and closing that socket again. Nothing reserves the port
// afterwards, so the caller should use it soon.
int FreeListenerPort() {
  StartWinsock();
  SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  int port = BindListenerPort(fd);
  ::closesocket(fd);
  if (port == 0) throw std::runtime_error("no free listener port");
  return port;
}

bool LoopbackServer::Connection::TrySend(const std::string& bytes) {
  // A peer that stops reading without closing (a client that gave a large answer up) would keep
  // a blocking send, and so the server's end, waiting for good: the socket sends without
  // blocking while this runs, waiting for room in steps of 20 ms, and gives up once the server stops.
  SOCKET socket = SocketOf(fd_);
  u_long nonBlocking = 1;
  ::ioctlsocket(socket, FIONBIO, &nonBlocking);
  size_t sent = 0;
  bool whole = true;
  while (sent < bytes.size()) {
    // A send may take only part of the bytes: if 3000 of 10000 go out, the next call starts at
    // offset 3000 with 7000 left.
    int n = ::send(socket, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
    if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) {
      if (server_.Stopping()) {
        whole = false;
        break;
      }
      // The poll's result does not matter: whether there is room or the 20 ms ran out, the loop
      // tries the send again and, if that would block, checks for the stop.
      WSAPOLLFD p{socket, POLLWRNORM, 0};
      (void)::WSAPoll(&p, 1, 20);
      continue;
    }
    if (n <= 0) {
      whole = false;
      break;
    }
    sent += static_cast<size_t>(n);
  }
  u_long blocking = 0;
  ::ioctlsocket(socket, FIONBIO, &blocking);
  return whole;
}

// Sends 10 bytes with a pieceSize of 4 as 4, 4 and 2, pausing after each piece. pieceSize must be
// above 0, or the loop would not advance.
void LoopbackServer::Connection::SendSlowly(const std::string& bytes, size_t pieceSize,
                                            std::chrono::milliseconds pause) {
  for (size_t at = 0; at < bytes.size(); at += pieceSize) {
    Send(bytes.substr(at, pieceSize));
    std::unique_lock<std::mutex> lock(server_.lock_);
    // Waiting on the condition variable instead of sleeping lets the destructor cut a long pause
    // short. The predicate reads stopping_ directly because this thread already holds lock_, which
    // Stopping() would lock again.
    if (server_.stopped_.wait_for(lock, pause, [&] { return server_.stopping_; })) return;
  }
}

// Returns true when the peer closed or the connection failed, false when the server stopped first.
// Whatever the peer still sends is read and dropped, so that its close can be seen.
bool LoopbackServer::Connection::HoldUntilStopped() {
  while (!server_.Stopping()) {
    WSAPOLLFD p{SocketOf(fd_), POLLRDNORM, 0};
    if (::WSAPoll(&p, 1, 20) > 0) {
      char sink[512];
      if (::recv(SocketOf(fd_), sink, sizeof sink, 0) <= 0) return true;
    }
  }
  return false;
}

LoopbackServer::LoopbackServer(Handler handler, bool ipv6Only) : handler_(std::move(handler)) {
  StartWinsock();
  SOCKET fd = ::socket(ipv6Only ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  listenFd_ = FdOf(fd);
  port_ = BindListenerPort(fd, ipv6Only);
  if (port_ == 0 || ::listen(fd, 64) != 0) throw std::runtime_error("loopback server: cannot listen");
  // Started last, since the thread uses listenFd_ at once; clients that connect before it runs
  // wait in the listen backlog.
  acceptThread_ = std::thread([this] { AcceptConnections(); });
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  stopped_.notify_all();
  // Closing the listening socket ends the accept that waits on it.
  ::closesocket(SocketOf(listenFd_));
  // The accept thread is joined first, so no connection thread can be added once the list is
  // taken.
  acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Joining happens outside the lock, because connection threads take lock_ themselves and would
    // otherwise never finish.
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
}

std::string LoopbackServer::Url(const std::string& path) const {
  return "http://localhost:" + std::to_string(port_) + path;
}

std::vector<ReceivedRequest> LoopbackServer::Requests() {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

bool LoopbackServer::Stopping() {
  std::lock_guard<std::mutex> guard(lock_);
  return stopping_;
}

void LoopbackServer::AcceptConnections() {
  for (;;) {
    SOCKET fd = ::accept(SocketOf(listenFd_), nullptr, nullptr);
    if (fd == INVALID_SOCKET) {
      // The client reset its connection before it was accepted; the listener is still good.
      if (::WSAGetLastError() == WSAECONNRESET) continue;
      return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // A connection accepted just as the server stops is closed here, not given a thread.
    if (stopping_) {
      ::closesocket(fd);
      return;
    }
    threads_.emplace_back([this, fd] { Serve(FdOf(fd)); });
  }
}

void LoopbackServer::Serve(int fd) {
  ReceivedRequest request;
  auto receive = [fd](char* buffer, size_t size) -> long {
    return ::recv(SocketOf(fd), buffer, static_cast<int>(size), 0);
  };
  if (ReadHttpRequest(receive, request)) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Recorded before the handler answers, so a test that has its answer finds the request in
      // Requests().
      requests_.push_back(request);
    }
    Connection connection(fd, *this);
    handler_(request, connection);
  }
  ::shutdown(SocketOf(fd), SD_BOTH);
  ::closesocket(SocketOf(fd));
}

std::string LoopbackServer::HttpResponse(int status, const std::string& contentType, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

LoopbackServer::Handler LoopbackServer::Answering(int status, const std::string& contentType,
                                                  const std::string& body) {
  std::string response = HttpResponse(status, contentType, body);
  // The lambda holds its own copy of the response, as it runs on connection threads after
  // Answering has returned.
  return [response](const ReceivedRequest&, Connection& connection) { connection.Send(response); };
}

LoopbackServer::Handler LoopbackServer::NeverAnswering() {
  return [](const ReceivedRequest&, Connection& connection) { connection.HoldUntilStopped(); };
}

ListeningSocket::ListeningSocket(Family family, bool listen) {
  StartWinsock();
  SOCKET fd;
  if (family == Family::IPv4) {
    fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left 0, so Windows picks a free one, which getsockname then reports.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("bind 127.0.0.1");
    int length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  } else {
    fd = ::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    DWORD only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only), sizeof only);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind ::1");
    int length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin6_port);
  }
  fd_ = FdOf(fd);
  // Without listen the port stays taken, yet connections to it are refused.
  if (listen && ::listen(fd, 8) != 0) throw std::runtime_error("listen");
}

ListeningSocket::~ListeningSocket() { Close(); }

void ListeningSocket::Close() {
  if (fd_ >= 0) ::closesocket(SocketOf(fd_));
  // Makes a second Close, such as the destructor's, do nothing.
  fd_ = -1;
}

LoopbackClient::LoopbackClient(int serverPort) {
  StartWinsock();
  SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(serverPort));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
  int length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // The client's own port is known only now, as connect chose it.
  localPort_ = ntohs(address.sin_port);
  fd_ = FdOf(fd);
}

LoopbackClient::~LoopbackClient() { ::closesocket(SocketOf(fd_)); }

}  // namespace testsupport
