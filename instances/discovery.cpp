// Discovery of the product instances that answer now: each listening product's 20 slots probed
// at once with server/discover, and each answer turned into an Instance record.
#include "instances/discovery.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "instances/instance_call.h"
#include "instances/probe_gate.h"
#include "instances/window_cache.h"
#include "wire/deadline.h"
#include "wire/inline_continuation.h"
#include "platform/process.h"
#include "platform/settings_store.h"
#include "platform/tcp.h"
#include "trace/identity.h"
#include "trace/text.h"
#include "wire/json.h"
#include "wire/jsonrpc.h"

namespace {

constexpr int kDefaultListenerPort = 33380;
constexpr int kLowestListenerPort = 1024;
constexpr int kHighestListenerPort = 49151;
// What fits the 16-character buffers the setting and the variable are read into, terminator included.
constexpr size_t kPortTextUnits = 16;
constexpr const char* kBusyReason = "busy: no answer within a few seconds. Try again later.";

bool IsListenerPort(long long port) { return port >= kLowestListenerPort && port <= kHighestListenerPort; }

// The number a port text holds, or 0 when it does not fit the buffer it is read into.
long long PortNumberOf(std::string text) {
  auto nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  if (!text::IsValidUtf8(text)) text = text::RepairUtf8(text);
  if (text::Utf16Length(text) >= kPortTextUnits) return 0;
  return ParseLeadingInteger(text);
}

int ReadPortOverride() {
  auto variable = platform::EnvironmentVariable("ZELMORAMCPHUB_PORT");
  if (!variable) return 0;
  long long port = PortNumberOf(*variable);
  return IsListenerPort(port) ? static_cast<int>(port) : 0;
}

// Read once, on first use: a hub keeps the port it started with.
int PortOverride() {
  static const int port = ReadPortOverride();
  return port;
}

std::string SettingsKeyOf(const ProductInfo& product) {
  return "SOFTWARE\\Zelmora\\" + product.displayName + "\\User_Settings";
}

constexpr const char* kPortValueName = "AIListenerPort";

// The port an AIListenerPort setting names, or the default when it names none that may be used.
int PortOfSetting(const std::optional<std::string>& setting) {
  if (setting) {
    long long port = PortNumberOf(*setting);
    if (IsListenerPort(port)) return static_cast<int>(port);
  }
  return kDefaultListenerPort;
}

// The ports of the rows, as ListenerPort gives each: the settings are read once for all of them.
std::vector<int> ListenerPorts(const std::vector<const ProductInfo*>& rows) {
  if (int port = PortOverride(); IsListenerPort(port)) return std::vector<int>(rows.size(), port);
  std::vector<std::pair<std::string, std::string>> wanted;
  for (const ProductInfo* row : rows) wanted.emplace_back(SettingsKeyOf(*row), kPortValueName);
  auto settings = platform::ReadUserStringValues(wanted);
  std::vector<int> ports;
  for (const auto& setting : settings) ports.push_back(PortOfSetting(setting));
  return ports;
}

web::json::value BaseRecord(const ProductInfo& product, const std::string& instanceName, const std::string& url) {
  auto record = web::json::value::object();
  wire::Set(record, "instance", wire::String(instanceName));
  wire::Set(record, "product", wire::String(product.displayName));
  wire::Set(record, "family", wire::String(product.family));
  wire::Set(record, "url", wire::String(url));
  return record;
}

// A JSON number as a 32-bit process id: fractions truncated, wrapped as a 32-bit integer would be;
// nothing when it does not even fit 64 bits.
std::optional<int32_t> ProcessIdOf(const web::json::value& number) {
  const auto& n = number.as_number();
  if (n.is_int64()) return static_cast<int32_t>(static_cast<uint32_t>(n.to_int64()));
  if (n.is_uint64()) return static_cast<int32_t>(static_cast<uint32_t>(n.to_uint64()));
  double d = std::trunc(number.as_double());
  if (!(d >= -9.2e18 && d <= 9.2e18)) return std::nullopt;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(d)));
}

std::optional<uint64_t> WindowHandleOf(const web::json::value& number) {
  const auto& n = number.as_number();
  if (n.is_uint64()) return n.to_uint64();
  if (n.is_int64()) return static_cast<uint64_t>(n.to_int64());
  double d = std::trunc(number.as_double());
  if (d >= 0 && d < 1.8e19) return static_cast<uint64_t>(d);
  if (d < 0 && d > -9.2e18) return static_cast<uint64_t>(static_cast<int64_t>(d));
  return std::nullopt;
}

