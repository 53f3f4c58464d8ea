// NdArray: the n-dimensional value that compile-time folding works on.
//
// Flat row-major storage, a shape and one element kind: 64-bit float,
// 64-bit integer or boolean. Folding keeps full precision; values are
// narrowed to 32-bit device data only when they are written out
// (to_float32, float32_bytes, int32_bytes).
//
// A float array made from 32-bit floats (from_float32: a model's float
// tensors) holds them in 4 bytes each until something computes with it: it
// is a float64 array like any other to every reader, and is widened to 8
// bytes an element in place on the first access that needs doubles
// (floats(), arithmetic, slicing, ...). Copies, reshapes, sizes, element
// reads, to_doubles() and the device data (to_float32, float32_bytes) read
// the 4-byte form as it is.
//
// Semantics follow numpy: broadcasting (right-aligned, size-1 axes repeat),
// kind promotion bool < int < float, integers wrap on overflow, true
// division always gives floats, IEEE results (inf, nan) instead of failures
// for floating-point arithmetic. Every failure is a CompileError; shapes
// that do not broadcast fail with exactly "broadcasting error".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quarlix {

enum class DType : uint8_t { Bool = 0, Int64 = 1, Float64 = 2 };

// "bool", "int64", "float64".
const char* dtype_name(DType t);

class NdArray {
 public:
  using Shape = std::vector<int64_t>;

  // One axis of a slice, as Python's slice(begin, end, step): an absent
  // begin or end means "from the first element in the walking direction" /
  // "to the last"; negative positions count from the end; positions outside
  // the axis are clamped; step must not be 0.
  struct Slice {
    std::optional<int64_t> begin;
    std::optional<int64_t> end;
    int64_t step = 1;
  };

  // An empty float array of shape [0], like np.array([]).
  NdArray();
  // Arrays from a shape and flat row-major data; the element count must
  // match the shape (an empty shape is a scalar of one element).
  NdArray(Shape shape, std::vector<double> data);
  NdArray(Shape shape, std::vector<int64_t> data);
  static NdArray from_bools(Shape shape, const std::vector<bool>& data);

  // Rank-0 arrays.
  static NdArray scalar(double x);
  static NdArray scalar_int(int64_t x);
  static NdArray scalar_bool(bool x);
  // 1-D arrays from flat data.
  static NdArray from_list(std::vector<double> data);
  static NdArray from_int_list(std::vector<int64_t> data);
  // A float array of `shape` holding the 32-bit values `data` (kind float64;
  // the element count must match the shape).
  static NdArray from_float32(Shape shape, std::vector<float> data);
  // `shape` filled with copies of the single element of `value`.
  static NdArray full(const Shape& shape, const NdArray& value);

  DType dtype() const {
    const std::size_t i = data_.index();
    return i == kFloat32Index ? DType::Float64 : static_cast<DType>(i);
  }
  const Shape& shape() const { return shape_; }
  int64_t rank() const { return static_cast<int64_t>(shape_.size()); }
  int64_t size() const;

  // The flat data of the array's own kind; a CompileError for another kind.
  // (floats() widens 32-bit data in place.)
  const std::vector<double>& floats() const;
  // The 32-bit data of an array held in that form (from_float32, and not
  // widened since); null otherwise.
  const std::vector<float>* float32_data() const { return std::get_if<std::vector<float>>(&data_); }
  const std::vector<int64_t>& ints() const;
  const std::vector<uint8_t>& bools() const;  // 0 or 1 per element

  // Flat data converted (bool 0/1, integers rounded to nearest double;
  // floats truncated toward zero as astype(Int64) does).
  std::vector<double> to_doubles() const;
  std::vector<int64_t> to_ints() const;

  // Element i of the flat data as a double / a truth value.
  double at_double(int64_t i) const;
  bool at_truth(int64_t i) const;

