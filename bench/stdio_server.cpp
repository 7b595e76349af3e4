// Benchmark of MCP servers over stdio: the hub beside its references, each started with pipes on
// its standard streams, as an AI client starts it, and timed on the same requests in the same run.
// The requests go to the servers in turn, one to each, so that every server meets the same load
// of a noisy machine. Prints a Markdown table per mode (median and p99 in ms); asserts nothing.
//
//   bench_stdio_server ping  [rounds]  ping: the hub, the floor (bench/stdio_floor.c) and the
//                                      official SDK's stdio server (bench/sdk-stdio-server.mjs)
//   bench_stdio_server start [runs]    spawn to the initialize answer: the hub, the SDK server, and
//                                      the floor built as it is and linked with the hub's libraries
//                                      (the HTTP library, OpenSSL), which they load and initialise
//                                      before main: what the hub's start costs that its code does not
//   bench_stdio_server list  [rounds]  tools/list of a catalog of 220 to 4,400 tools, kept in the
//                                      hub's cache file; the SDK server answers the same list, and
//                                      the floor writes the hub's answer line, read from a file
// Options: --hub PATH (default: the hub of this build), --floor PATH, --linked-floor PATH (the
// floor linked with the hub's libraries), --node PATH (absolute), --sdk-server PATH (the .mjs
// file). A reference whose option is missing is left out.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/realistic_tools.h"
#include "catalog/cache_file.h"
#include "support/build_paths.h"
#include "support/subprocess.h"
#include "wire/json_wire.h"

using testsupport::Subprocess;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

struct Settings {
  std::string mode;
  int count = 0;
  std::string hub = testsupport::HubBinary();
  std::string floor, linkedFloor, node, sdkServer;
};

// One server under test, started and ready for requests.
struct Server {
  std::string name;
  std::unique_ptr<TempDir> home;  // the hub's folders; kept until it has ended
  std::unique_ptr<Subprocess> process;
  bool speaksMcp = true;  // the floor answers every line with its fixed line and needs no handshake
  int nextId = 1;
};