void ReadServerInfo(const web::json::value& serverInfo, web::json::value& record) {
  const auto* pidMember = wire::Find(serverInfo, "pid");
  if (pidMember != nullptr && pidMember->is_number()) {
    auto pid = ProcessIdOf(*pidMember);
    if (pid) {
      auto processId = static_cast<uint32_t>(*pid);
      const auto* windowMember = wire::Find(serverInfo, "window");
      if (windowMember != nullptr && windowMember->is_number()) {
        auto window = WindowHandleOf(*windowMember);
        if (window) ProcessWindowCache().Record(processId, *window);
      }
      wire::Set(record, "pid", web::json::value::number(*pid));
      wire::Set(record, "windowTitle", wire::String(FindProcessWindow(processId).title));
    }
  }
  const auto* label = StringMember(serverInfo, "label");
  if (label != nullptr && !wire::Text(*label).empty()) wire::Set(record, "label", *label);
  const auto* version = StringMember(serverInfo, "version");
  if (version != nullptr && wire::Text(*version) != "1.0") wire::Set(record, "version", *version);
}

// A probe that ran out of time is a busy slot; one that failed for the hub's own trouble (no
// room for its answer, no descriptor for its connection) says nothing of whether the slot runs,
// and is told as that trouble rather than left out as if nothing ran; any other failure leaves
// the slot out.
web::json::value RecordOfFailedProbe(const ProductInfo& product, const std::string& name, const std::string& url,
                                     const std::exception_ptr& error) {
  if (IsTimeout(error)) return BusyInstance(product, name, url);
  std::string trouble = HubTroubleReason(error);
  if (trouble.empty()) return web::json::value::null();
  auto record = BaseRecord(product, name, url);
  wire::Set(record, "available", web::json::value::boolean(false));
  wire::Set(record, "reason", wire::String(trouble));
  return record;
}

// Each probe hands its record over through a completion event that the probe's own end and the
// discovery's guard deadline both try to set, the first one winning: so a discovery ends within
// its bound even if the HTTP library were ever to miss its deadline, and nobody waits on a thread.
struct Probe {
  const ProductInfo* product;
  std::string name;
  std::string url;
  pplx::task_completion_event<web::json::value> record;
};

// The probe enters the hub's line of probes (instances/probe_gate.h); one that waited until its
// discovery's time was up is not sent any more and counts as busy, as it would after its own time.
// An empty slot of a listener answers with a page that is not JSON: it is known for no instance
// without parsing it, and without the failure a parse would throw.
web::json::value ReadDiscoverBody(const ProductInfo& product, const std::string& instanceName, const std::string& url,
                                  const std::string& body) {
  size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || body[first] != '{') return web::json::value::null();
  return ReadDiscoverAnswer(product, instanceName, url, wire::ParseJson(body));
}

void StartProbe(Probe& probe, int port, const std::string& connectAddress,
                const std::shared_ptr<const web::json::value>& clientInfo, int timeLimitSeconds,
                std::chrono::steady_clock::time_point startBy) {
  probe.url = "http://localhost:" + DecimalText(port) + "/" + probe.name + "/";
  ProbeGate::Shared().Enter([record = probe.record, row = probe.product, name = probe.name, url = probe.url,
                             connectAddress, clientInfo, timeLimitSeconds, startBy]() -> pplx::task<void> {
    auto left = std::chrono::ceil<std::chrono::seconds>(startBy - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      record.set(BusyInstance(*row, name, url));
      return pplx::task_from_result();
    }
    int limit = static_cast<int>(std::min<long long>(left, timeLimitSeconds));
    try {
      // The body is read and recorded where the exchange ended, in the one continuation that
      // records it: no thread is woken for it.
      return CallInstanceBody(url, "server/discover", web::json::value::object(), *clientInfo, limit,
                              pplx::cancellation_token::none(), connectAddress)
          .then([record, row, name, url](pplx::task<std::shared_ptr<std::string>> call) {
            try {
              record.set(ReadDiscoverBody(*row, name, url, *call.get()));
            } catch (...) {
              record.set(RecordOfFailedProbe(*row, name, url, std::current_exception()));
            }
          }, wire::WhereItEnds());
    } catch (...) {
      record.set(web::json::value::null());
      return pplx::task_from_result();
    }
  });
}

}  // namespace

int ListenerPort(const ProductInfo& product) {
  if (int port = PortOverride(); IsListenerPort(port)) return port;
  return PortOfSetting(platform::ReadUserStringValue(SettingsKeyOf(product), kPortValueName));
}

std::string InstanceUrl(const ProductInfo& product, const std::string& instanceName) {
  return "http://localhost:" + DecimalText(ListenerPort(product)) + "/" + instanceName + "/";
}

bool IsAvailableInstance(const web::json::value& instance) {
  const auto* available = wire::Find(instance, "available");
  return available != nullptr && available->is_boolean() && available->as_bool();
}

std::string InstanceDisplayName(const web::json::value& instance) {
  if (!instance.is_object()) return {};
  for (const char* key : {"label", "windowTitle"}) {
    const auto* text = StringMember(instance, key);
    if (text != nullptr && !wire::Text(*text).empty()) return wire::Text(*text);
  }
  return {};
}

web::json::value BusyInstance(const ProductInfo& product, const std::string& instanceName, const std::string& url) {
  auto record = BaseRecord(product, instanceName, url);
  wire::Set(record, "available", web::json::value::boolean(false));
  wire::Set(record, "reason", wire::String(kBusyReason));
  return record;
}

