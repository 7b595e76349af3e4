// The tools of the benchmarks' large catalogs: tools of realistic size, a sentence or two of
// description and a schema of a few properties, as a product offers them. Header only: each
// program under bench/ is built from one source file.
#pragma once
#include <string>

#include "instances/products.h"
#include "wire/json.h"

namespace bench {

inline web::json::value RealisticTool(const std::string& product, int index) {
  using web::json::value;
  value tool = value::object();
  wire::Set(tool, "name", wire::String("tool_number_" + std::to_string(index)));
  wire::Set(tool, "description",
            wire::String("Reads the " + product + " object number " + std::to_string(index) +
                         " and returns its fields, its state and the actions it allows now. Use it after "
                         "list_objects; it changes nothing. Large objects come back in pages: pass page to read "
                         "further."));
  value properties = value::object();
  for (const char* name : {"database", "view", "page", "filter"}) {
    value property = value::object();
    wire::Set(property, "type", wire::String(std::string(name) == "page" ? "integer" : "string"));
    wire::Set(property, "description", wire::String(std::string("The ") + name + " to read, as list_objects names it."));
    properties[name] = property;
  }
  value schema = value::object();
  wire::Set(schema, "type", wire::String("object"));
  wire::Set(schema, "properties", properties);
  wire::Set(schema, "required", value::array({wire::String("database")}));
  wire::Set(tool, "inputSchema", schema);
  return tool;
}

// A catalog object with toolsPerProduct tools under the key of every product of the table.
inline web::json::value RealisticCatalog(int toolsPerProduct) {
  using web::json::value;
  value catalog = value::object();
  for (const ProductInfo& product : ProductTable()) {
    value tools = value::array(toolsPerProduct);
    for (int i = 0; i < toolsPerProduct; ++i) tools[i] = RealisticTool(product.displayName, i);
    catalog[product.id] = tools;
  }
  return catalog;
}

}  // namespace bench
