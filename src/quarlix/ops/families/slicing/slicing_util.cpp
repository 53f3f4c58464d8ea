/*
 * Provides shared helpers for the slicing ops: integer attribute reads that raise a KeyError-style
 * decode error, printed parse failures, axis checks and products of axis lengths. It also places a
 * port companion's part. A companion whose data is not in the output region becomes a view at an
 * offset into its parent's buffer. A companion that is a model output gets its own addresses and
 * one matrix copy command, which moves its part out of the parent's buffer.
 */
#include "quarlix/ops/families/slicing/slicing_util.h"

#include <iostream>
#include <string_view>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/support/memmap.h"
#include "quarlix/support/shape.h"
#include "quarlix/tfcompat/tensor.h"

namespace quarlix::sliceops {

int64_t int_attr(const AttrMap* attrs, const char* key) {
  // A null map and a missing key both raise the same decode error, which the constructors catch
  // and print.
  if (attrs) {
    auto it = attrs->find(key);
    if (it != attrs->end()) return it->second.i();
  }
  throw tfcompat::TensorDecodeError("KeyError", key);
}

void missing_int_attr(std::string_view key) { throw tfcompat::TensorDecodeError("KeyError", std::string(key)); }

void print_parse_error(const std::exception& e) {
  std::cout << "parse error: " + tfcompat::failure_repr(e) + "\n" << std::flush;
}

int64_t normalize_axis(int64_t axis, int64_t rank, const shapeops::What& what) {
  // A negative axis counts from the end. For example, rank 3 turns -1 into 2, while 3 or -4 is
  // refused.
  const int64_t a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank)
    throw CompileError("[ERROR] " + what.str() + ": axis " + py::int_repr(axis) + " is out of range for rank " +
                       py::int_repr(rank));
  return a;
}

// The product runs over the half-open range [from, to), so an empty range gives 1. For example,
// [4,6,8] from 1 to 3 gives 48. The indices are not checked.
int64_t product(const std::vector<int64_t>& shape, int64_t from, int64_t to) {
  int64_t p = 1;
  for (int64_t i = from; i < to; ++i) p *= shape[static_cast<std::size_t>(i)];
  return p;
}

bool in_output_region(const OpsBase& op) { return op.cpu_addr_type() == cmdlink::CPU_OUT_ADDR; }

int64_t port_of(const std::string& name) {
  const std::optional<int64_t> port = companion_port(name);
  if (!port) throw CompileError("[ERROR] companion op name " + name + " does not end in a port number");
  return *port;
}

void place_part(OpsBase& companion, const OpsBase& parent, int64_t offset, int need_append) {
  // The offset is added straight to the parent's CPU address, so it is in that address's units.
  const int64_t src_addr = parent.cpu_addr() + offset;
  if (!in_output_region(companion)) {
    // The view case emits no command: the companion shares the parent's start address and address
    // type.
    companion._cpu_start_addr = parent._cpu_start_addr;
    companion._cpu_addr = src_addr;
    companion._cpu_addr_type = parent.cpu_addr_type();
    return;
  }
  // A model output owns its data in the output region: copy the part there
  // as one row of elements.
  const OpsBase::Addr addr = companion._get_addr();
  companion._cpu_start_addr = addr.common;
  companion._npu_start_addr = addr.npu;
  const int64_t count = numerics::get_shape_num(companion.shape());
  // Both sides are described as one row of `count` elements, so a single copy moves the whole
  // part. to_addr32 narrows each value to 32 bits, naming it in any error.
  cmdlink::CmdMatrix src{static_cast<uint32_t>(parent.cpu_addr_type()),
                         AddrManager::to_addr32(src_addr, "CPU address"), 1,
                         AddrManager::to_addr32(count, "matrix columns"), nullptr};
  cmdlink::CmdMatrix dst{static_cast<uint32_t>(companion.cpu_addr_type()),
                         AddrManager::to_addr32(addr.data, "CPU offset"), 1,
                         AddrManager::to_addr32(count, "matrix columns"), nullptr};
  cmdlink::CmdContent content{AddrManager::to_addr32(addr.npu, "NPU offset"), need_append,
                              &companion.tail_cmd_offset()};
  const int64_t bytes = cmdlink::zvnet_matrix_copy(&src, &dst, 0, 0, &content);
  // A byte count of zero or less means no command was written, and this is reported as an internal
  // error.
  if (bytes <= 0)
    throw CompileError("[BUG] op " + companion.name() + ": the command library wrote no matrix copy (result " +
                       std::to_string(bytes) + ")");
  companion._cpu_addr = addr.data;
  companion._npu_addr = addr.npu;
  // Records the data size and the command bytes just written.
  companion._set_addr(companion.size(), 0, bytes);
}

}  // namespace quarlix::sliceops
