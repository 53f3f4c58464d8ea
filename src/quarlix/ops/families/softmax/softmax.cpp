// Softmax: the head op and the four steps of its NPU expansion.
#include <string>
#include <vector>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/families/shape/shape_util.h"
#include "quarlix/ops/families/softmax/softmax_ops.h"
#include "quarlix/ops/families/softmax/softmax_util.h"
#include "quarlix/support/memmap.h"
#include "quarlix/support/numerics.h"
#include "quarlix/support/shape.h"

namespace quarlix {

using namespace quarlix::cmdlink;
using softmaxops::operand;
using softmaxops::placement;
using softmaxops::written;

namespace {

// The head op of the chain `op` belongs to, `links` inputs up.
const OpsBase& chain_input(const OpsBase& op, int links) {
  // Walks input 0 back `links` times. From the row division, three links lead back past the
  // hand-over and the row sums to the head op, whose input shape gives the rows.
  const OpsBase* x = &op;
  for (int i = 0; i < links; ++i) {
    // An op with no input at this point cannot be in the chain, so the walk stops with a [BUG]
    // error instead of dereferencing an empty list.
    if (x->_input_ops.empty())
      throw CompileError("[BUG] " + op.type() + " " + op.name() + " is not part of a Softmax chain");
    x = x->_input_ops[0].get();
  }
  return *x;
}

// Rows of the Softmax input: one run of the last dimension each.
const Shape& row_shape(const OpsBase& user, const OpsBase& head) {
  // A scalar input is refused because the last dimension is the row length every step uses. Any
  // shape with at least one dimension passes, including [0].
  const Shape& s = shapeops::need_shape(user, head);
  if (s.empty())
    throw CompileError("[ERROR] Softmax " + user.name() + ": its input must have at least one dimension");
  return s;
}

}  // namespace

// ------------------------------------------------------------------ head op

OpsSoftmax::OpsSoftmax(std::string name, const AttrMap* attrs) : OpsMaclaurinSeries(std::move(name), attrs) {
  _input_num = 1;
  set_type(kept_text<"Softmax">());
  // The NPU is chosen only when the setting is a bool and true. Any other value sends Softmax to
  // the MCU, where _need_expand stays false and no chain is built.
  if (Config::ACT_FUNC_USE_NPU.is_bool() && Config::ACT_FUNC_USE_NPU.as_bool()) {
    _device = kept_text<opvocab::kNpu>();
    _need_expand = true;
  } else {
    _device = kept_text<opvocab::kCpu>();
    _need_expand = false;
  }
}

bool OpsSoftmax::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num) throw CompileError("[ERROR] Softmax input_ops error!");
  // The head's output has the input's shape: one exponential per input element.
  Shape shape = row_shape(*this, *_input_ops[0]);
  const int64_t size = shapeops::device_size(shape, {_type, " ", _name});
  _shape = std::move(shape);
  _size = size;
  return true;
}

void OpsSoftmax::prepare_content() {
  if (!input_content_prepared(_input_ops)) return;
  const OpsBase& in = *_input_ops[0];
  // The value is folded in float64 on the input's own shape, so axis -1 is the row.
  const NdArray x = shapeops::need_value(*this, in).astype(DType::Float64).reshape(shapeops::need_shape(*this, in));
  // exp(x - max) / sum(exp(x - max)) along the last axis.
  const NdArray top = nd::max(x, {-1}, true);
  const NdArray e = nd::exp(nd::subtract(x, top));
  const NdArray s = nd::sum(e, {-1}, true);
  _value = nd::divide(e, s).flatten();
  _update_prepared_info();
  // Its value is known exactly: computing it again on the device, from the
  // series table, would only lose accuracy, and its readers would get the
  // device's result where they expect the folded one.
  _need_expand = false;
}

std::optional<OpList> OpsSoftmax::zv_expand_ops() {
  // The expansion appends the row-sum step, which carries the head's name and attributes.
  return _expand_after(make_op<OpsSoftmaxSum>(_name, _attrs));
}

