// Test support: loopback HTTP peers, bare listening sockets and the demo product as a child.
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <random>
#include <stdexcept>

#include "support/build_paths.h"

namespace testsupport {

namespace {

// Every port a test is handed is reserved for the rest of its process, across all the test
// processes of the machine: an abstract Unix socket named after the port stays bound. A port that
// was only found free and let go could be taken by a listener started later, here or in a test
// running beside this one, and a hub told that nothing listens there would meet that listener.
// The system drops the names when the process ends, however it ends.
bool ReservePort(int port) {
  static std::mutex lock;
  static std::vector<int> held;  // never closed: the reservation lasts as long as the process
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("port reservation: ") + std::strerror(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string name = "ZelmoraMCPHubTests.port." + std::to_string(port);
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return false;
  }
  std::lock_guard<std::mutex> guard(lock);
  held.push_back(fd);
  return true;
}

int PickListenerPort() {
  static std::mutex lock;
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  std::lock_guard<std::mutex> guard(lock);
  int port;
  do port = pick(random);
  while (port == 33380);
  return port;
}

bool BindLoopback(int fd, int family, int port) {
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  int only = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(static_cast<uint16_t>(port));
  return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Binds the socket to a reserved port of the listener range; the port, or 0 when none could be had.
int BindListenerPort(int fd, int family) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = PickListenerPort();
    if (ReservePort(port) && BindLoopback(fd, family, port)) return port;
  }
  return 0;
}

// Whether nothing outside the tests holds the port on either loopback address (a system without
// IPv6 on loopback only answers for IPv4).
bool Bindable(int port) {
  for (int family : {AF_INET, AF_INET6}) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    bool taken = !BindLoopback(fd, family, port) && errno == EADDRINUSE;
    ::close(fd);
    if (taken) return false;
  }
  return true;
}

}  // namespace

int FreeListenerPort() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = PickListenerPort();
    if (ReservePort(port) && Bindable(port)) return port;
  }
  throw std::runtime_error("no free listener port");
}

bool LoopbackServer::Connection::TrySend(const std::string& bytes) {
  // A peer that stops reading without closing (a client that gave a large answer up) would keep
  // a blocking send, and so the server's end, waiting for good: the send waits for room in
  // steps of 20 ms and gives up once the server stops.
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (server_.Stopping()) return false;
      pollfd p{fd_, POLLOUT, 0};
      (void)::poll(&p, 1, 20);
      continue;
    }
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void LoopbackServer::Connection::SendSlowly(const std::string& bytes, size_t pieceSize,
                                            std::chrono::milliseconds pause) {
  for (size_t at = 0; at < bytes.size(); at += pieceSize) {
    Send(bytes.substr(at, pieceSize));
    std::unique_lock<std::mutex> lock(server_.lock_);
    if (server_.stopped_.wait_for(lock, pause, [&] { return server_.stopping_; })) return;
  }
}

bool LoopbackServer::Connection::HoldUntilStopped() {
  // Wakes every 20 ms to see whether the server stops or the peer has gone.
  while (!server_.Stopping()) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char sink[512];
      if (::recv(fd_, sink, sizeof sink, 0) <= 0) return true;
    }
  }
  return false;
}

namespace {

// Moves what one side has sent to the other; false once either has closed or failed.
bool Forward(int from, int to) {
  char bytes[16 * 1024];
  ssize_t n = ::recv(from, bytes, sizeof bytes, 0);
  if (n <= 0) return false;
  for (ssize_t sent = 0; sent < n;) {
    ssize_t m = ::send(to, bytes + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
    if (m <= 0) return false;
    sent += m;
  }
  return true;
}

}  // namespace

bool LoopbackServer::Connection::RelayTo(int port) {
  int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (upstream >= 0) ::close(upstream);
    return false;
  }
  // Wakes every 20 ms to see whether the server stops.
  for (bool open = true; open && !server_.Stopping();) {
    pollfd sides[2] = {{fd_, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (::poll(sides, 2, 20) <= 0) continue;
    if (sides[0].revents != 0) open = Forward(fd_, upstream);
    if (open && sides[1].revents != 0) open = Forward(upstream, fd_);
  }
  ::close(upstream);
  return true;
}

LoopbackServer::LoopbackServer(Handler handler, bool ipv6Only) : handler_(std::move(handler)) {
  listenFd_ = ::socket(ipv6Only ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  port_ = BindListenerPort(listenFd_, ipv6Only ? AF_INET6 : AF_INET);
  // The system's maximum backlog: a discovery connects 20 times at once per product, and a
  // connection dropped from a full backlog waits a second or more for its retransmission.
  if (port_ == 0 || ::listen(listenFd_, SOMAXCONN) != 0)
    throw std::runtime_error(std::string("loopback server: ") + std::strerror(errno));
  acceptThread_ = std::thread([this] { AcceptConnections(); });
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  stopped_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  ::close(listenFd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(lock_);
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
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void LoopbackServer::Serve(int fd) {
  ReceivedRequest request;
  auto receive = [fd](char* buffer, size_t size) -> long { return ::recv(fd, buffer, size, 0); };
  if (ReadHttpRequest(receive, request)) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      requests_.push_back(request);
    }
    Connection connection(fd, *this);
    handler_(request, connection);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

std::string LoopbackServer::HttpResponse(int status, const std::string& contentType, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

LoopbackServer::Handler LoopbackServer::Answering(int status, const std::string& contentType,
                                                  const std::string& body) {
  std::string response = HttpResponse(status, contentType, body);
  return [response](const ReceivedRequest&, Connection& connection) { connection.Send(response); };
}

LoopbackServer::Handler LoopbackServer::NeverAnswering() {
  return [](const ReceivedRequest&, Connection& connection) { connection.HoldUntilStopped(); };
}

ListeningSocket::ListeningSocket(Family family, bool listen) {
  if (family == Family::IPv4) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("bind 127.0.0.1");
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  } else {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int only = 1;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("bind ::1");
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin6_port);
  }
  if (listen && ::listen(fd_, 8) != 0) throw std::runtime_error("listen");
}

ListeningSocket::~ListeningSocket() { Close(); }

void ListeningSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

LoopbackClient::LoopbackClient(int serverPort) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(serverPort));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("connect");
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  localPort_ = ntohs(address.sin_port);
}

LoopbackClient::~LoopbackClient() { ::close(fd_); }

std::string DemoProductBinary() { return std::string(ToolsDir()) + "/zelmora-demo-product"; }

DemoProduct::DemoProduct(const std::string& productId, const std::vector<std::string>& arguments) {
  // A port taken by someone else between the choice and the demo's bind: choose again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    Subprocess::Options options;
    options.argv = {DemoProductBinary(), "--product", productId, "--port", std::to_string(FreeListenerPort())};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.env = {{"PATH", "/usr/bin:/bin"}};
    process_ = std::make_unique<Subprocess>(options);
    auto ready = process_->ReadLine(std::chrono::seconds(10));
    if (ready && ready->rfind("ready ", 0) == 0) {
      port_ = std::stoi(ready->substr(6));
      return;
    }
  }
  throw std::runtime_error("demo product did not start: " + process_->Stderr());
}

}  // namespace testsupport
