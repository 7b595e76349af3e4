// Benchmark of what discovery costs the AI client: the hub binary on pipes, as a client runs it,
// against the demo product on loopback, each row measured beside its reference in the same run
// (these machines are shared and noisy). References are the raw-socket client of
// bench/reference_client.h making the same POSTs that the hub's probes make, at once.
//
//   bench_probe_latency [--runs N] [--cold-runs N] [--hub PATH]
//
// Rows (median and p99 in milliseconds, and the ratio of the medians):
//   tools/list, list_instances, zelmora_get_started with 11 products x 20 slots on one port
//     (ZELMORAMCPHUB_PORT; one demo instance of Mirrow answers) against the same POSTs from the
//     reference (tools/list probes only the 10 products missing from the catalog: 200);
//   a Mirrow tool call through the hub (its 20 probes, then the call) against the same tools/call
//     POSTed straight to the product, and against the 20 probes and the call from the reference;
//   the first tools/list after start (from its request, sent when initialize is answered, to its
//     answer: the rest of the startup scan's 220 probes, the answer's 200) against those POSTs
//     from the reference;
//   list_instances with 1, 5 and 11 listening products (one demo each, on ports of their own)
//     against 20, 100 and 220 reference POSTs.
// list_instances and zelmora_get_started also ask each listening product's first instance for its
// tools after the discovery; their references do the same, one product after the other.
// A fresh home for the hubs (settings, trace, cache), no desktop, a documentation server that
// refuses at once. The build folder of this program holds the hub and the demo product.
// Writes the table to standard output, progress to standard error; exit code 0 when every
// exchange was answered as expected.
#include <sys/stat.h>

#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/reference_client.h"
#include "instances/products.h"
#include "wire/json.h"
#include "wire/json_wire.h"

using bench::Child;
using bench::Clock;
using bench::MillisecondsSince;
using bench::Quantile;
using bench::ReferenceClient;

namespace {

struct Options {
  int runs = 200;
  int coldRuns = 20;
  std::string hub;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  options.hub = bench::ProgramFolder() + "/ZelmoraMCPHub";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--runs")
      options.runs = std::max(1, std::atoi(next().c_str()));
    else if (arg == "--cold-runs")
      options.coldRuns = std::max(1, std::atoi(next().c_str()));
    else if (arg == "--hub")
      options.hub = next();
    else
      throw std::invalid_argument("unknown argument " + arg +
                                  "\nusage: bench_probe_latency [--runs N] [--cold-runs N] [--hub PATH]");
  }
  return options;
}

// A private home for each hub: no settings but the benchmark's, trace and cache inside it, no
// desktop, and a documentation server that refuses at once.
class HubHome {
 public:
  HubHome() {
    char pattern[] = "/tmp/bench-probe-XXXXXX";
    path_ = ::mkdtemp(pattern);
    ::mkdir((path_ + "/run").c_str(), 0700);
    ::mkdir((path_ + "/config").c_str(), 0700);
    ::mkdir((path_ + "/config/Zelmora").c_str(), 0700);
  }
  ~HubHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  HubHome(const HubHome&) = delete;
  HubHome& operator=(const HubHome&) = delete;

  std::map<std::string, std::string> Environment(int portOverride) const {
    std::map<std::string, std::string> env = {{"HOME", path_},
                                              {"PATH", "/usr/bin:/bin"},
                                              {"XDG_CONFIG_HOME", path_ + "/config"},
                                              {"XDG_STATE_HOME", path_ + "/state"},
                                              {"XDG_RUNTIME_DIR", path_ + "/run"},
                                              {"ZELMORAMCPHUB_DOCS_URL", "http://127.0.0.1:1/mcp/"},
                                              {"ZELMORAMCPHUB_GROUP", "bench-" + std::to_string(::getpid())}};
    if (portOverride != 0) env["ZELMORAMCPHUB_PORT"] = std::to_string(portOverride);
    return env;
  }
  // Each product's AIListenerPort, as the settings file that stands for the registry gives it.
  void WritePorts(const std::map<std::string, int>& portsByDisplayName) const {
    auto settings = web::json::value::object();
    for (const auto& [name, port] : portsByDisplayName) {
      auto values = web::json::value::object();
      wire::Set(values, "AIListenerPort", wire::String(std::to_string(port)));
      wire::Set(settings, "SOFTWARE\\Zelmora\\" + name + "\\User_Settings", values);
    }
    std::ofstream(path_ + "/config/Zelmora/settings.json") << wire::SerializeJson(settings);
  }
  // Removes what a hub left behind (the catalog cache), so the next one starts as on a new machine.
  void Forget() const {
    std::error_code ignored;
    std::filesystem::remove_all(path_ + "/state", ignored);
  }

