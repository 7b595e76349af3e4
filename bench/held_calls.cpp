// Benchmark of product tool calls held open by a slow product: for each count of calls, what the
// hub costs while they are held (resident memory above idle, threads; "reached": the calls that
// had reached the product, after their discovery, when the pings began) and how
// fast it answers a ping meanwhile, then whether every call is answered when the product answers.
//   bench_held_calls [--counts 10,100,1000] [--pings 3000] [--delay-ms 8000] [--hub PATH]
// PATH defaults to ZelmoraMCPHub beside this program. The product is this program's own (one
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
};

Row Measure(long calls, int pings, int delayMs, const std::string& hubPath) {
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
  for (long i = 0; i < calls; ++i)
    burst += Request(firstCall + i, "tools/call", "{\"name\":\"mirrow_list_grids\",\"arguments\":{}}");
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
  row.answerSeconds = std::chrono::duration<double>(Clock::now() - sent).count();
  hub.CloseInput();
  hub.WaitForExit(std::chrono::seconds(15));
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = ProgramFolder();
  std::string hubPath = OptionValue(argc, argv, "--hub", folder + "/ZelmoraMCPHub");
  auto counts = NumberList(OptionValue(argc, argv, "--counts", "10,100,1000"));
  // Enough pings for their median and p99 to hold from run to run.
  int pings = std::atoi(OptionValue(argc, argv, "--pings", "3000").c_str());
  int delayMs = std::atoi(OptionValue(argc, argv, "--delay-ms", "8000").c_str());
  std::printf("# held product calls: %s, product delay %d ms, %d pings while held\n", hubPath.c_str(), delayMs, pings);
  std::printf("%-6s %8s %12s %18s %20s %9s %9s %12s %12s %9s %9s\n", "calls", "reached", "idle_rss_mb",
              "held_rss_above_mb", "settled_rss_above_mb", "idle_thr", "held_thr", "ping_p50_ms", "ping_p99_ms",
              "answered", "answer_s");
  for (long calls : counts) {
    Row r = Measure(calls, pings, delayMs, hubPath);
    std::printf("%-6ld %8zu %12.1f %18.1f %20.1f %9ld %9ld %12.3f %12.3f %9zu %9.2f\n", r.calls, r.reached,
                r.idleRssMb, r.heldRssAboveIdleMb, r.settledRssAboveIdleMb, r.idleThreads, r.heldThreads, r.pingP50,
                r.pingP99, r.answered,
                r.answerSeconds);
    std::fflush(stdout);
  }
  return 0;
}
