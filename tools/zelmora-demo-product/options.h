// The demo product's command line.
#pragma once
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "instances/products.h"

struct DemoOptions {
  const ProductInfo* product = nullptr;
  std::optional<int> port;  // absent: the port the hub would use for this product
  std::set<int> slots;      // empty on the command line: slot 1
  std::map<int, std::string> labels;
  std::set<int> busy;
  std::map<int, std::string> errors;
  int delayMs = 0;
  int discoverDelayMs = 0;
  int toolsPageSize = 0;  // 0: tools/list answers with every tool at once
  std::optional<long long> pid;
  std::string requestLog;
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

DemoOptions ParseDemoOptions(const std::vector<std::string>& args);
extern const char* const kDemoUsage;
