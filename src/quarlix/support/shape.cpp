/*
 * Computes element counts, byte sizes and broadcast shapes of op shapes, failing with CompileError
 * on a zero dimension, a 64-bit overflow, a byte size past the int32 range or incompatible
 * dimensions. get_shape_bytes builds on get_shape_num, and both optional overloads read an absent
 * shape as the empty one, whose count is 1. shape_text formats shapes for the error messages.
 */
#include "quarlix/support/shape.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "quarlix/core/errors.h"

namespace quarlix::numerics {

namespace {

// Formats as "[2, 3]"; the empty shape gives "[]".
std::string shape_text(const Shape& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

}  // namespace

int64_t get_shape_num(const Shape& shape) {
  if (shape.empty()) return 1;
  int64_t shape_num = 1;
  bool overflow = false;
  for (int64_t dim : shape) {
    // Keep multiplying after an overflow so that a 0 anywhere still gives
    // the zero-size error.
    if (dim == 0) throw CompileError("[ERROR] shape num 0 is not supported");
    // __builtin_mul_overflow stores the wrapped product and reports the overflow; once it is set,
    // later dimensions are no longer multiplied, and the wrapped value only feeds the check and is
    // never returned.
    if (!overflow && __builtin_mul_overflow(shape_num, dim, &shape_num)) overflow = true;
  }
  if (overflow) {
    throw CompileError("[ERROR] shape num of " + shape_text(shape) +
                       " exceeds the 64-bit integer range");
  }
  return shape_num;
}

int64_t get_shape_bytes(const Shape& shape, int64_t element_bytes, const std::string& who) {
  const int64_t count = get_shape_num(shape);
  // kLimit is 2147483647. Dividing it, instead of multiplying count, keeps the test itself from
  // overflowing: with 4-byte elements kLimit / 4 is 536870911, so a count of 536870912 fails. An
  // element size of 0 or below skips the test.
  constexpr int64_t kLimit = std::numeric_limits<int32_t>::max();
  if (element_bytes > 0 && (count > kLimit / element_bytes || count < -(kLimit / element_bytes))) {
    // The product is formed in 128 bits, where any int64 times int64 fits, only for the message;
    // std::to_string has no __int128 overload, so the digits are built by hand, lowest first.
    const __int128 bytes = static_cast<__int128>(count) * element_bytes;
    std::string n;
    for (unsigned __int128 v = static_cast<unsigned __int128>(bytes < 0 ? -bytes : bytes); v != 0; v /= 10)
      n.insert(n.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    if (bytes < 0) n.insert(n.begin(), '-');
    throw CompileError("[ERROR] " + (who.empty() ? std::string() : who + ": ") + "shape " + shape_text(shape) +
                       " takes " + n + " bytes, beyond the 32-bit address range");
  }
  // Inside the limit this 64-bit product cannot overflow.
  return count * element_bytes;
}

int64_t get_shape_bytes(const std::optional<Shape>& shape, int64_t element_bytes, const std::string& who) {
  // (The shape itself, not a copy: an absent one reads as the empty shape.)
  if (!shape) return get_shape_bytes(Shape{}, element_bytes, who);
  return get_shape_bytes(*shape, element_bytes, who);
}

int64_t get_shape_num(const std::optional<Shape>& shape) {
  if (!shape) return 1;
  return get_shape_num(*shape);
}

Shape get_broadcast_shape(const Shape& shape0, const Shape& shape1) {
  const Shape* longer = &shape0;
  const Shape* shorter = &shape1;
  // Example: [2,1,3] with [4,3]: diff_len is 1, the result starts [2], then the pairs (1,4) and
  // (3,3) give [2,4,3]. The larger value is pushed before the check, so a pair of 0 and 5 gives 5.
  if (shape0.size() < shape1.size()) std::swap(longer, shorter);
  const size_t diff_len = longer->size() - shorter->size();

  Shape result;
  result.reserve(longer->size());
  result.assign(longer->begin(), longer->begin() + static_cast<std::ptrdiff_t>(diff_len));
  for (size_t i = 0; i < shorter->size(); ++i) {
    const int64_t a = (*longer)[i + diff_len];
    const int64_t b = (*shorter)[i];
    result.push_back(a > b ? a : b);
    if (a != b && a != 1 && b != 1 && a != 0 && b != 0) {
      throw CompileError("broadcasting error");
    }
  }
  return result;
}

bool need_broadcast(const Shape& input_shape, const Shape& shape) {
  // pad is the number of leading 1s. When input_shape is the longer one, pad is 0 and its extra
  // trailing dimensions are never compared. Example: [3] against [2,3] reads as [1,3] and returns
  // true.
  const size_t pad = shape.size() > input_shape.size() ? shape.size() - input_shape.size() : 0;
  for (size_t i = 0; i < shape.size(); ++i) {
    const int64_t in_dim = i < pad ? 1 : input_shape[i - pad];
    if (in_dim != shape[i]) return true;
  }
  return false;
}

}  // namespace quarlix::numerics
