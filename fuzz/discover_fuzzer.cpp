// Fuzz target: a product listener's answer to server/discover, read into an Instance record.
// The bytes are the HTTP body of the answer; the probe parses them as the call does and hands the
// value to ReadDiscoverAnswer. What must hold for any body:
// - nothing crashes or hangs (a pid or window of any size and sign included);
// - a body that is no JSON-RPC answer yields JSON null, and nothing else does;
// - a record names the probed slot, its product and url as given, and tells its availability as
//   a boolean; an unavailable one has a reason, an available one none;
// - every record can be written as strict JSON, and its display name read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "instances/discovery.h"
#include "instances/products.h"
#include "wire/json.h"
#include "wire/json_wire.h"

namespace {

using fuzz::Check;

bool HasString(const web::json::value& record, const char* name, const std::string& text) {
  const auto* member = wire::Find(record, name);
  return member != nullptr && member->is_string() && wire::Text(*member) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  web::json::value answer;
  try {
    answer = wire::ParseJson(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const wire::JsonError&) {
    return 0;  // a body that is not JSON fails the probe before it is read
  }
  const auto& table = ProductTable();
  const ProductInfo& product = table[size % table.size()];
  const std::string name = InstanceName(product, 2);
  const std::string url = "http://localhost:33380/" + name + "/";

  web::json::value record = ReadDiscoverAnswer(product, name, url, answer);
  bool isAnswer = answer.is_object() && wire::Find(answer, "jsonrpc") != nullptr;
  Check(record.is_null() == !isAnswer);
  if (record.is_null()) return 0;

  Check(record.is_object());
  Check(HasString(record, "instance", name) && HasString(record, "product", product.displayName) &&
        HasString(record, "family", product.family) && HasString(record, "url", url));
  const auto* available = wire::Find(record, "available");
  Check(available != nullptr && available->is_boolean());
  Check(IsAvailableInstance(record) == available->as_bool());
  const auto* reason = wire::Find(record, "reason");
  if (available->as_bool()) {
    Check(reason == nullptr);
  } else {
    Check(reason != nullptr && reason->is_string());
  }
  if (const auto* pid = wire::Find(record, "pid")) Check(pid->is_number() && pid->as_number().is_int32());
  if (const auto* label = wire::Find(record, "label")) Check(label->is_string() && !wire::Text(*label).empty());
  if (const auto* version = wire::Find(record, "version"))
    Check(version->is_string() && wire::Text(*version) != "1.0");

  // The record goes into list_instances answers and the tray menu: it must be writable.
  std::string written = wire::SerializeJson(record);
  Check(fuzz::SameValue(record, wire::ParseJson(written)));
  InstanceDisplayName(record);
  return 0;
}
