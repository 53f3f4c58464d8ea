// Control flow and tensor arrays:
//
//   OpsSwitch           "Switch"                 passes its data to one of two branches
//   OpsSwitch_1         "Switch_1"               one output port of a Switch (companion)
//   OpsMerge            "Merge"                  joins branches, or heads a while loop
//   OpsMerge_1          "Merge_1"                branch flag spliced after each Merge input
//   OpsEnter            "Enter"                  a value enters a loop frame (alias)
//   OpsExit             "Exit"                   a value leaves a loop frame (alias)
//   OpsNextIteration    "NextIteration"          the loop's back edge (alias)
//   OpsLoopCond         "LoopCond"               the loop predicate (alias)
//   OpsStopGradient     "StopGradient"           a plain alias
//   OpsLoopWait         "LoopWait"               waits before a run-time Switch
//   OpsTensorArrayV3    "TensorArrayV3"          a tensor array's buffer
//   OpsTensorArrayV3_1  "TensorArrayV3_1"        the array's flow output (companion)
//   OpsTensorArrayWriteV3 / ReadV3 / SizeV3 / GatherV3 / ScatterV3 (+ ScatterV3_1 per row)
//
// The control ops' types are named once, in ops/core/op_type_names.h: the
// sequencer tells these ops apart by the same names.
//
// A tensor array is described at compile time by its element count and its
// element shape, which the first write or scatter fixes. The description
// lives in the array op; every op that takes the array as its handle finds
// it by following the handle's chain of aliases (tensor_array_of).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarlix/ops/core/op_type_names.h"
#include "quarlix/ops/core/ops_base.h"
#include "quarlix/ops/core/ops_ref_base.h"
#include "quarlix/ops/families/shape/shape_ops.h"

namespace quarlix {

// The execution marks as kept texts: control ops set and compare them as
// numbers, with no text looked up.
namespace exemark {
inline constexpr TextLiteral kExe{"exe"};
inline constexpr TextLiteral kNoExe{"no_exe"};
inline constexpr TextLiteral kUnknown{"unknown"};
static_assert(kExe.view() == opvocab::EXE && kNoExe.view() == opvocab::NO_EXE &&
              kUnknown.view() == opvocab::EXE_UNKNOWN);
}  // namespace exemark

// ------------------------------------------------------------------ conditionals

class OpsSwitch : public OpsRefBase {
 public:
  OpsSwitch(const std::string& name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  // Prepared only while its data still is (see switch_ops.cpp).
  bool content_prepared() const override;
  std::optional<OpList> zv_expand_ops() override;
  void _calc_common_addr(int need_append) override;
  // The patch step; the flag of the base hook is not used.
  void fill_vacancy_data(bool need_fill = false) override;
  void _calc_prepared_addr() override;

  // The predicate's marks below, as extra attributes: whether it is known
  // while compiling, and then the port taken (1: true), which the sequencer
  // follows out of a Switch that writes no command. Other names as an alias
  // answers them.
  static constexpr std::string_view kConditionPrepared = "condition_prepared";
  static constexpr std::string_view kConditionBranch = "condition_branch";
  Value extra_attr(const std::string& name) const override;

  // Whether the predicate is a compile-time constant.
  bool condition_prepared() const { return _condition_prepared; }

  // Where a walk for a fixed predicate (switch_ops.cpp) through a port of
  // this Switch ends: the op whose value its data input passes on while
  // compiling, or null where the device decides. Nothing until a walk has
  // passed. A walk passes only where everything it walks through is shaped,
  // and so prepared for good: the answer holds for the rest of the
  // preparation.
  std::optional<const OpsBase*> passes_on() const { return _passes_on; }
  void remember_passes_on(const OpsBase* end) const { _passes_on = end; }

 private:
  mutable std::optional<const OpsBase*> _passes_on;
  // Set once the predicate is known while compiling, with the branch taken.
  bool _condition_prepared = false;
  bool _condition_branch = false;
};

class OpsSwitch_1 : public OpsRefBase {
 public:
  OpsSwitch_1(const std::string& name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  // Prepared only while its Switch still is.
  bool content_prepared() const override;
  void _calc_common_addr(int need_append) override;
  void _calc_prepared_addr() override;
  bool set_exe_info() override;
  // "aux" is the port; other names as an alias answers them.
  Value extra_attr(const std::string& name) const override;

  // The output port this companion stands for.
  int64_t port() const { return _port; }

 private:
  // (Held here rather than in the extra attributes: one companion per
  // port of every Switch.)
  int64_t _port = 0;
};

class OpsMerge : public OpsBase {
 public:
  OpsMerge(const std::string& name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  std::optional<OpList> zv_expand_ops() override;
  void _calc_common_addr(int need_append) override;
  bool set_exe_info() override;
  // For a loop's head Merge: refuses a loop variable whose next value (a
  // back edge shaped already) has a shape other than its start's.
  void refuse_changing_shape() const;

 private:
  // A conditional's Merge: the shape of the inputs that may run, once every
  // input is shaped and marked (false until then).
  bool conditional_shape();
  // For a loop's head Merge: the copy its back edge in input slot `slot`
  // reads from when the next value is the buffer of another head Merge of
  // the loop that takes its next value first (null: none needed).
  OpPtr copy_next_value(std::size_t slot);
};

class OpsMerge_1 : public OpsBase {
 public:
  // (Made by expansions, which hand over a name they built; the factory
  // function of the class passes a name to copy.)
  OpsMerge_1(std::string&& name, const AttrMap* attrs);
  OpsMerge_1(const std::string& name, const AttrMap* attrs) : OpsMerge_1(std::string(name), attrs) {}
  // Placed after its producer without taking over the producer's aliases:
  // they keep reading the producer's data, not the flag.
  void init(const OpList& input_ops, const OpList& output_ops, const OpPtr& relative_op,
            std::string_view position) override;
  // Takes the place of its producer in one input slot of its Merge (`_slot`)
  // only: a Merge reading one producer in several slots has a flag in each.
  void insert(const OpList& input_ops, const OpList& output_ops) override;
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_prepared_addr() override;
  void _calc_common_addr(int need_append) override;

