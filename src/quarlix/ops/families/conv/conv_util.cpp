/*
 * Shared helpers of the convolution ops: input and shape lookups that fail with messages naming
 * the op, readers for node attributes, NHWC-to-NCHW reordering, SAME pad widths and padded sizes,
 * and builders for the 4-D arrays the commands take. The three WindowInput builders give a window
 * command its source: the producer's buffer in place, or a padded copy in the common area written
 * by an MCU pre-pass. settings_text keeps one cached answer per thread, one for texts with a
 * kernel size and one for texts without, so repeated identical settings reuse one text.
 */
#include "quarlix/ops/families/conv/conv_util.h"

#include <algorithm>
#include <iostream>

#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/ops/families/node_attrs.h"
#include "quarlix/support/memmap.h"
#include "quarlix/tfcompat/tensor.h"

namespace quarlix::convops {

bool is_out_role(const OpsBase& op) {
  return op.io_type() == opvocab::IO_OUT || op.io_type() == opvocab::IO_FAKE_OUT;
}

const OpPtr& input(const OpsBase& op, std::size_t i) {
  // Throws rather than reading past the list; the reference points into the op's own input list.
  if (i >= op._input_ops.size())
    throw CompileError("[ERROR] " + op.type() + " " + op.name() + ": input " + std::to_string(i) + " missing");
  return op._input_ops[i];
}

const Shape& need_shape(const OpsBase& user, const OpsBase& op) {
  const std::optional<Shape>& s = op.shape();
  if (!s) throw CompileError("[BUG] " + user.type() + " " + user.name() + ": input " + op.name() + " has no shape");
  return *s;
}

namespace {
const tensorflow::AttrValue& need_attr(const tensorflow::AttrValue* found, const char* key) {
  // A missing key fails with a "KeyError" decode error carrying the key, as _parse_attrs expects
  // from a failed read.
  if (found == nullptr) throw tfcompat::TensorDecodeError("KeyError", key);
  return *found;
}
std::vector<int64_t> ints_of(const tensorflow::AttrValue& value) {
  const auto& l = value.list().i();
  return std::vector<int64_t>(l.begin(), l.end());
}
}  // namespace

OpText attr_text(const tensorflow::AttrValue* found, const char* key) {
  return nodeattrs::setting_text(need_attr(found, key).s());
}

std::vector<int64_t> attr_ints(const tensorflow::AttrValue* found, const char* key) {
  return ints_of(need_attr(found, key));
}

std::optional<std::vector<int64_t>> attr_ints_opt(const tensorflow::AttrValue* found) {
  // Absent means nullopt, unlike attr_ints, which throws.
  if (found == nullptr) return std::nullopt;
  return ints_of(*found);
}

void report_parse_error(const std::exception& e) {
  // Written to stdout and flushed at once.
  std::cout << "parse error: " + tfcompat::failure_repr(e) + "\n" << std::flush;
}

std::vector<int64_t> nhwc_to_nchw(const std::vector<int64_t>& v) {
  if (v.size() != 4) throw CompileError("[BUG] NHWC list " + py::list_repr(v) + " has not 4 entries");
  // [N, H, W, C] becomes [N, C, H, W]: [1, 7, 7, 3] gives [1, 3, 7, 7].
  return {v[0], v[3], v[1], v[2]};
}

Dims4 nchw_dims(const std::vector<int64_t>& v, bool nhwc) {
  if (v.size() != 4)
    throw CompileError("[BUG] " + std::string(nhwc ? "NHWC" : "NCHW") + " list " + py::list_repr(v) +
                       " has not 4 entries");
  return nhwc ? Dims4{v[0], v[3], v[1], v[2]} : Dims4{v[0], v[1], v[2], v[3]};
}

// Each entry passes through to_addr32 under `what`; missing trailing entries become 0, so [C, 1,
// 1] fills [C, 1, 1, 0].
void fill_dims(int32_t (&dims)[4], std::span<const int64_t> v, const std::string& what) {
  if (v.size() > 4)
    throw CompileError("[ERROR] " + what + " " + py::list_repr(std::vector<int64_t>(v.begin(), v.end())) +
                       " has more than 4 entries");
  for (int i = 0; i < 4; ++i)
    dims[i] = static_cast<std::size_t>(i) < v.size() ? AddrManager::to_addr32(v[static_cast<std::size_t>(i)], what)
                                                     : 0;
}

std::pair<int64_t, int64_t> same_pads(int64_t in, int64_t out, int64_t k, int64_t s) {
  // Pad needed for `out` windows; e.g. in=7, out=4, k=3, s=2 gives 2, split (1, 1), and in=6,
  // out=3 gives 1, split (0, 1).
  const int64_t along = std::max<int64_t>(0, (out - 1) * s + k - in);
  return {along / 2, along - along / 2};
}

Dims4 padded(const Dims4& dims, const Pads& pads) {
  // Grows only indices 2 and 3, so `dims` must be in NCHW order.
  return {dims[0], dims[1], dims[2] + pads.top + pads.bottom, dims[3] + pads.left + pads.right};
}

int64_t padded_bytes(const Dims4& dims, const Pads& pads) {
  const Dims4 p = padded(dims, pads);
  // E.g. [1, 3, 7, 7] with all pads 1 gives 1*3*9*9 floats.
  return p[0] * p[1] * p[2] * p[3] * Config::FLOAT_SIZE;
}

WindowInput input_in_place(const OpsBase& data) { return {data.cpu_addr_type(), data.cpu_addr()}; }

WindowInput mcu_padded_input(OpsBase& op, int64_t nhwc, const Pads& pads, const Dims4& dims, int64_t area,
                             int64_t npu_offs, int need_append) {
  // Six values for the MCU step: layout flag, four pads and the common-area address of the padded
  // result.
  op._priv_attr = {nhwc, pads.top, pads.bottom, pads.left, pads.right, area};
  const int64_t scratch = padded_bytes(dims, pads);
  return {cmdlink::CPU_COMMON_ADDR, area, scratch, opcmd::write_mcu(op, npu_offs, need_append), true};
}

cmdlink::CmdArray4D cpu_array(int64_t addr_type, int64_t addr, std::span<const int64_t> dims, const std::string& what) {
  cmdlink::CmdArray4D a{static_cast<uint32_t>(addr_type), addr32(addr, "CPU address"), {}, nullptr};
  fill_dims(a.dims, dims, what);
  return a;
}

cmdlink::CmdArray4D npu_array(void* data, std::span<const int64_t> dims, const std::string& what) {
  // NPU data travels inside the command, so the address is -1 and `data` points at the values.
  cmdlink::CmdArray4D a{cmdlink::NPU_ADDR, -1, {}, data};
  fill_dims(a.dims, dims, what);
  return a;
}

void addr32_overflow(int64_t v, const char* what) {
  // to_addr32 raises its own error for an out-of-range v; if it returns, a [BUG] error follows
  // instead.
  AddrManager::to_addr32(v, what);
  throw CompileError("[BUG] " + std::string(what) + " " + std::to_string(v) + " was taken as a 32-bit value");
}

std::string bytes_text(const std::string& b) { return py::bytes_repr(b); }
std::string list_text(const std::vector<int64_t>& v) { return py::list_repr(v); }

OpText settings_text(const OpText& format, const std::vector<int64_t>& strides, const std::vector<int64_t>* ksize,
                     const OpText& padding) {
  struct Last {
    bool set = false;
    OpText format, padding;
    std::vector<int64_t> strides, ksize;
    OpText text;
  };
  // One kept answer for the texts with a k_size entry, one for those
  // without (convolutions and poolings often take turns).
  QUARLIX_FAST_TLS thread_local Last kept[2];
  Last& last = kept[ksize ? 1 : 0];
  // Reuses the kept text only when format, padding, strides and, where given, ksize all match.
  if (last.set && last.format == format && last.padding == padding && last.strides == strides &&
      (!ksize || last.ksize == *ksize))
    return last.text;
  std::string text = bytes_text(format) + ", strides: " + list_text(strides);
  if (ksize) text += ", k_size: " + list_text(*ksize);
  text += ", " + bytes_text(padding);
  // Unset while being overwritten, so an exception partway leaves an entry that is not reused.
  last.set = false;
  last.format = format;
  last.padding = padding;
  last.strides = strides;
  if (ksize) last.ksize = *ksize;
  last.text = OpText(text);
  last.set = true;
  return last.text;
}

}  // namespace quarlix::convops
