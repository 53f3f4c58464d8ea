// The NPU arithmetic ops (Add, Sub, Mul, BiasAdd) and AddN.
#include <iostream>
#include <string>
#include <vector>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/core/op_commands.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/families/binary/binary_ops.h"
#include "quarlix/ops/families/binary/binary_util.h"
#include "quarlix/ops/families/device_texts.h"
#include "quarlix/ops/families/node_attrs.h"
#include "quarlix/support/shape.h"

namespace quarlix {

using namespace quarlix::cmdlink;
using binops::arranged_value;
using binops::shape_of;

namespace {

const std::string kNHWC = "NHWC";
const std::string kNCHW = "NCHW";

// True only when a format is set and equals `what`; an unset format matches neither NHWC nor NCHW.
bool is_format(const std::optional<OpText>& f, const std::string& what) { return f && *f == what; }

}  // namespace

// ------------------------------------------------------------------ OpsArith

OpsArith::OpsArith(const std::string& name, const AttrMap* attrs) : OpsBase(name, attrs) {
  _input_num = 2;
  // Add, Sub and Mul keep the format unset; only BiasAdd's constructor fills it afterwards from
  // its attributes.
  _data_format.reset();
}

bool OpsArith::gen_shape() {
  // Returns false, with no shape set, until every input's shape is known.
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num)
    throw CompileError("[ERROR] Add, Sub or Mul input_ops error!");
  const Shape& input0_shape = shape_of(*this, *_input_ops[0]);
  // (The bias of an NCHW BiasAdd is read as [C, 1, 1].)
  const Shape* input1 = &shape_of(*this, *_input_ops[1]);
  Shape bias_shape;

  // The bias length must match the channel axis. NHWC: input [1,8,8,16] needs bias [16] (the last
  // axis). NCHW: input [1,16,8,8] needs bias [16] (third from the end).
  if (_type == kept_text<"BiasAdd">()) {
    // Without the attribute there is no telling which axis the bias runs
    // along.
    if (!_data_format) throw CompileError("[ERROR] BiasAdd " + _name + ": attribute data_format missing");
    if (!is_format(_data_format, kNHWC) && !is_format(_data_format, kNCHW))
      throw CompileError("[ERROR] BiasAdd " + _name + ": data format is neither NHWC nor NCHW");
    if (input1->size() != 1) throw CompileError("[ERROR] BiasAdd dim must be 1");
    if (is_format(_data_format, kNHWC)) {
      if (input0_shape.empty() || input0_shape.back() != (*input1)[0])
        throw CompileError("[ERROR] BiasAdd input shape error");
    } else if (is_format(_data_format, kNCHW)) {
      if (input0_shape.size() < 3 || input0_shape[input0_shape.size() - 3] != (*input1)[0])
        throw CompileError("[ERROR] BiasAdd input shape error");
      // Reading the bias as [16,1,1] lines it up against the C axis of [1,16,8,8] when
      // broadcasting; `bias_shape` lives to the end of the function, so the pointer to it stays
      // valid.
      bias_shape = Shape{(*input1)[0], 1, 1};
      input1 = &bias_shape;
    }
  }
  const Shape& input1_shape = *input1;

  // Two inputs of one shape (the common case) broadcast to that shape, with
  // nothing to repeat: no shape is worked out.
  const bool same_shapes = input0_shape == input1_shape;
  Shape shape = same_shapes ? input0_shape : numerics::get_broadcast_shape(input0_shape, input1_shape);
  // (The device as a kept text: setting it copies a number.)
  const OpText* device = &_device;
  // When either input must be repeated to fill the output, the op needs the MCU pre-pass
  // (cpu_npu), unless it is the vector and matrix case below.
  if (!same_shapes &&
      (numerics::need_broadcast(input0_shape, shape) || numerics::need_broadcast(input1_shape, shape))) {
    device = &devtext::cpu_npu();
    // A vector against a matrix with as many columns stays on the NPU alone:
    // the command is repeated row by row.
    const bool vec_mat = input0_shape.size() == 1 && input1_shape.size() == 2 && input0_shape[0] == input1_shape[1];
    const bool mat_vec = input0_shape.size() == 2 && input1_shape.size() == 1 && input0_shape[1] == input1_shape[0];
    if (vec_mat || mat_vec) device = &devtext::npu();
  }
  // The byte size is taken before the shape is moved into `_shape`.
  const int64_t size = binops::device_bytes(shape, *this);
  _shape = std::move(shape);
  _device = *device;
  _size = size;
  return true;
}

