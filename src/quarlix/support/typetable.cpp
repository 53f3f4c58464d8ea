/*
 * Defines the op type table and its two lookups, both of which read the one constant std::map,
 * ordered by name.
 */
#include "quarlix/support/typetable.h"

namespace quarlix {

// The transparent std::less<> comparator lets get_op_type_id search with a string_view without
// building a std::string. Ids are not contiguous: 43 and 45 are skipped, and the entries from 5001
// on form separate groups.
const OpsDict::Map OpsDict::OPS_MAP = {
    {"Placeholder", 16},
    {"Const", 17},
    {"Identity", 18},
    {"MatMul", 19},
    {"Add", 20},
    {"Sub", 21},
    {"Mul", 22},
    {"Div", 23},
    {"Softmax", 24},
    {"Sigmoid", 25},
    {"Tanh", 26},
    {"Relu", 27},
    {"Shape", 28},
    {"Fill", 29},
    {"StridedSlice", 30},
    {"Concat", 31},
    {"BiasAdd", 32},
    {"Split", 33},
    {"Pack", 34},
    {"Conv2D", 35},
    {"MaxPool", 36},
    {"Rank", 37},
    {"Range", 38},
    {"Reshape", 39},
    {"Gather", 40},
    {"ConcatV2", 41},
    {"Sum", 42},
    {"RealDiv", 44},
    {"Slice", 46},
    {"Cast", 47},
    {"Squeeze", 48},
    {"Less", 49},
    {"Reciprocal", 50},
    {"Square", 51},
    {"Rsqrt", 52},
    {"Neg", 53},
    {"TensorArrayV3", 54},
    {"TensorArrayWriteV3", 55},
    {"TensorArrayReadV3", 56},
    {"TensorArrayScatterV3", 57},
    {"TensorArraySizeV3", 58},
    {"TensorArrayGatherV3", 59},
    {"Switch", 60},
    {"Merge", 61},
    {"Enter", 62},
    {"Exit", 63},
    {"LoopCond", 64},
    {"NextIteration", 65},
    {"ValueCopy", 66},
    {"Pad", 67},
    {"Log", 68},
    {"Equal", 69},
    {"StopGradient", 70},
    {"Sqrt", 71},
    {"Mean", 72},
    {"ExpandDims", 73},
    {"SquaredDifference", 74},
    {"Unpack", 75},
    {"AddN", 76},
    {"Pow", 77},
    {"LogicalAnd", 78},
    {"LogicalOr", 79},
    {"LogicalXor", 80},
    {"LogicalNot", 81},
    {"Prod", 82},
    {"Softmax_1", 5001},
    {"Split_1", 5002},
    {"Conv2D_1", 5003},
    {"MaxPool_1", 5004},
    {"Softmax_2", 5005},
    {"Softmax_3", 5006},
    {"Softmax_4", 5007},
    {"TensorArrayV3_1", 5008},
    {"TensorArrayScatterV3_1", 5009},
    {"Switch_1", 5010},
    {"LoopWait", 5011},
    {"Merge_1", 5012},
    {"Log_1", 5013},
    {"Unpack_1", 5014},
    {"Div_1", 5015},
    {"Div_2", 5016},
    {"Pow_1", 5017},
    {"Conv2DAdd", 8001},
    {"Moments", 8002},
    {"MomentsMean", 8003},
    {"MomentsVariance", 8004},
    {"Transpose", 10016},
};

// One O(log n) search for the exact name; a name that differs only in case gives no value.
std::optional<int32_t> OpsDict::get_op_type_id(std::string_view name) {
  auto it = OPS_MAP.find(name);
  if (it == OPS_MAP.end()) return std::nullopt;
  return it->second;
}

// Names come out in the map's order, sorted by name and not by id.
std::vector<std::string> OpsDict::get_tf_ops() {
  std::vector<std::string> names;
  for (const auto& [name, id] : OPS_MAP) {
    // The id test keeps the 16..82 range and drops every compiler-made, merged and Transpose
    // entry; "ValueCopy" (66) is the one name below 5000 that is excluded by name.
    if (id < 5000 && name != "ValueCopy") names.push_back(name);
  }
  return names;
}

}  // namespace quarlix
