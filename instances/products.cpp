// The product table and the naming of instance slots.
#include "instances/products.h"

#include <string_view>

#include "trace/text.h"

// The table is built once, on the first call, and stays const, so its rows never move and the
// pointers both lookups hand out keep pointing at them.
const std::vector<ProductInfo>& ProductTable() {
  static const std::vector<ProductInfo> table = {
      {"tessavo", "tessavo", "tessavo"},       {"dovrin", "Dovrin", "Ombrel Suite"},
      {"felmot", "FelmotPane", "Ombrel Suite"}, {"garvel", "Garvel", "Ombrel Suite"},
      {"hostra", "Hostra", "Ombrel Suite"},     {"jaskor", "Jaskor", "Ombrel Suite"},
      {"kelvra", "Kelvra", "Ombrel Suite"},     {"lormet", "Lormet", "Ombrel Suite"},
      {"mirrow", "Mirrow", "Ombrel Suite"},     {"pellin", "Pellin", "Ombrel Suite"},
      {"rostel", "Rostel", "Ombrel Suite"},
  };
  return table;
}

const ProductInfo* FindProductById(const std::string& id) {
  for (const auto& row : ProductTable()) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

std::string InstanceName(const ProductInfo& product, int slot) {
  // Zero and negative slots also give the bare id, so no generated name ends in "-1" or "-0".
  if (slot <= 1) return product.id;
  return product.id + "-" + std::to_string(slot);
}

std::optional<std::pair<const ProductInfo*, std::string>> FindProductByInstanceName(const std::string& name) {
  for (const auto& row : ProductTable()) {
    // Every name of a product starts with its id; the slots are only generated for a likely row.
    if (name.size() < row.id.size() || !text::EqualIgnoringAsciiCase(std::string_view(name).substr(0, row.id.size()), row.id))
      continue;
    // Candidates are generated and compared whole instead of parsing the number: "DOVRIN-3" yields
    // "dovrin-3", while "dovrin-1", "dovrin-03" and "dovrin-21" equal no candidate.
    for (int slot = 1; slot <= kInstanceSlots; ++slot) {
      std::string candidate = InstanceName(row, slot);
      if (text::EqualIgnoringAsciiCase(candidate, name)) return std::make_pair(&row, candidate);
    }
  }
  // An empty name ends here too, being shorter than every id.
  return std::nullopt;
}