void OpsArith::prepare_content() {
  // Without every input's content there is nothing to fold, and the op is left without a value.
  if (!input_content_prepared(_input_ops)) return;
  const NdArray a = arranged_value(*this, *_input_ops[0]);
  NdArray b = arranged_value(*this, *_input_ops[1]);
  NdArray result;
  if (_type == "Add") {
    result = nd::add(a, b);
  } else if (_type == "Sub") {
    result = nd::subtract(a, b);
  } else if (_type == "Mul") {
    result = nd::multiply(a, b);
  } else if (_type == "BiasAdd") {
    // Reshaped exactly as gen_shape does, so the folded value broadcasts the bias along C, just as
    // the shape was worked out.
    if (is_format(_data_format, kNCHW)) {
      const Shape& bs = b.shape();
      if (bs.size() != 1) throw CompileError("[ERROR] BiasAdd dim must be 1");
      b = b.reshape(Shape{bs[0], 1, 1});
    }
    result = nd::add(a, b);
  } else {
    throw CompileError("[BUG] arithmetic op " + _name + " of unknown type " + _type);
  }
  _value = result.flatten();
  _update_prepared_info();
}

namespace {

using ArithWriter = int32_t (*)(CmdVector*, CmdVector*, CmdVector*, CmdContent*);

// The command writer of the op's type.
ArithWriter arith_writer(const OpsArith& op) {
  // Picks the command writer for the op's type; BiasAdd in NHWC reuses the Add writer, since its
  // bias runs along the last axis.
  if (op._type == kept_text<"Add">()) return zvnet_add;
  if (op._type == kept_text<"Sub">()) return zvnet_sub;
  if (op._type == kept_text<"Mul">()) return zvnet_mul;
  if (op._type == kept_text<"BiasAdd">()) {
    // An NCHW BiasAdd has no command of its own and throws here, before any command has been
    // written.
    if (is_format(op._data_format, kNCHW))
      throw CompileError("[ERROR] BiasAdd " + op.name() +
                         ": an NCHW bias addition runs only fused into the convolution before it, and it was not "
                         "fused");
    if (!is_format(op._data_format, kNHWC)) throw CompileError("[BUG] BiasAdd format error");
    return zvnet_add;
  }
  throw CompileError("[BUG] arithmetic op " + op.name() + " of unknown type " + op.type());
}

// What the commands of an arithmetic op read: its inputs, their data and
// element counts, and the output's.
struct ArithOperands {
  // The input ops, read through for their shapes and address types.
  const OpsBase* in[2];
  // The inputs' data addresses; broadcast_commands redirects a buffered input to its scratch
  // buffer.
  int64_t addr[2];
  int64_t num[2];
  const Shape* out_shape;
  int64_t out_num;
};

// The op's data and the bytes of its commands.
struct ArithWritten {
  OpsBase::DataPlace place;
  int64_t npu_bytes;
};

// "cpu_npu": the MCU pre-pass broadcasts each input of another shape than
// the output into a buffer of the output's size at the start of the op's
// common area; one command then runs over the whole output.
ArithWritten broadcast_commands(OpsArith& op, const OpsBase::Addr& addr, ArithOperands x, ArithWriter write,
                                int need_append) {
  const int64_t fs = Config::FLOAT_SIZE;
  int64_t scratch = 0;
  // Each buffered input gets a buffer of the output's size, placed one after another. For an
  // output of 6 floats (4 bytes each), input 0 goes at common+0 and input 1 at common+24, so
  // scratch ends at 48.
  int64_t need_broadcast_attr = 0;
  bool buffered[2];
  for (int i = 0; i < 2; ++i) {
    buffered[i] = numerics::need_broadcast(shape_of(op, *x.in[i]), *x.out_shape);
    if (!buffered[i]) continue;
    x.addr[i] = addr.common + scratch;
    scratch += x.out_num * fs;
    // The MCU attribute gets 0x10000 for input 0 and 0x1 for input 1; 0x10001 when both are
    // buffered.
    need_broadcast_attr |= i == 0 ? 0x10000 : 0x1;
  }
  op._priv_attr = {need_broadcast_attr, x.addr[0], x.addr[1]};
  // The pre-pass commands go first, at addr.npu; their byte count places the NPU command right
  // after them.
  const int64_t pre_bytes = opcmd::write_mcu(op, addr.npu, need_append);

  const OpsBase::DataPlace place = op._data_place(addr, scratch, x.out_num * fs);
  // A buffered input is read from the common area, not from its own region.
  auto region = [&](int i) { return buffered[i] ? CPU_COMMON_ADDR : x.in[i]->cpu_addr_type(); };
  CmdVector v0 = binops::operand(region(0), x.addr[0], x.out_num);
  CmdVector v1 = binops::operand(region(1), x.addr[1], x.out_num);
  CmdVector vo = binops::operand(op._cpu_addr_type, place.addr, x.out_num);
  // The NPU command always passes 1 as its append flag, because the pre-pass commands come before
  // it; need_append went to the pre-pass.
  CmdContent content = binops::placement(op, addr.npu + pre_bytes, 1);
  const int64_t bytes = binops::written(write(&v0, &v1, &vo, &content), op, op._type.c_str());
  // The op's command bytes are the pre-pass and the NPU command together.
  return {place, pre_bytes + bytes};
}

// "npu": the smaller input divides the larger; one command per repetition
// of the smaller one along the larger one.
ArithWritten repeated_commands(OpsArith& op, const OpsBase::Addr& addr, ArithOperands x, ArithWriter write,
                               int need_append) {
  // One count must divide the other: 12 and 4 pass, 6 and 4 throw. A zero count also throws.
  if (x.num[0] <= 0 || x.num[1] <= 0 || (x.num[0] % x.num[1] != 0 && x.num[1] % x.num[0] != 0))
    throw CompileError("[BUG] Add, Sub, Mul or BiasAdd input size can't be optimized");
  const int64_t fs = Config::FLOAT_SIZE;
  // The larger input is walked; with equal counts input 0 is walked and a single command is
  // written.
  const int walked = x.num[0] >= x.num[1] ? 0 : 1;
  const int64_t min_num = x.num[1 - walked];
  const int64_t max_num = x.num[walked];
  // The output, the size of the larger input, sits at addr.data; it takes no common-area bytes
  // when it lies in the output region.
  const OpsBase::DataPlace place{addr.data, max_num * fs, binops::in_output_region(op) ? 0 : max_num * fs};

  int64_t npu_bytes = 0;
  int64_t output_addr = addr.data;
  int append = need_append;
  // With 12 and 4 elements, three commands of 4 elements are written. The walked input and the
  // output each advance 16 bytes (at 4 bytes a float), while the smaller input stays put, so it is
  // repeated.
  for (int64_t k = 0; k < max_num / min_num; ++k) {
    CmdVector v0 = binops::operand(x.in[0]->cpu_addr_type(), x.addr[0], min_num);
    CmdVector v1 = binops::operand(x.in[1]->cpu_addr_type(), x.addr[1], min_num);
    CmdVector vo = binops::operand(op._cpu_addr_type, output_addr, min_num);
    CmdContent content = binops::placement(op, addr.npu + npu_bytes, append);
    npu_bytes += binops::written(write(&v0, &v1, &vo, &content), op, op._type.c_str());
    // Only the first command uses the caller's append flag; every later one follows the one before
    // it.
    append = 1;
    x.addr[walked] += min_num * fs;
    output_addr += min_num * fs;
  }
  return {place, npu_bytes};
}

}  // namespace