  // What init does for a flag between `producer` and its Merge, placed
  // right after `after`.
  void splice(const OpPtr& producer, const OpPtr& merge, const OpPtr& after);

  // The Merge's input slot this flag stands in.
  std::size_t _slot = 0;

 private:
  // Stands in slot `_slot` of `merge` in place of `producer`.
  void link(OpPtr producer, OpPtr merge);
};

// ------------------------------------------------------------------ loops

class OpsEnter : public OpsIdentity {
 public:
  OpsEnter(const std::string& name, const AttrMap* attrs);
};

class OpsExit : public OpsIdentity {
 public:
  OpsExit(const std::string& name, const AttrMap* attrs);
  bool set_exe_info() override;

  // The Enter of the Exit's frame, bound at construction.
  OpPtr _enter_op;
};

class OpsNextIteration : public OpsIdentity {
 public:
  OpsNextIteration(const std::string& name, const AttrMap* attrs);
  // The alias's shape, which must be that of the loop variable it feeds.
  bool gen_shape() override;
};

class OpsLoopCond : public OpsIdentity {
 public:
  OpsLoopCond(const std::string& name, const AttrMap* attrs);
};

class OpsStopGradient : public OpsIdentity {
 public:
  OpsStopGradient(const std::string& name, const AttrMap* attrs);
};

class OpsLoopWait : public OpsBase {
 public:
  // (Made by the Switch expansion, which hands over the name it built; the
  // factory function of the class passes a name to copy.)
  OpsLoopWait(std::string&& name, const AttrMap* attrs);
  OpsLoopWait(const std::string& name, const AttrMap* attrs) : OpsLoopWait(std::string(name), attrs) {}
  // Placed right before the run-time Switch `sw`, as its last input.
  void place_before(const OpPtr& sw);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
  void set_next_exec_op(const OpPtr& op) override;
  // The patch step; the flag of the base hook is not used.
  void fill_vacancy_data(bool need_fill = false) override;

  // NPU offset of the op executed after the wait (-1 until linked).
  int64_t _exit_loop_offset = -1;
};

// The frame of a loop op: its name up to its last "/", or the whole name.
std::string loop_frame_name(const std::string& op_name);
// The same as a view into `op_name`.
std::string_view loop_frame_of(std::string_view op_name);

// ------------------------------------------------------------------ tensor arrays

class OpsTensorArrayV3 : public OpsBase {
 public:
  OpsTensorArrayV3(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_prepared_addr() override;
  void _calc_common_addr(int need_append) override;

  bool _dynamic_size = false;
  // The element count N, from the size input (valid once shaped).
  int64_t _array_size = 0;
  // The element shape; absent until a write or scatter fixes it. An empty
  // shape counts as not fixed.
  std::optional<Shape> _element_shape;
};

class OpsTensorArrayV3_1 : public OpsRefBase {
 public:
  OpsTensorArrayV3_1(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
};

class OpsTensorArrayWriteV3 : public OpsRefBase {
 public:
  OpsTensorArrayWriteV3(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
};

class OpsTensorArrayReadV3 : public OpsRefBase {
 public:
  OpsTensorArrayReadV3(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  std::optional<OpList> zv_expand_ops() override;
  void _calc_common_addr(int need_append) override;
  // A read owns no data and aliases nothing: it has no CPU address.
  int64_t cpu_start_addr() const override;
  int64_t cpu_addr() const override;
  const OpsBase* alias_step(AliasChain chain) const override;
};

class OpsTensorArraySizeV3 : public OpsBase {
 public:
  OpsTensorArraySizeV3(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
};

class OpsTensorArrayGatherV3 : public OpsBase {
 public:
  OpsTensorArrayGatherV3(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
};

class OpsTensorArrayScatterV3 : public OpsRefBase {
 public:
  OpsTensorArrayScatterV3(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  std::optional<OpList> zv_expand_ops() override;
  void _calc_common_addr(int need_append) override;
};

class OpsTensorArrayScatterV3_1 : public OpsBase {
 public:
  OpsTensorArrayScatterV3_1(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
  void insert(const OpList& input_ops, const OpList& output_ops) override;

  // The row of the scattered value this companion hands to the array.
  int64_t _aux = 0;
};

// The array op a handle stands for: the handle itself, or the op at the end
// of its chain of aliases. Fails with "[ERROR] ..." naming `user` when the
// handle is no tensor array.
OpsTensorArrayV3& tensor_array_of(const OpsBase& user, const OpsBase& handle);

// The number after the first ":" of an op name (0 without one).
int64_t companion_index(const std::string& op_name);

}  // namespace quarlix
