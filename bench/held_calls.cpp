// Benchmark of product tool calls held open by a slow product: for each count of calls, what the
// hub costs while they are held (resident memory above idle, threads; "reached": the calls that
// had reached the product, after their discovery, when the pings began) and how
// fast it answers a ping meanwhile, then whether every call is answered when the product answers.
//   bench_held_calls [--counts 10,100,1000] [--pings 3000] [--delay-ms 8000] [--ping-gap-ms 0]
//                    [--progress] [--hub PATH]
// With --progress every call carries a progress token, so the hub keeps a heartbeat for each
// (its rounds come every ten seconds: a delay of 25 s holds the calls through two of them, and a
// gap between pings spreads them over the hold, so that some meet a round). "progress" counts
// the progress notifications the calls brought. PATH defaults to ZelmoraMCPHub beside this program. The product is this program's own (one
// thread, epoll: bench/bench_product.h), on a port given to every product. One row per count on
// standard output; lines starting with # are comments.
#include "bench/bench_process.h"
#include "bench/bench_product.h"

namespace {

using namespace bench;

struct Row {
  long calls = 0;
  double idleRssMb = 0, heldRssAboveIdleMb = 0, settledRssAboveIdleMb = 0;
  long idleThreads = 0, heldThreads = 0;
  double pingP50 = 0, pingP99 = 0;
  size_t reached = 0;  // calls at the product when the pings began
  size_t answered = 0;
  double answerSeconds = 0;
  size_t progress = 0;
};

struct Options {
  int pings = 3000;
  int delayMs = 8000;
  int pingGapMs = 0;
  bool progress = false;
  std::string hubPath;
};

Row Measure(long calls, const Options& options) {
  const int pings = options.pings, delayMs = options.delayMs;
  const std::string& hubPath = options.hubPath;
  Row row;
  row.calls = calls;
  Home home;
  SlowProduct product{std::chrono::milliseconds(delayMs)};
  std::string port = std::to_string(product.port());
  Child hub({hubPath}, home.Environment({{"ZELMORAMCPHUB_PORT", port}}));
  hub.StartReader();
  hub.Write(InitializeLines() + Request(1, "tools/list"));
  if (!hub.WaitForAnswer(1, Clock::now() + std::chrono::seconds(30))) {
    std::fprintf(stderr, "no tools/list answer\n");
    std::exit(2);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long idleRss = StatusField(hub.pid(), "VmRSS");
  row.idleRssMb = static_cast<double>(idleRss) / 1024.0;
  row.idleThreads = StatusField(hub.pid(), "Threads");

  const long firstCall = 1000000;
  std::string burst;
  for (long i = 0; i < calls; ++i) {
    std::string meta = options.progress ? ",\"_meta\":{\"progressToken\":" + std::to_string(i) + "}" : "";
    burst += Request(firstCall + i, "tools/call", "{\"name\":\"mirrow_list_grids\",\"arguments\":{}" + meta + "}");
  }
  auto sent = Clock::now();
  hub.Write(burst);
  // Held: the calls have reached the product, which answers none before its delay. The pings
  // begin once every call is there (their discoveries over, so that 10 and 1,000 held calls are
  // pinged in the same state), or at the latest in the second half of the delay.
  auto heldBy = sent + std::chrono::milliseconds(delayMs);
  auto pingsFrom = sent + std::chrono::milliseconds(delayMs / 2);
  while (product.CallsArrived() < static_cast<size_t>(calls) && Clock::now() < pingsFrom)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  row.reached = product.CallsArrived();

  PeakSampler threads({hub.pid()}, "Threads");
  PeakSampler rss({hub.pid()}, "VmRSS");
  std::vector<double> latencies;
  const long firstPing = 2000000;
  for (int i = 0; i < pings && Clock::now() + std::chrono::milliseconds(100) < heldBy; ++i) {
    auto start = Clock::now();
    hub.Write(Request(firstPing + i, "ping"));
    if (!hub.WaitForAnswer(firstPing + i, start + std::chrono::seconds(10))) {
      std::fprintf(stderr, "ping %d unanswered within 10 s\n", i);
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (options.pingGapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.pingGapMs));
  }
  threads.Stop();
  rss.Stop();
  row.heldThreads = threads.Max();
  row.heldRssAboveIdleMb = static_cast<double>(rss.Max() - idleRss) / 1024.0;
  // What the held calls keep once their discoveries are over: read just before the product answers.
  std::this_thread::sleep_until(heldBy - std::chrono::milliseconds(300));
  row.settledRssAboveIdleMb = static_cast<double>(StatusField(hub.pid(), "VmRSS") - idleRss) / 1024.0;
  row.pingP50 = Percentile(latencies, 0.5);
  row.pingP99 = Percentile(latencies, 0.99);

  hub.WaitForAnswers(firstCall, firstCall + calls - 1, static_cast<size_t>(calls),
                     sent + std::chrono::milliseconds(delayMs) + std::chrono::seconds(60));
  row.answered = hub.Answered(firstCall, firstCall + calls - 1);
  row.progress = hub.ProgressNotifications();
  row.answerSeconds = std::chrono::duration<double>(Clock::now() - sent).count();
  hub.CloseInput();
  hub.WaitForExit(std::chrono::seconds(15));
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = ProgramFolder();
  Options options;
  options.hubPath = OptionValue(argc, argv, "--hub", folder + "/ZelmoraMCPHub");
  auto counts = NumberList(OptionValue(argc, argv, "--counts", "10,100,1000"));
  // Enough pings for their median and p99 to hold from run to run.
  options.pings = std::atoi(OptionValue(argc, argv, "--pings", "3000").c_str());
  options.delayMs = std::atoi(OptionValue(argc, argv, "--delay-ms", "8000").c_str());
  options.pingGapMs = std::atoi(OptionValue(argc, argv, "--ping-gap-ms", "0").c_str());
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--progress") options.progress = true;
  std::printf("# held product calls%s: %s, product delay %d ms, %d pings while held, %d ms apart\n",
              options.progress ? " with progress tokens" : "", options.hubPath.c_str(), options.delayMs,
              options.pings, options.pingGapMs);
  std::printf("%-6s %8s %12s %18s %20s %9s %9s %12s %12s %9s %9s %9s\n", "calls", "reached", "idle_rss_mb",
              "held_rss_above_mb", "settled_rss_above_mb", "idle_thr", "held_thr", "ping_p50_ms", "ping_p99_ms",
              "answered", "answer_s", "progress");
  for (long calls : counts) {
    Row r = Measure(calls, options);
    std::printf("%-6ld %8zu %12.1f %18.1f %20.1f %9ld %9ld %12.3f %12.3f %9zu %9.2f %9zu\n", r.calls, r.reached,
                r.idleRssMb, r.heldRssAboveIdleMb, r.settledRssAboveIdleMb, r.idleThreads, r.heldThreads, r.pingP50,
                r.pingP99, r.answered, r.answerSeconds, r.progress);
    std::fflush(stdout);
  }
  return 0;
}
