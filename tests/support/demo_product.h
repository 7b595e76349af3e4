// Test support: the shipped demo product program serving instance slots on a loopback port,
// and the settings file that points the hub's products at test ports.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace testsupport {

class DemoProductAt {
 public:
  // Starts zelmora-demo-product with --product id --port port and the extra arguments, and
  // waits for its "ready" line.
  DemoProductAt(const std::string& productId, int port, const std::vector<std::string>& extraArgs = {});
  void Stop();
  int port() const { return port_; }

 private:
  int port_;
  std::unique_ptr<Subprocess> process_;
};

// settings.json under home's XDG config folder giving each product id its listener port; every
// product not named gets a port where nothing listens, so no test ever meets a real product.
void WriteProductPorts(const std::string& home, const std::map<std::string, int>& ports);

}  // namespace testsupport
