// The public tool list built from the catalog, and the way back from a public name.
#include <gtest/gtest.h>

#include "catalog/catalog.h"
#include "mcp/hub_tools.h"
#include "wire/json.h"
#include "wire/json_wire.h"
#include "support/json_text.h"

using web::json::value;

using testsupport::Json;
namespace {

// Fills the process-wide tool catalog with small JSON documents and checks the public list written
// from it, then resolves public names back to a catalog key and the tool's own name. The catalog
// is shared state, so the fixture empties it before and after each test that uses it. A test
// stores its input with ReplaceCatalog or StoreToolsIfChanged and mostly reads the result through
// CatalogPart, which passes an empty array of own tools so that only catalog entries appear.
// FindTool covers the opposite direction and still finds tools that the list omits.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override { ReplaceCatalog(value::object()); }
  void TearDown() override { ReplaceCatalog(value::object()); }
  // The public list without the hub's own two tools. Its text must be exactly what the JSON
  // library would write for it (members in name order, compact), as every answer of the hub is.
  value CatalogPart() {
    std::string text = WriteToolList(value::array());
    value list = wire::ParseJson(text);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value; the parsed list is returned even when the texts differ.
    EXPECT_EQ(text, wire::SerializeJson(list));
    return list;
  }
};

// The prefix counts as present only as key plus underscore in the same case. So "Dovrin_x" and a
// bare "dovrin" are both prefixed again, and an empty name leaves just "docs_".
TEST(PublicToolName, PrefixesOnlyNamesWithoutTheExactPrefix) {
  struct Case {
    const char *key, *name, *expected;
  } cases[] = {
      {"dovrin", "x", "dovrin_x"},
      {"dovrin", "dovrin_x", "dovrin_x"},
      {"dovrin", "Dovrin_x", "dovrin_Dovrin_x"},
      {"dovrin", "dovrin", "dovrin_dovrin"},
      {"docs", "search", "docs_search"},
      {"docs", "", "docs_"},
  };
  for (const auto& c : cases) EXPECT_EQ(PublicToolName(c.key, c.name), c.expected) << c.key << " " << c.name;
}

TEST_F(CatalogTest, TheWrittenListIsCompactJsonInNameOrderForOddMembersAndKeys) {
  // Members are deliberately out of order and of odd types: "zeta" stands before "Alpha", a key
  // contains a quote, and "properties" is once a number.
  ReplaceCatalog(Json(R"({"dovrin":[{"name":"x","zeta":null,"Alpha":[1,{"b":2,"a":"\u00e9\n"}],"_meta":{},)"
                      R"("inputSchema":{"type":"object","$schema":"s","properties":{"instance":1,"b\"q":{},"a":[]},)"
                      R"("additionalProperties":false}},{"name":"y","inputSchema":{"properties":5,"type":["x"]}}],)"
                      R"("docs":[{"name":"d","inputSchema":{"type":7}}],"tessavo":[{"name":"t","description":"\u2028"}]})"));
  // Two tools from dovrin and one each from docs and tessavo. The exact text comparison happens
  // inside CatalogPart.
  EXPECT_EQ(CatalogPart().size(), 4u);
}

TEST_F(CatalogTest, EmptyCatalogListsExactlyTheHubsOwnTools) {
  value list = BuildToolList(OwnToolDefinitions());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(wire::Text(wire::At(list[0], "name")), "zelmora_get_started");
  EXPECT_EQ(wire::Text(wire::At(list[1], "name")), "list_instances");
}

TEST_F(CatalogTest, ProductToolsGetPrefixDescriptionAndInstanceArgument) {
  ReplaceCatalog(Json(R"({"dovrin":[{"name":"x","description":"Does x.","inputSchema":{"type":"object",
      "properties":{"a":{"type":"string"}},"required":["a"]},"annotations":{"readOnlyHint":true}}]})"));
  value list = CatalogPart();
  ASSERT_EQ(list.size(), 1u);
  // The key becomes a capitalised label before the description, and "instance" joins the tool's
  // own properties. "required" still holds only "a", so callers may leave the instance out, while
  // annotations pass through unchanged.
  EXPECT_EQ(wire::SerializeJson(list[0]),
            R"({"annotations":{"readOnlyHint":true},"description":"Dovrin: Does x.","inputSchema":{"properties":{"a":)"
            R"({"type":"string"},"instance":{"description":"Which Dovrin instance, as list_instances names it (e.g. )"
            R"(dovrin-2). Needed only when several Dovrin instances run.","type":"string"}},"required":["a"],)"
            R"("type":"object"},"name":"dovrin_x"})");
}