 private:
  std::string path_;
};

// One hub on pipes, spoken to as an AI client speaks to it.
class HubSession {
 public:
  HubSession(const std::string& hub, const std::map<std::string, std::string>& env)
      : child_(std::vector<std::string>{hub}, &env) {}

  bool Started() const { return child_.Started(); }
  void Send(const std::string& method, const std::string& params) {
    child_.Write(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) + R"(,"method":")" + method +
                 R"(","params":)" + params + "}\n");
  }
  void Notify(const std::string& method) { child_.Write(R"({"jsonrpc":"2.0","method":")" + method + "\"}\n"); }
  // The answer to the last request sent (notifications in between are passed over).
  web::json::value Answer() {
    for (;;) {
      auto line = child_.ReadLine();
      if (!line) throw std::runtime_error("the hub gave no answer");
      auto message = wire::ParseJson(*line);
      const auto* id = wire::Find(message, "id");
      if (id != nullptr && id->is_number() && id->as_integer() == id_) return message;
    }
  }
  web::json::value Request(const std::string& method, const std::string& params = "{}") {
    Send(method, params);
    return Answer();
  }
  void Initialize() {
    Request("initialize", R"({"protocolVersion":"2025-06-18","capabilities":{},)"
                          R"("clientInfo":{"name":"bench","version":"1.0"}})");
    Notify("notifications/initialized");
  }

 private:
  Child child_;
  long long id_ = 0;
};

// The POSTs of one discovery, as the hub's probes make them: every slot of each port.
std::vector<ReferenceClient::Request> DiscoveryPosts(const std::vector<std::pair<std::string, int>>& productPorts) {
  std::vector<ReferenceClient::Request> posts;
  const std::string body =
      R"({"id":1,"jsonrpc":"2.0","method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/clientInfo":)"
      R"j({"name":"bench (via ZelmoraMCPHub)","version":"1.0"},"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})j";
  for (const auto& [productId, port] : productPorts) {
    const ProductInfo& product = *FindProductById(productId);
    for (int slot = 1; slot <= kInstanceSlots; ++slot) {
      bench::ReferencePost post{port, "/" + InstanceName(product, slot) + "/",
                                {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "server/discover"}},
                                body};
      posts.push_back({port, bench::WireRequest(post)});
    }
  }
  return posts;
}

// What list_instances and zelmora_get_started ask after their discovery: each listening
// product's first instance for its tools, one after the other.
std::vector<std::vector<ReferenceClient::Request>> ToolListPosts(
    const std::vector<std::pair<std::string, int>>& productPorts) {
  const std::string body =
      R"j({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/clientInfo":)j"
      R"j({"name":"bench (via ZelmoraMCPHub)","version":"1.0"},"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})j";
  std::vector<std::vector<ReferenceClient::Request>> batches;
  for (const auto& [productId, port] : productPorts) {
    bench::ReferencePost post{port, "/" + productId + "/",
                              {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}}, body};
    batches.push_back({{port, bench::WireRequest(post)}});
  }
  return batches;
}

struct Row {
  std::string what;
  std::vector<double> hub;
  std::string reference;
  std::vector<double> ref;
};

void PrintTable(const std::vector<Row>& rows) {
  std::printf("| %-52s | %9s | %9s | %-30s | %9s | %9s | %7s |\n", "measure (hub)", "median ms", "p99 ms",
              "reference", "median ms", "p99 ms", "ratio");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(54, '-').c_str(), std::string(10, '-').append(":").c_str(),
              std::string(10, '-').append(":").c_str(), std::string(32, '-').c_str(),
              std::string(10, '-').append(":").c_str(), std::string(10, '-').append(":").c_str(),
              std::string(8, '-').append(":").c_str());
  for (const auto& row : rows) {
    double hubMedian = Quantile(row.hub, 0.5);
    if (row.ref.empty()) {
      std::printf("| %-52s | %9.3f | %9.3f | %-30s | %9s | %9s | %7s |\n", row.what.c_str(), hubMedian,
                  Quantile(row.hub, 0.99), "-", "-", "-", "-");
      continue;
    }
    double refMedian = Quantile(row.ref, 0.5);
    std::printf("| %-52s | %9.3f | %9.3f | %-30s | %9.3f | %9.3f | %6.2fx |\n", row.what.c_str(), hubMedian,
                Quantile(row.hub, 0.99), row.reference.c_str(), refMedian, Quantile(row.ref, 0.99),
                hubMedian / refMedian);
  }
}

bool failed = false;

void Expect(bool condition, const std::string& what) {
  if (condition) return;
  if (!failed) std::fprintf(stderr, "unexpected: %s\n", what.c_str());
  failed = true;
}

