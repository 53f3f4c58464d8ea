// Helpers shared by the slicing, joining and splitting ops (not part of the
// op API).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarlix/ops/core/ops_base.h"
#include "quarlix/ops/families/node_attrs.h"
#include "quarlix/ops/families/shape/shape_util.h"

namespace quarlix::sliceops {

// The integer field of the node attribute `key`; a missing entry fails with
// a KeyError (reported by the caller as "parse error: ...").
int64_t int_attr(const AttrMap* attrs, const char* key);

// The integer attribute wanted by one IntAttr, and where it goes.
struct IntAttr {
  std::string_view key;
  std::optional<int64_t>* field;
};

// Fails with the KeyError of the integer attribute `key`, which is missing.
[[noreturn]] void missing_int_attr(std::string_view key);

// Reads the integer attributes `wanted` in order, as int_attr does one by
// one, in one walk over the node's attributes: the first that is missing
// fails with its KeyError and leaves it and those after it unset.
template <std::size_t N>
void int_attrs(const AttrMap* attrs, const IntAttr (&wanted)[N]) {
  std::array<std::string_view, N> keys;
  for (std::size_t k = 0; k < N; ++k) keys[k] = wanted[k].key;
  const auto found = nodeattrs::find_all(attrs, keys);
  for (std::size_t k = 0; k < N; ++k) {
    if (found[k] == nullptr) missing_int_attr(wanted[k].key);
    *wanted[k].field = found[k]->i();
  }
}

// Prints "parse error: " and the failure's printable form.
void print_parse_error(const std::exception& e);

// `axis` counted from the front of a shape of rank `rank` (a negative axis
// counts from the end); outside the shape fails with
// "[ERROR] <what>: axis <axis> is out of range for rank <rank>".
int64_t normalize_axis(int64_t axis, int64_t rank, const shapeops::What& what);

// Product of shape[from, to); 1 for an empty range.
int64_t product(const std::vector<int64_t>& shape, int64_t from, int64_t to);

// Whether the op's own data goes to the model-output region.
bool in_output_region(const OpsBase& op);

// The port index of a companion named "<op>" (0) or "<op>:<port>".
int64_t port_of(const std::string& name);

// A port companion's data: a view of `bytes` at `offset` inside its
// parent's buffer, or, when its own data is a model output, one NPU matrix
// copy of that part into the output region.
void place_part(OpsBase& companion, const OpsBase& parent, int64_t offset, int need_append);

}  // namespace quarlix::sliceops