void OpsSoftmax::_calc_common_addr(int need_append) {
  // Off the NPU the whole Softmax is one MCU command.
  if (_device != opvocab::NPU) {
    _calc_mcu_addr(need_append);
    return;
  }
  // The exponentials of x - max(row): every argument is at most 0, where the
  // series is accurate, and a large logit neither leaves the series' range
  // nor overflows. Four commands:
  //   Pool      the maximum of each row              -> M [rows]
  //   MatMul    M times a row of ones: M broadcast    -> the op's data
  //   Sub       x - the broadcast maxima              -> D [rows, L]
  //   series    e^D                                   -> the op's data
  // The op's area holds its data (n elements), D (n) and M (rows).
  const int64_t C = _start_addr().data;
  if (_input_ops.empty()) throw CompileError("[BUG] Softmax " + _name + " has no input");
  const OpsBase& in = *_input_ops[0];
  const Shape& shape = row_shape(*this, in);
  const int64_t L = shape.back();
  const int64_t n = numerics::get_shape_num(shape);
  // For shape [2, 3, 4], L = 4 and n = 24, so rows = 6. A zero-length last dimension gives 0 rows
  // and is refused.
  const int64_t rows = L > 0 ? n / L : 0;
  if (rows < 1)
    throw CompileError("[ERROR] Softmax " + _name + ": its input has " + std::to_string(rows) + " rows");
  const int64_t E = Config::FLOAT_SIZE;
  const int64_t T = _cpu_addr_type;
  // The area is laid out as the data at C, then D at C + n*E, then M at C + 2*n*E. With n = 24 and
  // E = 4, D is at C+96 and M at C+192.
  const int64_t D = C + n * E;
  const int64_t M = C + 2 * n * E;
  auto i32 = [](int64_t v, const char* what) { return AddrManager::to_addr32(v, what); };
  int64_t npu = _npu_start_addr;

  // The input is viewed as [1, 1, rows, L]. A 1 x L window with stride L takes one maximum per
  // row, written to M as [1, 1, rows, 1].
  CmdArray4D rows_in{static_cast<uint32_t>(in.cpu_addr_type()), i32(in.cpu_addr(), "CPU address"),
                     {1, 1, i32(rows, "rows"), i32(L, "row length")}, nullptr};
  CmdArray4D maxima{static_cast<uint32_t>(T), i32(M, "CPU offset"), {1, 1, i32(rows, "rows"), 1}, nullptr};
  int32_t window[4] = {1, 1, 1, i32(L, "row length")};
  int32_t strides[4] = {1, 1, 1, i32(L, "row length")};
  CmdBiasInfo plain{i32(rows, "rows"), 1, 0, 0};
  // Only this first command takes the caller's need_append. The three commands after it are always
  // chained with 1.
  CmdContent c1 = placement(*this, npu, need_append);
  npu += written(zvnet_pool(&rows_in, window, strides, &maxima, POOL_MAX, &plain, &c1), *this, "Pool");

  // The row of ones is converted to the device float type. [rows, 1] times [1, L] fills each
  // output row with its own maximum, placed for now in the op's data area at C.
  DeviceArray ones(numerics::float32_to_floattype(std::vector<double>(static_cast<std::size_t>(L), 1.0)));
  CmdMatrix m_in{static_cast<uint32_t>(T), i32(M, "CPU offset"), i32(rows, "rows"), 1, nullptr};
  CmdMatrix m_ones{NPU_ADDR, -1, 1, i32(L, "row length"), ones.data()};
  CmdMatrix spread{static_cast<uint32_t>(T), i32(C, "CPU offset"), i32(rows, "rows"), i32(L, "row length"), nullptr};
  CmdContent c2 = placement(*this, npu, 1);
  npu += written(zvnet_matmul(&m_in, &m_ones, &spread, &c2), *this, "MatMul");

  // x is read straight from the input's address, and the broadcast maxima from C.
  CmdVector x = operand(in.cpu_addr_type(), in.cpu_addr(), n);
  CmdVector top = operand(T, C, n);
  CmdVector shifted = operand(T, D, n);
  CmdContent c3 = placement(*this, npu, 1);
  npu += written(zvnet_sub(&x, &top, &shifted, &c3), *this, "Sub");

  // The series reads D and writes its exponentials over C, replacing the broadcast maxima. The
  // base class looks up the row named by the op's type, "Softmax".
  npu += write_series_command(operand(T, D, n), operand(T, C, n), npu, 1);

  // All three buffers are booked. The common share is zero when the op's address type is
  // CPU_OUT_ADDR.
  const int64_t cpu_size = (2 * n + rows) * E;
  _end_addr(C, cpu_size, T == CPU_OUT_ADDR ? 0 : cpu_size, npu - _npu_start_addr);
}