size_t ToolCount(const web::json::value& answer) {
  const auto* result = wire::Find(answer, "result");
  const auto* tools = result != nullptr ? wire::Find(*result, "tools") : nullptr;
  return tools != nullptr && tools->is_array() ? tools->size() : 0;
}

bool IsToolSuccess(const web::json::value& answer) {
  const auto* result = wire::Find(answer, "result");
  const auto* isError = result != nullptr ? wire::Find(*result, "isError") : nullptr;
  return result != nullptr && (isError == nullptr || (isError->is_boolean() && !isError->as_bool()));
}

// A series of requests to one hub beside the reference's batches, alternating so that both meet
// the same moments of the machine.
// The reference's batches, one after the other (a discovery, then the call it leads to).
double PostBatches(ReferenceClient& client, const std::vector<std::vector<ReferenceClient::Request>>& batches,
                   const std::string& what) {
  auto start = Clock::now();
  for (const auto& posts : batches) {
    auto outcome = client.Post(posts);
    Expect(outcome.answered + outcome.failed == static_cast<int>(posts.size()) && outcome.answered > 0,
           what + ": " + std::to_string(outcome.answered) + " answered");
  }
  return MillisecondsSince(start);
}

void MeasureBeside(HubSession& hub, ReferenceClient& client,
                   const std::vector<std::vector<ReferenceClient::Request>>& batches, int runs,
                   const std::string& method, const std::string& params, Row& row,
                   const std::function<bool(const web::json::value&)>& check) {
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    auto answer = hub.Request(method, params);
    row.hub.push_back(MillisecondsSince(start));
    Expect(check(answer), row.what + ": " + wire::SerializeJson(answer).substr(0, 300));
    row.ref.push_back(PostBatches(client, batches, row.reference));
  }
}

std::vector<std::string> AllProductIds() {
  std::vector<std::string> ids;
  for (const auto& row : ProductTable()) ids.push_back(row.id);
  return ids;
}

