/*
 * Checks the op-type table against kTable, an independent copy: every name has its id, ids are
 * unique and lie in four ranges, and lookups of names not in the table find nothing. The
 * TensorFlow op list is checked to be the graph-level types alone.
 */
#include "quarlix/support/typetable.h"

#include <set>

#include <gtest/gtest.h>

namespace quarlix {
namespace {

// The whole table, written out once more by id so a transcription slip in
// either copy shows up.
const std::vector<std::pair<const char*, int32_t>> kTable = {
    {"Placeholder", 16}, {"Const", 17}, {"Identity", 18}, {"MatMul", 19},
    {"Add", 20}, {"Sub", 21}, {"Mul", 22}, {"Div", 23}, {"Softmax", 24}, {"Sigmoid", 25},
    {"Tanh", 26}, {"Relu", 27}, {"Shape", 28}, {"Fill", 29},
    {"StridedSlice", 30}, {"Concat", 31}, {"BiasAdd", 32}, {"Split", 33}, {"Pack", 34},
    {"Conv2D", 35}, {"MaxPool", 36}, {"Rank", 37}, {"Range", 38}, {"Reshape", 39},
    {"Gather", 40}, {"ConcatV2", 41}, {"Sum", 42}, {"RealDiv", 44}, {"Slice", 46},
    {"Cast", 47}, {"Squeeze", 48}, {"Less", 49},
    {"Reciprocal", 50}, {"Square", 51}, {"Rsqrt", 52}, {"Neg", 53}, {"TensorArrayV3", 54},
    {"TensorArrayWriteV3", 55}, {"TensorArrayReadV3", 56}, {"TensorArrayScatterV3", 57},
    {"TensorArraySizeV3", 58}, {"TensorArrayGatherV3", 59},
    {"Switch", 60}, {"Merge", 61}, {"Enter", 62}, {"Exit", 63}, {"LoopCond", 64},
    {"NextIteration", 65}, {"ValueCopy", 66}, {"Pad", 67}, {"Log", 68}, {"Equal", 69},
    {"StopGradient", 70}, {"Sqrt", 71}, {"Mean", 72}, {"ExpandDims", 73},
    {"SquaredDifference", 74}, {"Unpack", 75}, {"AddN", 76}, {"Pow", 77}, {"LogicalAnd", 78},
    {"LogicalOr", 79},
    {"LogicalXor", 80}, {"LogicalNot", 81}, {"Prod", 82},
    {"Softmax_1", 5001}, {"Split_1", 5002}, {"Conv2D_1", 5003}, {"MaxPool_1", 5004},
    {"Softmax_2", 5005}, {"Softmax_3", 5006}, {"Softmax_4", 5007}, {"TensorArrayV3_1", 5008},
    {"TensorArrayScatterV3_1", 5009},
    {"Switch_1", 5010}, {"LoopWait", 5011}, {"Merge_1", 5012}, {"Log_1", 5013},
    {"Unpack_1", 5014}, {"Div_1", 5015}, {"Div_2", 5016}, {"Pow_1", 5017},
    {"Conv2DAdd", 8001}, {"Moments", 8002}, {"MomentsMean", 8003}, {"MomentsVariance", 8004},
    {"Transpose", 10016},
};

TEST(OpsDict, EveryNameHasItsId) {
  // Both sizes are checked because the loop only looks up kTable's names; an extra entry in
  // OPS_MAP shows up only as a size difference.
  ASSERT_EQ(kTable.size(), 87u);
  EXPECT_EQ(OpsDict::OPS_MAP.size(), 87u);
  for (const auto& [name, id] : kTable) {
    EXPECT_EQ(OpsDict::get_op_type_id(name), std::optional<int32_t>(id)) << name;
  }
}

TEST(OpsDict, IdsAreUniqueAndInTheirRanges) {
  std::set<int32_t> ids;
  int first = 0, expansion = 0, merged = 0, transpose = 0;
  for (const auto& [name, id] : OpsDict::OPS_MAP) {
    // insert returns false on a repeated id, which catches two names sharing one id.
    EXPECT_TRUE(ids.insert(id).second) << "id " << id << " given twice";
    // 43 and 45 are the two gaps in the first range, so 16..82 holds 67 − 2 = 65 ids.
    EXPECT_NE(id, 43) << name;
    EXPECT_NE(id, 45) << name;
    if (id >= 16 && id <= 82) ++first;
    else if (id >= 5001 && id <= 5017) ++expansion;
    else if (id >= 8001 && id <= 8004) ++merged;
    else if (id == 10016) ++transpose;
    else ADD_FAILURE() << name << " has id " << id << " outside the four ranges";
  }
  // 65 + 17 + 4 + 1 = 87, matching the table's total, so no id is left out of the ranges.
  EXPECT_EQ(first, 65);
  EXPECT_EQ(expansion, 17);
  EXPECT_EQ(merged, 4);
  EXPECT_EQ(transpose, 1);
}

TEST(OpsDict, UnknownNamesHaveNoId) {
  // Lookup is exact: case, surrounding spaces and unlisted suffixes all miss.
  for (const char* name : {"transpose", "", "TRANSPOSE", "Transpose ", " Relu", "Conv2d",
                           "Softmax_5", "Relu6"}) {
    EXPECT_FALSE(OpsDict::get_op_type_id(name).has_value()) << '"' << name << '"';
  }
  // A name with an embedded NUL is not its prefix.
  EXPECT_FALSE(OpsDict::get_op_type_id(std::string_view("Add\0", 4)).has_value());
}

TEST(OpsDict, TfOpsAreTheGraphTypesWithoutValueCopyAndTranspose) {
  // 64 names are the 65 first-range ids minus ValueCopy; Transpose sits in its own range.
  const std::vector<std::string> tf_ops = OpsDict::get_tf_ops();
  const std::set<std::string> names(tf_ops.begin(), tf_ops.end());
  EXPECT_EQ(tf_ops.size(), 64u);
  // A set of the same size as the vector shows the list has no repeats.
  EXPECT_EQ(names.size(), 64u);
  EXPECT_TRUE(names.count("Placeholder"));
  EXPECT_TRUE(names.count("Prod"));
  EXPECT_FALSE(names.count("ValueCopy"));
  EXPECT_FALSE(names.count("Transpose"));
  for (const std::string& name : names) {
    const auto id = OpsDict::get_op_type_id(name);
    ASSERT_TRUE(id.has_value()) << name;
    // Every id is below 5000, so no expansion or merged type is listed.
    EXPECT_LT(*id, 5000) << name;
  }
}

}  // namespace
}  // namespace quarlix
