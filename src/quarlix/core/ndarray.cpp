/*
 * Implements NdArray, a row-major array whose storage is a variant of uint8_t (bool), int64_t,
 * double or 32-bit float vectors, together with the nd namespace's elementwise functions, matrix
 * products and reductions. Layout operations such as transpose, slice, broadcast_to and gather
 * turn a shape, base offset and strides into a list of flat input offsets (walk, flat_indices),
 * then copy those elements with take. Mixed-kind operations pick the wider DType, dispatch on it
 * with with_kind and read each operand through data_as, which converts a copy when the kind
 * differs. Errors throw CompileError through fail; integer arithmetic wraps modulo 2^64 instead of
 * failing.
 */
#include "quarlix/core/ndarray.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"

namespace quarlix {

static_assert(std::endian::native == std::endian::little,
              "device data is written in the host's byte order, which must be little-endian");

using Shape = NdArray::Shape;

namespace {

// Every error path below goes through here; it throws, so callers never continue past a failed
// check.
[[noreturn]] void fail(const std::string& text) { throw CompileError(text); }

std::string shape_text(const Shape& s) { return py::repr(s); }

// Element count of a shape; negative dimensions and overflow fail.
int64_t count_of(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) fail("[ERROR] negative dimension in shape " + shape_text(shape));
    if (d != 0 && n > std::numeric_limits<int64_t>::max() / d)
      fail("[ERROR] shape " + shape_text(shape) + " is too large");
    n *= d;
  }
  return n;
}

// For example, [2, 3, 4] gives [12, 4, 1]. A rank-0 shape gives an empty vector, and the loop
// never touches index 0.
Shape row_major_strides(const Shape& shape) {
  Shape strides(shape.size(), 1);
  for (std::size_t k = shape.size(); k-- > 1;) strides[k - 1] = strides[k] * shape[k];
  return strides;
}

// Calls fn(i, offset) for every element i of `out` in row-major order, with
// offset = base + sum(index[k] * strides[k]).
template <class Fn>
void walk(const Shape& out, int64_t base, const Shape& strides, Fn&& fn) {
  // Works like an odometer: after each element the last index steps forward, and on wrap-around
  // the offset is rewound and the carry moves one axis left. For out [2, 3] with strides [3, 1],
  // the offsets are 0, 1, 2, 3, 4, 5. A rank-0 out has count 1, so fn runs once with the base
  // offset.
  const int64_t n = count_of(out);
  if (n == 0) return;
  const std::size_t r = out.size();
  std::vector<int64_t> idx(r, 0);
  int64_t off = base;
  for (int64_t i = 0; i < n; ++i) {
    fn(i, off);
    for (std::size_t k = r; k-- > 0;) {
      off += strides[k];
      if (++idx[k] < out[k]) break;
      // Undoes the out[k] steps taken along axis k, so the offset returns to the start of that
      // axis before the carry moves on.
      off -= strides[k] * out[k];
      idx[k] = 0;
    }
  }
}

// Same walk over two operands at once (broadcast strides may be 0).
template <class Fn>
void walk2(const Shape& out, const Shape& sa, const Shape& sb, Fn&& fn) {
  // Same carry scheme as walk, with two offsets starting at 0. An operand whose stride is 0 on an
  // axis rereads the same element all along that axis.
  const int64_t n = count_of(out);
  if (n == 0) return;
  const std::size_t r = out.size();
  std::vector<int64_t> idx(r, 0);
  int64_t oa = 0, ob = 0;
  for (int64_t i = 0; i < n; ++i) {
    fn(i, oa, ob);
    for (std::size_t k = r; k-- > 0;) {
      oa += sa[k];
      ob += sb[k];
      if (++idx[k] < out[k]) break;
      oa -= sa[k] * out[k];
      ob -= sb[k] * out[k];
      idx[k] = 0;
    }
  }
}

// Offset i of the result is the input index that element i of an array of shape out reads; take
// consumes these lists.
std::vector<int64_t> flat_indices(const Shape& out, int64_t base, const Shape& strides) {
  std::vector<int64_t> result(static_cast<std::size_t>(count_of(out)));
  walk(out, base, strides,
       [&](int64_t i, int64_t off) { result[static_cast<std::size_t>(i)] = off; });
  return result;
}

// Strides of `shape` seen through `out` (its broadcast): 0 on repeated axes.
Shape broadcast_strides(const Shape& shape, const Shape& out) {
  // Requires out to have at least the rank of shape, since the lead subtraction is unsigned. For
  // example, shape [3, 1] seen through out [2, 3, 4] gives strides [0, 1, 0]: the new leading axis
  // and the stretched last axis both repeat.
  const Shape own = row_major_strides(shape);
  const std::size_t lead = out.size() - shape.size();
  Shape strides(out.size(), 0);
  for (std::size_t k = 0; k < shape.size(); ++k)
    strides[lead + k] = (shape[k] == 1 && out[lead + k] != 1) ? 0 : own[k];
  return strides;
}

int64_t normalize_axis(int64_t axis, int64_t rank, const char* what) {
  // Negative axes count from the end: axis -1 with rank 3 gives 2. Anything outside -rank..rank-1
  // fails.
  const int64_t a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank)
    fail(std::string("[ERROR] ") + what + " axis " + py::int_repr(axis) +
         " is out of bounds for an array of rank " + py::int_repr(rank));
  return a;
}

template <class T>
constexpr DType kind_of() {
  // Any element type other than uint8_t and int64_t, float included, maps to Float64.
  if constexpr (std::is_same_v<T, uint8_t>)
    return DType::Bool;
  else if constexpr (std::is_same_v<T, int64_t>)
    return DType::Int64;
  else
    return DType::Float64;
}

// Picks whichever kind is greater in DType's enum order; joins, arithmetic and comparisons all
// compute in this common kind.
DType wider(DType a, DType b) { return a > b ? a : b; }

