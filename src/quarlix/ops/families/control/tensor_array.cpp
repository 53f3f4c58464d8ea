// Tensor arrays of static size: the array op owns one buffer (a header
// element holding N, then room for N elements); write, read and gather each
// become one MCU command that reaches the array through its op record's
// input references; the size op folds to N.
#include <cmath>
#include <string>
#include <unordered_set>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/config/config_outputs.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/families/control/control_ops.h"
#include "quarlix/support/memmap.h"
#include "quarlix/support/numerics.h"

namespace quarlix {

namespace {

std::string shape_text(const Shape& s) { return py::list_repr(s); }

// The element shape of the array, required to be fixed.
const Shape& element_shape(const OpsBase& user, const OpsTensorArrayV3& array) {
  if (!array._element_shape)
    throw CompileError("[ERROR] " + user.type() + " " + user.name() + ": the element shape of tensor array " +
                       array.name() + " is not known (no write or scatter fixes it before)");
  return *array._element_shape;
}

}  // namespace

OpsTensorArrayV3& tensor_array_of(const OpsBase& user, const OpsBase& handle) {
  const OpsBase* op = &handle;
  std::unordered_set<const OpsBase*> seen;
  while (op) {
    if (auto* array = dynamic_cast<const OpsTensorArrayV3*>(op)) return const_cast<OpsTensorArrayV3&>(*array);
    if (!seen.insert(op).second) break;
    const bool alias = dynamic_cast<const OpsRefBase*>(op) != nullptr && op->use_ref();
    if (!alias) break;
    op = op->ref_op().get();
  }
  throw CompileError("[ERROR] " + user.type() + " " + user.name() + ": its handle input " + handle.name() +
                     " is not a tensor array");
}

// ------------------------------------------------------------------ TensorArrayV3

OpsTensorArrayV3::OpsTensorArrayV3(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 1;
  _device = opvocab::IGNORE;
  set_type(kept_text<optype::kTensorArrayV3>());
  set_yk_expand_factory(&make_op_of<OpsTensorArrayV3_1>);
  _dynamic_size = false;
}

bool OpsTensorArrayV3::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num)
    throw CompileError("[ERROR] TensorArrayV3 input_ops error!");
  const OpsBase& size_op = *_input_ops[0];
  if (!size_op.content_prepared()) throw CompileError("[ERROR] TensorArrayV3 input op0 must be prepared");
  const tensorflow::AttrValue* attr = nullptr;
  if (_attrs) {
    auto it = _attrs->find("dynamic_size");
    if (it != _attrs->end()) attr = &it->second;
  }
  if (!attr) throw CompileError("[ERROR] TensorArrayV3 " + _name + " has no dynamic_size attribute");
  _dynamic_size = attr->b();
  if (_dynamic_size) throw CompileError("[ERROR] TensorArrayV3 dynamic size is not supported");
  // N through the value property: an alias of a constant answers too.
  const OpValue& v = size_op.value();
  if (!v || v->size() < 1)
    throw CompileError("[ERROR] TensorArrayV3 " + _name + ": its size input " + size_op.name() + " has no value");
  const double n = v->at_double(0);
  if (!std::isfinite(n) || n < 0 || n != std::floor(n) || n > 2147483647.0)
    throw CompileError("[ERROR] TensorArrayV3 " + _name + ": size " + py::float_repr(n) +
                       " is not a whole number of at least 0");
  _array_size = static_cast<int64_t>(n);
  _shape = Shape{_array_size + 2};
  return true;
}

void OpsTensorArrayV3::prepare_content() {}

void OpsTensorArrayV3::_calc_prepared_addr() {
  const Shape& elem = element_shape(*this, *this);
  // The header is prepared data, and the prepared data is an image of the
  // common region only.
  if (_cpu_addr_type != cmdlink::CPU_COMMON_ADDR)
    throw CompileError("[ERROR] TensorArrayV3 " + _name +
                       ": its buffer belongs to a model input or output region, where no header can be placed");
  const Addr addr = _get_addr();
  _cpu_start_addr = addr.common;
  store_hard_value(numerics::float32_to_floattype(std::vector<double>{static_cast<double>(_array_size)}));
  write_const_data(static_cast<uint32_t>(_cpu_addr_type), AddrManager::to_addr32(addr.data, "CPU offset"),
                   rare()._hard_value);
  const int64_t e = numerics::get_shape_num(elem);
  const int64_t data_bytes =
      _array_size == 0 ? 0 : numerics::get_shape_bytes(Shape{_array_size, e}, Config::FLOAT_SIZE, "TensorArrayV3 " + _name);
  _size = Config::FLOAT_SIZE + data_bytes;
  _cpu_addr = addr.data;
  _priv_attr.assign(elem.begin(), elem.end());
  const int64_t common = _cpu_addr_type == cmdlink::CPU_OUT_ADDR ? 0 : _size;
  _set_addr(_size, common, 0);
}