void OpsArith::_calc_common_addr(int need_append) {
  const Addr addr = _start_addr();
  if (_input_ops.size() != 2) throw CompileError("[ERROR] Add, Sub or Mul input_ops error!");
  ArithOperands x{};
  for (int i = 0; i < 2; ++i) {
    x.in[i] = _input_ops[i].get();
    x.addr[i] = x.in[i]->cpu_addr();
  }
  // Element counts come from the shapes as this op reads them, not from the inputs' own sizes.
  for (int i = 0; i < 2; ++i) x.num[i] = numerics::get_shape_num(shape_of(*this, *x.in[i]));
  x.out_shape = &shape_of(*this, *this);
  x.out_num = numerics::get_shape_num(*x.out_shape);
  // The writer is chosen before anything is written, so an NCHW BiasAdd fails without writing
  // partial commands.
  const ArithWriter write = arith_writer(*this);

  ArithWritten w;
  // The device, set in gen_shape, decides the layout: one pre-passed command, or commands repeated
  // along the larger input.
  if (_device == devtext::cpu_npu())
    w = broadcast_commands(*this, addr, x, write, need_append);
  else if (_device == devtext::npu())
    w = repeated_commands(*this, addr, x, write, need_append);
  else
    throw CompileError("[BUG] arithmetic op " + _name + " on device " + _device);
  _end_addr(w.place.addr, w.place.cpu_size, w.place.cpu_common_size, w.npu_bytes);
}

// ------------------------------------------------------------------ Add, Sub, Mul

OpsAdd::OpsAdd(const std::string& name, const AttrMap* attrs) : OpsArith(name, attrs) {
  // npu is only the default; gen_shape may change it to cpu_npu for a broadcast.
  _device = devtext::npu();
  set_type(kept_text<"Add">());
}