// float -> int64 as the x86 conversion does: truncate; nan and values out
// of range give INT64_MIN.
int64_t float_to_int(double x) {
  // The bounds are -2^63 inclusive and 2^63 exclusive. Casting a double outside them, or nan, to
  // int64_t would be undefined, so those cases return the minimum value instead.
  if (std::isnan(x) || x >= 9223372036854775808.0 || x < -9223372036854775808.0)
    return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

template <class To, class From>
To convert(From x) {
  if constexpr (std::is_same_v<To, From>) {
    return x;
  } else if constexpr (std::is_same_v<To, uint8_t>) {
    // Any nonzero value, nan included, becomes 1.
    return x != 0 ? 1 : 0;  // nan != 0 is true
  } else if constexpr (std::is_same_v<To, int64_t>) {
    if constexpr (std::is_floating_point_v<From>)
      return float_to_int(static_cast<double>(x));
    else
      return static_cast<int64_t>(x);
  } else {
    return static_cast<double>(x);
  }
}

int64_t wrap_add(int64_t a, int64_t b) {
  // Adds as unsigned so overflow wraps modulo 2^64 instead of being undefined signed overflow;
  // wrap_sub and wrap_mul below do the same.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrap_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t wrap_mul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// Rounds to the nearest float32 the way the hardware conversion does, with
// finite values beyond the range going to infinity (no undefined cast).
float narrow_to_float(double x, bool fail_on_overflow) {
  if (std::isfinite(x) && std::fabs(x) > static_cast<double>(FLT_MAX)) {
    // Half an ulp above FLT_MAX and more rounds to infinity.
    constexpr double kLimit = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
    // Values above FLT_MAX but below kLimit round down to ±FLT_MAX. Only values at kLimit or
    // beyond go to infinity, or fail when the caller asks for that.
    if (std::fabs(x) < kLimit) return x < 0 ? -FLT_MAX : FLT_MAX;
    if (fail_on_overflow) fail("[ERROR] float too large to pack with f format");
    return x < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(x);
}

void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  // Writes the least significant byte first.
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

}  // namespace

// Typed access to an array's storage for the functions below.
class NdArrayOps {
 public:
  // Reads through wide(), so 32-bit float storage is first replaced by doubles, and T=double then
  // finds it.
  template <class T>
  static const std::vector<T>& data(const NdArray& a) {
    return std::get<std::vector<T>>(a.wide());
  }
  template <class T>
  static NdArray make(Shape shape, std::vector<T> v) {
    return NdArray(std::move(shape), NdArray::Storage(std::move(v)));
  }
};

namespace {

// Calls f with a value of the element type of kind k (uint8_t, int64_t,
// double) and returns its result.
template <class F>
decltype(auto) with_kind(DType k, F&& f) {
  // Any kind other than Bool and Int64 falls through to double.
  switch (k) {
    case DType::Bool:
      return f(uint8_t{});
    case DType::Int64:
      return f(int64_t{});
    case DType::Float64:
      break;
  }
  return f(double{});
}

// The flat data of `a` as element type T: the array's own vector when the
// kind matches, else a converted copy kept in `buffer`.
template <class T>
const std::vector<T>& data_as(const NdArray& a, std::vector<T>& buffer) {
  // Returns a reference either into a or into buffer, so the caller must keep buffer alive for as
  // long as it uses the result.
  if (a.dtype() == kind_of<T>()) return NdArrayOps::data<T>(a);
  with_kind(a.dtype(), [&](auto tag) {
    using S = decltype(tag);
    const auto& src = NdArrayOps::data<S>(a);
    buffer.resize(src.size());
    for (std::size_t i = 0; i < src.size(); ++i) buffer[i] = convert<T>(src[i]);
  });
  return buffer;
}

}  // namespace

const char* dtype_name(DType t) {
  switch (t) {
    case DType::Bool:
      return "bool";
    case DType::Int64:
      return "int64";
    case DType::Float64:
      return "float64";
  }
  // Only reached for a value outside the three enumerators.
  return "?";
}

// ---------------------------------------------------------------------------
// Construction and access

NdArray::NdArray() : shape_{0}, data_(std::vector<double>{}) {}

// The value count must equal the shape's element count: for example, 5 values for shape [2, 3]
// fail.
NdArray::NdArray(Shape shape, Storage data) : shape_(std::move(shape)), data_(std::move(data)) {
  const int64_t n = count_of(shape_);
  const auto have = std::visit([](const auto& v) { return static_cast<int64_t>(v.size()); }, data_);
  if (have != n)
    fail("[ERROR] " + py::int_repr(have) + " values do not fill shape " + shape_text(shape_));
}

NdArray::NdArray(Shape shape, std::vector<double> data)
    : NdArray(std::move(shape), Storage(std::move(data))) {}

NdArray::NdArray(Shape shape, std::vector<int64_t> data)
    : NdArray(std::move(shape), Storage(std::move(data))) {}

NdArray NdArray::from_bools(Shape shape, const std::vector<bool>& data) {
  // Turns each bool into a 0 or 1 byte, since storage keeps bools as uint8_t.
  std::vector<uint8_t> v(data.begin(), data.end());
  return NdArray(std::move(shape), Storage(std::move(v)));
}

// The empty shape has count 1, so each scalar holds exactly one value.
NdArray NdArray::scalar(double x) { return NdArray({}, std::vector<double>{x}); }
NdArray NdArray::scalar_int(int64_t x) { return NdArray({}, std::vector<int64_t>{x}); }
NdArray NdArray::scalar_bool(bool x) {
  return NdArray({}, Storage(std::vector<uint8_t>{x ? uint8_t{1} : uint8_t{0}}));
}

NdArray NdArray::from_list(std::vector<double> data) {
  Shape s{static_cast<int64_t>(data.size())};
  return NdArray(std::move(s), std::move(data));
}

NdArray NdArray::from_int_list(std::vector<int64_t> data) {
  Shape s{static_cast<int64_t>(data.size())};
  return NdArray(std::move(s), std::move(data));
}

NdArray NdArray::from_float32(Shape shape, std::vector<float> data) {
  return NdArray(std::move(shape), Storage(std::move(data)));
}

const NdArray::Storage& NdArray::wide() const {
  // On the first call, 32-bit float storage is replaced by a double copy, so from then on the
  // array holds doubles and later calls return them directly.
  if (const auto* f = std::get_if<std::vector<float>>(&data_)) data_ = std::vector<double>(f->begin(), f->end());
  return data_;
}

NdArray NdArray::full(const Shape& shape, const NdArray& value) {
  if (value.size() != 1)
    fail("[ERROR] fill value must have one element, got " + py::int_repr(value.size()));
  // Every index is 0, so take repeats the single value: shape [2, 2] with value 5 gives four 5s.
  const std::vector<int64_t> zeros(static_cast<std::size_t>(count_of(shape)), 0);
  return value.take(shape, zeros);
}

int64_t NdArray::size() const {
  // The element count comes from whichever vector the variant holds.
  return std::visit([](const auto& v) { return static_cast<int64_t>(v.size()); }, data_);
}

const std::vector<double>& NdArray::floats() const {
  if (dtype() != DType::Float64)
    fail(std::string("[BUG] NdArray holds ") + dtype_name(dtype()) + ", not float64");
  // Goes through wide() so that 32-bit float storage is widened before the double vector is
  // fetched.
  return std::get<std::vector<double>>(wide());
}

const std::vector<int64_t>& NdArray::ints() const {
  if (dtype() != DType::Int64)
    fail(std::string("[BUG] NdArray holds ") + dtype_name(dtype()) + ", not int64");
  return std::get<std::vector<int64_t>>(data_);
}

const std::vector<uint8_t>& NdArray::bools() const {
  if (dtype() != DType::Bool)
    fail(std::string("[BUG] NdArray holds ") + dtype_name(dtype()) + ", not bool");
  return std::get<std::vector<uint8_t>>(data_);
}

namespace {

// The flat data of `data` (an array's storage) as elements of T: a copy of
// the data itself when it holds T.
template <class T, class Storage>
std::vector<T> converted(const Storage& data) {
  // Always returns a new vector, even when no conversion is needed.
  return std::visit(
      [](const auto& v) {
        using From = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<From, T>) {
          return v;
        } else {
          std::vector<T> out(v.size());
          for (std::size_t i = 0; i < v.size(); ++i) out[i] = convert<T>(v[i]);
          return out;
        }
      },
      data);
}

}  // namespace

std::vector<double> NdArray::to_doubles() const { return converted<double>(data_); }

std::vector<int64_t> NdArray::to_ints() const { return converted<int64_t>(data_); }

double NdArray::at_double(int64_t i) const {
  // Indexes the flat row-major data and fails outside 0..size()-1.
  if (i < 0 || i >= size()) fail("[BUG] NdArray element index out of range");
  return std::visit([i](const auto& v) { return convert<double>(v[static_cast<std::size_t>(i)]); },
                    data_);
}

bool NdArray::at_truth(int64_t i) const {
  if (i < 0 || i >= size()) fail("[BUG] NdArray element index out of range");
  // Nonzero values, nan included, count as true.
  return std::visit(
      [i](const auto& v) { return convert<uint8_t>(v[static_cast<std::size_t>(i)]) != 0; }, data_);
}

// Element i of the result is element flat[i] of this array, kept in the same storage type. Indices
// are not checked, so every entry must lie in 0..size()-1, and shape must have flat.size()
// elements.
NdArray NdArray::take(Shape shape, const std::vector<int64_t>& flat) const {
  return std::visit(
      [&](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        std::vector<T> out(flat.size());
        for (std::size_t i = 0; i < flat.size(); ++i) out[i] = v[static_cast<std::size_t>(flat[i])];
        return NdArray(std::move(shape), Storage(std::move(out)));
      },
      data_);
}

// ---------------------------------------------------------------------------
// Shape and layout

NdArray NdArray::reshape(const Shape& shape) const {
  // At most one -1 is allowed, and it is replaced by the inferred size. For example, an array of
  // 12 elements reshaped to [-1, 4] gives [3, 4].
  Shape target = shape;
  int64_t known = 1;
  int unknown = -1;
  for (std::size_t k = 0; k < target.size(); ++k) {
    if (target[k] == -1) {
      if (unknown >= 0) fail("[ERROR] can only specify one unknown dimension");
      unknown = static_cast<int>(k);
    } else if (target[k] < 0) {
      fail("[ERROR] negative dimension in shape " + shape_text(shape));
    } else {
      // (The count of the shape [known, target[k]], without building it.)
      const int64_t d = target[k];
      // Checks the running product of the known dimensions for overflow before multiplying.
      if (d != 0 && known > std::numeric_limits<int64_t>::max() / d)
        fail("[ERROR] shape " + shape_text({known, d}) + " is too large");
      known *= d;
    }
  }
  const int64_t n = size();
  if (unknown >= 0) {
    // A known product of 0 leaves the unknown dimension undetermined, so [-1, 0] fails even for an
    // empty array.
    if (known == 0 || n % known != 0)
      fail("[ERROR] cannot reshape array of size " + py::int_repr(n) + " into shape " +
           shape_text(shape));
    target[static_cast<std::size_t>(unknown)] = n / known;
  }
  // Catches shapes without -1 whose count differs from the data, such as [5] for 6 elements.
  if (count_of(target) != n)
    fail("[ERROR] cannot reshape array of size " + py::int_repr(n) + " into shape " +
         shape_text(shape));
  // Reinterprets the same flat data in the new shape; elements are not reordered.
  return NdArray(std::move(target), data_);
}

// (Any array's data fills the shape [size()].)
NdArray NdArray::flatten() const { return NdArray(Shape{size()}, data_); }

NdArray NdArray::transpose(const std::vector<int64_t>& perm_in) const {
  // An empty perm reverses the axes. For example, shape [2, 3] gets perm [1, 0], out [3, 2] and
  // strides [1, 3], so the offsets read are 0, 3, 1, 4, 2, 5.
  const int64_t r = rank();
  std::vector<int64_t> perm = perm_in;
  if (perm.empty()) {
    for (int64_t k = r; k-- > 0;) perm.push_back(k);
  }
  if (static_cast<int64_t>(perm.size()) != r)
    fail("[ERROR] transpose permutation " + py::repr(perm_in) + " does not match rank " +
         py::int_repr(r));
  std::vector<bool> seen(static_cast<std::size_t>(r), false);
  for (int64_t p : perm) {
    // Rejects entries out of range and repeated entries, so the permutation covers each axis
    // exactly once.
    if (p < 0 || p >= r || seen[static_cast<std::size_t>(p)])
      fail("[ERROR] transpose permutation " + py::repr(perm_in) + " is not a permutation of 0.." +
           py::int_repr(r - 1));
    seen[static_cast<std::size_t>(p)] = true;
  }
  const Shape own = row_major_strides(shape_);
  Shape out(perm.size()), strides(perm.size());
  for (std::size_t k = 0; k < perm.size(); ++k) {
    out[k] = shape_[static_cast<std::size_t>(perm[k])];
    strides[k] = own[static_cast<std::size_t>(perm[k])];
  }
  return take(out, flat_indices(out, 0, strides));
}

NdArray NdArray::slice(const std::vector<Slice>& axes) const {
  // Axes after the given slices keep their full extent and their own stride.
  if (static_cast<int64_t>(axes.size()) > rank())
    fail("[ERROR] too many slice axes (" + py::int_repr(static_cast<int64_t>(axes.size())) +
         ") for an array of rank " + py::int_repr(rank()));
  const Shape own = row_major_strides(shape_);
  Shape out = shape_, strides = own;
  int64_t base = 0;
  for (std::size_t k = 0; k < axes.size(); ++k) {
    const Slice& s = axes[k];
    const int64_t n = shape_[k];
    if (s.step == 0) fail("[ERROR] slice step cannot be zero");
    // Python's slice.indices(n).
    const int64_t lower = s.step > 0 ? 0 : -1;
    const int64_t upper = s.step > 0 ? n : n - 1;
    auto clamp = [&](std::optional<int64_t> v, int64_t dflt) {
      if (!v) return dflt;
      int64_t x = *v;
      if (x < 0) {
        x += n;
        return x < lower ? lower : x;
      }
      return x > upper ? upper : x;
    };
    const int64_t start = clamp(s.begin, s.step > 0 ? lower : upper);
    const int64_t stop = clamp(s.end, s.step > 0 ? upper : lower);
    int64_t len = 0;
    // For n = 5, begin 1, no end and step 2: start 1, stop 5, len (5 - 1 - 1) / 2 + 1 = 2, which
    // picks indices 1 and 3.
    if (s.step > 0 && start < stop) len = (stop - start - 1) / s.step + 1;
    if (s.step < 0 && stop < start) {
      // -step may not be representable; divide with a negative divisor instead.
      len = (start - stop - 1) / s.step;  // <= 0
      // For n = 5 with no ends and step -2: start 4, stop -1, (4 + 1 - 1) / -2 = -2, so len is 3,
      // which picks indices 4, 2 and 0.
      len = 1 - len;
    }
    out[k] = len;
    // The start is only added for a non-empty axis, where it is a real index; an empty axis may
    // have start at n.
    if (len > 0) base += start * own[k];
    // A negative step gives a negative stride, so the walk moves backwards through the input.
    strides[k] = own[k] * s.step;
  }
  return take(out, flat_indices(out, base, strides));
}

Shape NdArray::broadcast_shape(const Shape& a, const Shape& b) {
  // Aligns the shapes from the right and pads the shorter one with 1s. For example, [3, 1] and [4]
  // give [3, 4]; two unequal sizes, neither of them 1, fail.
  const std::size_t r = std::max(a.size(), b.size());
  Shape out(r);
  for (std::size_t k = 0; k < r; ++k) {
    const int64_t da = k + a.size() >= r ? a[k + a.size() - r] : 1;
    const int64_t db = k + b.size() >= r ? b[k + b.size() - r] : 1;
    if (da == db || db == 1)
      out[k] = da;
    else if (da == 1)
      out[k] = db;
    else
      fail("broadcasting error");
  }
  return out;
}

NdArray NdArray::broadcast_to(const Shape& shape) const {
  // The target must have at least this array's rank and must be its own broadcast with this shape.
  // So [3] can become [2, 3], but [2, 3] cannot become [3].
  if (shape.size() < shape_.size() || broadcast_shape(shape_, shape) != shape)
    fail("broadcasting error");
  if (shape == shape_) return *this;
  return take(shape, flat_indices(shape, 0, broadcast_strides(shape_, shape)));
}

NdArray NdArray::gather(const NdArray& indices, int64_t axis_in) const {
  const int64_t axis = normalize_axis(axis_in, rank(), "gather");
  const int64_t n = shape_[static_cast<std::size_t>(axis)];
  std::vector<int64_t> idx;
  // Float indices must be whole numbers no larger than 9e18 in magnitude, so the cast to int64 is
  // defined; bool indices are rejected.
  if (indices.dtype() == DType::Float64) {
    for (double x : indices.floats()) {
      if (!(x == std::trunc(x)) || std::fabs(x) > 9.0e18)
        fail("[ERROR] gather index " + py::float_repr(x) + " is not an integer");
      idx.push_back(static_cast<int64_t>(x));
    }
  } else if (indices.dtype() == DType::Int64) {
    idx = indices.ints();
  } else {
    fail("[ERROR] gather indices must be integers");
  }
  // Negative indices are not counted from the end; they fail like any other index outside 0..n-1.
  for (int64_t i : idx)
    if (i < 0 || i >= n)
      fail("[ERROR] gather index " + py::int_repr(i) + " is out of range [0, " + py::int_repr(n) +
           ")");
  // View as [outer, n, inner].
  int64_t outer = 1, inner = 1;
  // For shape [2, 5, 3] along axis 1 with indices of shape [4]: outer 2, inner 3, result [2, 4,
  // 3], and element (o, i, in) reads (o * 5 + i) * 3 + in.
  for (int64_t k = 0; k < axis; ++k) outer *= shape_[static_cast<std::size_t>(k)];
  for (int64_t k = axis + 1; k < rank(); ++k) inner *= shape_[static_cast<std::size_t>(k)];
  Shape out(shape_.begin(), shape_.begin() + axis);
  out.insert(out.end(), indices.shape().begin(), indices.shape().end());
  out.insert(out.end(), shape_.begin() + axis + 1, shape_.end());
  std::vector<int64_t> flat;
  flat.reserve(static_cast<std::size_t>(outer) * idx.size() * static_cast<std::size_t>(inner));
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t i : idx)
      for (int64_t in = 0; in < inner; ++in) flat.push_back((o * n + i) * inner + in);
  return take(out, flat);
}