// ------------------------------------------------------------------ row sums

OpsSoftmaxSum::OpsSoftmaxSum(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 1;
  set_type(kept_text<"Softmax_1">());
  _device = kept_text<opvocab::kNpu>();
  _need_expand = true;
}

bool OpsSoftmaxSum::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num) throw CompileError("[BUG] SoftmaxSum input_ops error!");
  const Shape& head = row_shape(*this, *_input_ops[0]);
  // The shape is one sum per row: [6] for an input of [2, 3, 4].
  const int64_t rows = shapeops::floor_div(numerics::get_shape_num(head), head.back());
  Shape shape{rows};
  const int64_t size = shapeops::device_size(shape, {_type, " ", _name});
  _shape = std::move(shape);
  _size = size;
  return true;
}

std::optional<OpList> OpsSoftmaxSum::zv_expand_ops() {
  return _expand_after(make_op<OpsSoftmaxMcu>(_name, _attrs));
}

void OpsSoftmaxSum::_calc_common_addr(int /*need_append*/) {
  const int64_t C = _start_addr().data;
  const OpsBase& head = *_input_ops[0];
  const int64_t A = head.cpu_addr();
  const int64_t T = head.cpu_addr_type();
  // Input 0 here is the head op, so the row length comes from the head's own input shape.
  const int64_t L = row_shape(*this, head).back();
  const int64_t E = Config::FLOAT_SIZE;
  const int64_t cpu_common_size = _cpu_addr_type == CPU_OUT_ADDR ? 0 : _size;
  // The row count is read back from this op's shape, which gen_shape set.
  const int64_t rows = shapeops::need_shape(*this, *this).at(0);
  if (rows < 1)
    throw CompileError("[ERROR] Softmax " + _name + ": its input has " + std::to_string(rows) + " rows");

  int64_t content_size = 0;
  int64_t one_content_size = 0;
  // Row r reads L exponentials from A + r*L*E and writes one sum at C + r*E. With L = 4 and E = 4,
  // row 2 reads from A+32 and writes at C+8.
  for (int64_t r = 0; r < rows; ++r) {
    CmdVector in = operand(T, A + r * L * E, L);
    CmdVector out = operand(_cpu_addr_type, C + r * E, 1);
    // Every sum is chained, the first one too.
    CmdContent content = placement(*this, _npu_start_addr + content_size, 1);
    one_content_size = written(zvnet_sumall(&in, &out, 1.0f, &content), *this, "SumAll");
    content_size += one_content_size;
  }
  // Stores the byte count of the last SumAll command written.
  _priv_attr = {one_content_size};
  _end_addr(C, _size, cpu_common_size, content_size);
}

// ------------------------------------------------------------------ hand-over

OpsSoftmaxMcu::OpsSoftmaxMcu(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 1;
  set_type(kept_text<"Softmax_2">());
  _device = kept_text<opvocab::kCpu>();
  _need_expand = true;
}

bool OpsSoftmaxMcu::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num) throw CompileError("[BUG] SoftmaxMcu input_ops error!");
  Shape shape = shapeops::need_shape(*this, *_input_ops[0]);
  const int64_t size = shapeops::device_size(shape, {_type, " ", _name});
  _shape = std::move(shape);
  _size = size;
  return true;
}

std::optional<OpList> OpsSoftmaxMcu::zv_expand_ops() {
  return _expand_after(make_op<OpsSoftmaxDiv>(_name, _attrs));
}

void OpsSoftmaxMcu::_calc_common_addr(int /*need_append*/) {
  // Called for the start addresses it sets; _end_addr below reads _cpu_start_addr.
  _start_addr();
  // Always chained after the row sums, with the hand-over flag 1.
  const int64_t bytes = opcmd::write_mcu(*this, _npu_start_addr, 1, 1);
  const int64_t cpu_common_size = _cpu_addr_type == CPU_OUT_ADDR ? 0 : _size;
  _end_addr(_cpu_start_addr, _size, cpu_common_size, bytes);
}