void OpsTensorArrayV3::_calc_common_addr(int /*need_append*/) {}

// ------------------------------------------------------------------ TensorArrayV3_1

OpsTensorArrayV3_1::OpsTensorArrayV3_1(std::string name, const AttrMap* attrs)
    : OpsRefBase(std::move(name), attrs) {
  _input_num = 1;
  _device = opvocab::IGNORE;
  set_type(kept_text<"TensorArrayV3_1">());
}

bool OpsTensorArrayV3_1::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (_input_ops.empty()) throw CompileError("[BUG] TensorArrayV3_1 " + _name + " has no array input");
  reference_register(_input_ops[0]);
  set_use_ref(true);
  _shape = ref_op()->shape();
  return true;
}

void OpsTensorArrayV3_1::prepare_content() {}

void OpsTensorArrayV3_1::_calc_common_addr(int /*need_append*/) {
  _cpu_start_addr = ref_op()->cpu_start_addr();
  _cpu_addr = ref_op()->cpu_addr();
}

// ------------------------------------------------------------------ TensorArrayWriteV3

OpsTensorArrayWriteV3::OpsTensorArrayWriteV3(std::string name, const AttrMap* attrs)
    : OpsRefBase(std::move(name), attrs) {
  _input_num = 4;
  _device = opvocab::CPU;
  set_type(kept_text<"TensorArrayWriteV3">());
}

bool OpsTensorArrayWriteV3::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num)
    throw CompileError("[ERROR] TensorArrayWriteV3 input_ops error!");
  OpsTensorArrayV3& array = tensor_array_of(*this, *_input_ops[0]);
  const Shape& value_shape = *_input_ops[2]->shape();
  if (!array._element_shape || array._element_shape->empty())
    array._element_shape = value_shape;
  else if (*array._element_shape != value_shape)
    throw CompileError("[ERROR] TensorArray write error: write op with different shape");
  reference_register(_input_ops[0]);
  set_use_ref(true);
  _shape = ref_op()->shape();
  _size = 0;
  return true;
}

void OpsTensorArrayWriteV3::prepare_content() {}

void OpsTensorArrayWriteV3::_calc_common_addr(int need_append) { _calc_mcu_addr(need_append); }

// ------------------------------------------------------------------ TensorArrayReadV3

OpsTensorArrayReadV3::OpsTensorArrayReadV3(std::string name, const AttrMap* attrs)
    : OpsRefBase(std::move(name), attrs) {
  _input_num = 3;
  _device = opvocab::CPU;
  set_type(kept_text<"TensorArrayReadV3">());
  _need_expand = true;
}

bool OpsTensorArrayReadV3::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num)
    throw CompileError("[ERROR] TensorArrayReadV3 input_ops error!");
  const OpsTensorArrayV3& array = tensor_array_of(*this, *_input_ops[0]);
  _shape = element_shape(*this, array);
  _size = 0;
  return true;
}

void OpsTensorArrayReadV3::prepare_content() {}

