/*
 * Static catalogue of supported node types. Each constant row gives the GraphDef type name, the op
 * class name, a numeric op type id and a family number. factory_table exposes the rows in table
 * order. find_factory_type looks one up by its exact type name with a linear scan, returning a
 * pointer into the static table or null.
 */
#include "quarlix/ops/catalogue/catalogue.h"

#include <array>

namespace quarlix::catalogue {

namespace {

// Type name, op class, op type id, family.
constexpr std::array<FactoryType, FACTORY_TYPE_COUNT> FACTORY_TABLE{{
    {"Placeholder", "OpsPlaceholder", 16, 6},
    {"Const", "OpsConst", 17, 6},
    {"Identity", "OpsIdentity", 18, 6},
    {"MatMul", "OpsMatMul", 19, 14},
    {"Add", "OpsAdd", 20, 15},
    {"Sub", "OpsSub", 21, 15},
    {"Mul", "OpsMul", 22, 15},
    {"Div", "OpsDiv", 23, 15},
    {"Softmax", "OpsSoftmax", 24, 17},
    {"Sigmoid", "OpsSigmoid", 25, 16},
    {"Tanh", "OpsTanh", 26, 16},
    {"Relu", "OpsRelu", 27, 16},
    {"Shape", "OpsShape", 28, 6},
    {"Fill", "OpsFill", 29, 6},
    {"StridedSlice", "OpsStridedSlice", 30, 18},
    {"Concat", "OpsConcat", 31, 18},
    {"BiasAdd", "OpsBiasAdd", 32, 15},
    {"Split", "OpsSplit", 33, 18},
    {"Pack", "OpsPack", 34, 18},
    {"Conv2D", "OpsConv2D", 35, 13},
    {"MaxPool", "OpsMaxPool", 36, 14},
    {"Rank", "OpsRank", 37, 6},
    {"Range", "OpsRange", 38, 6},
    {"Reshape", "OpsReshape", 39, 6},
    {"Gather", "OpsGather", 40, 18},
    {"ConcatV2", "OpsConcatV2", 41, 18},
    {"Sum", "OpsSum", 42, 17},
    {"Cast", "OpsCast", 47, 6},
    {"Squeeze", "OpsSqueeze", 48, 6},
    {"Less", "OpsLess", 49, 15},
    {"Reciprocal", "OpsReciprocal", 50, 16},
    {"Square", "OpsSquare", 51, 16},
    {"Rsqrt", "OpsRsqrt", 52, 16},
    {"Neg", "OpsNeg", 53, 16},
    {"TensorArrayV3", "OpsTensorArrayV3", 54, 19},
    {"TensorArrayWriteV3", "OpsTensorArrayWriteV3", 55, 19},
    {"TensorArrayReadV3", "OpsTensorArrayReadV3", 56, 19},
    {"TensorArrayScatterV3", "OpsTensorArrayScatterV3", 57, 19},
    {"TensorArraySizeV3", "OpsTensorArraySizeV3", 58, 19},
    {"TensorArrayGatherV3", "OpsTensorArrayGatherV3", 59, 19},
    {"Switch", "OpsSwitch", 60, 19},
    {"Merge", "OpsMerge", 61, 19},
    {"Enter", "OpsEnter", 62, 19},
    {"Exit", "OpsExit", 63, 19},
    {"LoopCond", "OpsLoopCond", 64, 19},
    {"NextIteration", "OpsNextIteration", 65, 19},
    {"ValueCopy", "OpsValueCopy", 66, 6},
    {"Pad", "OpsPad", 67, 14},
    {"Log", "OpsLog", 68, 16},
    {"Equal", "OpsEqual", 69, 15},
    {"StopGradient", "OpsStopGradient", 70, 19},
    {"RealDiv", "OpsRealDiv", 44, 15},
    {"Sqrt", "OpsSqrt", 71, 16},
    {"Mean", "OpsMean", 72, 17},
    {"ExpandDims", "OpsExpandDims", 73, 6},
    {"SquaredDifference", "OpsSquaredDifference", 74, 15},
    {"Unpack", "OpsUnpack", 75, 18},
    {"AddN", "OpsAddN", 76, 15},
    {"Transpose", "OpsTranspose", 10016, 6},
    {"Slice", "OpsSlice", 46, 18},
    {"Pow", "OpsPow", 77, 16},
    {"LogicalAnd", "OpsLogicalAnd", 78, 15},
    {"LogicalOr", "OpsLogicalOr", 79, 15},
    {"LogicalXor", "OpsLogicalXor", 80, 15},
    {"LogicalNot", "OpsLogicalNot", 81, 15},
    {"Prod", "OpsProd", 82, 17},
}};

}  // namespace

// The span views the static array itself, so it stays valid for the whole program and no row is
// copied.
std::span<const FactoryType> factory_table() { return FACTORY_TABLE; }

// The whole name must match, case included, and the first matching row wins. Example: "Concat"
// returns the Concat row with id 31, never ConcatV2; an unknown name such as "Exp" scans all 66
// rows and gives null.
const FactoryType* find_factory_type(std::string_view type) {
  for (const FactoryType& row : FACTORY_TABLE)
    if (row.type == type) return &row;
  return nullptr;
}

}  // namespace quarlix::catalogue
