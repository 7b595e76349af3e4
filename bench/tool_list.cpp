// Benchmark: the tools/list answer for a large catalog, built from the catalog and written as one
// line, as the hub does on every tools/list. Prints a table; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "catalog/catalog.h"
#include "instances/products.h"
#include "mcp/hub_tools.h"
#include "wire/json.h"
#include "wire/json_wire.h"
#include "platform/process.h"

using web::json::value;

namespace {

// A tool of realistic size: a sentence or two of description and a schema of a few properties.
value RealisticTool(const std::string& product, int index) {
  value tool = value::object();
  wire::Set(tool, "name", wire::String("tool_number_" + std::to_string(index)));
  wire::Set(tool, "description",
            wire::String("Reads the " + product + " object number " + std::to_string(index) +
                         " and returns its fields, its state and the actions it allows now. Use it after "
                         "list_objects; it changes nothing. Large objects come back in pages: pass page to read "
                         "further."));
  value properties = value::object();
  for (const char* name : {"database", "view", "page", "filter"}) {
    value property = value::object();
    wire::Set(property, "type", wire::String(std::string(name) == "page" ? "integer" : "string"));
    wire::Set(property, "description", wire::String(std::string("The ") + name + " to read, as list_objects names it."));
    properties[name] = property;
  }
  value schema = value::object();
  wire::Set(schema, "type", wire::String("object"));
  wire::Set(schema, "properties", properties);
  wire::Set(schema, "required", value::array({wire::String("database")}));
  wire::Set(tool, "inputSchema", schema);
  return tool;
}

double Percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<size_t>(p * (samples.size() - 1))];
}

}  // namespace

int main() {
  platform::TuneAllocatorForLargeMessages();  // as the hub does at start
  constexpr int kToolsPerProduct = 200;
  constexpr int kRuns = 50;
  value catalog = value::object();
  for (const ProductInfo& product : ProductTable()) {
    value tools = value::array(kToolsPerProduct);
    for (int i = 0; i < kToolsPerProduct; ++i) tools[i] = RealisticTool(product.displayName, i);
    catalog[product.id] = tools;
  }
  ReplaceCatalog(catalog);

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
