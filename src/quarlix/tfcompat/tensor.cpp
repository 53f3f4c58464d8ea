#include "quarlix/tfcompat/tensor.h"

#include <algorithm>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>

#include "quarlix/core/pyformat.h"

namespace quarlix::tfcompat {

static_assert(std::endian::native == std::endian::little,
              "packed tensor content is read in the host's byte order, which must be little-endian");

TensorDecodeError::TensorDecodeError(std::string kind, const std::string& message)
    : CompileError(message), kind_(std::move(kind)) {}

std::string failure_repr(const std::exception& e) {
  std::string kind = "Exception";
  if (const auto* t = dynamic_cast<const TensorDecodeError*>(&e))
    kind = t->kind();
  else if (dynamic_cast<const CompileError*>(&e))
    kind = "AssertionError";
  return kind + "(" + py::str_repr(e.what()) + ")";
}

std::vector<int64_t> tensor_dims(const tensorflow::TensorProto& tensor) {
  std::vector<int64_t> dims;
  dims.reserve(static_cast<std::size_t>(tensor.tensor_shape().dim_size()));
  for (const auto& d : tensor.tensor_shape().dim()) dims.push_back(d.size());
  return dims;
}

namespace {

// A device value lives in a 32-bit address space: no tensor we can place
// holds more elements than this.
constexpr int64_t kMaxElements = int64_t{1} << 29;

[[noreturn]] void value_error(const std::string& message) { throw TensorDecodeError("ValueError", message); }

int64_t element_size(int dtype) {
  switch (dtype) {
    case dt::FLOAT:
    case dt::INT32:
      return 4;
    case dt::BOOL:
      return 1;
    default:
      value_error("dtype is not supportted");
  }
}

// Element count of the shape; 1 for a scalar. Refuses negative
// dimensions and counts beyond what a device value can hold. A zero
// dimension gives 0.
int64_t element_count(const std::vector<int64_t>& dims) {
  for (int64_t d : dims)
    if (d < 0) value_error("[ERROR] tensor shape " + py::list_repr(dims) + " has a negative dimension");
  int64_t n = 1;
  for (int64_t d : dims) {
    if (d == 0) return 0;
    if (n > kMaxElements / d) value_error("[ERROR] tensor shape " + py::list_repr(dims) + " holds too many elements");
    n *= d;
  }
  if (n > kMaxElements) value_error("[ERROR] tensor shape " + py::list_repr(dims) + " holds too many elements");
  return n;
}

uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

// The packed 4-byte words of tensor content read as values of T (float,
// int32_t or uint32_t), as an iterator: a vector made from a range of these is filled
// straight from the bytes, never cleared first.
template <class T>
class Words {
 public:
  static_assert(sizeof(T) == 4);
  using iterator_category = std::random_access_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = T;

  explicit Words(const char* p) : p_(p) {}
  T operator*() const {
    T v;
    std::memcpy(&v, p_, 4);
    return v;
  }
  T operator[](difference_type i) const { return *(*this + i); }
  Words& operator++() { return *this += 1; }
  Words operator++(int) {
    Words before = *this;
    ++*this;
    return before;
  }
  Words& operator+=(difference_type n) {
    p_ += 4 * n;
    return *this;
  }
  Words operator+(difference_type n) const { return Words(*this) += n; }
  difference_type operator-(const Words& o) const { return (p_ - o.p_) / 4; }
  auto operator<=>(const Words& o) const = default;

 private:
  const char* p_;
};

// The first `count` words at `p` as a vector of T.
template <class T>
std::vector<T> words_of(const char* p, std::size_t count) {
  return std::vector<T>(Words<T>(p), Words<T>(p) + static_cast<std::ptrdiff_t>(count));
}

// The listed values expanded to n elements by TensorFlow's rule.
template <class T, class Field>
std::vector<T> expand_listed(const Field& field, int64_t n, const std::vector<int64_t>& dims) {
  const int64_t k = field.size();
  if (k > n)
    value_error("[ERROR] tensor lists " + py::int_repr(k) + " values for its shape " + py::list_repr(dims) +
                " of " + py::int_repr(n) + " elements");
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(n));
  for (const auto& v : field) out.push_back(static_cast<T>(v));
  const T fill = k == 0 ? T{} : out.back();
  out.resize(static_cast<std::size_t>(n), fill);
  return out;
}

}  // namespace

