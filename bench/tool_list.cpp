// Benchmark: the tools/list answer for a large catalog, built from the catalog and written as one
// line, as the hub does on every tools/list. Prints a table; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/realistic_tools.h"
#include "catalog/catalog.h"
#include "instances/products.h"
#include "mcp/hub_tools.h"
#include "wire/json.h"
#include "wire/json_wire.h"
#include "platform/process.h"

using web::json::value;

namespace {

double Percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<size_t>(p * (samples.size() - 1))];
}

}  // namespace

int main() {
  platform::TuneAllocatorForLargeMessages();  // as the hub does at start
  constexpr int kToolsPerProduct = 200;
  constexpr int kRuns = 50;
  ReplaceCatalog(bench::RealisticCatalog(kToolsPerProduct));

  std::vector<double> listing, checking, total;
  size_t bytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    // What the hub does for tools/list: the answer written as text straight from the catalog,
    // then checked as strict JSON in UTF-8 before it goes out.
    auto t0 = std::chrono::steady_clock::now();
    std::string text = "{\"id\":" + wire::SerializeUnchecked(value::number(run)) + ",\"jsonrpc\":\"2.0\",\"result\":{\"tools\":" +
                       WriteToolList(OwnToolDefinitions()) + "}}";
    auto t1 = std::chrono::steady_clock::now();
    wire::CheckJsonText(text);
    auto t2 = std::chrono::steady_clock::now();
    bytes = text.size();
    listing.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    checking.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    total.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
  }
  std::printf("tools/list answer: %zu products x %d tools = %zu tools, %zu bytes, %d runs\n", ProductTable().size(),
              kToolsPerProduct, ProductTable().size() * kToolsPerProduct + 2, bytes, kRuns);
  std::printf("%-28s %10s %10s %10s\n", "step", "median ms", "p95 ms", "max ms");
  auto row = [](const char* name, const std::vector<double>& s) {
    std::printf("%-28s %10.2f %10.2f %10.2f\n", name, Percentile(s, 0.5), Percentile(s, 0.95), Percentile(s, 1.0));
  };
  row("WriteToolList", listing);
  row("strict JSON check", checking);
  row("whole answer", total);
  return 0;
}
