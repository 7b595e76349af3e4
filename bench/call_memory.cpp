// Benchmark of what product tool calls leave behind once answered: the hub's resident memory
// after a warm-up of calls, then after many more, each call answered at once by the product.
// Memory that grows with the number of calls ended is kept by them (a timer, a token, a buffer).
//   bench_call_memory [--warm-up 2000] [--calls 18000] [--wave 100] [--hub PATH]
// PATH defaults to ZelmoraMCPHub beside this program. Calls are sent in waves of --wave at once,
// each wave answered before the next. One row on standard output per stage; lines starting with
// # are comments.
#include "bench/bench_process.h"
#include "bench/bench_product.h"

namespace {

using namespace bench;

// Sends count calls in waves, from id first on; false when a wave is not answered in time.
bool Calls(Child& hub, long first, long count, long wave) {
  for (long sent = 0; sent < count; sent += wave) {
    long n = std::min(wave, count - sent);
    std::string burst;
    for (long i = 0; i < n; ++i)
      burst += Request(first + sent + i, "tools/call", "{\"name\":\"mirrow_list_grids\",\"arguments\":{}}");
    hub.Write(burst);
    if (!hub.WaitForAnswers(first + sent, first + sent + n - 1, static_cast<size_t>(n),
                            Clock::now() + std::chrono::seconds(60)))
      return false;
  }
  return true;
}

// The resident size once the hub is quiet: after a ping, and after the allocator's trim.
long SettledRssKb(Child& hub, long pingId) {
  hub.Write(Request(pingId, "ping"));
  hub.WaitForAnswer(pingId, Clock::now() + std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  return StatusField(hub.pid(), "VmRSS");
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = ProgramFolder();
  std::string hubPath = OptionValue(argc, argv, "--hub", folder + "/ZelmoraMCPHub");
  long warmUp = std::atol(OptionValue(argc, argv, "--warm-up", "2000").c_str());
  long calls = std::atol(OptionValue(argc, argv, "--calls", "18000").c_str());
  long wave = std::max(1L, std::atol(OptionValue(argc, argv, "--wave", "100").c_str()));
  std::printf("# memory kept by answered product calls: %s, waves of %ld\n", hubPath.c_str(), wave);

  Home home;
  SlowProduct product{std::chrono::milliseconds(0)};
  Child hub({hubPath}, home.Environment({{"ZELMORAMCPHUB_PORT", std::to_string(product.port())}}));
  hub.StartReader();
  hub.Write(InitializeLines() + Request(1, "tools/list"));
  if (!hub.WaitForAnswer(1, Clock::now() + std::chrono::seconds(30))) {
    std::fprintf(stderr, "no tools/list answer\n");
    return 2;
  }
  long idleKb = SettledRssKb(hub, 2);

  std::printf("%-10s %10s %10s %16s %9s %8s\n", "stage", "calls", "rss_mb", "above_warm_mb", "answered", "threads");
  std::printf("%-10s %10d %10.1f %16s %9s %8ld\n", "idle", 0, idleKb / 1024.0, "-", "-",
              StatusField(hub.pid(), "Threads"));
  auto start = Clock::now();
  bool ran = Calls(hub, 1000000, warmUp, wave);
  long warmKb = SettledRssKb(hub, 3);
  std::printf("%-10s %10ld %10.1f %16.1f %9zu %8ld\n", "warm-up", warmUp, warmKb / 1024.0, 0.0,
              hub.Answered(1000000, 1000000 + warmUp - 1), StatusField(hub.pid(), "Threads"));
  std::fflush(stdout);
  // The rest in four stages, to show whether what is kept grows with the calls or levels off.
  long done = 0;
  for (int stage = 1; stage <= 4 && ran; ++stage) {
    long upTo = calls * stage / 4;
    ran = Calls(hub, 2000000 + done, upTo - done, wave);
    done = upTo;
    long nowKb = SettledRssKb(hub, 4 + stage);
    std::printf("%-10s %10ld %10.1f %16.1f %9zu %8ld\n", "after", warmUp + done, nowKb / 1024.0,
                (nowKb - warmKb) / 1024.0, hub.Answered(2000000, 2000000 + done - 1),
                StatusField(hub.pid(), "Threads"));
    std::fflush(stdout);
  }
  std::printf("# %.1f s; %zu error results\n", std::chrono::duration<double>(Clock::now() - start).count(),
              hub.ErrorResults());
  hub.CloseInput();
  hub.WaitForExit(std::chrono::seconds(15));
  return ran ? 0 : 1;
}
