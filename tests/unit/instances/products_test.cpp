// The product table, instance names and the lookups by id and by instance name.
#include <gtest/gtest.h>

#include "instances/products.h"

namespace {

// Pins the product table row by row, then the names built from its rows and the two lookups that
// lead back to them. Both lookups return a pointer to a row of the table itself, so the tests
// compare addresses and not just contents. A name goes from row and slot to text in InstanceName,
// and from text back to row and canonical spelling in FindProductByInstanceName.
TEST(ProductTable, HoldsTheElevenProductsInOrder) {
  const char* expected[][3] = {
      {"tessavo", "tessavo", "tessavo"},       {"dovrin", "Dovrin", "Ombrel Suite"},
      {"felmot", "FelmotPane", "Ombrel Suite"}, {"garvel", "Garvel", "Ombrel Suite"},
      {"hostra", "Hostra", "Ombrel Suite"},     {"jaskor", "Jaskor", "Ombrel Suite"},
      {"kelvra", "Kelvra", "Ombrel Suite"},     {"lormet", "Lormet", "Ombrel Suite"},
      {"mirrow", "Mirrow", "Ombrel Suite"},     {"pellin", "Pellin", "Ombrel Suite"},
      {"rostel", "Rostel", "Ombrel Suite"},
  };
  const auto& table = ProductTable();
  // Must stop the test on a mismatch: the loop runs to the table's size, so a twelfth row would
  // read past the end of expected.
  ASSERT_EQ(table.size(), 11u);
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].id, expected[i][0]);
    EXPECT_EQ(table[i].displayName, expected[i][1]);
    EXPECT_EQ(table[i].family, expected[i][2]);
  }
}

TEST(ProductTable, RowsAreFoundByTheirExactIdOnly) {
  EXPECT_EQ(FindProductById("tessavo"), &ProductTable()[0]);
  EXPECT_EQ(FindProductById("rostel"), &ProductTable()[10]);
  // Case and a trailing space count here, and mirrow-2 is refused because it names an instance,
  // not a product.
  for (const char* id : {"TESSAVO", "Tessavo", "tessavo ", "", "docs", "mirrow-2"})
    EXPECT_EQ(FindProductById(id), nullptr) << id;
}

TEST(InstanceNames, SlotOneIsTheIdAndOthersCarryTheirNumber) {
  const auto& mirrow = *FindProductById("mirrow");
  EXPECT_EQ(InstanceName(mirrow, 1), "mirrow");
  EXPECT_EQ(InstanceName(mirrow, 2), "mirrow-2");
  EXPECT_EQ(InstanceName(mirrow, 20), "mirrow-20");
}

TEST(InstanceNames, AreFoundIgnoringCaseWithTheirCanonicalSpelling) {
  struct Case {
    const char* name;
    const char* product;  // nullptr: nothing found
    const char* canonical;
  } cases[] = {
      {"ROSTEL-7", "rostel", "rostel-7"}, {"tessavo-2", "tessavo", "tessavo-2"}, {"Mirrow", "mirrow", "mirrow"},
      {"felmot-20", "felmot", "felmot-20"}, {"rostel-1", nullptr, ""},           {"rostel-07", nullptr, ""},
      {"rostel-21", nullptr, ""},          {"rostel-", nullptr, ""},             {"rostel-0", nullptr, ""},
      {"", nullptr, ""},                   {"FelmotPane", nullptr, ""},          {"rostel 7", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto found = FindProductByInstanceName(c.name);
    // Slot 1 has just the bare id, so rostel-1 finds nothing; 2 to 20 are the numbered slots,
    // written without a leading zero, so rostel-07 and rostel-21 fail too.
    if (c.product == nullptr) {
      EXPECT_FALSE(found) << c.name;
      continue;
    }
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->first, FindProductById(c.product)) << c.name;
    EXPECT_EQ(found->second, c.canonical) << c.name;
  }
}

}  // namespace