std::vector<float> packed_floats(const char* bytes, std::size_t count) { return words_of<float>(bytes, count); }

DecodedTensor decode_tensor(const tensorflow::TensorProto& tensor, bool with_float32_bits, bool float_values) {
  return decode_tensor(tensor, tensor_dims(tensor), with_float32_bits, float_values);
}

DecodedTensor decode_tensor(const tensorflow::TensorProto& tensor, const std::vector<int64_t>& dims,
                            bool with_float32_bits, bool float_values) {
  const int dtype = static_cast<int>(tensor.dtype());
  const int64_t esize = element_size(dtype);
  const int64_t n = element_count(dims);
  const std::string& content = tensor.tensor_content();

  const auto count = static_cast<std::size_t>(n);
  // The patterns of the decoded values, when asked for.
  std::vector<uint32_t> bits;
  auto add_bits = [&bits, with_float32_bits, count](auto&& bits_of_element) {
    if (!with_float32_bits) return;
    bits.reserve(count);
    for (std::size_t i = 0; i < count; ++i) bits.push_back(bits_of_element(i));
  };
  // The result, made once from its values.
  auto decoded = [&bits](NdArray values) { return DecodedTensor{std::move(values), std::move(bits)}; };

  if (!content.empty()) {
    const auto len = static_cast<int64_t>(content.size());
    if (len % esize != 0)
      value_error("[ERROR] tensor content of " + py::int_repr(len) + " bytes is not a whole number of " +
                  py::int_repr(esize) + "-byte elements");
    if (len / esize != n)
      value_error("[ERROR] tensor content holds " + py::int_repr(len / esize) + " elements where its shape " +
                  py::list_repr(dims) + " has " + py::int_repr(n));
    const char* p = content.data();
    if (dtype == dt::FLOAT) {
      // The values as held (4 bytes an element) and their patterns, both
      // straight from the bytes; the values only where they are read.
      if (with_float32_bits) bits = words_of<uint32_t>(p, count);
      if (!float_values) return decoded(NdArray::from_list(std::vector<double>{}));
      return decoded(NdArray::from_float32({n}, packed_floats(p, count)));
    }
    if (dtype == dt::INT32) {
      const Words<int32_t> words(p);
      std::vector<int64_t> v(words, words + static_cast<std::ptrdiff_t>(count));
      add_bits([&v](std::size_t i) { return bits_of(static_cast<float>(v[i])); });
      return decoded(NdArray::from_int_list(std::move(v)));
    }
    std::vector<bool> v(count);
    for (std::size_t i = 0; i < count; ++i) v[i] = p[i] != 0;
    add_bits([&v](std::size_t i) { return bits_of(v[i] ? 1.0f : 0.0f); });
    return decoded(NdArray::from_bools({n}, v));
  }

  if (n == 0) throw TensorDecodeError("AssertionError", "[ERROR] shape num 0 is not supported");
  if (dtype == dt::FLOAT) {
    std::vector<float> f = expand_listed<float>(tensor.float_val(), n, dims);
    add_bits([&f](std::size_t i) { return bits_of(f[i]); });
    return decoded(float_values ? NdArray::from_float32({n}, std::move(f))
                                : NdArray::from_list(std::vector<double>{}));
  }
  if (dtype == dt::INT32) {
    std::vector<int64_t> v = expand_listed<int64_t>(tensor.int_val(), n, dims);
    add_bits([&v](std::size_t i) { return bits_of(static_cast<float>(v[i])); });
    return decoded(NdArray::from_int_list(std::move(v)));
  }
  std::vector<uint8_t> b = expand_listed<uint8_t>(tensor.bool_val(), n, dims);
  std::vector<bool> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = b[i] != 0;
  add_bits([&v](std::size_t i) { return bits_of(v[i] ? 1.0f : 0.0f); });
  return decoded(NdArray::from_bools({n}, v));
}

}  // namespace quarlix::tfcompat