  // ---- shape and layout ----
  // New shape with the same element count; at most one entry may be -1.
  NdArray reshape(const Shape& shape) const;
  // The same data as a 1-D array.
  NdArray flatten() const;
  // Axes reordered: result axis k is input axis perm[k]. An empty perm
  // reverses the axes (numpy's default).
  NdArray transpose(const std::vector<int64_t>& perm = {}) const;
  // Strided slice; axes without an entry are taken whole. Results may be
  // empty (a zero in the shape).
  NdArray slice(const std::vector<Slice>& axes) const;
  // Repeats size-1 and missing leading axes up to `shape`.
  NdArray broadcast_to(const Shape& shape) const;
  // Elements along `axis` picked by `indices` (integers, or floats holding
  // whole numbers); result shape: shape[:axis] + indices.shape +
  // shape[axis+1:]. Indices outside 0..n-1 fail.
  NdArray gather(const NdArray& indices, int64_t axis = 0) const;
  // Joins along an existing axis (shapes equal elsewhere) / a new axis
  // (shapes all equal). The kind is the widest of the inputs'. A negative
  // axis counts from the end.
  static NdArray concatenate(const std::vector<NdArray>& parts, int64_t axis);
  static NdArray stack(const std::vector<NdArray>& parts, int64_t axis);
  // `sections` equal parts along `axis` (it must divide the axis), or
  // parts of the given sizes (they must add up to the axis).
  std::vector<NdArray> split(int64_t sections, int64_t axis) const;
  std::vector<NdArray> split_sizes(const std::vector<int64_t>& sizes, int64_t axis) const;
  // The slices at each index of `axis`, with that axis removed.
  std::vector<NdArray> unstack(int64_t axis) const;

  // ---- kinds and narrowing ----
  // numpy astype: float -> int truncates toward zero (nan and values out of
  // the int64 range give INT64_MIN, as the x86 conversion does); any -> bool
  // is "not zero" (nan is true); bool -> 0/1.
  NdArray astype(DType t) const;
  // Float array with every element rounded to the nearest 32-bit float
  // (the values a float32 computation holds). From an array about to go, a
  // float array is rounded where it is.
  NdArray round_float32() const&;
  NdArray round_float32() &&;
  // Device data: each element rounded to the nearest 32-bit float. Finite
  // values beyond the float32 range become infinities, or fail with
  // "[ERROR] float too large to pack with f format" when `fail_on_overflow`.
  std::vector<float> to_float32(bool fail_on_overflow = false) const;
  // Little-endian bytes of to_float32() (4 per element).
  std::vector<uint8_t> float32_bytes(bool fail_on_overflow = false) const;
  // Little-endian 32-bit signed integers (4 per element); floats are
  // truncated toward zero; a value outside the int32 range (or nan) fails.
  std::vector<uint8_t> int32_bytes() const;
  // One byte per element, 0 or 1.
  std::vector<uint8_t> bool_bytes() const;

  // Python text of the flat data as a list: "[1.0, 2.5]", "[1, 2]",
  // "[True, False]".
  std::string flat_repr() const;

  // Same kind, shape and elements (nan never equals anything).
  bool operator==(const NdArray& other) const;

  // numpy's broadcast of two shapes; "broadcasting error" when they differ
  // at an axis where neither is 1.
  static Shape broadcast_shape(const Shape& a, const Shape& b);

 private:
  // The alternatives in DType order, then the 4-byte form of float data.
  using Storage = std::variant<std::vector<uint8_t>, std::vector<int64_t>, std::vector<double>,
                               std::vector<float>>;
  static constexpr std::size_t kFloat32Index = 3;
  NdArray(Shape shape, Storage data);
  NdArray take(Shape shape, const std::vector<int64_t>& flat_indices) const;
  // The storage in one of the DType forms: 4-byte float data is widened to
  // doubles here, once (the array's value does not change).
  const Storage& wide() const;

  friend class NdArrayOps;

  Shape shape_;
  // (Mutable for wide(): the form changes, never the value.)
  mutable Storage data_;
};

