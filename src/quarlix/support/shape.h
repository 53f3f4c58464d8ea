// Shape arithmetic of the op classes: element counts and two-input
// broadcasting. Stateless; reads no configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarlix {

// Dimensions, outermost first; the empty shape is a scalar's.
using Shape = std::vector<int64_t>;

namespace numerics {

// Number of elements: 1 for an empty or absent shape, otherwise the product of
// the dimensions, taken as they are (a negative product is returned as is).
// A product of 0 fails with "[ERROR] shape num 0 is not supported"; a product
// beyond 64 bits fails with an "[ERROR]" naming the shape.
int64_t get_shape_num(const Shape& shape);
int64_t get_shape_num(const std::optional<Shape>& shape);

// Byte size of data of `shape` with `element_bytes` bytes per element:
// get_shape_num(shape) * element_bytes. No device buffer lies beyond the
// 32-bit address range, so a larger size fails with "[ERROR] <who>: shape
// [..] takes N bytes, beyond the 32-bit address range" (without "<who>: "
// when `who` is empty); every sum of a few sizes then stays far inside 64
// bits.
int64_t get_shape_bytes(const Shape& shape, int64_t element_bytes, const std::string& who = "");
int64_t get_shape_bytes(const std::optional<Shape>& shape, int64_t element_bytes, const std::string& who = "");

// Output shape of a two-input elementwise op: the shapes aligned at their last
// dimension; per pair the larger dimension is taken, and a pair that differs
// with neither side 1 or 0 fails with "broadcasting error". The result is a
// new shape of the longer argument's length.
Shape get_broadcast_shape(const Shape& shape0, const Shape& shape1);

// Whether `input_shape`, padded in front with 1s to the length of `shape`,
// differs from `shape` in any of the first shape.size() dimensions.
bool need_broadcast(const Shape& input_shape, const Shape& shape);

}  // namespace numerics
}  // namespace quarlix