namespace {

// Joins parts that agree on every axis but `axis` (already normalised).
NdArray join(const std::vector<NdArray>& parts, int64_t axis, const char* what) {
  if (parts.empty()) fail(std::string("[ERROR] ") + what + " needs at least one array");
  // The result kind is the widest kind among the parts; each part is converted to it before
  // copying.
  DType kind = DType::Bool;
  for (const auto& p : parts) kind = wider(kind, p.dtype());
  const Shape& first = parts.front().shape();
  int64_t total = 0;
  for (const auto& p : parts) {
    const Shape& s = p.shape();
    bool ok = s.size() == first.size();
    for (std::size_t k = 0; ok && k < s.size(); ++k)
      ok = static_cast<int64_t>(k) == axis || s[k] == first[k];
    if (!ok)
      fail(std::string("[ERROR] ") + what + " shape mismatch: " + shape_text(first) + " and " +
           shape_text(s));
    total += s[static_cast<std::size_t>(axis)];
  }
  Shape out = first;
  out[static_cast<std::size_t>(axis)] = total;
  int64_t outer = 1, inner = 1;
  for (int64_t k = 0; k < axis; ++k) outer *= first[static_cast<std::size_t>(k)];
  for (std::size_t k = static_cast<std::size_t>(axis) + 1; k < first.size(); ++k) inner *= first[k];
  return with_kind(kind, [&](auto tag) {
    using T = decltype(tag);
    std::vector<std::vector<T>> buffers(parts.size());
    std::vector<const std::vector<T>*> src;
    for (std::size_t i = 0; i < parts.size(); ++i) src.push_back(&data_as<T>(parts[i], buffers[i]));
    std::vector<T> data;
    data.reserve(static_cast<std::size_t>(count_of(out)));
    // For each outer index, the loop copies that slab of every part in turn. Joining [2, 3] and
    // [2, 1] along axis 1 gives row 0 of the first, row 0 of the second, then row 1 of each.
    for (int64_t o = 0; o < outer; ++o) {
      for (std::size_t i = 0; i < parts.size(); ++i) {
        const int64_t chunk = parts[i].shape()[static_cast<std::size_t>(axis)] * inner;
        const auto begin = src[i]->begin() + o * chunk;
        data.insert(data.end(), begin, begin + chunk);
      }
    }
    return NdArrayOps::make<T>(out, std::move(data));
  });
}

}  // namespace

