// A slow product for the benchmarks: one thread and epoll serve Mirrow's first slot on a loopback
// port, answer server/discover and tools/list at once, and hold every tools/call for a delay.
// So the benchmark measures what the hub spends on held calls, not a product's thread per
// connection (other slots are answered 404, as a listener without the instance does).
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace bench {

// Binds a loopback socket to a port that a listener port setting can name (1024..49151), below the
// system's ephemeral ports; the port, or 0 when none could be had.
inline int BindListenerPort(int fd) {
  for (int tries = 0; tries < 1000; ++tries) {
    // The result lies in 20000 to 31999. Process 1000 first tries 31000, since 7919000 % 12000 is
    // 11000; its second try adds 104729 and gives 27729. The process id makes it unlikely that
    // programs run side by side try the same ports.
    int port = 20000 + static_cast<int>((::getpid() * 7919u + tries * 104729u) % 12000u);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return port;
  }
  return 0;
}

class SlowProduct {
 public:
  explicit SlowProduct(std::chrono::milliseconds delay) : delay_(delay) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    port_ = BindListenerPort(listenFd_);
    ::listen(listenFd_, 65535);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    Watch(listenFd_);
    thread_ = std::thread([this] { Run(); });
  }
  ~SlowProduct() {
    // The thread must end before anything is closed, as it uses the same descriptors and map. Run
    // waits at most 50 ms at a time, so it soon sees the flag. Calls still held are closed without
    // an answer.
    stop_ = true;
    thread_.join();
    for (auto& [fd, c] : connections_) ::close(fd);
    ::close(listenFd_);
    ::close(epoll_);
  }
  int port() const { return port_; }
  size_t CallsArrived() const { return callsArrived_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    std::string in;
    bool held = false;
  };

  void Watch(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }

  // Ends the connection as well: the close also takes the descriptor out of epoll, and the erase
  // invalidates references and iterators to its entry. The caller must leave no entry for fd in
  // due_.
  void Answer(int fd, int status, const std::string& body) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body;
    ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    (void)sent;  // small answers fit the socket's buffer
    ::close(fd);
    connections_.erase(fd);
  }

  // A whole request: its headers and as many body bytes as Content-Length says.
  static bool Complete(const std::string& in, std::string& path, std::string& body) {
    size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    // Looked for in the headers alone: a large body arrives in many pieces, each a look more.
    std::string head = in.substr(0, end);
    size_t length = 0;
    size_t at = head.find("Content-Length:");
    if (at == std::string::npos) at = head.find("content-length:");
    if (at != std::string::npos) length = std::stoul(head.substr(at + 15));
    if (in.size() < end + 4 + length) return false;
    size_t space = in.find(' ');
    path = in.substr(space + 1, in.find(' ', space + 1) - space - 1);
    body = in.substr(end + 4, length);
    return true;
  }

  void Serve(int fd, const std::string& path, const std::string& body) {
    if (path != "/mirrow/") return Answer(fd, 404, "{}");
    if (body.find("\"server/discover\"") != std::string::npos)
      return Answer(fd, 200,
                    "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"_meta\":{\"io.modelcontextprotocol/serverInfo\":"
                    "{\"name\":\"Mirrow\",\"version\":\"1.0\"}}}}");
    if (body.find("\"tools/list\"") != std::string::npos)
      return Answer(fd, 200,
                    "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"tools\":[{\"description\":\"Lists the grids.\","
                    "\"inputSchema\":{\"properties\":{},\"type\":\"object\"},\"name\":\"list_grids\"}]}}");
    // Whatever names neither method above counts as a call, since the body is searched as text and
    // not parsed. The descriptor stays open and only its due time is noted, so a held call costs
    // no thread.
    ++callsArrived_;
    connections_[fd].held = true;
    due_.emplace(Clock::now() + delay_, fd);
  }

  void Run() {
    epoll_event events[256];
    while (!stop_) {
      int timeout = 50;
      if (!due_.empty()) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due_.begin()->first - Clock::now());
        // The cast cuts fractions off, so 1 ms is added: with 3.7 ms left the wait is 4 ms, where
        // 3 would wake too early. An overdue answer gives 0, and the cap of 50 lets stop_ be seen.
        timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(wait.count() + 1, 50)));
      }
      int n = ::epoll_wait(epoll_, events, 256, timeout);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == listenFd_) {
          for (;;) {
            int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0) break;
            connections_[client];
            Watch(client);
          }
          continue;
        }
        char buffer[8192];
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        auto it = connections_.find(fd);
        if (it == connections_.end()) continue;
        if (got <= 0) {
          if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            ::close(fd);
            connections_.erase(it);
            // Without this the due time would outlive the connection, and its answer could go to a
            // new client that was given the same descriptor number.
            EraseDue(fd);
          }
          continue;
        }
        // Bytes that come during the hold are read and dropped: left unread, they would wake
        // epoll_wait again and again.
        if (it->second.held) continue;
        it->second.in.append(buffer, static_cast<size_t>(got));
        std::string path, body;
        if (Complete(it->second.in, path, body)) Serve(fd, path, body);
      }
      // Read after the events, so a call with a delay of 0 is answered in the pass it arrived in.
      auto now = Clock::now();
      while (!due_.empty() && due_.begin()->first <= now) {
        int fd = due_.begin()->second;
        due_.erase(due_.begin());
        Answer(fd, 200,
               "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"the grids\",\"type\":\"text\"}],"
               "\"isError\":false}}");
      }
    }
  }

  // The map is ordered by time, so the descriptor is searched for entry by entry. It has at most
  // one, as a held connection is not served again.
  void EraseDue(int fd) {
    for (auto it = due_.begin(); it != due_.end(); ++it) {
      if (it->second == fd) {
        due_.erase(it);
        return;
      }
    }
  }

  std::chrono::milliseconds delay_;
  int listenFd_ = -1, epoll_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> callsArrived_{0};
  // Both maps belong to the serving thread until the destructor has joined it, so they have no
  // lock.
  std::map<int, Connection> connections_;
  std::multimap<Clock::time_point, int> due_;
  std::thread thread_;
};

}  // namespace bench
