// The eleven Zelmora products, their instance names and lookups. No state beyond the table.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ProductInfo {
  std::string id;           // prefix of the product's tools and stem of its instance names
  std::string displayName;  // shown to users; the product's key in the settings
  std::string family;
};

// The rows in table order; a row's address is a valid product handle for the whole run.
const std::vector<ProductInfo>& ProductTable();
// The row whose id equals id exactly (case-sensitive), or nullptr.
const ProductInfo* FindProductById(const std::string& id);
// Slot 1 is the id itself; slot N (2..20) is id + "-" + N.
std::string InstanceName(const ProductInfo& product, int slot);
constexpr int kInstanceSlots = 20;
// The product and the canonical spelling of an instance name, compared ignoring case.
std::optional<std::pair<const ProductInfo*, std::string>> FindProductByInstanceName(const std::string& name);