NdArray NdArray::concatenate(const std::vector<NdArray>& parts, int64_t axis) {
  if (parts.empty()) fail("[ERROR] concatenate needs at least one array");
  // The axis is checked against the first part's rank. join fails for parts whose rank differs.
  if (parts.front().rank() == 0) fail("[ERROR] zero-dimensional arrays cannot be concatenated");
  return join(parts, normalize_axis(axis, parts.front().rank(), "concatenate"), "concatenate");
}

NdArray NdArray::stack(const std::vector<NdArray>& parts, int64_t axis) {
  if (parts.empty()) fail("[ERROR] stack needs at least one array");
  const Shape& first = parts.front().shape();
  // The new axis may go anywhere from 0 to rank, so it is normalised against rank + 1.
  const int64_t a = normalize_axis(axis, static_cast<int64_t>(first.size()) + 1, "stack");
  std::vector<NdArray> expanded;
  expanded.reserve(parts.size());
  for (const auto& p : parts) {
    if (p.shape() != first)
      fail("[ERROR] stack shape mismatch: " + shape_text(first) + " and " + shape_text(p.shape()));
    Shape s = p.shape();
    // Inserts a size-1 axis at a, then joins along it. For example, two [3] arrays at axis -1
    // become [3, 1] each, giving [3, 2].
    s.insert(s.begin() + a, 1);
    expanded.push_back(p.reshape(s));
  }
  return join(expanded, a, "stack");
}

std::vector<NdArray> NdArray::split_sizes(const std::vector<int64_t>& sizes,
                                          int64_t axis_in) const {
  const int64_t axis = normalize_axis(axis_in, rank(), "split");
  const int64_t n = shape_[static_cast<std::size_t>(axis)];
  int64_t total = 0;
  for (int64_t s : sizes) {
    // Checks each size against what is left of n, so the running total never overflows. For
    // example, n = 5 accepts [2, 3] but rejects [2, 4].
    if (s < 0 || s > n - total)
      fail("[ERROR] split sizes " + py::repr(sizes) + " do not add up to " + py::int_repr(n));
    total += s;
  }
  if (total != n)
    fail("[ERROR] split sizes " + py::repr(sizes) + " do not add up to " + py::int_repr(n));
  std::vector<NdArray> out;
  int64_t at = 0;
  // Only the last entry, for the split axis, is set on each pass; the earlier entries stay
  // default-constructed.
  std::vector<Slice> axes(static_cast<std::size_t>(axis) + 1);
  for (int64_t s : sizes) {
    axes.back() = Slice{at, at + s, 1};
    out.push_back(slice(axes));
    at += s;
  }
  return out;
}

std::vector<NdArray> NdArray::split(int64_t sections, int64_t axis_in) const {
  const int64_t axis = normalize_axis(axis_in, rank(), "split");
  const int64_t n = shape_[static_cast<std::size_t>(axis)];
  // Rejects a zero section count before the modulo divides by it. For example, 6 into 3 gives
  // three pieces of size 2.
  if (sections <= 0 || n % sections != 0)
    fail("[ERROR] array split does not result in an equal division: " + py::int_repr(n) + " into " +
         py::int_repr(sections));
  return split_sizes(std::vector<int64_t>(static_cast<std::size_t>(sections), n / sections), axis);
}

std::vector<NdArray> NdArray::unstack(int64_t axis_in) const {
  const int64_t axis = normalize_axis(axis_in, rank(), "unstack");
  Shape part = shape_;
  part.erase(part.begin() + axis);
  std::vector<NdArray> out;
  // Splits into pieces of size 1 along the axis, then reshapes each one to drop that axis.
  for (NdArray& p :
       split_sizes(std::vector<int64_t>(
                       static_cast<std::size_t>(shape_[static_cast<std::size_t>(axis)]), 1),
                   axis))
    out.push_back(p.reshape(part));
  return out;
}

// ---------------------------------------------------------------------------
// Kinds and narrowing

NdArray NdArray::astype(DType t) const {
  // Returns a copy when the kind already matches; otherwise data_as fills the buffer with
  // converted values.
  if (t == dtype()) return *this;
  return with_kind(t, [&](auto tag) {
    using T = decltype(tag);
    std::vector<T> buffer;
    data_as<T>(*this, buffer);
    return NdArrayOps::make<T>(shape_, std::move(buffer));
  });
}

NdArray NdArray::round_float32() const& {
  // 32-bit data is rounded already.
  if (float32_data()) return *this;
  // to_doubles also converts bools and ints, so the result is always Float64 data.
  std::vector<double> v = to_doubles();
  for (double& x : v) x = static_cast<double>(narrow_to_float(x, false));
  return NdArray(shape_, std::move(v));
}

