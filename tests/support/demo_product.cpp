// Test support: demo products and product ports.
#include "support/demo_product.h"

#include <cpprest/json.h>
#include <stdexcept>

#include "instances/products.h"
#include "support/build_paths.h"
#include "support/loopback_server.h"
#include "wire/json.h"

namespace testsupport {

// The object exists only once the first output line starts with "ready "; no line within ten
// seconds, or any other first line, throws.
DemoProductAt::DemoProductAt(const std::string& productId, int port, const std::vector<std::string>& extraArgs)
    : port_(port) {
  Subprocess::Options options;
  options.argv = {std::string(ToolsDir()) + "/zelmora-demo-product", "--product", productId, "--port",
                  std::to_string(port)};
  options.argv.insert(options.argv.end(), extraArgs.begin(), extraArgs.end());
  options.env = {{"PATH", "/usr/bin:/bin"}};
  process_ = std::make_unique<Subprocess>(options);
  auto line = process_->ReadLine(std::chrono::seconds(10));
  if (!line || line->rfind("ready ", 0) != 0) throw std::runtime_error("demo product " + productId + " did not start");
}

// Sends signal 15 (SIGTERM) and waits up to five seconds for the exit. Dropping process_ makes a
// second call return at once.
void DemoProductAt::Stop() {
  if (!process_) return;
  process_->Kill(15);
  process_->Wait(std::chrono::seconds(5));
  process_.reset();
}

void WriteProductPorts(const std::string& home, const std::map<std::string, int>& ports) {
  web::json::value settings = web::json::value::object();
  // One port shared by every product that ports doesn't name.
  int unused = FreeListenerPort();
  for (const ProductInfo& product : ProductTable()) {
    // Looked up by id, while the settings key below is built from displayName. An id in ports that
    // the product table lacks is silently ignored.
    auto it = ports.find(product.id);
    web::json::value values = web::json::value::object();
    // The port is stored as a JSON string, so 8123 is written as "8123".
    wire::Set(values, "AIListenerPort", wire::String(std::to_string(it != ports.end() ? it->second : unused)));
    settings["SOFTWARE\\Zelmora\\" + product.displayName + "\\User_Settings"] = values;
  }
  WriteFile(home + "/.config/Zelmora/settings.json", wire::SerializeUnchecked(settings));
}

}  // namespace testsupport
