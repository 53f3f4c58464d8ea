// OpsPadBase: the plane-by-plane padding copy.
#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/families/conv/conv_ops.h"
#include "quarlix/ops/families/conv/conv_util.h"

namespace quarlix {

// All four pad widths start at zero, so a subclass that sets none gets a plain plane copy.
OpsPadBase::OpsPadBase(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _pad_top = 0;
  _pad_left = 0;
  _pad_bottom = 0;
  _pad_right = 0;
}

int64_t OpsPadBase::_padding_copy(const AddrDict& addr_dict, int64_t npu_offs, const std::vector<int64_t>& input_shape,
                                  int need_append) {
  // A key absent from the address map is a "[BUG]" that names the key.
  auto key = [&](const char* k) {
    auto it = addr_dict.find(k);
    if (it == addr_dict.end()) throw CompileError(std::string("[BUG] padding copy address map lacks ") + k);
    return it->second;
  };
  const int64_t in_type = key("INPUT_ADDR_TYPE");
  const int64_t in_addr = key("INPUT_ADDR");
  const int64_t out_type = key("OUTPUT_ADDR_TYPE");
  const int64_t out_addr = key("OUTPUT_ADDR");
  if (input_shape.size() < 4)
    throw CompileError("[BUG] padding copy of " + _name + ": geometry " + convops::list_text(input_shape) +
                       " has fewer than 4 entries");
  // input_shape gives the planes as [N, C, H, W]; each output plane is the input plane grown by
  // the pads on both axes.
  const int64_t n = input_shape[0], c = input_shape[1], h = input_shape[2], w = input_shape[3];
  const int64_t out_h = h + _pad_top + _pad_bottom;
  const int64_t out_w = w + _pad_left + _pad_right;
  const int64_t e = Config::FLOAT_SIZE;
  int64_t content_size = 0;
  int64_t offs = npu_offs;
  int append = need_append;
  for (int64_t bi = 0; bi < n; ++bi) {
    for (int64_t ci = 0; ci < c; ++ci) {
      // Planes are contiguous, so plane p starts p * h * w elements into the input and p * out_h *
      // out_w into the output. With h = 2, w = 3 and all pads 1, plane 1 reads from in_addr + 6e
      // and writes at out_addr + 20e.
      const int64_t p = bi * c + ci;
      cmdlink::CmdMatrix src{static_cast<uint32_t>(in_type), convops::addr32(in_addr + p * h * w * e, "CPU address"),
                             convops::addr32(h, "matrix rows"), convops::addr32(w, "matrix columns"), nullptr};
      cmdlink::CmdMatrix dst{static_cast<uint32_t>(out_type),
                             convops::addr32(out_addr + p * out_h * out_w * e, "CPU address"),
                             convops::addr32(out_h, "matrix rows"), convops::addr32(out_w, "matrix columns"), nullptr};
      // Commands are laid one after another from npu_offs. After the first command, append is 1,
      // so each later copy is chained to the one before it.
      cmdlink::CmdContent content = opcmd::placement(*this, offs, append);
      const int64_t bytes = convops::written(
          cmdlink::zvnet_matrix_copy(&src, &dst, convops::addr32(_pad_top, "row offset"),
                                     convops::addr32(_pad_left, "column offset"), &content),
          *this, "matrix copy");
      content_size += bytes;
      offs += bytes;
      append = 1;
    }
  }
  // The result is the byte total of all copies; a zero N or C writes no command and gives 0.
  return content_size;
}

}  // namespace quarlix
