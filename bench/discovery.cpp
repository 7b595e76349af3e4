// Benchmark of discovery: the demo product serves 20 slots of Mirrow on loopback, and discovery of
// that product runs N times; then the listening-port check by socket diagnostics and by the
// connection table. Prints a table of the figures.
//   bench_discovery [N]
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "instances/discovery.h"
#include "wire/json_wire.h"
#include "platform/process.h"
#include "platform/tcp.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
  double mean, median, p95, max;
};

Stats Summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  double sum = std::accumulate(samples.begin(), samples.end(), 0.0);
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
  return {sum / samples.size(), at(0.5), at(0.95), samples.back()};
}

int FreePortInListenerRange() {
  std::mt19937 random(std::random_device{}());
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

// Starts the demo product with its standard input on a pipe this program holds, so it ends with us.
pid_t StartDemo(int port) {
  std::string exe = platform::ExecutablePath();
  std::string demo = exe.substr(0, exe.rfind('/')) + "/zelmora-demo-product";
  std::vector<std::string> args = {demo, "--product", "mirrow", "--port", std::to_string(port)};
  for (int slot = 1; slot <= 20; ++slot) args.insert(args.end(), {"--slot", std::to_string(slot)});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  if (posix_spawn(&pid, demo.c_str(), &actions, nullptr, argv.data(), environ) != 0) return -1;
  ::close(in[0]);
  ::close(out[1]);
  ::fcntl(in[1], F_SETFD, FD_CLOEXEC);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  if (line != "ready " + std::to_string(port)) {
    std::fprintf(stderr, "demo product did not start (%s)\n", line.c_str());
    return -1;
  }
  return pid;
}

template <typename F>
double MicrosecondsPerCall(int count, F call) {
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) call();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

void PrintRow(const char* what, const Stats& s, const char* unit) {
  std::printf("| %-48s | %9.3f | %9.3f | %9.3f | %9.3f | %-4s |\n", what, s.mean, s.median, s.p95, s.max, unit);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  int port = FreePortInListenerRange();
  // Every product is pointed at the demo's port; only Mirrow's slots answer there.
  ::setenv("ZELMORAMCPHUB_PORT", std::to_string(port).c_str(), 1);
  pid_t demo = StartDemo(port);
  if (demo < 0) return 1;
  const ProductInfo& mirrow = *FindProductById("mirrow");
  auto clientInfo = wire::ParseJson(R"j({"name":"bench (via ZelmoraMCPHub)","version":"1"})j");

  for (int i = 0; i < 5; ++i) DiscoverInstances(clientInfo, 3, &mirrow);  // warm-up
  std::vector<double> one, all;
  size_t found = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    found = DiscoverInstances(clientInfo, 3, &mirrow).size();
    one.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  for (int i = 0; i < std::max(1, runs / 4); ++i) {
    auto start = Clock::now();
    DiscoverInstances(clientInfo, 3, nullptr);
    all.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }

  const int checks = 2000;
  int closed = FreePortInListenerRange();
  std::vector<double> netlinkOpen, netlinkClosed, tableOpen, tableClosed, combined;
  for (int round = 0; round < 5; ++round) {
    netlinkOpen.push_back(MicrosecondsPerCall(checks, [&] { platform::IsPortListeningBySocketDiagnostics(port); }));
    netlinkClosed.push_back(MicrosecondsPerCall(checks, [&] { platform::IsPortListeningBySocketDiagnostics(closed); }));
    tableOpen.push_back(MicrosecondsPerCall(checks / 10, [&] { platform::IsPortListeningByConnectionTable(port); }));
    tableClosed.push_back(MicrosecondsPerCall(checks / 10, [&] { platform::IsPortListeningByConnectionTable(closed); }));
    combined.push_back(MicrosecondsPerCall(checks, [&] { platform::IsPortListening(port); }));
  }

  std::printf("Discovery over loopback: demo product with 20 slots of Mirrow, %d runs (%zu records each)\n\n", runs,
              found);
  std::printf("| %-48s | %9s | %9s | %9s | %9s | %-4s |\n", "measure", "mean", "median", "p95", "max", "unit");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(50, '-').c_str(), std::string(11, '-').c_str(),
              std::string(11, '-').c_str(), std::string(11, '-').c_str(), std::string(11, '-').c_str(),
              std::string(6, '-').c_str());
  PrintRow("DiscoverInstances(Mirrow): 20 probes", Summarise(one), "ms");
  PrintRow("DiscoverInstances(all): 11 x 20 probes, 1 port", Summarise(all), "ms");
  PrintRow("IsPortListening, netlink, listening port", Summarise(netlinkOpen), "us");
  PrintRow("IsPortListening, netlink, closed port", Summarise(netlinkClosed), "us");
  PrintRow("IsPortListening, /proc/net/tcp{,6}, listening", Summarise(tableOpen), "us");
  PrintRow("IsPortListening, /proc/net/tcp{,6}, closed", Summarise(tableClosed), "us");
  PrintRow("IsPortListening (as discovery calls it)", Summarise(combined), "us");
  std::printf("\n(IsPortListening rows: 5 rounds of %d checks, per check)\n", checks);

  ::kill(demo, SIGTERM);
  ::waitpid(demo, nullptr, 0);
  return found == 20 ? 0 : 1;
}