NdArray NdArray::round_float32() && {
  if (float32_data()) return std::move(*this);
  // Only double storage can be rounded in place; bools and ints take the copying overload.
  if (dtype() != DType::Float64) return static_cast<const NdArray&>(*this).round_float32();
  for (double& x : std::get<std::vector<double>>(data_)) x = static_cast<double>(narrow_to_float(x, false));
  return std::move(*this);
}

std::vector<float> NdArray::to_float32(bool fail_on_overflow) const {
  // (32-bit floats are their own nearest 32-bit float, and never finite
  // beyond the range.)
  if (const std::vector<float>* f = float32_data()) return *f;
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(size()));
  with_kind(dtype(), [&](auto tag) {
    using T = decltype(tag);
    // For T=double this goes through wide(); the early return above has already handled 32-bit
    // storage.
    for (T x : NdArrayOps::data<T>(*this)) {
      if constexpr (std::is_same_v<T, double>)
        out.push_back(narrow_to_float(x, fail_on_overflow));
      else
        out.push_back(static_cast<float>(x));  // int64 -> float rounds to nearest
    }
  });
  return out;
}

std::vector<uint8_t> NdArray::float32_bytes(bool fail_on_overflow) const {
  std::vector<uint8_t> out;
  out.reserve(static_cast<std::size_t>(size()) * 4);
  // Each float's bit pattern is written as 4 bytes, least significant first.
  for (float f : to_float32(fail_on_overflow)) put_le32(out, std::bit_cast<uint32_t>(f));
  return out;
}

std::vector<uint8_t> NdArray::int32_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(static_cast<std::size_t>(size()) * 4);
  const int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  with_kind(dtype(), [&](auto tag) {
    using T = decltype(tag);
    for (T x : NdArrayOps::data<T>(*this)) {
      int64_t v;
      if constexpr (std::is_same_v<T, double>) {
        // The value is truncated toward zero before the range test, so 2147483647.9 passes as
        // 2147483647. The negated form also rejects nan, for which both comparisons are false.
        if (!(std::trunc(x) >= static_cast<double>(lo) && std::trunc(x) <= static_cast<double>(hi)))
          fail("[ERROR] value " + py::float_repr(x) + " does not fit a 32-bit integer");
        v = static_cast<int64_t>(x);
      } else {
        v = static_cast<int64_t>(x);
        if (v < lo || v > hi)
          fail("[ERROR] value " + py::int_repr(v) + " does not fit a 32-bit integer");
      }
      put_le32(out, static_cast<uint32_t>(static_cast<int32_t>(v)));
    }
  });
  return out;
}

std::vector<uint8_t> NdArray::bool_bytes() const {
  std::vector<uint8_t> buffer;
  // Each nonzero value becomes 1, whatever the array's kind.
  return data_as<uint8_t>(*this, buffer);
}

std::string NdArray::flat_repr() const {
  // Gives Python list syntax over the flat data, ignoring the shape: bools print as True and
  // False, and other kinds use py::repr.
  return with_kind(dtype(), [&](auto tag) {
    using T = decltype(tag);
    std::string out = "[";
    bool first = true;
    for (T x : NdArrayOps::data<T>(*this)) {
      if (!first) out += ", ";
      first = false;
      if constexpr (std::is_same_v<T, uint8_t>)
        out += py::bool_repr(x != 0);
      else
        out += py::repr(x);
    }
    return out + "]";
  });
}

bool NdArray::operator==(const NdArray& other) const {
  if (shape_ != other.shape_) return false;
  // The two forms of float data compare by value.
  if (data_.index() != other.data_.index() && dtype() == DType::Float64 && other.dtype() == DType::Float64)
    return to_doubles() == other.to_doubles();
  // Arrays of different storage kinds compare unequal here, so int64 [1] does not equal float64
  // [1.0].
  return data_ == other.data_;  // vector<double> == follows IEEE (nan != nan)
}

// ---------------------------------------------------------------------------
// Elementwise functions

