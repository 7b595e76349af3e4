// What the menu reads of a discovery result: family, product, instance, availability, pid and
// the display name of each Instance record.
#include <cmath>

#include "instances/discovery.h"
#include "tray/menu_model.h"
#include "wire/json.h"

namespace {

std::string StringMember(const web::json::value& record, std::string_view name) {
  const web::json::value* member = wire::Find(record, name);
  return member != nullptr && member->is_string() ? std::string(wire::Text(*member)) : std::string();
}

// A process id as discovery records it: a number that fits 32 bits (a fraction is cut off).
std::optional<uint32_t> ProcessIdMember(const web::json::value& record) {
  const web::json::value* member = wire::Find(record, "pid");
  if (member == nullptr || !member->is_number()) return std::nullopt;
  double number = std::trunc(member->as_double());
  if (number < -2147483648.0 || number > 4294967295.0) return std::nullopt;
  return static_cast<uint32_t>(static_cast<int64_t>(number));
}

}  // namespace

std::vector<MenuInstance> MenuInstancesOf(const web::json::value& instances) {
  std::vector<MenuInstance> result;
  if (!instances.is_array()) return result;
  for (const auto& record : instances.as_array()) {
    if (!record.is_object()) continue;
    MenuInstance instance;
    instance.family = StringMember(record, "family");
    instance.product = StringMember(record, "product");
    instance.instance = StringMember(record, "instance");
    instance.displayName = InstanceDisplayName(record);
    instance.available = IsAvailableInstance(record);
    instance.processId = ProcessIdMember(record);
    result.push_back(std::move(instance));
  }
  return result;
}
