/*
 * Helpers for this family's op classes: they fetch an input, its shape or its compile-time value,
 * and raise a CompileError naming the asking op when one is missing. They turn compile-time arrays
 * into integers, divide with floor rounding and size shapes in device bytes. view_feeds_back_edge
 * walks the readers that may share a buffer to decide whether a view would carry a loop variable's
 * next value out of a Merge's buffer.
 */
#include "quarlix/ops/families/shape/shape_util.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/ops/core/op_text.h"
#include "quarlix/ops/core/op_type_names.h"
#include "quarlix/support/shape.h"

namespace quarlix::shapeops {

const NdArray& need_value(const OpsBase& user, const OpsBase& op) {
  const OpValue& v = op.value();
  // An empty OpValue means no compile-time value; this is an "[ERROR]" for the model, while a
  // missing shape below is reported as a "[BUG]".
  if (!v)
    throw CompileError("[ERROR] " + user.type() + " " + user.name() + ": input " + op.name() +
                       " has no compile-time value");
  return *v;
}

const Shape& need_shape(const OpsBase& user, const OpsBase& op) {
  const std::optional<Shape>& s = op.shape();
  if (!s) throw CompileError("[BUG] " + user.type() + " " + user.name() + ": input " + op.name() + " has no shape");
  return *s;
}

const OpPtr& input(const OpsBase& op, std::size_t i) {
  if (i >= op._input_ops.size()) throw CompileError("[ERROR] " + op.type() + " input_ops error!");
  return op._input_ops[i];
}

std::string What::str() const {
  std::string s;
  // Reserving the summed length lets the four parts be joined with one allocation.
  s.reserve(_a.size() + _b.size() + _c.size() + _d.size());
  s.append(_a).append(_b).append(_c).append(_d);
  return s;
}

int64_t trunc_to_int(double x, const What& what) {
  // The bounds are plus and minus 2^63, so -2^63 itself passes and 2^63 fails; the cast truncates
  // toward zero, e.g. 3.7 gives 3 and -3.7 gives -3.
  if (!std::isfinite(x) || x >= 9223372036854775808.0 || x < -9223372036854775808.0)
    throw CompileError("[ERROR] " + what.str() + ": " + py::float_repr(x) + " cannot be converted to an integer");
  return static_cast<int64_t>(x);
}

std::vector<int64_t> value_ints(const NdArray& v, const What& what) {
  std::vector<int64_t> out;
  value_ints_into(v, what, out);
  return out;
}

void value_ints_into(const NdArray& v, const What& what, std::vector<int64_t>& out) {
  out.clear();
  switch (v.dtype()) {
    case DType::Float64:
      out.reserve(v.floats().size());
      for (double x : v.floats()) out.push_back(trunc_to_int(x, what));
      return;
    case DType::Int64:
      out.assign(v.ints().begin(), v.ints().end());
      return;
    // Bools become 0 and 1.
    case DType::Bool:
      out.assign(v.bools().begin(), v.bools().end());
      return;
  }
}

int64_t value_int_at(const NdArray& v, std::size_t i, const What& what) {
  switch (v.dtype()) {
    case DType::Float64:
      return trunc_to_int(v.floats().at(i), what);
    case DType::Int64:
      return v.ints().at(i);
    case DType::Bool:
      return v.bools().at(i);
  }
  // Returned only for a dtype that none of the cases lists.
  return 0;
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates, so an inexact quotient with operands of opposite signs is one too
  // high: -7 / 2 gives -3 (remainder -1), corrected to -4; -6 / 2 stays -3.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t device_size(const Shape& shape, const What& who) {
  try {
    // The first try passes no name, so a size that fits never builds the What's string.
    return numerics::get_shape_bytes(shape, Config::FLOAT_SIZE);
  } catch (const CompileError&) {
    // Asked again to fail the same way, now with the name in the message.
    return numerics::get_shape_bytes(shape, Config::FLOAT_SIZE, who.str());
  }
}

std::string list_text(const std::vector<int64_t>& v) { return py::list_repr(v); }

namespace {

// Whether `reader` may hold its data in the buffer of its input `from`.
bool may_share_buffer(const OpsBase& reader, const OpsBase& from) {
  // An op whose data alias step leads straight to `from` shares its buffer whatever its type.
  if (reader.alias_step(OpsBase::AliasChain::Data) == &from) return true;
  const OpText& t = reader._type;
  return t == kept_text<"Transpose">() || t == kept_text<"Slice">() || t == kept_text<"StridedSlice">() ||
         t == kept_text<"Split">() || t == kept_text<"Split_1">() || t == kept_text<"Unpack">() ||
         t == kept_text<"Unpack_1">();
}

}  // namespace

bool view_feeds_back_edge(const OpsBase& op, const OpsBase& data) {
  // Only data lying, through aliases, in a Merge's buffer can be overwritten by the loop head.
  if (data.alias_owner(OpsBase::AliasChain::Data)._type != kept_text<optype::kMerge>()) return false;
  // Depth-first walk from `op` over its readers; `seen` keeps each op from being visited twice
  // when paths join or loop.
  std::vector<const OpsBase*> todo{&op};
  std::vector<const OpsBase*> seen{&op};
  while (!todo.empty()) {
    const OpsBase* cur = todo.back();
    todo.pop_back();
    for (const OpPtr& reader : cur->_output_ops) {
      // Checked before the sharing test: a NextIteration reading any op of the chain makes the
      // answer true.
      if (reader->_type == kept_text<optype::kNextIteration>()) return true;
      // A reader that copies the data ends this path; it is not searched further.
      if (!may_share_buffer(*reader, *cur) || std::find(seen.begin(), seen.end(), reader.get()) != seen.end())
        continue;
      seen.push_back(reader.get());
      todo.push_back(reader.get());
    }
  }
  return false;
}

}  // namespace quarlix::shapeops