int Run(const Options& options) {
  ReferenceClient client;
  std::vector<Row> rows;
  HubHome home;

  // --- one port for every product: one demo instance of Mirrow answers, 220 probes per discovery
  int port = bench::FreePortInListenerRange();
  auto demo = bench::StartDemo("mirrow", port, {1});
  if (!demo) return 1;
  std::vector<std::pair<std::string, int>> onePort;
  for (const auto& id : AllProductIds()) onePort.emplace_back(id, port);
  auto posts220 = DiscoveryPosts(onePort);
  // tools/list asks only the products missing from the catalog: all but Mirrow, once it is known.
  auto posts200 = DiscoveryPosts(std::vector<std::pair<std::string, int>>(onePort.begin(), onePort.end()));
  posts200.erase(posts200.begin() + 8 * kInstanceSlots, posts200.begin() + 9 * kInstanceSlots);
  {
    std::fprintf(stderr, "one port for all products: tools/list, list_instances, get-started, a tool call\n");
    HubSession hub(options.hub, home.Environment(port));
    if (!hub.Started()) throw std::runtime_error("the hub did not start: " + options.hub);
    hub.Initialize();
    Expect(ToolCount(hub.Request("tools/list")) > 2, "the first tools/list holds Mirrow's tools");
    for (int i = 0; i < 10; ++i) hub.Request("tools/list");  // warm-up
    for (int i = 0; i < 10; ++i) client.Post(posts220);

    Row list{"tools/list, 10 missing products x 20 slots, one port", {}, "200 POSTs, raw sockets", {}};
    MeasureBeside(hub, client, {posts200}, options.runs, "tools/list", "{}", list,
                  [](const web::json::value& a) { return ToolCount(a) > 2; });
    rows.push_back(list);
    Row instances{"list_instances, 11 products x 20 slots, one port", {}, "220 POSTs, then 1 tools/list", {}};
    // Discovery, then Mirrow's tools (the only product that answers).
    std::vector<std::vector<ReferenceClient::Request>> refresh = {posts220};
    for (auto& batch : ToolListPosts({{"mirrow", port}})) refresh.push_back(batch);
    MeasureBeside(hub, client, refresh, std::max(1, options.runs / 2), "tools/call",
                  R"({"name":"list_instances","arguments":{}})", instances, IsToolSuccess);
    rows.push_back(instances);
    Row started{"zelmora_get_started, 11 x 20 slots, one port", {}, "220 POSTs, then 1 tools/list", {}};
    MeasureBeside(hub, client, refresh, std::max(1, options.runs / 2), "tools/call",
                  R"({"name":"zelmora_get_started","arguments":{}})", started, IsToolSuccess);
    rows.push_back(started);

    // The same tools/call straight to the product, as the hub forwards it.
    bench::ReferencePost direct{port,
                                "/mirrow/",
                                {{"MCP-Protocol-Version", "2026-07-28"},
                                 {"Mcp-Method", "tools/call"},
                                 {"Mcp-Name", "list_databases"}},
                                R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"_meta":)"
                                R"j({"io.modelcontextprotocol/clientInfo":{"name":"bench (via ZelmoraMCPHub)",)j"
                                R"("version":"1.0"},"io.modelcontextprotocol/protocolVersion":"2026-07-28"},)"
                                R"("arguments":{},"name":"list_databases"}})"};
    std::vector<ReferenceClient::Request> call{{port, bench::WireRequest(direct)}};
    Row tool{"mirrow_list_databases: 20 probes, then the call", {}, "the tools/call POSTed direct", {}};
    for (int i = 0; i < 10; ++i) hub.Request("tools/call", R"({"name":"mirrow_list_databases","arguments":{}})");
    MeasureBeside(hub, client, {call}, options.runs * 2, "tools/call",
                  R"({"name":"mirrow_list_databases","arguments":{}})", tool, IsToolSuccess);
    rows.push_back(tool);
    // The floor of the same work: Mirrow's 20 probes at once, then the call.
    auto mirrowProbes = DiscoveryPosts({{"mirrow", port}});
    Row floor{"mirrow_list_databases (the same calls, again)", {}, "20 POSTs, then the call", {}};
    MeasureBeside(hub, client, {mirrowProbes, call}, options.runs * 2, "tools/call",
                  R"({"name":"mirrow_list_databases","arguments":{}})", floor, IsToolSuccess);
    rows.push_back(floor);
  }

  {
    std::fprintf(stderr, "first tools/list after start, %d hubs\n", options.coldRuns);
    // The floor of what it waits for: the startup scan's 220 probes and tools/list's 200. The
    // hub is timed from the request, as the reference, which starts no process: its start is the
    // cold-start row's. The startup scan has begun at the spawn, as it does for every client.
    Row cold{"first tools/list after start (request to answer)", {}, "220 POSTs, then 200", {}};
    for (int run = 0; run < options.coldRuns; ++run) {
      home.Forget();
      HubSession hub(options.hub, home.Environment(port));
      hub.Initialize();
      auto start = Clock::now();
      hub.Send("tools/list", "{}");
      auto answer = hub.Answer();
      cold.hub.push_back(MillisecondsSince(start));
      Expect(ToolCount(answer) > 2, "the first tools/list holds Mirrow's tools");
      cold.ref.push_back(PostBatches(client, {posts220, posts200}, cold.reference));
    }
    rows.push_back(cold);
  }
  demo.reset();

  // --- how it grows: 1, 5 and 11 listening products, each on a port of its own
  {
    std::vector<std::unique_ptr<Child>> demos;
    std::vector<std::pair<std::string, int>> listening;
    int closed = bench::FreePortInListenerRange();
    std::map<std::string, int> ports;
    for (const auto& row : ProductTable()) ports[row.displayName] = closed;
    home.Forget();
    home.WritePorts(ports);
    HubSession hub(options.hub, home.Environment(0));
    if (!hub.Started()) throw std::runtime_error("the hub did not start: " + options.hub);
    hub.Initialize();
    hub.Request("tools/list");
    for (int count : {1, 5, 11}) {
      std::fprintf(stderr, "%d listening products\n", count);
      while (static_cast<int>(listening.size()) < count) {
        const ProductInfo& product = ProductTable()[listening.size()];
        int productPort = bench::FreePortInListenerRange();
        auto productDemo = bench::StartDemo(product.id, productPort, {1});
        if (!productDemo) return 1;
        demos.push_back(std::move(productDemo));
        listening.emplace_back(product.id, productPort);
        ports[product.displayName] = productPort;
      }
      home.WritePorts(ports);
      std::vector<std::vector<ReferenceClient::Request>> posts = {DiscoveryPosts(listening)};
      for (auto& batch : ToolListPosts(listening)) posts.push_back(batch);
      for (int i = 0; i < 5; ++i) hub.Request("tools/list");  // learns the new products' tools
      Row grows{"list_instances, " + std::to_string(count) + " listening product(s) x 20 slots", {},
                std::to_string(count * kInstanceSlots) + " POSTs, then " + std::to_string(count) + " tools/list", {}};
      MeasureBeside(hub, client, posts, std::max(1, options.runs / 2), "tools/call",
                    R"({"name":"list_instances","arguments":{}})", grows, IsToolSuccess);
      rows.push_back(grows);
    }
  }

  std::printf("Discovery as the AI client meets it: the hub on pipes, the demo product on loopback, %d runs a row\n\n",
              options.runs);
  PrintTable(rows);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = ParseOptions(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return Run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_probe_latency: %s\n", e.what());
    return 1;
  }
}
