// Helpers shared by the convolution, pooling, matrix product and padding ops
// (not part of the op API).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarlix/cmdlink/records.h"
#include "quarlix/ops/core/ops_base.h"

namespace quarlix::convops {

// Whether the op's data is model output data ("out" or "fake_out").
bool is_out_role(const OpsBase& op);

// Input `i` of `op`, or "[ERROR] <type> <name>: input <i> missing".
const OpPtr& input(const OpsBase& op, std::size_t i);
// The shape of `op` (a "[BUG]" naming `user` when it has none).
const Shape& need_shape(const OpsBase& user, const OpsBase& op);

// Node attribute readers, of the attribute `found` (as nodeattrs::find_all
// found it) that the node's attribute `key` is; an absent one (null) fails
// with a KeyError-kind failure naming the key, for the "parse error: " line.
// attr_text reads the bytes as an op text (nodeattrs::setting_text).
OpText attr_text(const tensorflow::AttrValue* found, const char* key);
std::vector<int64_t> attr_ints(const tensorflow::AttrValue* found, const char* key);
// The attribute's int list, or nothing when absent.
std::optional<std::vector<int64_t>> attr_ints_opt(const tensorflow::AttrValue* found);

// The four-entry NCHW view of an NHWC list: items 0, 3, 1, 2.
std::vector<int64_t> nhwc_to_nchw(const std::vector<int64_t>& v);
// The four entries of a list in NCHW order: those of an NHWC list (nhwc)
// reordered as nhwc_to_nchw does, those of an NCHW list as they are; a
// list of another length is a "[BUG]".
using Dims4 = std::array<int64_t, 4>;
Dims4 nchw_dims(const std::vector<int64_t>& v, bool nhwc);

// A list of at most four entries as an int32[4] operand array (missing
// entries 0); a longer list or an entry beyond 32 bits fails.
void fill_dims(int32_t (&dims)[4], std::span<const int64_t> v, const std::string& what);

// The byte count a command writer returned, checked: no command written is
// a "[BUG]" naming the op and the command.
int64_t written(int32_t bytes, const OpsBase& op, const char* command);

// A 32-bit command field (offset, size) or "[ERROR] ... exceeds ...".
[[noreturn]] void addr32_overflow(int64_t v, const char* what);
inline int32_t addr32(int64_t v, const char* what) {
  if (v < INT32_MIN || v > INT32_MAX) addr32_overflow(v, what);
  return static_cast<int32_t>(v);
}

// Python's "b'NHWC'" of a byte string, "[1, 2, 2, 1]" of a list.
std::string bytes_text(const std::string& b);
std::string list_text(const std::vector<int64_t>& v);

// The settings of a window op as its text:
// "<b'format'>, strides: <strides>, k_size: <ksize>, <b'padding'>" (without
// the k_size entry when `ksize` is null). The last answer is kept: the ops
// of a model mostly share their settings, and make the text once.
OpText settings_text(const OpText& format, const std::vector<int64_t>& strides, const std::vector<int64_t>* ksize,
                     const OpText& padding);

}  // namespace quarlix::convops
