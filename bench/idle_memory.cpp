// Benchmark of what an idle hub keeps resident: a hub started with pipes as an AI client starts
// it, answered one initialize, then left alone past its start (the startup scan, the tray's first
// second, the allocator's trim of a quiet burst); then its memory is read from /proc. Without a
// session bus, and with a private one where no panel runs (the hub then opens its tray's
// connection). Beside the resident memory, what the hub holds alone (private) and its share of the
// pages it maps with other processes (proportional): most of its resident pages are the shared
// libraries', counted whole in RSS. Prints a Markdown table (medians); asserts nothing.
//
//   bench_idle_memory [runs] [--hub PATH] [--idle-ms N]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_process.h"

namespace {

using namespace bench;

struct Sample {
  double rss = 0, anon = 0, file = 0, privateMb = 0, proportional = 0, threads = 0;
};

// A field of /proc/<pid>/smaps_rollup in kB (the sums over every mapping), or -1.
long RollupField(pid_t pid, const std::string& name) { return ProcFileField(pid, "smaps_rollup", name); }

// A private session bus for the run, stopped at the end; empty address when dbus-daemon is missing.
struct PrivateBus {
  std::string address;
  long pid = 0;
  PrivateBus() {
    FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
    if (out == nullptr) return;
    char line[512];
    if (std::fgets(line, sizeof line, out)) address = line;
    if (std::fgets(line, sizeof line, out)) pid = std::atol(line);
    ::pclose(out);
    while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
  }
  ~PrivateBus() {
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
  }
};

Sample IdleHub(const std::string& hub, int idleMs, const std::map<std::string, std::string>& extra) {
  Home home;
  Child child({hub}, home.Environment(extra));
  child.StartReader();
  child.Write(InitializeLines());
  Sample s;
  if (!child.WaitForAnswer(0, Clock::now() + std::chrono::seconds(20))) {
    std::fprintf(stderr, "the hub did not answer initialize\n");
    std::exit(1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
  s.rss = StatusField(child.pid(), "VmRSS") / 1024.0;
  s.anon = StatusField(child.pid(), "RssAnon") / 1024.0;
  s.file = StatusField(child.pid(), "RssFile") / 1024.0;
  // What this hub alone holds (its own pages, and library pages no other process maps), and its
  // share of the pages it maps with others: the shared libraries' pages are counted whole in RSS.
  s.privateMb = (RollupField(child.pid(), "Private_Clean") + RollupField(child.pid(), "Private_Dirty")) / 1024.0;
  s.proportional = RollupField(child.pid(), "Pss") / 1024.0;
  s.threads = static_cast<double>(StatusField(child.pid(), "Threads"));
  child.CloseInput();
  child.WaitForExit(std::chrono::seconds(15));
  return s;
}

void PrintRow(const std::string& label, const std::vector<Sample>& samples) {
  auto median = [&](double Sample::*field) {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(s.*field);
    return Percentile(v, 0.5);
  };
  std::printf("| %s | %.1f | %.1f | %.1f | %.1f | %.1f | %.0f | %zu |\n", label.c_str(), median(&Sample::rss),
              median(&Sample::anon), median(&Sample::file), median(&Sample::privateMb), median(&Sample::proportional),
              median(&Sample::threads), samples.size());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int idleMs = 3000;
  std::string hub = ProgramFolder() + "/ZelmoraMCPHub";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--hub" && i + 1 < argc) hub = argv[++i];
    else if (arg == "--idle-ms" && i + 1 < argc) idleMs = std::atoi(argv[++i]);
    else if (!arg.empty() && arg[0] != '-') runs = std::atoi(arg.c_str());
    else {
      std::fprintf(stderr, "usage: bench_idle_memory [runs] [--hub PATH] [--idle-ms N]\n");
      return 2;
    }
  }
  std::printf("idle hub, resident memory %d ms after its initialize answer, %d hubs each, in turn\n\n", idleMs, runs);
  std::printf(
      "| hub | RSS MB | anonymous MB | file MB | private MB | proportional MB | threads | samples |\n"
      "|---|---|---|---|---|---|---|---|\n");
  PrivateBus bus;
  std::vector<Sample> alone, withBus;
  for (int run = 0; run < runs; ++run) {
    alone.push_back(IdleHub(hub, idleMs, {}));
    if (!bus.address.empty()) withBus.push_back(IdleHub(hub, idleMs, {{"DBUS_SESSION_BUS_ADDRESS", bus.address}}));
  }
  PrintRow("no session bus", alone);
  if (!withBus.empty()) PrintRow("a session bus, no panel", withBus);
  return 0;
}
