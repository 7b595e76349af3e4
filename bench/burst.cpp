// Benchmark of a burst of traced requests while another process holds the trace file's lock:
// several hubs of one user (one trace file), each sent a burst of requests written at once, each
// request tracing one line. Shows the threads of the busiest hub at its peak, whether every
// request was answered exactly once, and whether every trace line reached the file in order.
//   bench_burst [--hubs 20] [--requests 10000] [--hold-ms 3000] [--hub PATH]
// PATH defaults to ZelmoraMCPHub beside this program. One row on standard output; lines starting
// with # are comments.
#include <fstream>
#include <iterator>
#include <set>

#include "bench/bench_process.h"
#include "platform/named_mutex.h"
#include "trace/trace.h"

namespace {

using namespace bench;

constexpr const char* kMarker = "unknown method bench/burst";

// The trace file's lines as ASCII (the lines counted here hold nothing else).
std::vector<std::string> TraceLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    char c = bytes[i + 1] == 0 ? bytes[i] : '?';
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (c != '\r') {
      line += c;
    }
  }
  return lines;
}

struct TraceCount {
  size_t lines = 0;
  size_t outOfOrder = 0;  // lines of one process whose time is before the line before them
};

TraceCount CountTrace(const std::string& path) {
  TraceCount count;
  std::map<std::string, std::string> lastTimeOf;  // process id -> time of its last line
  for (const auto& line : TraceLines(path)) {
    if (line.find(kMarker) == std::string::npos) continue;
    ++count.lines;
    // [ ZELMORAMCPHUB - (T) - pid - tid]\t[dd/mm/yyyy hh:mm:ss mmm]
    size_t pidAt = line.find(" - ", line.find(") - ") + 1);
    std::string pid = line.substr(line.find(") - ") + 4, pidAt - line.find(") - ") - 4);
    size_t timeAt = line.find("\t[") + 2;
    std::string time = line.substr(timeAt + 11, 12);  // hh:mm:ss mmm (one day)
    auto& last = lastTimeOf[pid];
    if (time < last) ++count.outOfOrder;
    last = time;
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  std::string hubPath = OptionValue(argc, argv, "--hub", ProgramFolder() + "/ZelmoraMCPHub");
  int hubs = std::atoi(OptionValue(argc, argv, "--hubs", "20").c_str());
  long requests = std::atol(OptionValue(argc, argv, "--requests", "10000").c_str());
  int holdMs = std::atoi(OptionValue(argc, argv, "--hold-ms", "3000").c_str());

  Home home;
  ::setenv("XDG_RUNTIME_DIR", (home.path + "/run").c_str(), 1);
  auto lock = platform::NamedMutex::Create(TraceMutexName(home.TracePath()));
  if (!lock) {
    std::fprintf(stderr, "no trace lock\n");
    return 2;
  }
  // No product listens anywhere: the startup scans end at once.
  auto env = home.Environment({{"ZELMORAMCPHUB_PORT", "1"}});
  std::vector<std::unique_ptr<Child>> children;
  std::vector<pid_t> pids;
  for (int i = 0; i < hubs; ++i) {
    children.push_back(std::make_unique<Child>(std::vector<std::string>{hubPath}, env));
    children.back()->StartReader();
    children.back()->Write(InitializeLines());
    pids.push_back(children.back()->pid());
  }
  for (auto& hub : children) hub->WaitForAnswer(0, Clock::now() + std::chrono::seconds(20));

  std::string burst;
  for (long id = 1; id <= requests; ++id) burst += Request(id, "bench/burst");
  if (lock->Wait(10000) != platform::NamedMutex::WaitResult::Acquired) {
    std::fprintf(stderr, "could not take the trace lock\n");
    return 2;
  }
  PeakSampler threads(pids, "Threads");
  auto start = Clock::now();
  std::vector<std::thread> writers;
  for (auto& hub : children) writers.emplace_back([&hub, &burst] { hub->Write(burst); });
  // The lock goes back after the hold, whether or not the answers have come by then.
  std::thread releaser([&] {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(holdMs));
    lock->Release();
  });
  for (auto& w : writers) w.join();

  size_t answered = 0, duplicates = 0;
  for (auto& hub : children) {
    hub->WaitForAnswers(1, requests, static_cast<size_t>(requests), start + std::chrono::seconds(120));
    answered += hub->Answered(1, requests);
    duplicates += hub->DuplicatesIn(1, requests);
  }
  double answerSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  releaser.join();
  threads.Stop();
  // The end of input makes each hub write its end marker after every line it traced.
  for (auto& hub : children) hub->CloseInput();
  for (auto& hub : children) hub->WaitForExit(std::chrono::seconds(20));
  TraceCount trace = CountTrace(home.TracePath());

  long expected = requests * hubs;
  std::printf("# burst: %s, %d hubs x %ld requests written at once, trace lock held %d ms by another process\n",
              hubPath.c_str(), hubs, requests, holdMs);
  std::printf("%-5s %9s %8s %10s %9s %10s %13s %12s %12s %10s\n", "hubs", "requests", "hold_ms", "answered",
              "missing", "duplicate", "peak_threads", "trace_lines", "out_of_order", "answer_s");
  std::printf("%-5d %9ld %8d %10zu %9ld %10zu %13ld %12zu %12zu %10.2f\n", hubs, requests, holdMs, answered,
              expected - static_cast<long>(answered), duplicates, threads.Max(), trace.lines, trace.outOfOrder,
              answerSeconds);
  return 0;
}
