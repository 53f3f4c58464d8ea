// Slicing, joining and splitting ops:
//
//   OpsSliceBase     common base of the two slices: folding, the view into
//                    the data input's buffer, or one MCU command whose
//                    parameter words are the slice description
//   OpsSlice         "Slice"        start and size per axis
//   OpsStridedSlice  "StridedSlice" begin, end, stride and five bit masks
//   OpsConcatBase    common base of the concatenations: shape checks and one
//                    NPU matrix copy per data input
//   OpsConcat        "Concat"       axis first, then the data
//   OpsConcatV2      "ConcatV2"     the data, then the axis
//   OpsSplit         "Split"        equal parts along an axis, all in one
//                    buffer (or a view of its data input)
//   OpsSplit_1       "Split_1"      the companion of one output port of a
//                                   Split: a view of its part
//   OpsUnpack        "Unpack"       the slices along an axis, all in one
//                    buffer (or a view of its input)
//   OpsUnpack_1      "Unpack_1"     the companion of one output port of an
//                                   Unpack: a view of its part
//   OpsPack          "Pack"         stacks its inputs along a new axis
//   OpsGather        "Gather"       rows of a constant by constant indices,
//                                   only ever folded
//
// An op whose own data is a model output never becomes a view: it writes its
// data into the output region (its MCU command, or, for a port companion,
// one NPU matrix copy of its part).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarlix/ops/core/ops_base.h"

namespace quarlix {

class OpsSliceBase : public OpsBase {
 public:
  OpsSliceBase(std::string name, const AttrMap* attrs);
  // Folds the selected elements when every input is a compile-time value.
  void prepare_content() override;
  // A view where the selection is one contiguous block of the data input's
  // buffer, else one MCU command.
  void _calc_common_addr(int need_append) override;

  // Whether the description selects one contiguous block (the view test
  // without the exclusions); `m` receives the first axis that takes more
  // than one element, or the axis count when there is none.
  bool contiguous(std::size_t& m) const;

  // The slice description, one entry per axis (set by the subclass's
  // gen_shape): start, exclusive stop (-1: past index 0 going down), step,
  // the data input's axis length and the number of elements taken.
  std::vector<int64_t> _begin;
  std::vector<int64_t> _end;
  std::vector<int64_t> _step;
  OpPtr _data_op;
  std::vector<int64_t> _data_shape;
  std::vector<int64_t> _no_shrink_shape;
};

class OpsSlice : public OpsSliceBase {
 public:
  OpsSlice(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
};

class OpsStridedSlice : public OpsSliceBase {
 public:
  OpsStridedSlice(std::string name, const AttrMap* attrs);
  // Reads the five masks; a failed read prints "parse error: ..." and leaves
  // that mask and the following ones unset. Refuses an ellipsis together
  // with new axes, and negative masks.
  void _parse_attrs();
  bool gen_shape() override;

  std::optional<int64_t> _begin_mask;
  std::optional<int64_t> _end_mask;
  std::optional<int64_t> _ellipsis_mask;
  std::optional<int64_t> _new_axis_mask;
  std::optional<int64_t> _shrink_axis_mask;

 private:
  int64_t mask(const std::optional<int64_t>& m, const char* key) const;
};

class OpsConcatBase : public OpsBase {
 public:
  using OpsBase::OpsBase;
  using OpsBase::gen_shape;
  using OpsBase::_calc_common_addr;
  // Checks the data inputs against each other along the axis the axis op
  // gives and sets the output shape and size; false while an input has no
  // shape.
  bool gen_shape(const OpsBase& axis_op, std::span<const OpPtr> data_ops);
  // One NPU matrix copy per data op into the output.
  void _calc_common_addr(std::span<const OpPtr> data_ops, int need_append);
  // Joins the data ops' values along the axis.
  void fold(std::span<const OpPtr> data_ops);

  // The concatenation axis, counted from the front.
  int64_t _axis = 0;
};

class OpsConcat : public OpsConcatBase {
 public:
  OpsConcat(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;

 private:
  std::span<const OpPtr> data_ops() const;
};

class OpsConcatV2 : public OpsConcatBase {
 public:
  OpsConcatV2(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;

 private:
  std::span<const OpPtr> data_ops() const;
};

class OpsSplit : public OpsBase {
 public:
  OpsSplit(std::string name, const AttrMap* attrs);
  // Reads "num_split"; on failure prints "parse error: ..." and leaves it
  // unset.
  void _parse_attrs();
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;

  std::optional<int64_t> _num_split;
  // True when the parts already lie one after another in the data input.
  bool _optimize = false;
};

class OpsSplit_1 : public OpsBase {
 public:
  OpsSplit_1(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;

  // The output port, read from the name.
  int64_t _aux = 0;
};

class OpsUnpack : public OpsBase {
 public:
  OpsUnpack(std::string name, const AttrMap* attrs);
  // Reads "axis" and "num"; on failure prints "parse error: ..." and leaves
  // the field that failed and the following one unset.
  void _parse_attrs();
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;

  std::optional<int64_t> _dim;
  std::optional<int64_t> _num;
  bool _optimize = false;
};

class OpsUnpack_1 : public OpsBase {
 public:
  OpsUnpack_1(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;

  int64_t _aux = 0;
};

class OpsPack : public OpsBase {
 public:
  OpsPack(std::string name, const AttrMap* attrs);
  // Reads "axis"; on failure prints "parse error: ..." and leaves it unset.
  void _parse_attrs();
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;

  std::optional<int64_t> _dim;

 private:
  // Where the new axis goes in an output of rank `rank` + 1.
  int64_t position(int64_t rank) const;
};

class OpsGather : public OpsBase {
 public:
  OpsGather(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
};

}  // namespace quarlix
