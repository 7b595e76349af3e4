// Benchmark of what one large request line costs the hub in memory: its peak while the line is
// read, parsed and answered, and what stays resident once it is answered and the hub is quiet.
//   bench_line_memory [--sizes 10,100] [--hub PATH]
// Sizes are in MB (10^6 bytes) of the line. Each line is a tools/call whose arguments hold one
// value of that size: a string, or an array of small numbers (the costliest shape to read, a
// value for every two bytes). A fresh hub reads each line, so that each peak is its own; what stays
// resident is read once it has stopped falling. Each line goes once to a tool no product offers
// (read and answered whole, without a product's time in it) and once to a running Mirrow (a
// product of the benchmark's own on a loopback port), which gets the call forwarded. One row on
// standard output per line; lines starting with # are comments.
#include "bench/bench_process.h"
#include "bench/bench_product.h"

#include <memory>

namespace {

using namespace bench;

// A tools/call of mirrow_list_grids, which only a running Mirrow offers.
std::string LargeLine(long id, const std::string& shape, size_t bytes) {
  std::string head = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
                     ",\"method\":\"tools/call\",\"params\":{\"name\":\"mirrow_list_grids\",\"arguments\":{\"v\":";
  std::string line = head;
  line.reserve(bytes + 64);
  if (shape == "string") {
    line += '"';
    line.append(bytes > head.size() + 8 ? bytes - head.size() - 8 : 1, 'a');
    line += '"';
  } else {
    line += "[1";
    while (line.size() + 8 < bytes) line += ",1";
    line += ']';
  }
  line += "}}}\n";
  return line;
}

struct Figures {
  double peakMb = 0;
  double residentAfterMb = 0;
  double idleMb = 0;
  bool answered = false;
};

Figures MeasureLine(const std::string& hubPath, const std::string& line, bool toProduct) {
  Home home;
  std::unique_ptr<SlowProduct> product;
  std::map<std::string, std::string> environment;
  if (toProduct) {
    product = std::make_unique<SlowProduct>(std::chrono::milliseconds(0));
    environment["ZELMORAMCPHUB_PORT"] = std::to_string(product->port());
  }
  Child hub({hubPath}, home.Environment(environment));
  hub.StartReader();
  // tools/list lets the hub learn Mirrow's tools before the line comes.
  hub.Write(InitializeLines() + Request(1, toProduct ? "tools/list" : "ping"));
  Figures figures;
  if (!hub.WaitForAnswer(1, Clock::now() + std::chrono::seconds(30))) return figures;
  figures.idleMb = StatusField(hub.pid(), "VmRSS") / 1024.0;
  hub.Write(line);
  figures.answered = hub.WaitForAnswer(2, Clock::now() + std::chrono::seconds(120));
  // The kernel's own high-water mark of the process's resident memory: no sampling misses it.
  figures.peakMb = StatusField(hub.pid(), "VmHWM") / 1024.0;
  // A large tree takes a while to free, and the allocator's trim comes once the hub has been quiet
  // a little while after it: the resident size is read once it has stopped falling (a minute at
  // most).
  long resident = StatusField(hub.pid(), "VmRSS");
  for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long now = StatusField(hub.pid(), "VmRSS");
    bool settled = now >= resident - 256;  // less than 256 KiB given back in half a second
    resident = now;
    if (settled) break;
  }
  figures.residentAfterMb = resident / 1024.0;
  if (product && product->CallsArrived() != 1) figures.answered = false;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = ProgramFolder();
  std::string hubPath = OptionValue(argc, argv, "--hub", folder + "/ZelmoraMCPHub");
  auto sizes = NumberList(OptionValue(argc, argv, "--sizes", "10,100"));
  std::printf("# one large tools/call line to a fresh hub: %s\n", hubPath.c_str());
  std::printf("| line | line mb | idle mb | peak mb | peak per line | resident after mb |\n");
  std::printf("|---|---|---|---|---|---|\n");
  int failures = 0;
  for (bool toProduct : {false, true}) {
    for (long mb : sizes) {
      for (const char* shape : {"string", "numbers"}) {
        size_t bytes = static_cast<size_t>(mb) * 1000 * 1000;
        Figures f = MeasureLine(hubPath, LargeLine(2, shape, bytes), toProduct);
        const char* to = toProduct ? " to a product" : "";
        if (!f.answered) {
          std::fprintf(stderr, "the %ld MB line of %s%s was not answered\n", mb, shape, to);
          ++failures;
          continue;
        }
        double lineMb = static_cast<double>(bytes) / (1024.0 * 1024.0);
        std::printf("| %ld MB line of %s%s | %.1f | %.1f | %.1f | %.1f | %.1f |\n", mb,
                    std::string(shape) == "string" ? "a string" : "numbers", to, lineMb, f.idleMb, f.peakMb,
                    f.peakMb / lineMb, f.residentAfterMb);
        std::fflush(stdout);
      }
    }
  }
  return failures == 0 ? 0 : 1;
}
