// The catalog refresh against the demo product playing Mirrow (a program of its own, run on Linux):
// a tool list in pages is learned whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/refresh.h"
#include "support/json_text.h"
#include "support/loopback_server.h"
#include "wire/json.h"
#include "wire/json_wire.h"

using testsupport::Json;
using web::json::value;

namespace {

class RefreshFromTheDemoProduct : public ::testing::Test {
 protected:
  value clientInfo = Json(R"({"name":"test","version":"1"})");
  void SetUp() override { ReplaceCatalog(value::object()); }
  void TearDown() override { ReplaceCatalog(value::object()); }
};

}  // namespace

// One tool a page, or two, is learned as the same list as all at once.
TEST_F(RefreshFromTheDemoProduct, AToolListInPagesIsLearnedWholeAsTheListAtOnce) {
  auto learnedFrom = [this](const std::vector<std::string>& arguments) {
    ReplaceCatalog(value::object());
    testsupport::DemoProduct product("mirrow", arguments);
    value record = value::object();
    wire::Set(record, "instance", wire::String("mirrow"));
    wire::Set(record, "available", value::boolean(true));
    wire::Set(record, "url", wire::String("http://127.0.0.1:" + std::to_string(product.port()) + "/mirrow/"));
    RefreshFromInstances(value::array({record}), clientInfo);
    return wire::SerializeJson(CatalogSnapshot());
  };
  std::string whole = learnedFrom({});
  ASSERT_GT(wire::At(Json(whole), "mirrow").size(), 2u) << whole;
  EXPECT_EQ(learnedFrom({"--tools-page-size", "1"}), whole);
  EXPECT_EQ(learnedFrom({"--tools-page-size", "2"}), whole);
}
