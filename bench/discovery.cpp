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

#include "bench/bench_support.h"
#include "instances/discovery.h"
#include "wire/http.h"
#include "wire/json_wire.h"
#include "platform/process.h"
#include "platform/tcp.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
  double mean, median, p95, max;
};

// Needs at least one sample, as it divides by the count and takes the last. The index is cut down,
// not interpolated: of 200 samples the median is index 100 and p95 index 190; of 5 samples p95 is
// index 4, the largest.
Stats Summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  double sum = std::accumulate(samples.begin(), samples.end(), 0.0);
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
  return {sum / samples.size(), at(0.5), at(0.95), samples.back()};
}

template <typename F>
double MicrosecondsPerCall(int count, F call) {
  // The clock is read twice for the whole loop, so its own cost is spread over count calls. The
  // result is a mean and hides the spread between single calls.
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) call();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

void PrintRow(const char* what, const Stats& s, const char* unit) {
  std::printf("| %-48s | %9.3f | %9.3f | %9.3f | %9.3f | %-4s |\n", what, s.mean, s.median, s.p95, s.max, unit);
}

}  // namespace

int main(int argc, char** argv) {
  wire::SizeHttpThreadPool(4);  // as the hub sizes it at start
  // Text that is no number gives 0 and is raised to 1, so the summaries have a sample.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  int port = bench::FreePortInListenerRange();
  // Every product is pointed at the demo's port; only Mirrow's slots answer there.
  ::setenv("ZELMORAMCPHUB_PORT", std::to_string(port).c_str(), 1);
  std::vector<int> slots;
  for (int slot = 1; slot <= 20; ++slot) slots.push_back(slot);
  auto demo = bench::StartDemo("mirrow", port, slots);
  if (!demo) return 1;
  const ProductInfo& mirrow = *FindProductById("mirrow");
  auto clientInfo = wire::ParseJson(R"j({"name":"bench (via ZelmoraMCPHub)","version":"1"})j");

  for (int i = 0; i < 5; ++i) DiscoverInstances(clientInfo, 3, &mirrow);  // warm-up
  std::vector<double> one, all;
  size_t found = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    // Taking the size here keeps the freeing of the returned records inside the timed span as
    // well.
    found = DiscoverInstances(clientInfo, 3, &mirrow).size();
    one.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // A quarter of the runs, but at least one: 200 gives 50, and 3 would give 0.
  for (int i = 0; i < std::max(1, runs / 4); ++i) {
    auto start = Clock::now();
    DiscoverInstances(clientInfo, 3, nullptr);
    all.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }

  const int checks = 2000;
  // Picked while the demo holds its own port, so the two differ and this one was free when picked.
  int closed = bench::FreePortInListenerRange();
  std::vector<double> netlinkOpen, netlinkClosed, tableOpen, tableClosed, combined;
  // Each round adds one mean to every series, so a slow spell of the machine can touch all five
  // measures instead of one.
  for (int round = 0; round < 5; ++round) {
    netlinkOpen.push_back(MicrosecondsPerCall(checks, [&] { platform::IsPortListeningBySocketDiagnostics(port); }));
    netlinkClosed.push_back(MicrosecondsPerCall(checks, [&] { platform::IsPortListeningBySocketDiagnostics(closed); }));
    // A tenth of the calls, 200 a round; the figure is per call, so it still compares with the
    // others.
    tableOpen.push_back(MicrosecondsPerCall(checks / 10, [&] { platform::IsPortListeningByConnectionTable(port); }));
    tableClosed.push_back(MicrosecondsPerCall(checks / 10, [&] { platform::IsPortListeningByConnectionTable(closed); }));
    combined.push_back(MicrosecondsPerCall(checks, [&] { platform::IsPortListening(port); }));
  }

  std::printf("Discovery over loopback: demo product with 20 slots of Mirrow, %d runs (%zu records each)\n\n", runs,
              found);
  std::printf("| %-48s | %9s | %9s | %9s | %9s | %-4s |\n", "measure", "mean", "median", "p95", "max", "unit");
  // Each run of dashes is a column's width plus its two spaces: 48 + 2, 9 + 2 and 4 + 2, to match
  // PrintRow.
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

  demo.reset();
  // Success means that the last timed run of the Mirrow discovery found 20 records, as many as the
  // slots served; a change to the slot loop above needs the same change here.
  return found == 20 ? 0 : 1;
}
