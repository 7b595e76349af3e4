// What the benchmark programs share: free loopback ports in the listener range, the demo product
// and the hub started as child processes on pipes, and the summary of a series of timings.
//
// Thread contract: everything here is for the benchmark's main thread.
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/process.h"

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The value at quantile q (0.5: the median, 0.99: p99) of the samples.
inline double Quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<size_t>(q * static_cast<double>(samples.size())))];
}

inline int FreePortInListenerRange() {
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (;;) {
    int port = pick(random);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
}

// The folder this program was started from: the build folder, where the hub and the demo are.
inline std::string ProgramFolder() {
  std::string exe = platform::ExecutablePath();
  return exe.substr(0, exe.rfind('/'));
}

// A child process whose standard input and output are pipes of ours; its standard error goes to
// /dev/null. It ends when the object goes (SIGKILL: nothing of it is waited for but its exit).
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>* env = nullptr) {
    std::vector<std::string> args_ = args;
    std::vector<char*> argv;
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    std::vector<char*> envp;
    if (env != nullptr) {
      for (const auto& [name, value] : *env) envText.push_back(name + "=" + value);
      for (auto& e : envText) envp.push_back(e.data());
      envp.push_back(nullptr);
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, args_[0].c_str(), &actions, nullptr, argv.data(), env ? envp.data() : environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  void Write(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::write(in_, bytes.data() + at, bytes.size() - at);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  // The next line of standard output, or nothing after the limit or at its end.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = Clock::now() + limit;
    for (;;) {
      auto at = buffer_.find('\n');
      if (at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd ready{out_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

// The demo product serving the slots of one product on a port; nothing when it did not start.
inline std::unique_ptr<Child> StartDemo(const std::string& productId, int port, const std::vector<int>& slots) {
  std::vector<std::string> args = {ProgramFolder() + "/zelmora-demo-product", "--product", productId, "--port",
                                   std::to_string(port)};
  for (int slot : slots) args.insert(args.end(), {"--slot", std::to_string(slot)});
  auto demo = std::make_unique<Child>(args);
  auto line = demo->Started() ? demo->ReadLine(std::chrono::seconds(10)) : std::nullopt;
  if (!line || *line != "ready " + std::to_string(port)) {
    std::fprintf(stderr, "the demo product did not start on port %d\n", port);
    return nullptr;
  }
  return demo;
}

}  // namespace bench