TEST_F(CatalogTest, ProductSchemasOfWrongShapeAreRebuilt) {
  // A schema with nothing usable in it ends up as an object whose sole property is "instance". The
  // last case below shows that a tool's own "instance" property is overwritten, not merged: its
  // number type becomes the string type.
  const std::string instanceOnly =
      R"({"properties":{"instance":{"description":"Which Mirrow instance, as list_instances names it (e.g. )"
      R"(mirrow-2). Needed only when several Mirrow instances run.","type":"string"}},"type":"object"})";
  struct Case {
    const char* tool;
    std::string schema;
  } cases[] = {
      {R"({"name":"t"})", instanceOnly},
      {R"({"name":"t","inputSchema":"text"})", instanceOnly},
      {R"({"name":"t","inputSchema":[1]})", instanceOnly},
      {R"({"name":"t","inputSchema":{"type":5,"properties":[]}})", instanceOnly},
      {R"({"name":"t","inputSchema":{"properties":{"instance":{"type":"number"}}}})", instanceOnly},
  };
  for (const auto& c : cases) {
    ReplaceCatalog(Json(std::string(R"({"mirrow":[)") + c.tool + "]}"));
    value list = CatalogPart();
    ASSERT_EQ(list.size(), 1u) << c.tool;
    EXPECT_EQ(wire::SerializeJson(wire::At(list[0], "inputSchema")), c.schema) << c.tool;
  }
}

