// Benchmark of product answers that never end, many at once: every tools/call is answered with a
// chunked body that goes on until the hub drops the connection. Shows the hub's peak resident
// memory while they arrive (the answers still arriving share one bound, each also has its own
// cap), how each call ended, and that the hub answers a ping afterwards.
//   bench_endless_answers [--calls 20] [--hub PATH]
// PATH defaults to ZelmoraMCPHub beside this program. The product is this program's own: one
// thread per connection on a loopback port given to every product, Mirrow's first slot answering.
// One row on standard output; lines starting with # are comments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "bench/bench_process.h"
#include "bench/bench_product.h"

namespace {

using namespace bench;

// Answers discovery and the tool list of Mirrow's first slot at once, and every tools/call with an
// endless chunked answer; counts the bytes sent.
class EndlessProduct {
 public:
  EndlessProduct() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = BindListenerPort(listenFd_);
    ::listen(listenFd_, 1024);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;  // the listening socket was shut down
        std::thread([this, fd] { Serve(fd); }).detach();
      }
    });
  }
  ~EndlessProduct() {
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listenFd_);
  }
  int port() const { return port_; }
  long long Sent() const { return sent_; }

 private:
  void Serve(int fd) {
    std::string in;
    char buffer[8192];
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos || in.size() < end + 4 + Length(in, end)) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return (void)::close(fd);
      in.append(buffer, static_cast<size_t>(n));
    }
    std::string path = in.substr(in.find(' ') + 1, in.find(' ', in.find(' ') + 1) - in.find(' ') - 1);
    std::string body = in.substr(end + 4);
    if (path != "/mirrow/") return Answer(fd, 404, "{}");
    if (body.find("\"server/discover\"") != std::string::npos)
      return Answer(fd, 200,
                    "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"_meta\":{\"io.modelcontextprotocol/serverInfo\":"
                    "{\"name\":\"Mirrow\",\"version\":\"1.0\"}}}}");
    if (body.find("\"tools/list\"") != std::string::npos)
      return Answer(fd, 200,
                    "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"tools\":[{\"description\":\"Lists the grids.\","
                    "\"inputSchema\":{\"properties\":{},\"type\":\"object\"},\"name\":\"list_grids\"}]}}");
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        "8\r\n{\"id\":1,\r\n";
    std::string piece(64 * 1024, ' ');
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    piece = size + piece + "\r\n";
    if (!SendAll(fd, head)) return (void)::close(fd);
    while (SendAll(fd, piece)) sent_ += static_cast<long long>(piece.size());
    ::close(fd);
  }
  static size_t Length(const std::string& in, size_t end) {
    size_t at = in.find("Content-Length:");
    if (at == std::string::npos) at = in.find("content-length:");
    return at != std::string::npos && at < end ? std::stoul(in.substr(at + 15)) : 0;
  }
  static bool SendAll(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  static void Answer(int fd, int status, const std::string& body) {
    SendAll(fd, "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
    ::close(fd);
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::atomic<long long> sent_{0};
};

}  // namespace

int main(int argc, char** argv) {
  std::string folder = ProgramFolder();
  std::string hubPath = OptionValue(argc, argv, "--hub", folder + "/ZelmoraMCPHub");
  long calls = std::atol(OptionValue(argc, argv, "--calls", "20").c_str());
  std::printf("# endless product answers at once: %s\n", hubPath.c_str());

  Home home;
  EndlessProduct product;
  Child hub({hubPath}, home.Environment({{"ZELMORAMCPHUB_PORT", std::to_string(product.port())}}));
  hub.StartReader();
  hub.Write(InitializeLines() + Request(1, "tools/list"));
  if (!hub.WaitForAnswer(1, Clock::now() + std::chrono::seconds(30))) {
    std::fprintf(stderr, "no tools/list answer\n");
    return 2;
  }
  long idleKb = StatusField(hub.pid(), "VmRSS");
  PeakSampler rss({hub.pid()}, "VmRSS");
  auto start = Clock::now();
  std::string burst;
  for (long i = 0; i < calls; ++i)
    burst += Request(1000 + i, "tools/call", "{\"name\":\"mirrow_list_grids\",\"arguments\":{}}");
  hub.Write(burst);
  bool all = hub.WaitForAnswers(1000, 1000 + calls - 1, static_cast<size_t>(calls),
                                Clock::now() + std::chrono::seconds(120));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rss.Stop();
  hub.Write(Request(2, "ping"));
  bool pinged = hub.WaitForAnswer(2, Clock::now() + std::chrono::seconds(10));
  std::printf("%-6s %12s %16s %16s %9s %12s %10s %7s\n", "calls", "idle_rss_mb", "peak_rss_mb", "peak_above_mb",
              "answered", "error_result", "answer_s", "ping");
  std::printf("%-6ld %12.1f %16.1f %16.1f %9zu %12zu %10.2f %7s\n", calls, idleKb / 1024.0, rss.Max() / 1024.0,
              (rss.Max() - idleKb) / 1024.0, hub.Answered(1000, 1000 + calls - 1), hub.ErrorResults(), seconds,
              pinged ? "yes" : "no");
  std::printf("# the product sent %.1f MiB in all\n", static_cast<double>(product.Sent()) / (1024.0 * 1024.0));
  hub.CloseInput();
  hub.WaitForExit(std::chrono::seconds(15));
  return all && pinged ? 0 : 1;
}
