/*
 * Holds a fixed catalogue of op classes and answers questions about their inheritance. A constant
 * table pairs each internal type name with its op type id and op class. A list built once on first
 * use records each class with its bases, op type, factory flag, subsystem number, members and
 * description. Name and type lookups scan that list in order, and lookup_order computes a C3
 * linearisation over the bases, on which derives_from and member_owner are built. So a class
 * missing from the list gives an empty order, false or null, while per-member descriptions come
 * from a separate table.
 */
#include "class_tree.h"

#include <algorithm>
#include <array>
#include <string>

#include "quarlix/core/errors.h"

namespace quarlix::catalogue {

namespace {

// Type name, op type id, op class.
constexpr std::array<InternalType, INTERNAL_TYPE_COUNT> INTERNAL_TABLE{{
    {"Softmax_1", 5001, "OpsSoftmaxSum"},
    {"Split_1", 5002, "OpsSplit_1"},
    {"Conv2D_1", 5003, "OpsConv2D_1"},
    {"MaxPool_1", 5004, "OpsMaxPool_1"},
    {"Softmax_2", 5005, "OpsSoftmaxMcu"},
    {"Softmax_3", 5006, "OpsSoftmaxDiv"},
    {"Softmax_4", 5007, "OpsSoftmaxMcu2"},
    {"TensorArrayV3_1", 5008, "OpsTensorArrayV3_1"},
    {"TensorArrayScatterV3_1", 5009, "OpsTensorArrayScatterV3_1"},
    {"Switch_1", 5010, "OpsSwitch_1"},
    {"LoopWait", 5011, "OpsLoopWait"},
    {"Merge_1", 5012, "OpsMerge_1"},
    {"Log_1", 5013, "OpsLogUpdate"},
    {"Unpack_1", 5014, "OpsUnpack_1"},
    {"Div_1", 5015, "OpsDiv_1"},
    {"Div_2", 5016, "OpsDiv_2"},
    {"Pow_1", 5017, "OpsPow_1"},
    {"Conv2DAdd", 8001, "OpsConv2DAdd"},
    {"Moments", 8002, "OpsMoments"},
    {"MomentsMean", 8003, "OpsMomentsMean"},
    {"MomentsVariance", 8004, "OpsMomentsVariance"},
}};

// The list is allocated once and never freed, so the returned reference stays valid even while
// other static objects are destroyed. Name and type lookups scan it front to back and stop at the
// first match, so list order decides which entry wins. Every class named in the internal table
// appears here with the table's type name as its op type and the factory flag false. Classes with
// no op type of their own, such as OpsBase, OpsArith and OpsFactory, carry an empty string.
const std::vector<OpClass>& tree() {
  // Name, bases, op type, factory type, subsystem, members defined, description.
  // Built on first use; never destroyed.
  static const std::vector<OpClass>& classes = *new std::vector<OpClass>{
      {"OpsBase", {}, "", false, 4,
       {"OPS_SEQUENCE", "FRAMES", "__init__", "__str__",
        // properties
        "ref_op", "ops_ref_self", "ops_ref_self.setter", "yk_expand_factory", "name", "need_expand",
        "op_id", "_index", "device", "input_num", "value", "hard_value", "hard_value.setter",
        "input_ops", "input_ops.setter", "output_ops", "output_ops.setter", "io_type",
        "io_type.setter", "group_id", "group_id.setter", "shape", "size", "type", "type_id",
        "npu_addr", "cpu_start_addr", "cpu_addr", "cpu_addr_type", "content_prepared",
        "tail_cmd_offset", "vacancy_info", "exe_info", "exe_info.setter", "cmd_level",
        "real_output_op", "real_output_op.setter",
        // aliases, merging, surgery, extras, program order
        "replace_ref_target_op", "reference_register", "reference_deregister", "can_be_merged",
        "insert", "extra_attr", "do_extra_func", "init", "gen_op_id",
        // compile hooks
        "gen_shape", "_input_op_shape_prepared", "prepare_content", "_update_prepared_info",
        "zv_expand_ops", "confirm_cpu_addr_type", "analyze_cmd_level",
        // emission, links, patching, execution marks
        "write_op_data", "write_op_cmd", "write_op_info", "_set_addr", "_get_addr",
        "set_next_exec_op", "fill_vacancy_data", "_calc_common_addr", "_calc_mcu_addr",
        "_calc_prepared_addr", "_write_op_info", "input_content_prepared", "set_exe_info"},
       {}},
      {"OpsPadBase", {"OpsBase"}, "", false, 13, {"__init__", "_padding_copy"}, {}},
      {"OpsRefBase", {"OpsBase"}, "", false, 4,
       {"__init__", "value", "hard_value", "hard_value.setter", "shape", "cpu_start_addr", "cpu_addr",
        "_calc_mcu_addr", "extra_attr", "do_extra_func"},
       {}},
      {"OpsLoopWait", {"OpsBase"}, "LoopWait", false, 19,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr", "set_next_exec_op",
        "fill_vacancy_data"},
       {}},
      {"OpsValueCopy", {"OpsBase"}, "ValueCopy", true, 6,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsPlaceholder", {"OpsBase"}, "Placeholder", true, 6,
       {"__init__", "gen_shape", "_calc_common_addr", "_calc_prepared_addr", "prepare_content"},
       {}},
      {"OpsConst", {"OpsBase"}, "Const", true, 6,
       {"_parse_attrs", "__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsIdentity", {"OpsRefBase"}, "Identity", true, 6,
       {"__init__", "content_prepared", "gen_shape", "prepare_content", "_calc_prepared_addr",
        "_calc_common_addr"},
       {}},
      {"OpsEnter", {"OpsIdentity"}, "Enter", true, 19, {"__init__"}, {}},
      {"OpsExit", {"OpsIdentity"}, "Exit", true, 19, {"__init__", "set_exe_info"}, {}},
      {"OpsNextIteration", {"OpsIdentity"}, "NextIteration", true, 19, {"__init__"}, {}},
      {"OpsLoopCond", {"OpsIdentity"}, "LoopCond", true, 19, {"__init__"}, {}},
      {"OpsStopGradient", {"OpsIdentity"}, "StopGradient", true, 19, {"__init__"}, {}},
      {"OpsMatMul", {"OpsBase"}, "MatMul", true, 14,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsArith", {"OpsBase"}, "", false, 15,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsAdd", {"OpsArith"}, "Add", true, 15, {"__init__", "can_be_merged", "merge"}, {}},
      {"OpsSub", {"OpsArith"}, "Sub", true, 15, {"__init__"}, {}},
      {"OpsMoments", {"OpsBase"}, "Moments", false, 17,
       {"__init__", "init", "gen_shape", "zv_expand_ops", "_calc_common_addr"},
       "A merged op that stands for TensorFlow's moments computation. Inputs: the data and the mean. "
       "Outputs: the mean and the variance."},
      {"OpsMomentsMean", {"OpsBase"}, "MomentsMean", false, 17,
       {"__init__", "gen_shape", "_calc_common_addr"},
       {}},
      {"OpsMomentsVariance", {"OpsBase"}, "MomentsVariance", false, 17,
       {"__init__", "gen_shape", "_calc_common_addr"},
       {}},
      {"OpsMul", {"OpsArith"}, "Mul", true, 15, {"__init__"}, {}},
      {"OpsBiasAdd", {"OpsArith"}, "BiasAdd", true, 15,
       {"_parse_attrs", "__init__", "can_be_merged", "merge"},
       {}},
      {"OpsMaclaurinSeries", {"OpsBase"}, "", false, 16, {"fitting_params", "_calc_common_addr"}, {}},
      {"OpsSoftmax", {"OpsMaclaurinSeries"}, "Softmax", true, 17,
       {"__init__", "gen_shape", "prepare_content", "zv_expand_ops", "_calc_common_addr"},
       "result = exp(x) / sum(exp(x))"},
      {"OpsSoftmaxSum", {"OpsBase"}, "Softmax_1", false, 17,
       {"__init__", "gen_shape", "zv_expand_ops", "_calc_common_addr"},
       "result = sum(x)"},
      {"OpsSoftmaxMcu", {"OpsBase"}, "Softmax_2", false, 17,
       {"__init__", "gen_shape", "zv_expand_ops", "_calc_common_addr", "set_next_exec_op"},
       "Moves the softmax sum result to the division step and points to the next command."},
      {"OpsSoftmaxDiv", {"OpsBase"}, "Softmax_3", false, 17,
       {"__init__", "gen_shape", "zv_expand_ops", "_calc_common_addr"},
       "result = x / const"},
      {"OpsSoftmaxMcu2", {"OpsRefBase"}, "Softmax_4", false, 17,
       {"__init__", "gen_shape", "_calc_common_addr"},
       "Points the softmax MCU step's next command to itself."},
      {"OpsSigmoid", {"OpsMaclaurinSeries"}, "Sigmoid", true, 16,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       "result = 1 / (1 + exp(-x))"},
      {"OpsTanh", {"OpsMaclaurinSeries"}, "Tanh", true, 16,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsRelu", {"OpsMaclaurinSeries"}, "Relu", true, 16,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsPow", {"OpsBase"}, "Pow", true, 16,
       {"__init__", "gen_shape", "prepare_content", "zv_expand_ops", "_calc_common_addr",
        "_calc_pow_maclarin_addr", "_gen_maclaurin_para"},
       {}},
      {"OpsPow_1", {"OpsBase"}, "Pow_1", false, 16,
       {"__init__", "gen_shape", "_calc_common_addr", "insert"},
       {}},
      {"OpsShape", {"OpsBase"}, "Shape", true, 6,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsFill", {"OpsBase"}, "Fill", true, 6,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsSliceBase", {"OpsBase"}, "", false, 18, {"__init__", "prepare_content", "_calc_common_addr"}, {}},
      {"OpsStridedSlice", {"OpsSliceBase"}, "StridedSlice", true, 18,
       {"_parse_attrs", "__init__", "gen_shape"},
       {}},
      {"OpsSlice", {"OpsSliceBase"}, "Slice", true, 18, {"__init__", "gen_shape"}, {}},
      {"OpsConcatBase", {"OpsBase"}, "", false, 18, {"gen_shape", "_calc_common_addr"}, {}},
      {"OpsConcat", {"OpsConcatBase"}, "Concat", true, 18,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsConcatV2", {"OpsConcatBase"}, "ConcatV2", true, 18,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsSplit", {"OpsBase"}, "Split", true, 18,
       {"_parse_attrs", "__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       "Input 0 names the dimension to split; input 1 is the data to split."},
      {"OpsSplit_1", {"OpsBase"}, "Split_1", false, 18,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsPack", {"OpsBase"}, "Pack", true, 18,
       {"_parse_attrs", "__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsConv2D", {"OpsPadBase"}, "Conv2D", true, 13,
       {"_parse_attrs", "__init__", "gen_shape", "prepare_content", "zv_expand_ops", "_calc_common_addr",
        "filter_transfer", "padding_optimize"},
       {}},
      {"OpsConv2DAdd", {"OpsConv2D", "OpsPadBase"}, "Conv2DAdd", false, 13,
       {"__init__", "init", "insert", "gen_shape", "prepare_content", "_calc_common_addr"},
       "A merged op: a convolution followed by an addition or by a bias addition. NCHW layout only."},
      {"OpsNCHW2NHWC", {"OpsBase"}, "", false, 13, {"gen_shape", "prepare_content", "_calc_common_addr"}, {}},
      {"OpsConv2D_1", {"OpsNCHW2NHWC"}, "Conv2D_1", false, 13, {"__init__", "prepare_content"}, {}},
      {"OpsMaxPool", {"OpsBase"}, "MaxPool", true, 14,
       {"_parse_attrs", "__init__", "gen_shape", "prepare_content", "zv_expand_ops", "_calc_common_addr"},
       {}},
      {"OpsMaxPool_1", {"OpsNCHW2NHWC"}, "MaxPool_1", false, 13, {"__init__", "prepare_content"}, {}},
      {"OpsRank", {"OpsBase"}, "Rank", true, 6,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsRange", {"OpsBase"}, "Range", true, 6,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsReshape", {"OpsRefBase"}, "Reshape", true, 6,
       {"__init__", "gen_shape", "prepare_content", "_calc_prepared_addr", "_calc_common_addr"},
       {}},
      {"OpsTranspose", {"OpsBase"}, "Transpose", true, 6,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsCast", {"OpsBase"}, "Cast", true, 6,
       {"_parse_attrs", "__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsSqueeze", {"OpsRefBase"}, "Squeeze", true, 6,
       {"_parse_attrs", "__init__", "gen_shape", "prepare_content", "_calc_prepared_addr",
        "_calc_common_addr"},
       {}},
      {"OpsMcuTwoInputs", {"OpsBase"}, "", false, 15,
       {"gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsLogicalAnd", {"OpsMcuTwoInputs"}, "LogicalAnd", true, 15, {"__init__"}, {}},
      {"OpsLogicalOr", {"OpsMcuTwoInputs"}, "LogicalOr", true, 15, {"__init__"}, {}},
      {"OpsLogicalXor", {"OpsMcuTwoInputs"}, "LogicalXor", true, 15, {"__init__"}, {}},
      {"OpsLogicalNot", {"OpsBase"}, "LogicalNot", true, 15,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsDiv", {"OpsMcuTwoInputs"}, "Div", true, 15,
       {"__init__", "gen_shape", "_calc_common_addr", "zv_expand_ops"},
       {}},
      {"OpsDiv_1", {"OpsBase"}, "Div_1", false, 15,
       {"__init__", "gen_shape", "_calc_common_addr", "set_next_exec_op"},
       "Moves 1/divisor into the filter operand of the next command (a scalar multiplication) and points to "
       "that next command."},
      {"OpsDiv_2", {"OpsRefBase"}, "Div_2", false, 15,
       {"__init__", "gen_shape", "_calc_common_addr"},
       "Points Div_1's next command to Div_1 itself."},
      {"OpsLess", {"OpsMcuTwoInputs"}, "Less", true, 15,
       {"__init__"},
       "Element-wise comparison: 1.0 for true, 0.0 for false. Both inputs broadcast."},
      {"OpsEqual", {"OpsMcuTwoInputs"}, "Equal", true, 15,
       {"__init__"},
       "Element-wise comparison: 1.0 for true, 0.0 for false. Both inputs broadcast."},
      {"OpsTensorArrayV3", {"OpsBase"}, "TensorArrayV3", true, 19,
       {"__init__", "gen_shape", "prepare_content", "_calc_prepared_addr", "_calc_common_addr"},
       {}},
      {"OpsTensorArrayV3_1", {"OpsRefBase"}, "TensorArrayV3_1", false, 19,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsTensorArrayWriteV3", {"OpsRefBase"}, "TensorArrayWriteV3", true, 19,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsTensorArrayReadV3", {"OpsRefBase"}, "TensorArrayReadV3", true, 19,
       {"__init__", "gen_shape", "prepare_content", "zv_expand_ops", "_calc_common_addr"},
       {}},
      {"OpsTensorArrayScatterV3", {"OpsRefBase"}, "TensorArrayScatterV3", true, 19,
       {"__init__", "gen_shape", "prepare_content", "zv_expand_ops", "_calc_common_addr"},
       {}},
      {"OpsTensorArrayScatterV3_1", {"OpsBase"}, "TensorArrayScatterV3_1", false, 19,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr", "insert"},
       "Hands the addresses of the scattered input's elements out to several ops so that the tensor array "
       "can point at these data: one such op is generated per element to hold its address."},
      {"OpsTensorArraySizeV3", {"OpsBase"}, "TensorArraySizeV3", true, 19,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsTensorArrayGatherV3", {"OpsBase"}, "TensorArrayGatherV3", true, 19,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsGather", {"OpsBase"}, "Gather", true, 18,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsReduce", {"OpsBase"}, "", false, 17,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsSum", {"OpsReduce"}, "Sum", true, 17, {"_parse_attrs", "__init__"}, {}},
      {"OpsReciprocal", {"OpsBase"}, "Reciprocal", true, 16,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsSquare", {"OpsBase"}, "Square", true, 16,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsRsqrt", {"OpsMaclaurinSeries"}, "Rsqrt", true, 16,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsNeg", {"OpsBase"}, "Neg", true, 16,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsPad", {"OpsPadBase"}, "Pad", true, 14,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsSwitch", {"OpsRefBase"}, "Switch", true, 19,
       {"__init__", "gen_shape", "prepare_content", "zv_expand_ops", "_calc_common_addr", "fill_vacancy_data",
        "_calc_prepared_addr"},
       {}},
      {"OpsSwitch_1", {"OpsRefBase"}, "Switch_1", false, 19,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr", "_calc_prepared_addr",
        "set_exe_info"},
       {}},
      {"OpsMerge", {"OpsBase"}, "Merge", true, 19,
       {"__init__", "gen_shape", "prepare_content", "zv_expand_ops", "_calc_common_addr", "set_exe_info"},
       {}},
      {"OpsMerge_1", {"OpsBase"}, "Merge_1", false, 19,
       {"__init__", "gen_shape", "prepare_content", "_calc_prepared_addr", "_calc_common_addr"},
       {}},
      {"OpsLog", {"OpsMaclaurinSeries"}, "Log", true, 16,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr", "zv_expand_ops"},
       {}},
      {"OpsLogUpdate", {"OpsRefBase"}, "Log_1", false, 16,
       {"__init__", "gen_shape", "_calc_common_addr"},
       {}},
      {"OpsRealDiv", {"OpsDiv"}, "RealDiv", true, 15, {"__init__"}, {}},
      {"OpsSqrt", {"OpsMaclaurinSeries"}, "Sqrt", true, 16,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsMean", {"OpsReduce"}, "Mean", true, 17, {"_parse_attrs", "__init__"}, {}},
      {"OpsExpandDims", {"OpsRefBase"}, "ExpandDims", true, 6,
       {"__init__", "gen_shape", "prepare_content", "_calc_prepared_addr", "_calc_common_addr"},
       {}},
      {"OpsSquaredDifference", {"OpsMcuTwoInputs"}, "SquaredDifference", true, 15,
       {"__init__", "prepare_content"},
       {}},
      {"OpsUnpack", {"OpsBase"}, "Unpack", true, 18,
       {"_parse_attrs", "__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsUnpack_1", {"OpsBase"}, "Unpack_1", false, 18,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsAddN", {"OpsBase"}, "AddN", true, 15,
       {"__init__", "gen_shape", "prepare_content", "_calc_common_addr"},
       {}},
      {"OpsProd", {"OpsReduce"}, "Prod", true, 17, {"_parse_attrs", "__init__", "_calc_common_addr"}, {}},
      {"OpsFactory", {}, "", false, 4, {"OPS_MAP", "get_op_by_type"}, {}},

  };
  // Each call returns the same vector.
  return classes;
}

// Descriptions of single members.
struct MemberDoc {
  // Views into string literals, which live for the whole program, so the table can be constexpr.
  std::string_view op_class;
  std::string_view member;
  std::string_view doc;
};
// A member with no entry here has no description.
constexpr std::array<MemberDoc, 1> MEMBER_DOCS{{
    {"OpsConv2D", "padding_optimize", "Return bias_info"},
}};

}  // namespace

// A view over the constant table; it stays valid for the program's life.
std::span<const InternalType> internal_types() { return INTERNAL_TABLE; }

const std::vector<OpClass>& class_tree() { return tree(); }

const OpClass* find_class(std::string_view name) {
  // Linear scan; only the first class with the name is returned.
  for (const OpClass& c : tree())
    if (c.name == name) return &c;
  // Unknown names give null, which lookup_order turns into an empty order.
  return nullptr;
}

const OpClass* find_class_by_type(std::string_view op_type) {
  // Several abstract classes carry an empty op type, so without this check an empty query would
  // return OpsBase, the first of them.
  if (op_type.empty()) return nullptr;
  for (const OpClass& c : tree())
    if (c.op_type == op_type) return &c;
  return nullptr;
}

// Example, for OpsConv2DAdd, the one class here with two bases: the sequences are [OpsConv2D,
// OpsPadBase, OpsBase], [OpsPadBase, OpsBase] and the base list [OpsConv2D, OpsPadBase]. OpsConv2D
// heads a sequence and sits in no tail, so it comes next. Then comes OpsPadBase, which now appears
// only as a head, and last OpsBase, giving OpsConv2DAdd, OpsConv2D, OpsPadBase, OpsBase.
std::vector<std::string_view> lookup_order(std::string_view class_name) {
  // C3 linearisation: the class, then the merge of its bases' orders and the
  // list of its bases, so that every class precedes its bases and the bases
  // keep their listed order.
  const OpClass* c = find_class(class_name);
  // A known class always yields at least its own name, so an empty order means the class is not in
  // the list.
  if (c == nullptr) return {};
  std::vector<std::vector<std::string_view>> seqs;
  // Each base is resolved recursively into its own full order.
  for (std::string_view base : c->bases) {
    std::vector<std::string_view> order = lookup_order(base);
    // An unknown base is reported as a bug in the table instead of being left out of the order.
    if (order.empty()) throw CompileError("[BUG] op class " + std::string(class_name) +
                                          " names an unknown base " + std::string(base));
    seqs.push_back(std::move(order));
  }
  // The list of direct bases joins the merge so that their listed order also holds in the result.
  seqs.push_back(c->bases);
  std::vector<std::string_view> result{c->name};
  for (;;) {
    // Exhausted sequences are dropped; when none remain, every class has been placed.
    std::erase_if(seqs, [](const auto& s) { return s.empty(); });
    if (seqs.empty()) return result;
    std::string_view next;
    // The first head, in sequence order, that sits in no sequence's tail is taken. A head still
    // found in some tail must come after a class that has not yet been placed.
    for (const auto& s : seqs) {
      std::string_view head = s.front();
      bool in_tail = std::any_of(seqs.begin(), seqs.end(), [&](const auto& other) {
        // begin() + 1 skips each sequence's head; it is in range because empty sequences were just
        // removed.
        return std::find(other.begin() + 1, other.end(), head) != other.end();
      });
      if (!in_tail) {
        next = head;
        break;
      }
    }
    // No usable head means the base orders contradict each other. An empty view serves as "none
    // found", since no class name in the list is empty.
    if (next.empty())
      throw CompileError("[BUG] op class " + std::string(class_name) + " has no consistent lookup order");
    result.push_back(next);
    // The chosen class leaves the front of every sequence it heads; it sits in no tail, so no copy
    // of it remains.
    for (auto& s : seqs)
      if (s.front() == next) s.erase(s.begin());
  }
}

// A class's own name leads its order, so every known class derives from itself, and an unknown
// class derives from nothing.
bool derives_from(std::string_view class_name, std::string_view base_name) {
  std::vector<std::string_view> order = lookup_order(class_name);
  return std::find(order.begin(), order.end(), base_name) != order.end();
}

// Walks the lookup order and returns the first class that lists the member. For gen_shape on
// OpsRealDiv, OpsRealDiv lists only __init__, so the owner is OpsDiv, ahead of OpsMcuTwoInputs and
// OpsBase.
const OpClass* member_owner(std::string_view class_name, std::string_view member) {
  for (std::string_view name : lookup_order(class_name)) {
    // Every name in the order came from a successful lookup, since unknown bases throw, so c is
    // never null here.
    const OpClass* c = find_class(name);
    if (std::find(c->members.begin(), c->members.end(), member) != c->members.end()) return c;
  }
  // Also reached for an unknown class, whose order is empty.
  return nullptr;
}

// Exact match on class and member, with no walk through the bases: asking OpsConv2DAdd for
// padding_optimize finds nothing, although member_owner would name OpsConv2D as its owner.
std::string_view member_doc(std::string_view class_name, std::string_view member) {
  for (const MemberDoc& d : MEMBER_DOCS)
    if (d.op_class == class_name && d.member == member) return d.doc;
  // No entry gives an empty view.
  return {};
}

}  // namespace quarlix::catalogue