OpsSub::OpsSub(const std::string& name, const AttrMap* attrs) : OpsArith(name, attrs) {
  _device = devtext::npu();
  set_type(kept_text<"Sub">());
}

OpsMul::OpsMul(const std::string& name, const AttrMap* attrs) : OpsArith(name, attrs) {
  _device = devtext::npu();
  set_type(kept_text<"Mul">());
}

// ------------------------------------------------------------------ BiasAdd

void OpsBiasAdd::_parse_attrs() {
  const tensorflow::AttrValue* attr = nullptr;
  if (_attrs) {
    auto it = _attrs->find("data_format");
    if (it != _attrs->end()) attr = &it->second;
  }
  // A missing data_format is only printed; the format stays unset, and gen_shape then throws for
  // this BiasAdd.
  if (!attr) {
    std::cout << "parse error: KeyError('data_format')\n" << std::flush;
    return;
  }
  _data_format = nodeattrs::setting_text(attr->s());
}

OpsBiasAdd::OpsBiasAdd(const std::string& name, const AttrMap* attrs) : OpsArith(name, attrs) {
  _device = devtext::npu();
  set_type(kept_text<"BiasAdd">());
  // Runs after OpsArith's constructor has reset the format, so the value parsed here stays in
  // place.
  _parse_attrs();
}

// ------------------------------------------------------------------ AddN

OpsAddN::OpsAddN(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 2;
  _device = devtext::npu();
  set_type(kept_text<"AddN">());
}

bool OpsAddN::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  // Any count of two or more inputs is taken.
  if (_input_ops.size() < 2) throw CompileError("[ERROR] AddN input_ops error!");
  Shape shape = shape_of(*this, *_input_ops[0]);
  // Every command reads the output's element count from each input.
  for (const OpPtr& in : _input_ops)
    if (shape_of(*this, *in) != shape)
      throw CompileError("[ERROR] AddN input_ops error! input " + in->name() + " has another shape than " +
                         _input_ops[0]->name());
  const int64_t size = binops::device_bytes(shape, *this);
  _shape = std::move(shape);
  _size = size;
  return true;
}

void OpsAddN::prepare_content() {
  if (!input_content_prepared(_input_ops)) return;
  NdArray sum = arranged_value(*this, *_input_ops[0]);
  // Summed left to right, in the same order the commands below add them.
  for (std::size_t k = 1; k < _input_ops.size(); ++k) sum = nd::add(sum, arranged_value(*this, *_input_ops[k]));
  _value = sum.flatten();
  _update_prepared_info();
}

void OpsAddN::_calc_common_addr(int need_append) {
  const Addr addr = _start_addr();
  int64_t npu_offs = addr.npu;
  const int64_t cpu_offs = addr.data;
  const int64_t num = numerics::get_shape_num(shape_of(*this, *this));
  int64_t total_content_size = 0;

  int64_t input_cpu_addr_type = _input_ops.at(0)->cpu_addr_type();
  int64_t input_addr = _input_ops.at(0)->cpu_addr();
  // Commands chain through the output. With three inputs: out = in0 + in1, then out = out + in2,
  // which makes two commands. After the first, the left operand is always the output.
  for (std::size_t k = 1; k < _input_ops.size(); ++k) {
    CmdVector a = binops::operand(input_cpu_addr_type, input_addr, num);
    CmdVector b = binops::operand(_input_ops[k]->cpu_addr_type(), _input_ops[k]->cpu_addr(), num);
    CmdVector out = binops::operand(_cpu_addr_type, cpu_offs, num);
    // Only the first command takes the caller's append flag.
    CmdContent content = binops::placement(*this, npu_offs, k == 1 ? need_append : 1);
    const int64_t content_size = binops::written(zvnet_add(&a, &b, &out, &content), *this, "Add");
    input_cpu_addr_type = _cpu_addr_type;
    input_addr = cpu_offs;
    total_content_size += content_size;
    npu_offs += content_size;
  }
  // The output is counted in the common area unless it lies in the output region.
  const int64_t cpu_common_size = binops::in_output_region(*this) ? 0 : _size;
  _end_addr(cpu_offs, _size, cpu_common_size, total_content_size);
}

// Each type name maps to its op class in the op factory.
QUARLIX_REGISTER_OP("Add", OpsAdd);
QUARLIX_REGISTER_OP("Sub", OpsSub);
QUARLIX_REGISTER_OP("Mul", OpsMul);
QUARLIX_REGISTER_OP("BiasAdd", OpsBiasAdd);
QUARLIX_REGISTER_OP("AddN", OpsAddN);

}  // namespace quarlix