void OpsSoftmaxMcu::set_next_exec_op(const OpPtr& /*op*/) {
  // A value of -1 means no tail command was recorded, so there is no link to set.
  if (_tail_cmd_offset == -1) return;
  // The tail command's next offset is set to this op's own NPU address, not to the op that
  // follows.
  const int64_t offset = _npu_addr;
  int32_t next_cell = AddrManager::to_addr32(offset, "NPU address");
  zvnet_cmd_update_next_cmd_offset(&_tail_cmd_offset, &next_cell);
  _next_cmd_offset = offset;
}

// ------------------------------------------------------------------ row division

OpsSoftmaxDiv::OpsSoftmaxDiv(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 1;
  set_type(kept_text<"Softmax_3">());
  _device = kept_text<opvocab::kNpu>();
  _need_expand = true;
}

bool OpsSoftmaxDiv::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num) throw CompileError("[BUG] SoftmaxDiv input_ops error!");
  // The quotients take the shape of the head's input, found three links back.
  Shape shape = row_shape(*this, chain_input(*this, 3));
  const int64_t size = shapeops::device_size(shape, {_type, " ", _name});
  _shape = std::move(shape);
  _size = size;
  return true;
}

std::optional<OpList> OpsSoftmaxDiv::zv_expand_ops() {
  return _expand_after(make_op<OpsSoftmaxMcu2>(_name, _attrs));
}

void OpsSoftmaxDiv::_calc_common_addr(int /*need_append*/) {
  const int64_t cpu_offs = _start_addr().data;
  const OpsBase& head = chain_input(*this, 3);
  const int64_t input_addr = head.cpu_addr();
  const int64_t input_num = row_shape(*this, head).back();
  // Input 0 carries the row sums' [rows] shape, which the hand-over copies from its own input.
  const int64_t rows = shapeops::need_shape(*this, *_input_ops[0]).at(0);
  const int64_t E = Config::FLOAT_SIZE;
  const int64_t cpu_common_size = _cpu_addr_type == CPU_OUT_ADDR ? 0 : _size;

  int64_t content_size = 0;
  // Row i reads L exponentials of the head at input_addr + i*L*E and writes its quotients at the
  // same offset in this op's area. Each command is given the scalar 1.0.
  for (int64_t i = 0; i < rows; ++i) {
    CmdVector in = operand(head.cpu_addr_type(), input_addr + i * input_num * E, input_num);
    CmdVector out = operand(_cpu_addr_type, cpu_offs + i * input_num * E, input_num);
    // The first division starts a chain of its own: the hand-over step
    // links it in at run time.
    CmdContent content = placement(*this, _npu_start_addr + content_size, i == 0 ? 0 : 1);
    content_size += written(zvnet_divscalar(&in, 1.0f, &out, &content), *this, "DivScalar");
  }
  _end_addr(cpu_offs, _size, cpu_common_size, content_size);
}

// ------------------------------------------------------------------ closing step

OpsSoftmaxMcu2::OpsSoftmaxMcu2(std::string name, const AttrMap* attrs) : OpsRefBase(std::move(name), attrs) {
  _input_num = 1;
  set_type(kept_text<"Softmax_4">());
  _device = kept_text<opvocab::kCpu>();
  _need_expand = false;
}

bool OpsSoftmaxMcu2::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num) throw CompileError("[BUG] SoftmaxMcu2 input_ops error!");
  // This op owns no data of its own and aliases input 0.
  set_use_ref(false);
  // When input 0 has changed, the old reference is dropped before the new one is registered, so
  // only one is held.
  if (ref_op().get() != _input_ops[0].get()) {
    if (ref_op()) reference_deregister(ref_op());
    reference_register(_input_ops[0]);
  }
  // The shape follows the referenced op. _size 0 books no CPU bytes.
  _shape = shapeops::need_shape(*this, *ref_op());
  _size = 0;
  return true;
}

void OpsSoftmaxMcu2::_calc_common_addr(int need_append) {
  // The NPU address comes from _get_addr rather than _start_addr, so no CPU area is opened for
  // this op.
  _npu_start_addr = _get_addr().npu;
  const int64_t bytes = opcmd::write_mcu(*this, _npu_start_addr, need_append);
  // The op's CPU address is the quotients' address, so readers of the Softmax node read the fourth
  // step's output.
  _end_addr(_input_ops.at(0)->cpu_addr(), 0, 0, bytes);
}

// Only the head op is registered under "Softmax". The four steps are made by expansion, each from
// the one before.
QUARLIX_REGISTER_OP("Softmax", OpsSoftmax);

}  // namespace quarlix
