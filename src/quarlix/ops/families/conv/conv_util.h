// Helpers shared by the convolution, pooling, matrix product and padding ops
// (not part of the op API).
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quarlix/cmdlink/records.h"
#include "quarlix/ops/core/op_commands.h"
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

// Prints a failure to read an op's settings as one line: "parse error: "
// and the failure.
void report_parse_error(const std::exception& e);
// Runs `read`, the reading of an op's settings; a failure is reported as
// above and gives false.
template <class Read>
bool read_settings(Read&& read) {
  try {
    read();
    return true;
  } catch (const std::exception& e) {
    report_parse_error(e);
    return false;
  }
}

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
using opcmd::written;

// A 32-bit command field (offset, size) or "[ERROR] ... exceeds ...".
[[noreturn]] void addr32_overflow(int64_t v, const char* what);
inline int32_t addr32(int64_t v, const char* what) {
  if (v < INT32_MIN || v > INT32_MAX) addr32_overflow(v, what);
  return static_cast<int32_t>(v);
}

// Pad widths in elements.
struct Pads {
  int64_t top, bottom, left, right;
};
// The pad widths of a window op (the convolution, the pooling), read and
// set as one.
template <class Op>
Pads pads_of(const Op& op) {
  return {op._pad_top, op._pad_bottom, op._pad_left, op._pad_right};
}
template <class Op>
void set_pads(Op& op, const Pads& pads) {
  op._pad_top = pads.top;
  op._pad_bottom = pads.bottom;
  op._pad_left = pads.left;
  op._pad_right = pads.right;
}
// The "SAME" padding along one axis of `in` elements that a window of `k`
// taken every `s` elements covers in `out` steps: what the windows overhang,
// the smaller half before (first) and the rest after (second).
std::pair<int64_t, int64_t> same_pads(int64_t in, int64_t out, int64_t k, int64_t s);
// [N, C, H, W] with H and W grown by the pads.
Dims4 padded(const Dims4& dims, const Pads& pads);
// Bytes of the [N, C, H, W] planes grown by the pads.
int64_t padded_bytes(const Dims4& dims, const Pads& pads);

// Where the window command of a convolution or pooling reads its input, and
// what the op wrote and kept to put it there.
struct WindowInput {
  int64_t addr_type;
  int64_t addr;
  // Bytes the op keeps at the start of its common area (padded planes).
  int64_t scratch = 0;
  // Bytes of the commands written before the window command; when `staged`,
  // the window command is chained after them.
  int64_t npu_bytes = 0;
  bool staged = false;
};
// The data of `data` where it lies.
WindowInput input_in_place(const OpsBase& data);
// The input planes `dims` padded by the MCU pre-pass into the start of the
// op's common area (`area`): the op's private words become [nhwc, top,
// bottom, left, right, area] and its MCU command is written at `npu_offs`.
WindowInput mcu_padded_input(OpsBase& op, int64_t nhwc, const Pads& pads, const Dims4& dims, int64_t area,
                             int64_t npu_offs, int need_append);

// A four-dimensional operand in CPU memory at `addr` of region `addr_type`,
// and one carried in the command (`data`).
cmdlink::CmdArray4D cpu_array(int64_t addr_type, int64_t addr, std::span<const int64_t> dims, const std::string& what);
cmdlink::CmdArray4D npu_array(void* data, std::span<const int64_t> dims, const std::string& what);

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
