// The benchmarks' reference client: the least an HTTP client can do for a batch of POSTs to a
// loopback listener. Every request gets a non-blocking socket to the address given, all are
// connected and written at once, and one epoll loop reads every answer to its end (the length
// the answer names, or the close). No name lookup, no threads, no pool: what it takes is the
// listener's time and the kernel's, the floor that the hub's own HTTP path is measured against.
//
// Thread contract: a ReferenceClient belongs to the thread that calls it; Post blocks that thread
// until every answer has ended or the limit has passed.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

struct ReferencePost {
  int port = 0;
  std::string path;  // such as /mirrow-2/
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The request as the hub's probes put it on the wire: Host "localhost", the body's type and length.
inline std::string WireRequest(const ReferencePost& post) {
  std::string text = "POST " + post.path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(post.port) + "\r\n";
  for (const auto& [name, value] : post.headers) text += name + ": " + value + "\r\n";
  text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(post.body.size()) +
          "\r\nConnection: close\r\n\r\n" + post.body;
  return text;
}

class ReferenceClient {
 public:
  struct Outcome {
    int answered = 0;  // answers with a status line and their whole body
    int failed = 0;    // refused, reset or cut short
  };

  ReferenceClient() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}
  ~ReferenceClient() { ::close(epoll_); }
  ReferenceClient(const ReferenceClient&) = delete;
  ReferenceClient& operator=(const ReferenceClient&) = delete;

  struct Request {
    int port;          // on 127.0.0.1
    std::string text;  // the whole request, as WireRequest makes it
  };

  // Sends every request at once and waits for all answers.
  Outcome Post(const std::vector<Request>& requests, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::vector<Exchange> exchanges(requests.size());
    Outcome outcome;
    int open = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
      Exchange& x = exchanges[i];
      x.request = &requests[i].text;
      x.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(x.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(requests[i].port));
      if (::connect(x.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        Finish(x, false, outcome);
        continue;
      }
      epoll_event event{};
      event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
      event.data.ptr = &x;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, x.fd, &event);
      ++open;
    }
    auto end = std::chrono::steady_clock::now() + limit;
    std::vector<epoll_event> ready(256);
    while (open > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      int n = ::epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      for (int i = 0; i < n; ++i) {
        auto& x = *static_cast<Exchange*>(ready[i].data.ptr);
        if (Step(x, ready[i].events)) continue;
        Finish(x, x.Complete(), outcome);
        --open;
      }
    }
    for (auto& x : exchanges)
      if (x.fd >= 0) Finish(x, false, outcome);
    return outcome;
  }

 private:
  struct Exchange {
    const std::string* request = nullptr;
    int fd = -1;
    size_t written = 0;
    std::string answer;
    size_t bodyAt = std::string::npos;
    size_t length = std::string::npos;
    bool Complete() const {
      return answer.compare(0, 5, "HTTP/") == 0 && bodyAt != std::string::npos &&
             (length == std::string::npos || answer.size() >= bodyAt + length);
    }
  };

  // Writes what is left and reads what has come; false once the exchange has ended.
  bool Step(Exchange& x, uint32_t events) {
    if (x.written < x.request->size() && (events & EPOLLOUT)) {
      ssize_t n = ::send(x.fd, x.request->data() + x.written, x.request->size() - x.written, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) return false;
      if (n > 0) x.written += static_cast<size_t>(n);
      if (x.written == x.request->size()) {
        // Written: from now on only the answer wakes the loop (a writable socket would spin it).
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.ptr = &x;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, x.fd, &event);
      }
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      char chunk[16384];
      for (;;) {
        ssize_t n = ::recv(x.fd, chunk, sizeof chunk, 0);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN;
        x.answer.append(chunk, static_cast<size_t>(n));
        ReadHead(x);
        if (x.Complete() && x.length != std::string::npos) return false;
      }
    }
    return true;
  }

  static void ReadHead(Exchange& x) {
    if (x.bodyAt != std::string::npos) return;
    auto end = x.answer.find("\r\n\r\n");
    if (end == std::string::npos) return;
    x.bodyAt = end + 4;
    for (size_t line = x.answer.find("\r\n"); line < end; line = x.answer.find("\r\n", line + 2)) {
      if (::strncasecmp(x.answer.c_str() + line + 2, "content-length:", 15) == 0)
        x.length = std::strtoull(x.answer.c_str() + line + 17, nullptr, 10);
    }
  }

  void Finish(Exchange& x, bool answered, Outcome& outcome) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, x.fd, nullptr);
    ::close(x.fd);
    x.fd = -1;
    ++(answered ? outcome.answered : outcome.failed);
  }

  int epoll_;
};

}  // namespace bench