namespace nd {

namespace {

// Applies op(T, T) -> R elementwise over the broadcast of a and b, with both
// operands converted to T.
template <class T, class R, class Op>
NdArray broadcast_apply(const NdArray& a, const NdArray& b, Op op) {
  const Shape out = NdArray::broadcast_shape(a.shape(), b.shape());
  std::vector<T> ba, bb;
  const std::vector<T>& va = data_as<T>(a, ba);
  const std::vector<T>& vb = data_as<T>(b, bb);
  std::vector<R> result(static_cast<std::size_t>(count_of(out)));
  // Takes the plain index loop when neither operand is broadcast. Otherwise, for a [2, 3] and b
  // [3], b is read with strides [0, 1], so each row of a pairs with the same b.
  if (a.shape() == out && b.shape() == out) {
    for (std::size_t i = 0; i < result.size(); ++i) result[i] = op(va[i], vb[i]);
  } else {
    walk2(out, broadcast_strides(a.shape(), out), broadcast_strides(b.shape(), out),
          [&](int64_t i, int64_t ia, int64_t ib) {
            result[static_cast<std::size_t>(i)] =
                op(va[static_cast<std::size_t>(ia)], vb[static_cast<std::size_t>(ib)]);
          });
  }
  return NdArrayOps::make<R>(out, std::move(result));
}

// Arithmetic in the wider kind of a and b (at least `min_kind`); `op` has
// an overload per element type.
template <class Op>
NdArray arith(const NdArray& a, const NdArray& b, Op op, DType min_kind = DType::Bool) {
  // min_kind lifts bool operands: with Int64 as min_kind, two bool arrays compute as int64.
  const DType k = wider(wider(a.dtype(), b.dtype()), min_kind);
  return with_kind(k, [&](auto tag) {
    using T = decltype(tag);
    return broadcast_apply<T, T>(a, b, [&](T x, T y) { return op(x, y); });
  });
}

// Comparison in the wider kind; bool result.
template <class Op>
NdArray compare(const NdArray& a, const NdArray& b, Op op) {
  return with_kind(wider(a.dtype(), b.dtype()), [&](auto tag) {
    using T = decltype(tag);
    // Compares in the wider kind, so an int64 and a float64 are compared as doubles; the result is
    // 0 or 1 bytes.
    return broadcast_apply<T, uint8_t>(a, b, [&](T x, T y) -> uint8_t { return op(x, y) ? 1 : 0; });
  });
}

template <class Op>
NdArray logic(const NdArray& a, const NdArray& b, Op op) {
  // Both operands are read as bool, nonzero meaning true, so the result is bool whatever the input
  // kinds.
  return broadcast_apply<uint8_t, uint8_t>(
      a, b, [&](uint8_t x, uint8_t y) -> uint8_t { return op(x != 0, y != 0) ? 1 : 0; });
}

// Unary op keeping the kind.
template <class Op>
NdArray map_same(const NdArray& a, Op op) {
  return with_kind(a.dtype(), [&](auto tag) {
    using T = decltype(tag);
    // For double storage this goes through wide(), so 32-bit float data comes back as Float64.
    const auto& v = NdArrayOps::data<T>(a);
    std::vector<T> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = op(v[i]);
    return NdArrayOps::make<T>(a.shape(), std::move(out));
  });
}

// Unary function of doubles; float result.
template <class Fn>
NdArray map_float(const NdArray& a, Fn fn) {
  // The result is always Float64, even for bool or int input.
  std::vector<double> v = a.to_doubles();
  for (double& x : v) x = fn(x);
  return NdArray(a.shape(), std::move(v));
}

int64_t int_floor_div(int64_t a, int64_t b) {
  // A zero divisor yields 0 instead of failing. A divisor of -1 negates with wrapping, because
  // INT64_MIN / -1 would overflow.
  if (b == 0) return 0;
  if (b == -1) return wrap_sub(0, a);
  int64_t q = a / b;
  // Division truncates toward zero; when the signs differ and a remainder is left, the quotient is
  // moved down one. For example, -7 // 2: q = -3, remainder -1, so the result is -4.
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t int_mod(int64_t a, int64_t b) {
  // Any remainder by -1 is 0, and returning early avoids evaluating INT64_MIN % -1.
  if (b == 0 || b == -1) return 0;
  int64_t r = a % b;
  // The remainder takes the divisor's sign: -7 mod 2 first gives -1, then -1 + 2 = 1.
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// Python's divmod for doubles.
double float_floor_div(double a, double b) {
  // A zero divisor gives a / b, which is ±infinity or nan.
  if (b == 0.0) return a / b;
  double m = std::fmod(a, b);
  double div = (a - m) / b;
  if (m != 0.0) {
    // For example, -7.0 // 2.0: fmod gives -1, div is (-7 + 1) / 2 = -3, and the signs differ, so
    // div becomes -4.
    if ((b < 0) != (m < 0)) div -= 1.0;
  }
  if (div != 0.0) {
    double f = std::floor(div);
    // Snaps div to the nearest whole number, so rounding error in (a - m) / b does not leave a
    // fractional quotient.
    if (div - f > 0.5) f += 1.0;
    return f;
  }
  // A zero quotient carries the sign of a / b, giving -0.0 when the operands' signs differ.
  return std::copysign(0.0, a / b);
}

double float_mod(double a, double b) {
  if (b == 0.0) return std::fmod(a, b);  // nan
  double m = std::fmod(a, b);
  if (m != 0.0) {
    // Shifts the remainder to the divisor's sign: -7 % 2 gives -1 + 2 = 1.
    if ((b < 0) != (m < 0)) m += b;
  } else {
    // A zero remainder takes the divisor's sign: 4 % -2 gives -0.0.
    m = std::copysign(0.0, b);
  }
  return m;
}

int64_t int_pow(int64_t base, int64_t e) {
  if (e < 0) fail("[ERROR] Integers to negative integer powers are not allowed.");
  // Square and multiply in unsigned arithmetic, so overflow wraps. For 3^5: the exponent is binary
  // 101, so result = 3 * 81 = 243. An exponent of 0 gives 1.
  uint64_t result = 1, b = static_cast<uint64_t>(base);
  auto ue = static_cast<uint64_t>(e);
  while (ue) {
    if (ue & 1) result *= b;
    b *= b;
    ue >>= 1;
  }
  return static_cast<int64_t>(result);
}

template <class T>
T nan_max(T x, T y) {
  if constexpr (std::is_same_v<T, double>) {
    // A nan in either operand is the result; when both are nan, the first one wins. Other types
    // use the plain comparison.
    if (std::isnan(x)) return x;
    if (std::isnan(y)) return y;
  }
  return x >= y ? x : y;
}

template <class T>
T nan_min(T x, T y) {
  if constexpr (std::is_same_v<T, double>) {
    if (std::isnan(x)) return x;
    if (std::isnan(y)) return y;
  }
  return x <= y ? x : y;
}

}  // namespace

NdArray add(const NdArray& a, const NdArray& b) {
  return arith(a, b, [](auto x, auto y) {
    using T = decltype(x);
    // Bool addition is logical or, so bool + bool stays bool.
    if constexpr (std::is_same_v<T, uint8_t>)
      return static_cast<uint8_t>(x | y);
    else if constexpr (std::is_same_v<T, int64_t>)
      return wrap_add(x, y);
    else
      return x + y;
  });
}

NdArray subtract(const NdArray& a, const NdArray& b) {
  // Only bool minus bool is rejected. A bool against an int or float computes in that wider kind.
  if (a.dtype() == DType::Bool && b.dtype() == DType::Bool)
    fail("[ERROR] boolean subtract is not supported");
  return arith(a, b, [](auto x, auto y) {
    using T = decltype(x);
    if constexpr (std::is_same_v<T, int64_t>)
      return wrap_sub(x, y);
    else
      return static_cast<T>(x - y);  // bool never reaches here
  });
}

NdArray multiply(const NdArray& a, const NdArray& b) {
  return arith(a, b, [](auto x, auto y) {
    using T = decltype(x);
    // Bool multiplication is logical and.
    if constexpr (std::is_same_v<T, uint8_t>)
      return static_cast<uint8_t>(x & y);
    else if constexpr (std::is_same_v<T, int64_t>)
      return wrap_mul(x, y);
    else
      return x * y;
  });
}

NdArray divide(const NdArray& a, const NdArray& b) {
  // Always computes in doubles, so integer operands give a Float64 result, with ±infinity or nan
  // for a zero divisor.
  return broadcast_apply<double, double>(a, b, [](double x, double y) { return x / y; });
}

NdArray truncate_divide(const NdArray& a, const NdArray& b) {
  return arith(
      a, b,
      [](auto x, auto y) {
        using T = decltype(x);
        if constexpr (std::is_same_v<T, double>) {
          return x / y;
        } else {
          // Unlike floor_divide, a zero divisor here fails; so does INT64_MIN / -1, which has no
          // int64 result. C++ division truncates toward zero, so -7 / 2 gives -3.
          if (y == 0) fail("[ERROR] integer division by zero");
          if (x == std::numeric_limits<int64_t>::min() && y == -1) fail("[ERROR] integer division overflows");
          return static_cast<T>(x / y);
        }
      },
      DType::Int64);
}

NdArray floor_divide(const NdArray& a, const NdArray& b) {
  return arith(
      a, b,
      [](auto x, auto y) {
        using T = decltype(x);
        if constexpr (std::is_same_v<T, double>)
          return float_floor_div(x, y);
        else
          return static_cast<T>(int_floor_div(x, y));
      },
      DType::Int64);
}

NdArray mod(const NdArray& a, const NdArray& b) {
  return arith(
      a, b,
      [](auto x, auto y) {
        using T = decltype(x);
        if constexpr (std::is_same_v<T, double>)
          return float_mod(x, y);
        else
          return static_cast<T>(int_mod(x, y));
      },
      DType::Int64);
}

NdArray power(const NdArray& a, const NdArray& b) {
  return arith(
      a, b,
      [](auto x, auto y) {
        using T = decltype(x);
        // A bool or int base with a negative exponent fails in int_pow, since at least Int64 is
        // used whenever neither operand is float.
        if constexpr (std::is_same_v<T, double>)
          return std::pow(x, y);
        else
          return static_cast<T>(int_pow(x, y));
      },
      DType::Int64);
}

NdArray maximum(const NdArray& a, const NdArray& b) {
  // Keeps the widest kind, bool included, and propagates nan.
  return arith(a, b, [](auto x, auto y) { return nan_max(x, y); });
}

NdArray minimum(const NdArray& a, const NdArray& b) {
  return arith(a, b, [](auto x, auto y) { return nan_min(x, y); });
}

NdArray less(const NdArray& a, const NdArray& b) {
  return compare(a, b, [](auto x, auto y) { return x < y; });
}
NdArray less_equal(const NdArray& a, const NdArray& b) {
  return compare(a, b, [](auto x, auto y) { return x <= y; });
}
NdArray greater(const NdArray& a, const NdArray& b) {
  return compare(a, b, [](auto x, auto y) { return x > y; });
}
NdArray greater_equal(const NdArray& a, const NdArray& b) {
  return compare(a, b, [](auto x, auto y) { return x >= y; });
}
NdArray equal(const NdArray& a, const NdArray& b) {
  return compare(a, b, [](auto x, auto y) { return x == y; });
}
NdArray not_equal(const NdArray& a, const NdArray& b) {
  return compare(a, b, [](auto x, auto y) { return x != y; });
}

NdArray logical_and(const NdArray& a, const NdArray& b) {
  return logic(a, b, [](bool x, bool y) { return x && y; });
}
NdArray logical_or(const NdArray& a, const NdArray& b) {
  return logic(a, b, [](bool x, bool y) { return x || y; });
}
NdArray logical_xor(const NdArray& a, const NdArray& b) {
  return logic(a, b, [](bool x, bool y) { return x != y; });
}

NdArray logical_not(const NdArray& a) {
  std::vector<uint8_t> buffer;
  // Copies the data as 0/1 bytes, then flips each byte.
  std::vector<uint8_t> v = data_as<uint8_t>(a, buffer);
  for (uint8_t& x : v) x = x ? 0 : 1;
  return NdArrayOps::make<uint8_t>(a.shape(), std::move(v));
}

NdArray negative(const NdArray& a) {
  // Negation wraps for int64, so negating the minimum int64 gives itself.
  if (a.dtype() == DType::Bool) fail("[ERROR] boolean negative is not supported");
  return map_same(a, [](auto x) {
    using T = decltype(x);
    if constexpr (std::is_same_v<T, int64_t>)
      return wrap_sub(0, x);
    else
      return static_cast<T>(-x);
  });
}

NdArray abs(const NdArray& a) {
  return map_same(a, [](auto x) {
    using T = decltype(x);
    // As with negative, the absolute value of the minimum int64 wraps back to the minimum.
    if constexpr (std::is_same_v<T, int64_t>)
      return x < 0 ? wrap_sub(0, x) : x;
    else if constexpr (std::is_same_v<T, double>)
      return std::fabs(x);
    else
      return x;
  });
}

NdArray square(const NdArray& a) {
  return map_same(a, [](auto x) {
    using T = decltype(x);
    // Squares with wrapping for int64; a bool squared is unchanged.
    if constexpr (std::is_same_v<T, int64_t>)
      return wrap_mul(x, x);
    else if constexpr (std::is_same_v<T, double>)
      return x * x;
    else
      return x;
  });
}

NdArray relu(const NdArray& a) {
  return map_same(a, [](auto x) {
    using T = decltype(x);
    if constexpr (std::is_same_v<T, double>)
      return (x >= 0.0 || std::isnan(x)) ? x : 0.0;
    else if constexpr (std::is_same_v<T, int64_t>)
      return x >= 0 ? x : int64_t{0};
    else
      return x;
  });
}

NdArray sqrt(const NdArray& a) {
  return map_float(a, [](double x) { return std::sqrt(x); });
}
NdArray rsqrt(const NdArray& a) {
  return map_float(a, [](double x) { return 1.0 / std::sqrt(x); });
}
NdArray reciprocal(const NdArray& a) {
  return map_float(a, [](double x) { return 1.0 / x; });
}
NdArray exp(const NdArray& a) {
  return map_float(a, [](double x) { return std::exp(x); });
}
NdArray log(const NdArray& a) {
  return map_float(a, [](double x) { return std::log(x); });
}
NdArray tanh(const NdArray& a) {
  return map_float(a, [](double x) { return std::tanh(x); });
}
NdArray sigmoid(const NdArray& a) {
  // The exponential of -x overflows to infinity for large negative x, which still gives 0.
  return map_float(a, [](double x) { return 1.0 / (1 + std::exp(-x)); });
}

namespace {

// The sizes m, k, n of a matrix product [m,k] x [k,n]; fails for operands
// of another shape.
std::array<int64_t, 3> product_sizes(const NdArray& a, const NdArray& b) {
  if (a.rank() != 2 || b.rank() != 2)
    fail("[ERROR] matmul needs two matrices, got shapes " + shape_text(a.shape()) + " and " +
         shape_text(b.shape()));
  // The inner dimensions must match: [m, k] x [k, n].
  if (b.shape()[0] != a.shape()[1])
    fail("[ERROR] matmul shape mismatch: " + shape_text(a.shape()) + " and " +
         shape_text(b.shape()));
  return {a.shape()[0], a.shape()[1], b.shape()[1]};
}

// The values of `a` as 32-bit floats: data held in that form as it is,
// anything else rounded into `buffer`.
const std::vector<float>& float32_values(const NdArray& a, std::vector<float>& buffer) {
  // Data already stored as 32-bit floats is used as it is; anything else goes through to_float32
  // into the buffer.
  if (const std::vector<float>* held = a.float32_data()) return *held;
  buffer = a.to_float32();
  return buffer;
}

}  // namespace

NdArray matmul(const NdArray& a, const NdArray& b) {
  const auto [m, k, n] = product_sizes(a, b);
  const DType kind = wider(a.dtype(), b.dtype());
  // Bool products compute in int64 and are turned back to bool at the end, so each entry is true
  // when any pair of entries is both true.
  const DType calc = kind == DType::Bool ? DType::Int64 : kind;
  NdArray r = with_kind(calc, [&](auto tag) {
    using T = decltype(tag);
    std::vector<T> ba, bb;
    const auto& va = data_as<T>(a, ba);
    const auto& vb = data_as<T>(b, bb);
    std::vector<T> out(static_cast<std::size_t>(m * n), T{});
    for (int64_t i = 0; i < m; ++i)
      for (int64_t j = 0; j < n; ++j) {
        // With k = 0 the inner loop never runs, so every entry is zero.
        T acc{};
        for (int64_t p = 0; p < k; ++p) {
          const T prod = [&] {
            if constexpr (std::is_same_v<T, int64_t>)
              return wrap_mul(va[static_cast<std::size_t>(i * k + p)],
                              vb[static_cast<std::size_t>(p * n + j)]);
            else
              return va[static_cast<std::size_t>(i * k + p)] *
                     vb[static_cast<std::size_t>(p * n + j)];
          }();
          if constexpr (std::is_same_v<T, int64_t>)
            acc = wrap_add(acc, prod);
          else
            acc += prod;
        }
        out[static_cast<std::size_t>(i * n + j)] = acc;
      }
    return NdArrayOps::make<T>({m, n}, std::move(out));
  });
  // Converting back gives true for any nonzero sum.
  return kind == DType::Bool ? r.astype(DType::Bool) : r;
}

NdArray matmul_float32(const NdArray& a, const NdArray& b) {
  const auto [m, k, n] = product_sizes(a, b);
  std::vector<float> ba, bb;
  const std::vector<float>& va = float32_values(a, ba);
  const std::vector<float>& vb = float32_values(b, bb);
  std::vector<double> out(static_cast<std::size_t>(m * n));
  for (int64_t i = 0; i < m; ++i)
    for (int64_t j = 0; j < n; ++j) {
      // (The product is rounded before it is added: no fused multiply-add.)
      float acc = 0.0f;
      // Sums in order p = 0..k-1 with a float accumulator, so each addition rounds to float32. The
      // results are stored as Float64 values.
      for (int64_t p = 0; p < k; ++p) {
        const float product = va[static_cast<std::size_t>(i * k + p)] * vb[static_cast<std::size_t>(p * n + j)];
        acc += product;
      }
      out[static_cast<std::size_t>(i * n + j)] = acc;
    }
  return NdArray({m, n}, std::move(out));
}

// ---------------------------------------------------------------------------
// Reductions

namespace {

// numpy's pairwise summation of a contiguous run (same grouping, so the
// same rounding).
double pairwise_sum(const double* a, int64_t n) {
  // Below 8 elements, sums in order.
  if (n < 8) {
    double res = 0.0;
    for (int64_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  // Up to 128 elements, uses eight running sums that are combined in a fixed tree; leftover
  // elements are added at the end. For n = 20: r holds a[0..7] plus a[8..15], and a[16..19] are
  // added after combining.
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    int64_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  // Above 128 elements, splits near the middle at a multiple of 8. For n = 200: n2 = 100 - 4 = 96,
  // so the halves are 96 and 104.
  int64_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

enum class Reduce { Sum, Mean, Prod, Max, Min };

// Kept axes come first in order, reduced axes after them, so each group's elements sit together as
// one run of block elements.
struct Plan {
  Shape out;                   // result shape (with or without the kept 1s)
  int64_t groups = 0;          // number of result elements
  int64_t block = 0;           // elements reduced into each
  bool contiguous = false;     // each group is a contiguous run of the input
  std::vector<int64_t> order;  // input index of each element, group by group
};

// An empty axes list reduces nothing: block is 1 and each element is its own group. An axis named
// twice fails.
Plan plan_reduction(const NdArray& a, const std::vector<int64_t>& axes, bool keepdims) {
  const int64_t r = a.rank();
  std::vector<bool> reduced(static_cast<std::size_t>(r), false);
  for (int64_t ax : axes) {
    const int64_t k = normalize_axis(ax, r, "reduction");
    if (reduced[static_cast<std::size_t>(k)])
      fail("[ERROR] reduction axis " + py::int_repr(ax) + " is repeated");
    reduced[static_cast<std::size_t>(k)] = true;
  }
  Plan p;
  std::vector<int64_t> perm;
  p.groups = 1;
  p.block = 1;
  for (int64_t k = 0; k < r; ++k) {
    const int64_t d = a.shape()[static_cast<std::size_t>(k)];
    if (!reduced[static_cast<std::size_t>(k)]) {
      perm.push_back(k);
      p.out.push_back(d);
      p.groups *= d;
    } else if (keepdims) {
      p.out.push_back(1);
    }
  }
  for (int64_t k = 0; k < r; ++k)
    if (reduced[static_cast<std::size_t>(k)]) {
      perm.push_back(k);
      p.block *= a.shape()[static_cast<std::size_t>(k)];
    }
  // The run is contiguous exactly when the reduced axes are already last in order. For shape [2,
  // 3, 4]: axes [2] need no reordering, while axes [1] give perm [0, 2, 1], groups 8 and block 3,
  // so order is built from shape [2, 4, 3] with strides [12, 1, 4].
  p.contiguous = std::is_sorted(perm.begin(), perm.end());
  if (!p.contiguous) {
    const Shape own = row_major_strides(a.shape());
    Shape pshape, pstrides;
    for (int64_t k : perm) {
      pshape.push_back(a.shape()[static_cast<std::size_t>(k)]);
      pstrides.push_back(own[static_cast<std::size_t>(k)]);
    }
    p.order = flat_indices(pshape, 0, pstrides);
  }
  return p;
}

// One group of float32 data (float64 holding float32 values) reduced in
// float32 arithmetic: element by element, in order, the accumulator rounded
// to float32 at every step; a mean divides the sum by the count in float32.
double reduce_float32(const double* run, int64_t n, Reduce how) {
  float acc = how == Reduce::Prod ? 1.0f : 0.0f;
  for (int64_t i = 0; i < n; ++i) {
    const float x = static_cast<float>(run[i]);
    acc = how == Reduce::Prod ? acc * x : acc + x;
  }
  // A mean over an empty group divides 0 by 0 and gives nan.
  if (how == Reduce::Mean) acc /= static_cast<float>(n);
  return acc;
}

NdArray reduce(const NdArray& a, const std::vector<int64_t>& axes, bool keepdims, Reduce how,
               bool in_float32 = false) {
  const Plan p = plan_reduction(a, axes, keepdims);
  // An empty max or min fails only when there are result elements to fill; an empty result simply
  // stays empty.
  if ((how == Reduce::Max || how == Reduce::Min) && p.block == 0 && p.groups > 0)
    fail(std::string("[ERROR] zero-size array to reduction operation ") +
         (how == Reduce::Max ? "maximum" : "minimum") + " which has no identity");
  DType calc = a.dtype();
  // Bool sums and products count in int64, while a mean always computes in Float64.
  if ((how == Reduce::Sum || how == Reduce::Prod) && calc == DType::Bool) calc = DType::Int64;
  if (how == Reduce::Mean) calc = DType::Float64;
  return with_kind(calc, [&](auto tag) {
    using T = decltype(tag);
    std::vector<T> buffer;
    const std::vector<T>& v = data_as<T>(a, buffer);
    // Gather the elements group by group when they are not contiguous.
    std::vector<T> gathered;
    const T* src = v.data();
    if (!p.contiguous) {
      gathered.resize(p.order.size());
      for (std::size_t i = 0; i < p.order.size(); ++i)
        gathered[i] = v[static_cast<std::size_t>(p.order[i])];
      src = gathered.data();
    }
    std::vector<T> out(static_cast<std::size_t>(p.groups));
    for (int64_t g = 0; g < p.groups; ++g) {
      const T* run = src + g * p.block;
      T acc{};
      if constexpr (std::is_same_v<T, double>) {
        // Max and min skip the float32 path and fall through to the double branch below.
        if (in_float32 && how != Reduce::Max && how != Reduce::Min) {
          out[static_cast<std::size_t>(g)] = reduce_float32(run, p.block, how);
          continue;
        }
      }
      switch (how) {
        case Reduce::Sum:
        case Reduce::Mean:
          if constexpr (std::is_same_v<T, double>) {
            if (p.contiguous) {
              // Adding 0.0 turns a -0.0 sum into +0.0.
              acc = 0.0 + pairwise_sum(run, p.block);
            } else {
              acc = 0.0;
              for (int64_t i = 0; i < p.block; ++i) acc += run[i];
            }
            // With an empty group this is 0 / 0, which gives nan.
            if (how == Reduce::Mean) acc /= static_cast<double>(p.block);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            for (int64_t i = 0; i < p.block; ++i) acc = wrap_add(acc, run[i]);
          }
          break;
        case Reduce::Prod:
          acc = T{1};
          for (int64_t i = 0; i < p.block; ++i) {
            if constexpr (std::is_same_v<T, int64_t>)
              acc = wrap_mul(acc, run[i]);
            else
              acc = static_cast<T>(acc * run[i]);
          }
          break;
        case Reduce::Max:
          // run[0] exists here: the check above guarantees block > 0 whenever there are groups.
          acc = run[0];
          for (int64_t i = 1; i < p.block; ++i) acc = nan_max(acc, run[i]);
          break;
        case Reduce::Min:
          acc = run[0];
          for (int64_t i = 1; i < p.block; ++i) acc = nan_min(acc, run[i]);
          break;
      }
      out[static_cast<std::size_t>(g)] = acc;
    }
    return NdArrayOps::make<T>(p.out, std::move(out));
  });
}

}  // namespace

NdArray sum(const NdArray& a, const std::vector<int64_t>& axes, bool keepdims) {
  return reduce(a, axes, keepdims, Reduce::Sum);
}
NdArray mean(const NdArray& a, const std::vector<int64_t>& axes, bool keepdims) {
  return reduce(a, axes, keepdims, Reduce::Mean);
}
NdArray prod(const NdArray& a, const std::vector<int64_t>& axes, bool keepdims) {
  return reduce(a, axes, keepdims, Reduce::Prod);
}
NdArray sum_float32(const NdArray& a, const std::vector<int64_t>& axes) {
  // Converts to Float64 and rounds each value to float32 first, so reduce_float32 sees float32
  // values. keepdims is always false.
  return reduce(a.astype(DType::Float64).round_float32(), axes, false, Reduce::Sum, true);
}
NdArray mean_float32(const NdArray& a, const std::vector<int64_t>& axes) {
  return reduce(a.astype(DType::Float64).round_float32(), axes, false, Reduce::Mean, true);
}
NdArray prod_float32(const NdArray& a, const std::vector<int64_t>& axes) {
  return reduce(a.astype(DType::Float64).round_float32(), axes, false, Reduce::Prod, true);
}
NdArray max(const NdArray& a, const std::vector<int64_t>& axes, bool keepdims) {
  return reduce(a, axes, keepdims, Reduce::Max);
}
NdArray min(const NdArray& a, const std::vector<int64_t>& axes, bool keepdims) {
  return reduce(a, axes, keepdims, Reduce::Min);
}

NdArray sum_all(const NdArray& a, bool keepdims) {
  std::vector<int64_t> axes;
  // Lists every axis, because an empty list would reduce nothing. A rank-0 array gets an empty
  // list, so it is returned unreduced.
  for (int64_t k = 0; k < a.rank(); ++k) axes.push_back(k);
  return sum(a, axes, keepdims);
}

}  // namespace nd

}  // namespace quarlix