// A port below the kernel's ephemeral range where nothing listens now: every product is pointed
// there, so that no product running on this machine changes what the hub does.
int FreePort() {
  for (int port = 20000 + static_cast<int>(::getpid() % 9000);; ++port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
}

// The hub in a home of its own; the catalog cache file is written there first when one is given.
std::unique_ptr<Server> StartHub(const Settings& settings, const std::optional<web::json::value>& catalog = {}) {
  auto server = std::make_unique<Server>();
  server->name = "hub";
  server->home = std::make_unique<TempDir>();
  auto env = testsupport::IsolatedEnvironment(server->home->path());
  env["ZELMORAMCPHUB_PORT"] = std::to_string(FreePort());
  if (catalog) {
    std::string folder = env["XDG_STATE_HOME"] + "/Zelmora";
    std::filesystem::create_directories(folder);
    testsupport::WriteFile(CatalogCachePathIn(folder, ""), wire::SerializeJson(*catalog));
  }
  Subprocess::Options options;
  options.argv = {settings.hub};
  options.env = env;
  server->process = std::make_unique<Subprocess>(options);
  return server;
}

std::unique_ptr<Server> StartSdkServer(const Settings& settings, const std::string& toolsFile = "") {
  auto server = std::make_unique<Server>();
  server->name = "SDK stdio server";
  Subprocess::Options options;
  options.argv = {settings.node, settings.sdkServer};
  options.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", "/tmp"}};
  if (!toolsFile.empty()) options.env["BENCH_TOOLS_FILE"] = toolsFile;
  server->process = std::make_unique<Subprocess>(options);
  return server;
}

// The floor answers every line with a ping's answer, or with the line of answerFile.
std::unique_ptr<Server> StartFloor(const Settings& settings, const std::string& answerFile = "",
                                   const std::string& program = "") {
  auto server = std::make_unique<Server>();
  server->name = "floor";
  server->speaksMcp = false;
  Subprocess::Options options;
  options.argv = {program.empty() ? settings.floor : program};
  if (!answerFile.empty()) options.argv.push_back(answerFile);
  server->process = std::make_unique<Subprocess>(options);
  return server;
}

// Sends one request and reads its answer; notifications that come first are passed over.
std::string RoundTrip(Server& server, const std::string& method, const std::string& params = "") {
  int id = server.nextId++;
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"" +
                     (params.empty() ? "" : ",\"params\":" + params) + "}";
  server.process->WriteLine(line);
  for (;;) {
    auto answer = server.process->ReadLine(std::chrono::seconds(20));
    if (!answer) throw std::runtime_error(server.name + " gave no answer to " + method);
    if (!server.speaksMcp) return *answer;
    // A notification (the hub's list_changed); a tool's text does not name that method.
    if (answer->find("\"method\":\"notifications/") != std::string::npos) continue;
    if (answer->find("\"result\"") == std::string::npos)
      throw std::runtime_error(server.name + " answered " + method + " with " + answer->substr(0, 200));
    return *answer;
  }
}

void Initialize(Server& server) {
  if (!server.speaksMcp) return;
  RoundTrip(server, "initialize",
            R"({"capabilities":{},"clientInfo":{"name":"bench","version":"1.0.0"},"protocolVersion":"2025-06-18"})");
  server.process->WriteLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

// Ends a server as a client does, by closing its input; killed if it has not ended in time.
void Stop(Server& server) {
  server.process->CloseStdin();
  if (!server.process->Wait(std::chrono::seconds(10))) server.process->Kill(SIGKILL);
}

struct Stats {
  double median, p99;
};

Stats Summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
  return {at(0.5), at(0.99)};
}

void PrintHeader(const std::string& title) {
  std::printf("%s\n\n| path | median ms | p99 ms | samples |\n|---|---|---|---|\n", title.c_str());
}

void PrintRow(const std::string& label, const std::vector<double>& samples) {
  Stats s = Summarise(samples);
  std::printf("| %s | %.4f | %.4f | %zu |\n", label.c_str(), s.median, s.p99, samples.size());
  std::fflush(stdout);
}

double MillisecondsOf(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Times one request to each server in turn, rounds times, after a warm-up of each.
std::vector<std::vector<double>> TimeInTurn(std::vector<std::unique_ptr<Server>>& servers, int rounds, int warmUp,
                                            const std::string& method) {
  for (int i = 0; i < warmUp; ++i)
    for (auto& server : servers) RoundTrip(*server, method);
  std::vector<std::vector<double>> times(servers.size());
  for (int i = 0; i < rounds; ++i)
    for (size_t k = 0; k < servers.size(); ++k)
      times[k].push_back(MillisecondsOf([&] { RoundTrip(*servers[k], method); }));
  return times;
}

int BenchPing(const Settings& settings) {
  int rounds = settings.count > 0 ? settings.count : 5000;
  std::vector<std::unique_ptr<Server>> servers;
  servers.push_back(StartHub(settings));
  if (!settings.floor.empty()) servers.push_back(StartFloor(settings));
  if (!settings.sdkServer.empty()) servers.push_back(StartSdkServer(settings));
  for (auto& server : servers) Initialize(*server);
  auto times = TimeInTurn(servers, rounds, 200, "ping");
  PrintHeader("ping over stdio, " + std::to_string(rounds) + " pings each, in turn, after 200 warm-up pings");
  for (size_t k = 0; k < servers.size(); ++k) PrintRow(servers[k]->name, times[k]);
  for (auto& server : servers) Stop(*server);
  return 0;
}

int BenchStart(const Settings& settings) {
  int runs = settings.count > 0 ? settings.count : 30;
  using Starter = std::function<std::unique_ptr<Server>()>;
  std::vector<std::pair<std::string, Starter>> starters = {{"hub", [&] { return StartHub(settings); }}};
  if (!settings.sdkServer.empty())
    starters.push_back({"SDK stdio server", [&] { return StartSdkServer(settings); }});
  if (!settings.floor.empty()) starters.push_back({"floor", [&] { return StartFloor(settings); }});
  if (!settings.linkedFloor.empty()) {
    starters.push_back({"floor linked with the hub's libraries",
                        [&] { return StartFloor(settings, "", settings.linkedFloor); }});
  }
  std::vector<std::vector<double>> times(starters.size());
  for (int run = 0; run < runs; ++run) {
    for (size_t k = 0; k < starters.size(); ++k) {
      std::unique_ptr<Server> server;
      times[k].push_back(MillisecondsOf([&] {
        server = starters[k].second();
        // A floor has no handshake: its answer to the first line is its start.
        if (server->speaksMcp) Initialize(*server);
        else RoundTrip(*server, "initialize");
      }));
      Stop(*server);
    }
  }
  PrintHeader("cold start over stdio, spawn to the initialize answer, " + std::to_string(runs) +
              " starts each, in turn, each hub in a new home");
  for (size_t k = 0; k < starters.size(); ++k) PrintRow(starters[k].first, times[k]);
  return 0;
}

int BenchList(const Settings& settings) {
  int rounds = settings.count > 0 ? settings.count : 60;
  PrintHeader("tools/list over stdio, catalog kept in the hub's cache file, " + std::to_string(rounds) +
              " lists each, in turn, after 5 warm-up lists; the SDK server answers the hub's own list, "
              "the floor writes the hub's answer line");
  for (int perProduct : {20, 100, 200, 400}) {
    web::json::value catalog = bench::RealisticCatalog(perProduct);
    std::string size = std::to_string(perProduct * static_cast<int>(ProductTable().size()));
    std::vector<std::unique_ptr<Server>> servers;
    servers.push_back(StartHub(settings, catalog));
    Initialize(*servers[0]);
    // The SDK server gets exactly the tools the hub lists, so both write the same answer; the
    // floor writes the hub's answer line itself, read from a file.
    std::string answer = RoundTrip(*servers[0], "tools/list");
    web::json::value tools = wire::ParseJson(answer).at(U("result")).at(U("tools"));
    std::string toolsFile = servers[0]->home->path() + "/tools.json";
    testsupport::WriteFile(toolsFile, wire::SerializeJson(tools));
    std::string answerFile = servers[0]->home->path() + "/answer.json";
    testsupport::WriteFile(answerFile, answer);
    if (!settings.sdkServer.empty()) servers.push_back(StartSdkServer(settings, toolsFile));
    if (!settings.floor.empty()) servers.push_back(StartFloor(settings, answerFile));
    for (size_t k = 1; k < servers.size(); ++k) Initialize(*servers[k]);
    auto times = TimeInTurn(servers, rounds, 5, "tools/list");
    for (size_t k = 0; k < servers.size(); ++k)
      PrintRow(servers[k]->name + ", " + size + " catalog tools", times[k]);
    for (auto& server : servers) Stop(*server);
  }
  return 0;
}

Settings ReadSettings(int argc, char** argv) {
  Settings settings;
  std::map<std::string, std::string*> options = {
      {"--hub", &settings.hub}, {"--floor", &settings.floor}, {"--linked-floor", &settings.linkedFloor},
      {"--node", &settings.node},
      {"--sdk-server", &settings.sdkServer}};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (auto option = options.find(arg); option != options.end() && i + 1 < argc) {
      *option->second = argv[++i];
    } else if (settings.mode.empty()) {
      settings.mode = arg;
    } else {
      settings.count = std::atoi(arg.c_str());
    }
  }
  if (settings.node.empty()) settings.sdkServer.clear();
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings = ReadSettings(argc, argv);
  try {
    if (settings.mode == "ping") return BenchPing(settings);
    if (settings.mode == "start") return BenchStart(settings);
    if (settings.mode == "list") return BenchList(settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_stdio_server: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: bench_stdio_server ping|start|list [count] [--hub PATH] [--floor PATH] [--linked-floor PATH] "
                       "[--node PATH --sdk-server PATH]\n");
  return 2;
}
