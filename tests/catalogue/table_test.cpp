// The factory table and the internal op types against the op type table.
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "quarlix/ops/catalogue/catalogue.h"
#include "quarlix/support/typetable.h"

namespace cat = quarlix::catalogue;
using quarlix::OpsDict;

namespace {

// Each of the 66 rows must have a unique key, a class named "Ops" plus the key (Conv2D gives
// OpsConv2D), and the op type table's id for that key.
TEST(CatalogueFactoryTable, EveryRowAgreesWithTheOpTypeTable) {
  auto table = cat::factory_table();
  ASSERT_EQ(table.size(), 66u);
  std::set<std::string_view> keys;
  for (const cat::FactoryType& row : table) {
    SCOPED_TRACE(std::string(row.type));
    EXPECT_TRUE(keys.insert(row.type).second) << "duplicate key";
    EXPECT_EQ(row.op_class, "Ops" + std::string(row.type));
    EXPECT_EQ(OpsDict::get_op_type_id(row.type), row.type_id);
    // Transpose is the one row whose id lies outside 16 to 82.
    if (row.type == "Transpose") {
      EXPECT_EQ(row.type_id, 10016);
    } else {
      EXPECT_TRUE(row.type_id >= 16 && row.type_id <= 82) << row.type_id;
    }
    // This compares addresses, so the lookup must hand back the table's own row and not an equal
    // copy.
    EXPECT_EQ(cat::find_factory_type(row.type), &row);
  }
  // Every name of the op type table below 5000 is a key; so is Transpose.
  for (const auto& [name, id] : OpsDict::OPS_MAP)
    if (id < 5000) {
      EXPECT_TRUE(keys.count(name)) << name;
    }
  EXPECT_TRUE(keys.count("Transpose"));
}

TEST(CatalogueFactoryTable, RowOrderAndFamilies) {
  auto table = cat::factory_table();
  // Ascending op type id, apart from rows 52, 59 and 60 (RealDiv, Transpose, Slice).
  const std::map<size_t, std::string_view> out_of_order{{51, "RealDiv"}, {58, "Transpose"}, {59, "Slice"}};
  int32_t last = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    // Skipped rows leave `last` unchanged, so the next row is compared with the id before the gap.
    // Setting last to Transpose's 10016 would fail every later row.
    if (auto it = out_of_order.find(i); it != out_of_order.end()) {
      EXPECT_EQ(table[i].type, it->second) << "row " << i + 1;
      continue;
    }
    EXPECT_GT(table[i].type_id, last) << "row " << i + 1 << " " << table[i].type;
    last = table[i].type_id;
  }
  EXPECT_EQ(table.front().type, "Placeholder");
  EXPECT_EQ(table.back().type, "Prod");

  std::map<int, int> per_family;
  // The eight family counts add up to 66, one per row.
  for (const cat::FactoryType& row : table) ++per_family[row.family];
  const std::map<int, int> expected{{6, 13}, {13, 1}, {14, 3}, {15, 14}, {16, 10}, {17, 4}, {18, 8}, {19, 13}};
  EXPECT_EQ(per_family, expected);

  struct Case { std::string_view type; int32_t id; int family; };
  for (const Case& c : {Case{"ValueCopy", 66, 6}, Case{"Transpose", 10016, 6}, Case{"RealDiv", 44, 15},
                        Case{"Slice", 46, 18}, Case{"Conv2D", 35, 13}, Case{"Pad", 67, 14}, Case{"Prod", 82, 17},
                        Case{"StopGradient", 70, 19}, Case{"Pow", 77, 16}}) {
    const cat::FactoryType* row = cat::find_factory_type(c.type);
    ASSERT_NE(row, nullptr) << c.type;
    EXPECT_EQ(row->type_id, c.id) << c.type;
    EXPECT_EQ(row->family, c.family) << c.type;
  }
}

// Wrong case, extra spaces, a port suffix, the empty text, internal types and a class name must
// all miss.
TEST(CatalogueFactoryTable, LookupIsExact) {
  for (const char* name : {"conv2d", "Conv2D ", " Conv2D", "Conv2D:0", "", "Softmax_1", "Log_1", "LoopWait",
                           "Conv2DAdd", "Moments", "MomentsMean", "MomentsVariance", "OpsConv2D"})
    EXPECT_EQ(cat::find_factory_type(name), nullptr) << '"' << name << '"';
}

}  // namespace
