// Helpers shared by the op classes of this family (not part of the op API).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarlix/core/ndarray.h"
#include "quarlix/ops/core/ops_base.h"

namespace quarlix::shapeops {

// The compile-time value of `op`, or a CompileError naming `user` and `op`
// when it has none (a constant whose tensor could not be decoded).
const NdArray& need_value(const OpsBase& user, const OpsBase& op);

// The shape of `op` (known once its gen_shape succeeded).
const Shape& need_shape(const OpsBase& user, const OpsBase& op);

// Whether every input of `op` has a shape (as op._input_op_shape_prepared()
// answers), with `lone` set to the shape of the only input when there is
// just one (its shape asked for once), else to null.
inline bool inputs_shaped(const OpsBase& op, const std::optional<Shape>*& lone) {
  lone = nullptr;
  if (op._input_ops.size() != 1) return op._input_op_shape_prepared();
  lone = &op._input_ops[0]->shape();
  return lone->has_value();
}

// Input `i` of `op`, or a CompileError "[ERROR] <type> input_ops error!"
// when it has no such input.
const OpPtr& input(const OpsBase& op, std::size_t i);

// What an error names (an op, or one input of it): up to four texts, put
// together only when a message is made, so a call that succeeds builds no
// string. The texts must outlive the call that takes the What.
class What {
 public:
  What() = default;
  What(const char* text) : _a(text) {}
  What(const std::string& text) : _a(text) {}
  What(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {})
      : _a(a), _b(b), _c(c), _d(d) {}
  std::string str() const;

 private:
  std::string_view _a, _b, _c, _d;
};

// x truncated toward zero; NaN, infinities and values beyond int64 fail
// with a CompileError naming `what`.
int64_t trunc_to_int(double x, const What& what);

// The elements of `v` as integers, each truncated toward zero.
std::vector<int64_t> value_ints(const NdArray& v, const What& what);
// The same into `out` (whose room is used again).
void value_ints_into(const NdArray& v, const What& what, std::vector<int64_t>& out);
// Element `i` (which must exist) of `v` as value_ints gives it.
int64_t value_int_at(const NdArray& v, std::size_t i, const What& what);

// Floor division (toward negative infinity); b must not be 0.
int64_t floor_div(int64_t a, int64_t b);

// The device byte size of `shape`: its element count times Config::FLOAT_SIZE;
// beyond the 32-bit address range an "[ERROR]" naming `who` (the op).
int64_t device_size(const Shape& shape, const What& who = {});

// The tensor as a Python list text: "[2, 3]".
std::string list_text(const std::vector<int64_t>& v);

// Whether `op`, made a view of `data` (sharing its buffer, nothing copied),
// would hand on a loop variable's next value that lies in a Merge's buffer.
// A loop's head Merges take their next values one after another, so such a
// value may be overwritten by another variable's Merge before it is taken.
// True when `data` lies in a Merge's buffer (through aliases) and `op`'s
// value reaches a NextIteration through ops that may share its buffer: its
// aliases and the ops that may be views (Transpose, Slice, StridedSlice,
// Split and its parts), however many in a row.
bool view_feeds_back_edge(const OpsBase& op, const OpsBase& data);

}  // namespace quarlix::shapeops