TEST_F(CatalogTest, DescriptionsOfEveryWrongTypeBecomeEmpty) {
  // The three cases are a missing description, a number and a null; each leaves the label with
  // nothing after it.
  ReplaceCatalog(Json(R"({"dovrin":[{"name":"a"},{"name":"b","description":7},{"name":"c","description":null}]})"));
  value list = CatalogPart();
  ASSERT_EQ(list.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(wire::Text(wire::At(list[i], "description")), "Dovrin: ");
}

TEST_F(CatalogTest, DocsToolsKeepTheirSchemaAndGetNoInstance) {
  ReplaceCatalog(Json(R"({"docs":[{"name":"search","description":"Finds.","inputSchema":{"type":"object",)"
                      R"("properties":{"q":{"type":"string"}}}},{"name":"bare"}]})"));
  value list = CatalogPart();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(wire::SerializeJson(list[0]),
            R"({"description":"Zelmora docs: Finds.","inputSchema":{"properties":{"q":{"type":"string"}},)"
            R"("type":"object"},"name":"docs_search"})");
  // Unlike a product tool, a docs tool without an input schema is listed without one; none is
  // built for it.
  EXPECT_EQ(wire::SerializeJson(list[1]), R"({"description":"Zelmora docs: ","name":"docs_bare"})");
}

TEST_F(CatalogTest, UnknownKeysNonArraysAndNamelessToolsAddNothing) {
  // Keys match by exact case, so "Dovrin" is as unknown as "old". A known key whose value is an
  // object or a string is skipped whole, whereas a bad element inside an array costs only itself,
  // which is why "ok" survives.
  ReplaceCatalog(Json(R"({"Dovrin":[{"name":"a"}],"old":[{"name":"b"}],"mirrow":{"name":"c"},"garvel":"x",)"
                      R"("tessavo":[{"description":"no name"},{"name":5},7,null,{"name":"ok"}]})"));
  value list = CatalogPart();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(wire::Text(wire::At(list[0], "name")), "tessavo_ok");
}

TEST_F(CatalogTest, KeysAreListedInKeyOrderAndToolsInSourceOrder) {
  ReplaceCatalog(Json(R"({"tessavo":[{"name":"z"},{"name":"a"}],"docs":[{"name":"d"}],"dovrin":[{"name":"m"}]})"));
  value list = CatalogPart();
  std::vector<std::string> names;
  for (const auto& t : list.as_array()) names.push_back(wire::Text(wire::At(t, "name")));
  // Keys sort as docs, dovrin, tessavo, but z stays ahead of a because tools within a key are not
  // sorted.
  EXPECT_EQ(names, (std::vector<std::string>{"docs_d", "dovrin_m", "tessavo_z", "tessavo_a"}));
}

TEST_F(CatalogTest, PublicNamesOver64UnitsAreLeftOutButStillFound) {
  // "kelvra_" takes 7 units, so 57 more reach exactly 64 and fit, while 58 make 65.
  std::string fits = std::string(57, 'f');
  std::string tooLong = std::string(58, 'l');
  // A character outside the BMP counts two UTF-16 units: 55 + 2 = 57 units after the prefix.
  std::string astral = std::string(55, 'a') + "\xF0\x9F\x98\x80";
  // 56 + 2 + 7 = 65 units, one too many.
  std::string astralTooLong = std::string(56, 'b') + "\xF0\x9F\x98\x80";
  value tools = value::array({Json("{\"name\":\"" + fits + "\"}"), Json("{\"name\":\"" + tooLong + "\"}"),
                              Json("{\"name\":\"" + astral + "\"}"), Json("{\"name\":\"" + astralTooLong + "\"}")});
  value catalog = value::object();
  wire::Set(catalog, "kelvra", tools);
  ReplaceCatalog(catalog);
  value list = CatalogPart();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(wire::Text(wire::At(list[0], "name")), "kelvra_" + fits);
  EXPECT_EQ(wire::Text(wire::At(list[1], "name")), "kelvra_" + astral);
  std::string key, toolName;
  // The length limit applies to listing only: a call by the full 65-unit name still resolves, and
  // the name comes back without its prefix.
  ASSERT_TRUE(FindTool("kelvra_" + tooLong, key, toolName));
  EXPECT_EQ(key, "kelvra");
  EXPECT_EQ(toolName, tooLong);
}

TEST_F(CatalogTest, TheWrittenListIsKeptUntilTheCatalogChangesAndNamesWhatItLeftOut) {
  std::string tooLong = std::string(58, 'l');
  ReplaceCatalog(Json(R"({"dovrin":[{"name":"x"},{"name":")" + tooLong + R"("}]})"));
  auto first = WrittenToolList(value::array());
  // Compares the returned handles, not their texts, so an equal list written a second time would
  // fail here.
  EXPECT_EQ(first, WrittenToolList(value::array())) << "a catalog that did not change is not written again";
  EXPECT_EQ(first->leftOut, std::vector<std::string>{"dovrin_" + tooLong});
  EXPECT_TRUE(first->strictJson);

  // Other own tools, a change learned from a source, and a catalog replaced whole: each is a list of its own.
  auto withOwnTools = WrittenToolList(OwnToolDefinitions());
  EXPECT_NE(withOwnTools, first);
  // The hub's two own tools plus dovrin_x; the overlong name is left out here too.
  EXPECT_EQ(wire::ParseJson(withOwnTools->text).size(), 3u);
  CatalogChange change;
  ASSERT_TRUE(StoreToolsIfChanged("tessavo", Json(R"([{"name":"t"}])"), change));
  auto changed = WrittenToolList(value::array());
  EXPECT_NE(changed, first);
  // Storing tessavo adds its key beside dovrin, giving dovrin_x and tessavo_t.
  EXPECT_EQ(CatalogPart().size(), 2u);
  ReplaceCatalog(Json(R"({"dovrin":[{"name":"x"},{"name":")" + tooLong + R"("}]})"));
  // Only the text is compared, since the same content was stored anew. The first result is still
  // readable after the catalog it came from has been replaced.
  EXPECT_EQ(WrittenToolList(value::array())->text, first->text);
}

// A double ends near 1.8e308, so 1e300 is an ordinary number while 1e400 of either sign is out of
// range and must clear strictJson.
TEST_F(CatalogTest, AWrittenListHoldingWhatJsonCannotCarryIsNotTakenForStrict) {
  struct Case {
    const char* name;
    std::string catalog;
    bool strict;
  } cases[] = {
      {"plain", R"({"dovrin":[{"name":"x","annotations":{"n":1e300}}]})", true},
      {"a number beyond JSON", R"({"dovrin":[{"name":"x","annotations":{"n":1e400}}]})", false},
      {"a negative one", R"({"dovrin":[{"name":"x","annotations":{"n":-1e400}}]})", false},
  };
  for (const auto& c : cases) {
    ReplaceCatalog(wire::ParseJson(c.catalog));
    EXPECT_EQ(WrittenToolList(value::array())->strictJson, c.strict) << c.name;
  }
}

TEST_F(CatalogTest, DuplicatePublicNamesAreAllListedAndTheFirstIsFound) {
  // "x" gains the prefix and "dovrin_x" already has it, so both become dovrin_x. The lookup takes
  // the first in source order, hence the tool name "x".
  ReplaceCatalog(Json(R"({"dovrin":[{"name":"x","description":"first"},{"name":"dovrin_x","description":"second"}]})"));
  value list = CatalogPart();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(wire::Text(wire::At(list[0], "name")), "dovrin_x");
  EXPECT_EQ(wire::Text(wire::At(list[1], "name")), "dovrin_x");
  std::string key, toolName;
  ASSERT_TRUE(FindTool("dovrin_x", key, toolName));
  EXPECT_EQ(toolName, "x");
}

TEST_F(CatalogTest, FindToolReturnsKeysOutsideTheProductTable) {
  // "old" adds nothing to the public list, yet its tools can be looked up.
  ReplaceCatalog(Json(R"({"old":[{"name":"t"}],"docs":[{"name":"s"}]})"));
  std::string key, toolName;
  ASSERT_TRUE(FindTool("old_t", key, toolName));
  EXPECT_EQ(key, "old");
  ASSERT_TRUE(FindTool("docs_s", key, toolName));
  EXPECT_EQ(key, "docs");
  EXPECT_EQ(toolName, "s");
  // Tool "t" exists only under "old": key and name must match within the same entry.
  EXPECT_FALSE(FindTool("docs_t", key, toolName));
  EXPECT_FALSE(FindTool("", key, toolName));
}

TEST_F(CatalogTest, ToolsAreStoredExactlyAsReceived) {
  value tools = Json(R"([{"name":"x","extra":{"deep":[1,2.5,"s"]},"inputSchema":{"type":"object"}}])");
  CatalogChange change;
  ASSERT_TRUE(StoreToolsIfChanged("dovrin", tools, change));
  EXPECT_EQ(wire::At(CatalogSnapshot(), "dovrin"), tools);
  EXPECT_EQ(wire::At(*change.snapshot, "dovrin"), tools);
  // Storing an equal list again reports no change, which lets callers announce only real changes.
  EXPECT_FALSE(StoreToolsIfChanged("dovrin", tools, change));
}

}  // namespace