std::optional<OpList> OpsTensorArrayReadV3::zv_expand_ops() {
  _need_expand = false;
  bool needs_copy = _output_ops.empty();
  for (const OpPtr& c : _output_ops)
    if (c->device() == opvocab::NPU || c->device() == opvocab::CPU_NPU) needs_copy = true;
  // A Merge takes its input's data from the input's own place (through the
  // branch flag spliced after it), and a read has none: a conditional that
  // returns a read gets the copy too. (A loop's head Merge reads its
  // NextIteration, an alias, and is covered below.)
  for (const OpPtr& c : _output_ops)
    if (c->type() == kept_text<optype::kMerge>() || c->type() == kept_text<optype::kMerge_1>()) needs_copy = true;
  // An op that aliases the read would take the read's addresses, and a read
  // has none: the copy gives it a buffer to alias.
  if (!ops_ref_self().empty()) needs_copy = true;
  // A read that is a model output has no place in the output region for the
  // header to name: the copy is that place, and carries the read's name, so
  // that the output is the copy's (of the ops bearing an output's name, the
  // latest carries it). The read's consumers take the copy, in the output
  // region, too.
  const bool output = configured_output_names().count(_name) != 0;
  if (!needs_copy && !output) return OpList{};
  auto copy = make_op<OpsValueCopy>(output ? _name : _name + "(value_copy)", nullptr);
  OpPtr me = self();
  const OpList consumers = _output_ops;
  copy->init(OpList{me}, consumers, me, opvocab::AFTER);
  return OpList{copy};
}

void OpsTensorArrayReadV3::_calc_common_addr(int need_append) { _calc_mcu_addr(need_append); }

int64_t OpsTensorArrayReadV3::cpu_start_addr() const { return _cpu_start_addr; }

int64_t OpsTensorArrayReadV3::cpu_addr() const { return _cpu_addr; }

const OpsBase* OpsTensorArrayReadV3::alias_step(AliasChain chain) const {
  return chain == AliasChain::Data ? nullptr : OpsRefBase::alias_step(chain);
}

// ------------------------------------------------------------------ TensorArraySizeV3

OpsTensorArraySizeV3::OpsTensorArraySizeV3(std::string name, const AttrMap* attrs)
    : OpsBase(std::move(name), attrs) {
  _input_num = 2;
  _device = opvocab::CPU;
  set_type(kept_text<"TensorArraySizeV3">());
}

bool OpsTensorArraySizeV3::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num)
    throw CompileError("[ERROR] TensorArraySizeV3 input_ops error!");
  _shape = Shape{};
  _size = numerics::get_shape_bytes(*_shape, Config::FLOAT_SIZE);
  return true;
}

void OpsTensorArraySizeV3::prepare_content() {
  const OpsTensorArrayV3& array = tensor_array_of(*this, *_input_ops.at(0));
  _value = NdArray::from_int_list({array._array_size});
  _update_prepared_info();
}

void OpsTensorArraySizeV3::_calc_common_addr(int /*need_append*/) {}

// ------------------------------------------------------------------ TensorArrayGatherV3

OpsTensorArrayGatherV3::OpsTensorArrayGatherV3(std::string name, const AttrMap* attrs)
    : OpsBase(std::move(name), attrs) {
  _input_num = 3;
  _device = opvocab::CPU;
  set_type(kept_text<"TensorArrayGatherV3">());
}

bool OpsTensorArrayGatherV3::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num)
    throw CompileError("[ERROR] TensorArrayGatherV3 input_ops error!");
  const OpsTensorArrayV3& array = tensor_array_of(*this, *_input_ops[0]);
  const Shape& indices = *_input_ops[1]->shape();
  if (indices.empty())
    throw CompileError("[ERROR] TensorArrayGatherV3 " + _name + ": its indices input " + _input_ops[1]->name() +
                       " has no dimension (shape " + shape_text(indices) + ")");
  Shape s{indices[0]};
  const Shape& elem = element_shape(*this, array);
  s.insert(s.end(), elem.begin(), elem.end());
  _shape = s;
  _size = numerics::get_shape_bytes(*_shape, Config::FLOAT_SIZE);
  return true;
}

void OpsTensorArrayGatherV3::prepare_content() {}

void OpsTensorArrayGatherV3::_calc_common_addr(int need_append) { _calc_mcu_addr(need_append); }

QUARLIX_REGISTER_OP(optype::kTensorArrayV3.chars, OpsTensorArrayV3);
QUARLIX_REGISTER_OP("TensorArrayWriteV3", OpsTensorArrayWriteV3);
QUARLIX_REGISTER_OP("TensorArrayReadV3", OpsTensorArrayReadV3);
QUARLIX_REGISTER_OP("TensorArraySizeV3", OpsTensorArraySizeV3);
QUARLIX_REGISTER_OP("TensorArrayGatherV3", OpsTensorArrayGatherV3);

}  // namespace quarlix