web::json::value ReadDiscoverAnswer(const ProductInfo& product, const std::string& instanceName,
                                    const std::string& url, const web::json::value& answer) {
  if (!answer.is_object() || !HasMember(answer, "jsonrpc")) return web::json::value::null();
  auto record = BaseRecord(product, instanceName, url);
  const auto* result = ObjectMember(answer, "result");
  if (result == nullptr) {
    wire::Set(record, "available", web::json::value::boolean(false));
    wire::Set(record, "reason", wire::String(AnswerErrorText(answer)));
    return record;
  }
  wire::Set(record, "available", web::json::value::boolean(true));
  const auto* meta = ObjectMember(*result, "_meta");
  const auto* serverInfo = meta != nullptr ? ObjectMember(*meta, "io.modelcontextprotocol/serverInfo") : nullptr;
  if (serverInfo != nullptr) ReadServerInfo(*serverInfo, record);
  return record;
}

web::json::value DiscoverInstances(const web::json::value& clientInfo, int timeLimitSeconds,
                                   const ProductInfo* product) {
  return DiscoverInstancesOf(clientInfo, timeLimitSeconds,
                             [product](const ProductInfo& row) { return product == nullptr || product == &row; });
}

web::json::value DiscoverInstancesOf(const web::json::value& clientInfo, int timeLimitSeconds,
                                     const std::function<bool(const ProductInfo&)>& wanted) {
  return DiscoverInstancesOfAsync(clientInfo, timeLimitSeconds, wanted).get();
}

pplx::task<web::json::value> DiscoverInstancesAsync(const web::json::value& clientInfo, int timeLimitSeconds,
                                                    const ProductInfo* product) {
  return DiscoverInstancesOfAsync(clientInfo, timeLimitSeconds,
                                  [product](const ProductInfo& row) { return product == nullptr || product == &row; });
}

pplx::task<web::json::value> DiscoverInstancesOfAsync(const web::json::value& clientInfo, int timeLimitSeconds,
                                                      const std::function<bool(const ProductInfo&)>& wanted) {
  auto probes = std::make_shared<std::vector<Probe>>();
  auto sharedClientInfo = std::make_shared<const web::json::value>(clientInfo);
  auto startBy = std::chrono::steady_clock::now() + std::chrono::seconds(timeLimitSeconds);
  std::vector<const ProductInfo*> rows;
  for (const auto& row : ProductTable()) {
    if (wanted(row)) rows.push_back(&row);
  }
  // One reading of the settings and one of the listener tables for every product: each reading
  // of the tables walks the system's connections, which a busy host makes costly, and the
  // products' ports are asked about together.
  auto ports = ListenerPorts(rows);
  std::optional<platform::ListenerTables> listeners;
  for (size_t i = 0; i < rows.size(); ++i) {
    const ProductInfo& row = *rows[i];
    int port = ports[i];
    if (!listeners) listeners = platform::ListenerTables::Read();
    // The probes connect where the check saw the listener: no name lookup for each of them.
    auto listener = listeners->Find(port);
    if (!listener.listening) continue;
    for (int slot = 1; slot <= kInstanceSlots; ++slot) {
      probes->push_back({&row, InstanceName(row, slot), {}, {}});
      StartProbe(probes->back(), port, listener.loopbackAddress, sharedClientInfo, timeLimitSeconds, startBy);
    }
  }
  if (probes->empty()) return pplx::task_from_result(web::json::value::array());
  // The deadline of each call ends it at T + 0.5 s; a little more is allowed for the continuation.
  wire::Deadline guard(std::chrono::milliseconds(timeLimitSeconds * 1000LL + 500 + 250));
  // The guard's timer keeps its callback until it fires, seconds after the probes have mostly
  // ended: it must not keep their records (a thousand discoveries at once held 150 MB that way).
  if (guard.Token().is_cancelable()) {
    guard.Token().register_callback([weak = std::weak_ptr<std::vector<Probe>>(probes)] {
      if (auto pending = weak.lock()) {
        for (auto& probe : *pending) probe.record.set(BusyInstance(*probe.product, probe.name, probe.url));
      }
      // By now every probe's own deadline has fired and let go of what it kept.
      platform::ReturnFreeMemorySoon();
    });
  }
  std::vector<pplx::task<web::json::value>> records;
  for (auto& probe : *probes) records.emplace_back(probe.record);
  return pplx::when_all(records.begin(), records.end()).then([probes, guard](std::vector<web::json::value> ended) {
    guard.Stop();  // every record is in: nothing is left to guard
    auto answering = web::json::value::array();
    size_t count = 0;
    for (auto& record : ended) {
      if (!record.is_null()) answering[count++] = std::move(record);
    }
    // Twenty exchanges a product, many discoveries at once: what they needed goes back afterwards.
    platform::ReturnFreeMemorySoon();
    return answering;
  }, wire::WhereItEnds());
}
