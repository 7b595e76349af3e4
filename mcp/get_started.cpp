// zelmora_get_started: a fresh discovery, a catalog refresh and the documentation status,
// reported with the rules of how the hub's tools are named and used.
#include "mcp/get_started.h"

#include <chrono>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/refresh.h"
#include "docs/docs_client.h"
#include "instances/discovery.h"
#include "instances/products.h"
#include "wire/json.h"
#include "wire/json_wire.h"
#include "wire/jsonrpc.h"
#include "trace/identity.h"
#include "trace/trace.h"

using web::json::value;

namespace {

constexpr int kProbeSeconds = 3;

const char* const kPurpose =
    "Zelmora hub: the Zelmora products running on this computer, tessavo for Microsoft 365 and the Ombrel Suite for "
    "HCL Notes and Domino, and Zelmora's online documentation, all reached through this one server.";

// The list is built on the first call and shared by reference afterwards. Its wording points into
// the report: "instances below" and "getStarted tool, given below" are the keys Report sets, so
// renaming either key means changing these sentences too.
const std::vector<std::string>& Rules() {
  static const std::vector<std::string> rules = {
      "Each product's tools are listed under its name: mirrow_list_grids is Mirrow's list_grids, "
      "tessavo_get_grid_state is tessavo's get_grid_state. A tool's own description may name other tools of its "
      "product without that prefix.",
      "A product tool takes an instance argument, needed only when several instances of that product run: instances "
      "below names them, with the label (tessavo: its session) or window title that tells them apart.",
      "Before working in a product, call its getStarted tool, given below: it reports what that instance holds now "
      "and in what order its tools are meant to be used.",
      "A tool of a product not running says so when called: ask the user to start that product.",
      "docs_ tools read Zelmora's online documentation, tessavo and Ombrel Suite, automation included, with no "
      "product running: call docs_get_started before the first one.",
  };
  return rules;
}

// The length test comes first because the subtraction is unsigned and would wrap for a text
// shorter than the suffix. For "my_get_started" (14) and "get_started" (11) the comparison starts
// at 3; a text equal to the suffix matches as well.
bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Counts the product's available records. They are matched on the display name, not on the id that
// keys the catalog, and a record without a product string is passed over. instances must be a JSON
// array, since as_array throws on anything else.
long long AnsweringCount(const value& instances, const ProductInfo& product) {
  long long count = 0;
  for (const value& record : instances.as_array()) {
    const value* name = StringMember(record, "product");
    if (!name || wire::Text(*name) != product.displayName) continue;
    if (IsAvailableInstance(record)) ++count;
  }
  return count;
}

// The report, once everything it reports on is refreshed.
value Report(const value& instances, std::chrono::steady_clock::time_point start) {
  // snapshot, and the tools and name pointers below, refer into what catalog holds, so catalog has
  // to stay alive until the loop is done.
  auto catalog = CurrentCatalog();
  const value& snapshot = *catalog;

  value products = value::array();
  bool anyAnswering = false;
  for (const ProductInfo& row : ProductTable()) {
    const value* tools = ArrayMember(snapshot, row.id);
    long long count = AnsweringCount(instances, row);
    // Either sign is enough for an entry: a product with a catalog list but nothing answering
    // shows instancesAnswering 0, and one that answers without a list has neither tools nor
    // getStarted.
    if (tools == nullptr && count == 0) continue;
    value entry = value::object();
    wire::Set(entry, "product", wire::String(row.displayName));
    wire::Set(entry, "family", wire::String(row.family));
    wire::Set(entry, "instancesAnswering", value::number(static_cast<int64_t>(count)));
    if (tools) {
      wire::Set(entry, "tools", value::number(static_cast<int64_t>(tools->size())));
      for (const value& tool : tools->as_array()) {
        const value* name = StringMember(tool, "name");
        // The suffix test accepts a bare get_started as well as a prefixed one; the entry then
        // gets the public name, the form the rules tell the client to call.
        if (name && EndsWith(wire::Text(*name), "get_started")) {
          wire::Set(entry, "getStarted", wire::String(PublicToolName(row.id, wire::Text(*name))));
        }
      }
    }
    if (count > 0) anyAnswering = true;
    // Assigning at the index equal to the size grows the array by one: with two entries, index 2
    // becomes the third.
    products[products.size()] = std::move(entry);
  }

  DocsClient::DocsStatus status = DocsClient::Status();
  value documentation = value::object();
  wire::Set(documentation, "status", wire::String(status.statusText));
  if (!status.instructions.empty()) wire::Set(documentation, "instructions", wire::String(status.instructions));

  value report = value::object();
  wire::Set(report, "purpose", wire::String(kPurpose));
  wire::Set(report, "rules", MakeStringArray(Rules()));
  wire::Set(report, "instances", instances);
  wire::Set(report, "products", products);
  wire::Set(report, "documentation", documentation);
  wire::Set(report, "nextSteps",
            MakeStringArray({anyAnswering ? "Call the getStarted tool of the product the task is about, passing "
                                            "instance when several of it run."
                                          : "No Zelmora product answers now: ask the user to start the one the task "
                                            "needs. The docs_ tools work meanwhile."}));
  // The first number is every record discovered, available or not; the second is the entries that
  // passed the test in the loop.
  WriteTrace("Tools", "zelmora_get_started",
             FormatText("%s instance(s), %s product(s) known, docs %s",
                        {DecimalText(static_cast<long long>(instances.size())),
                         DecimalText(static_cast<long long>(products.size())), status.statusText}) +
                 ElapsedSuffix(start));
  return MakeToolResult(wire::SerializeJson(report), false);
}

}  // namespace

// The order matters: the refresh works from the instances just discovered, and Report reads the
// catalog and the documentation status only after both have been brought up to date. Discovery and
// refresh run on the caller's thread before a task is returned; context.cancel reaches only the
// documentation step.
pplx::task<value> GetStartedAsync(const RequestContext& context) {
  auto start = std::chrono::steady_clock::now();
  value instances = DiscoverInstances(context.clientInfo, kProbeSeconds, nullptr);
  RefreshFromInstances(instances, context.clientInfo);
  pplx::task<void> learned = DocsClient::LearnDocsToolsAsync(context.clientInfo, context.cancel);
  // Learned once already: the report is ready here and now.
  if (learned.is_done()) {
    // Rethrows a failure of the finished task, so it leaves this call as an exception rather than
    // inside the returned task.
    learned.get();
    return pplx::task_from_result(Report(instances, start));
  }
  // The continuation takes no task, so it is skipped when learning fails or is cancelled, and the
  // returned task ends the same way. instances and start are captured by copy because this call
  // has returned by then.
  return learned.then([instances, start] { return Report(instances, start); });
}