// The functions on arrays live in quarlix::nd (nd::add, nd::exp, nd::sum,
// ...), so they never hide the standard functions of the same names.
namespace nd {

// ---- elementwise arithmetic with broadcasting ----
// Result kinds: the wider kind of the two, except where noted.
NdArray add(const NdArray& a, const NdArray& b);       // bool + bool is "or"
NdArray subtract(const NdArray& a, const NdArray& b);  // bool - bool fails
NdArray multiply(const NdArray& a, const NdArray& b);  // bool * bool is "and"
NdArray divide(const NdArray& a, const NdArray& b);    // always float (x/0 -> inf/nan)
// C's integer division: the quotient truncated toward zero, in the wider
// kind of the two (bool operands count as integers). Float operands divide
// as floats. An integer division by zero, or one whose quotient does not fit
// 64 bits, fails.
NdArray truncate_divide(const NdArray& a, const NdArray& b);
// Python's // and % (floor division; the remainder takes the divisor's
// sign). Integer division by zero gives 0, as numpy does; bool operands
// count as integers.
NdArray floor_divide(const NdArray& a, const NdArray& b);
NdArray mod(const NdArray& a, const NdArray& b);
// Integer powers wrap; a negative integer exponent fails. bool ** bool is int.
NdArray power(const NdArray& a, const NdArray& b);
NdArray maximum(const NdArray& a, const NdArray& b);  // nan propagates
NdArray minimum(const NdArray& a, const NdArray& b);  // nan propagates

// Comparisons and logic: bool results. Logic treats non-zero (and nan) as true.
NdArray less(const NdArray& a, const NdArray& b);
NdArray less_equal(const NdArray& a, const NdArray& b);
NdArray greater(const NdArray& a, const NdArray& b);
NdArray greater_equal(const NdArray& a, const NdArray& b);
NdArray equal(const NdArray& a, const NdArray& b);
NdArray not_equal(const NdArray& a, const NdArray& b);
NdArray logical_and(const NdArray& a, const NdArray& b);
NdArray logical_or(const NdArray& a, const NdArray& b);
NdArray logical_xor(const NdArray& a, const NdArray& b);
NdArray logical_not(const NdArray& a);

// Unary functions. negative/abs/square/relu keep the kind (negative of bool
// fails); the others compute in 64-bit floating point and give floats.
NdArray negative(const NdArray& a);
NdArray abs(const NdArray& a);
NdArray square(const NdArray& a);
NdArray relu(const NdArray& a);  // max(x, 0); nan stays nan
NdArray sqrt(const NdArray& a);
NdArray rsqrt(const NdArray& a);       // 1 / sqrt(x)
NdArray reciprocal(const NdArray& a);  // 1 / x (float even for integers)
NdArray exp(const NdArray& a);
NdArray log(const NdArray& a);
NdArray tanh(const NdArray& a);
NdArray sigmoid(const NdArray& a);  // 1.0 / (1 + exp(-x))

// 2-D matrix product [m,k] x [k,n]; the kind is the wider one. Floats are
// multiplied and summed in 64-bit floating point.
NdArray matmul(const NdArray& a, const NdArray& b);
// The product in float32 arithmetic, as a float32 kernel computes it (the
// operands are first rounded to float32; the result holds floats): each
// result element is one float32 accumulator, starting at 0, that adds the
// products a[i,p] * b[p,j] in the order of p, each product and each sum
// rounded to float32. So a sum overflows to infinity, and inf - inf is NaN,
// where the kernel's does.
NdArray matmul_float32(const NdArray& a, const NdArray& b);

// ---- reductions over a list of axes ----
// Negative axes count from the end; repeated or out-of-range axes fail. An
// empty list reduces nothing (sum/prod still give int for bool, mean gives
// floats). sum/prod: bool and int give int; mean gives floats; max/min keep
// the kind, propagate nan and fail on an empty reduction.
NdArray sum(const NdArray& a, const std::vector<int64_t>& axes, bool keepdims = false);
NdArray mean(const NdArray& a, const std::vector<int64_t>& axes, bool keepdims = false);
NdArray prod(const NdArray& a, const std::vector<int64_t>& axes, bool keepdims = false);
NdArray max(const NdArray& a, const std::vector<int64_t>& axes, bool keepdims = false);
NdArray min(const NdArray& a, const std::vector<int64_t>& axes, bool keepdims = false);
// sum, mean and prod in float32 arithmetic, as a float32 kernel reduces
// (the values are first rounded to float32; the result holds floats): each
// group's accumulator is a float32 that takes the group's elements one by
// one, in the row-major order of the reduced axes, rounded at every step,
// and a mean divides that sum by the count in float32. So a sum overflows
// to infinity, and a product holding inf and 0 is NaN, where the kernel's
// are.
NdArray sum_float32(const NdArray& a, const std::vector<int64_t>& axes);
NdArray mean_float32(const NdArray& a, const std::vector<int64_t>& axes);
NdArray prod_float32(const NdArray& a, const std::vector<int64_t>& axes);
// Reduction over every axis (a rank-0 result, or all-ones with keepdims).
NdArray sum_all(const NdArray& a, bool keepdims = false);

}  // namespace nd

}  // namespace quarlix
