// list_instances: a fresh discovery, a catalog refresh, and the records as JSON text.
#include "mcp/list_instances.h"

#include <chrono>

#include "catalog/refresh.h"
#include "instances/discovery.h"
#include "wire/json.h"
#include "wire/json_wire.h"
#include "wire/jsonrpc.h"
#include "trace/identity.h"
#include "trace/trace.h"

using web::json::value;

namespace {
// Discovers the running product instances, refreshes the catalog from the same records, and
// returns them as JSON text in a tool result. Refreshing here means that a call to this tool also
// updates what the hub knows of the products' tools.
constexpr int kProbeSeconds = 3;
}

value ListInstances(const value& clientInfo) {
  auto start = std::chrono::steady_clock::now();
  value instances = DiscoverInstances(clientInfo, kProbeSeconds, nullptr);
  RefreshFromInstances(instances, clientInfo);
  std::string names;
  for (const value& record : instances.as_array()) {
    // The first record puts a colon in front and later ones a comma, so two instances trace as "2
    // instance(s): a, b" and none as "0 instance(s)".
    names += names.empty() ? ": " : ", ";
    const value* name = StringMember(record, "instance");
    if (name) names += wire::Text(*name);
  }
  WriteTrace("Tools", "list_instances",
             DecimalText(static_cast<long long>(instances.size())) + " instance(s)" + names + ElapsedSuffix(start));
  value report = value::object();
  wire::Set(report, "instances", instances);
  if (instances.size() == 0) {
    wire::Set(report, "hint",
              wire::String("No Zelmora product instance answers on this computer. Start tessavo or an Ombrel Suite "
                           "product, with its AI listener on (AI Settings), then call list_instances again."));
  }
  return MakeToolResult(wire::SerializeJson(report), false);
}
