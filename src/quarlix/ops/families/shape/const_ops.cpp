// Constants and model inputs.
#include <bit>
#include <cmath>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/ops/core/op_type_names.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/families/shape/shape_ops.h"
#include "quarlix/ops/families/shape/shape_util.h"
#include "quarlix/support/numerics.h"
#include "quarlix/support/shape.h"
#include "quarlix/tfcompat/cast.h"
#include "quarlix/tfcompat/checkpoint.h"
#include "quarlix/tfcompat/tensor.h"

namespace quarlix {

namespace {

bool zrk() { return Config::ZRK.truthy(); }

// The 16-bit patterns of 32-bit float bit patterns, through the command
// library's conversion.
std::vector<uint16_t> to_patterns(std::vector<uint32_t> bits) {
  std::vector<uint16_t> patterns(bits.size(), 0);
  if (bits.empty()) return patterns;
  cmdlink::zvnet_float_32_to_16(bits.data(), patterns.data(), static_cast<int32_t>(bits.size()),
                                cmdlink::EXP_BITS);
  return patterns;
}

DeviceValue device_value_of_patterns(const std::vector<uint16_t>& patterns) {
  return DeviceValue(patterns.begin(), patterns.end());
}

}  // namespace

// ------------------------------------------------------------------ Const

OpsConst::OpsConst(const std::string& name, const AttrMap* attrs) : OpsBase(name, attrs) {
  _input_num = 0;
  _device = kept_text<opvocab::kIgnore>();
  set_type(kept_text<optype::kConst>());
  _parse_attrs();
}

void OpsConst::_parse_attrs() {
  try {
    const tensorflow::AttrValue* attr = nullptr;
    if (_attrs) {
      auto it = _attrs->find("value");
      if (it != _attrs->end()) attr = &it->second;
    }
    if (!attr) throw tfcompat::TensorDecodeError("KeyError", "value");
    const tensorflow::TensorProto& tensor = attr->tensor();
    _shape = tfcompat::tensor_dims(tensor);
    // The bit patterns feed the 16-bit conversion only; there, float data is
    // held as the values of its patterns, so its own values are not made.
    // (The dimensions just read are the decoder's too.)
    const bool float_data = tensor.dtype() == tensorflow::DT_FLOAT;
    const bool sixteen_bit = zrk();
    tfcompat::DecodedTensor decoded = tfcompat::decode_tensor(tensor, *_shape, /*with_float32_bits=*/sixteen_bit,
                                                              /*float_values=*/!(sixteen_bit && float_data));
    // A value read from packed bytes is held as a tuple (it shows so in the
    // op's text); so is one that comes back from the 16-bit patterns.
    bool as_tuple = !tensor.tensor_content().empty();
    if (sixteen_bit) {
      const std::vector<uint16_t> patterns = to_patterns(std::move(decoded.float32_bits));
      if (float_data) {
        // Float data is what the device holds: the 16-bit values. Their
        // patterns are made again from them when an op reads the device
        // value (as for any value), unless that would not give these same
        // patterns back: the data is held once.
        _value = NdArray::from_list(numerics::floats_of_patterns(patterns));
        as_tuple = true;
        if (!numerics::patterns_round_trip(patterns)) {
          store_hard_value(device_value_of_patterns(patterns));
          _keeps_patterns = true;
        }
      } else {
        // Integers and booleans are what the compiler reads as shapes,
        // indices, axes and sizes: they keep their exact values; only the
        // device's copy of them is converted.
        _value = std::move(decoded.values);
        store_hard_value(device_value_of_patterns(patterns));
        _keeps_patterns = true;
      }
    } else {
      // The device value is the value itself here; hard_value() makes it
      // when an op reads it, so the data is held once.
      _value = std::move(decoded.values);
    }
    _value_is_tuple = as_tuple;
  } catch (const std::bad_alloc&) {
    // Not a tensor that can't be decoded: the compile can't go on.
    throw;
  } catch (const std::exception& e) {
    std::cout << "parse error: " + tfcompat::failure_repr(e) + "\n" << std::flush;
  }
}

bool OpsConst::gen_shape() {
  if (!_shape) _shape = Shape{};
  for (int64_t d : *_shape)
    if (d < 0)
      throw CompileError("[ERROR] Const " + _name + " shape " + shapeops::list_text(*_shape) +
                         " has a negative dimension");
  _size = shapeops::device_size(*_shape, {_type, " ", _name});
  return true;
}

void OpsConst::prepare_content() {
  // Float data is decoded from 32-bit floats (or their 16-bit forms), so the
  // rounding to float32 that any other folded value goes through would give
  // the same numbers back: a pass over every weight is saved.
  if (_value && _value->dtype() == DType::Float64) {
    _content_prepared = true;
    return;
  }
  _update_prepared_info();
}

void OpsConst::_calc_common_addr(int /*need_append*/) { _calc_prepared_addr(); }

cmdlink::DeviceArray OpsConst::device_array() {
  if (!_keeps_patterns && _value && _value->dtype() == DType::Float64) {
    // 32-bit data is read as held (widening it would double its memory).
    if (const std::vector<float>* f32 = _value->float32_data())
      return numerics::device_array_of_floats(std::vector<float>(*f32));
    return numerics::device_array_of_host(_value->floats());
  }
  DeviceValue scratch;
  return numerics::device_array_of(device_value(scratch));
}

const std::vector<float>* OpsConst::held_device_floats() const {
  if (_keeps_patterns || !_value || _value->dtype() != DType::Float64 || zrk()) return nullptr;
  const std::vector<float>* f32 = _value->float32_data();
  if (f32 == nullptr || Config::FLOAT_ELEMENT_TYPE != ElementType::Float32 ||
      cmdlink::float_element_type() != ElementType::Float32)
    return nullptr;
  return f32;
}

// ------------------------------------------------------------------ Placeholder

namespace {

// The shape of a nested-list value (numpy's view of it): [] for a number,
// [n] + the children's shape for a list of n children, which must agree.
Shape nested_shape(const Value& v, const std::string& who) {
  if (v.has_numeric()) return {};
  if (!v.is_seq())
    throw CompileError("[ERROR] input op " + who + " data must be a number or nested lists of numbers");
  const Sequence& items = v.as_seq();
  Shape shape{static_cast<int64_t>(items.size())};
  if (items.empty()) return shape;
  const Shape first = nested_shape(items[0], who);
  for (std::size_t i = 1; i < items.size(); ++i)
    if (nested_shape(items[i], who) != first)
      throw CompileError("[ERROR] input op " + who + " data is not a rectangular array");
  shape.insert(shape.end(), first.begin(), first.end());
  return shape;
}

void collect_leaves(const Value& v, std::vector<const Value*>& out) {
  if (v.is_seq()) {
    for (const Value& item : v.as_seq()) collect_leaves(item, out);
  } else {
    out.push_back(&v);
  }
}

// The data as one flat array with one element kind for all: any float makes
// every element a float, else any integer makes them integers, else bools.
NdArray flat_array(const Value& data, const std::string& who) {
  nested_shape(data, who);
  std::vector<const Value*> leaves;
  collect_leaves(data, leaves);
  bool any_float = false, any_int = false;
  for (const Value* x : leaves) {
    any_float = any_float || x->is_float();
    any_int = any_int || x->is_int();
  }
  if (leaves.empty() || any_float) {
    std::vector<double> v;
    v.reserve(leaves.size());
    for (const Value* x : leaves) v.push_back(x->numeric());
    return NdArray::from_list(std::move(v));
  }
  if (any_int) {
    std::vector<int64_t> v;
    v.reserve(leaves.size());
    for (const Value* x : leaves) v.push_back(x->is_bool() ? (x->as_bool() ? 1 : 0) : x->as_int());
    return NdArray::from_int_list(std::move(v));
  }
  std::vector<bool> v;
  v.reserve(leaves.size());
  for (const Value* x : leaves) v.push_back(x->as_bool());
  return NdArray::from_bools({static_cast<int64_t>(v.size())}, v);
}

// The data as a feed of the input's type holds it (a fed value is converted
// to its placeholder's type as numpy converts it): whole numbers given for a
// float input are floats (so 1 / 2 folds to 0.5), floats given for an
// integer input are truncated toward zero (7.9 is 7), and floats given for
// a half input are rounded to half precision (0.1 is 0.0999755859375,
// 70000 is infinity). A float that an
// integer type cannot hold (beyond its range, infinite or nan) has no such
// value and is refused; integers beyond an integer type's range wrap.
NdArray fed_as_type(const NdArray& data, std::optional<int> type, const std::string& who) {
  if (!type) return data;
  if (const std::optional<tfcompat::IntWidth> width = tfcompat::int_width(*type);
      width && data.dtype() == DType::Float64) {
    const double high = std::ldexp(1.0, width->is_signed ? width->bits - 1 : width->bits);
    const double low = width->is_signed ? -high : 0.0;
    for (double x : data.floats()) {
      const double whole = std::trunc(x);
      if (!(whole >= low && whole < high))
        throw CompileError("[ERROR] input op " + who + " of type " +
                           tfcompat::dtype_name(static_cast<tensorflow::DataType>(*type)) +
                           " cannot hold its data " + py::float_repr(x));
    }
  }
  if (*type == tensorflow::DT_HALF && data.dtype() == DType::Float64) {
    // Rounded straight to half precision from the number written, as the
    // feed converts it (through float32 a value just past a halfway point,
    // like 2049.0000001, would round the other way).
    std::vector<double> v = data.floats();
    for (double& x : v) x = tfcompat::nearest_half(x);
    return NdArray(data.shape(), std::move(v));
  }
  return in_type_kind(data, *type);
}

Shape configured_shape(const Value& shape, const std::string& who) {
  const std::string msg = "[ERROR] input op " + who + " shape must be a list of integers";
  if (!shape.is_seq()) throw CompileError(msg);
  Shape out;
  for (const Value& d : shape.as_seq()) {
    if (!d.is_int()) throw CompileError(msg);
    out.push_back(d.as_int());
  }
  for (int64_t d : out)
    if (d < 0)
      throw CompileError("[ERROR] input op " + who + " shape " + shapeops::list_text(out) +
                         " has a negative dimension");
  return out;
}

}  // namespace

OpsPlaceholder::OpsPlaceholder(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 0;
  _device = kept_text<opvocab::kCpu>();
  set_type(kept_text<"Placeholder">());
}

bool OpsPlaceholder::gen_shape(const Value& shape, const Value& data) {
  if (!data.is_null()) {
    _value = fed_as_type(flat_array(data, _name), declared_result_type(*this), _name);
    _const = true;
    if (zrk()) {
      std::vector<float> f = _value->to_float32(/*fail_on_overflow=*/true);
      std::vector<uint32_t> bits;
      bits.reserve(f.size());
      for (float x : f) bits.push_back(std::bit_cast<uint32_t>(x));
      store_hard_value(device_value_of_patterns(to_patterns(std::move(bits))));
    }
  }
  Shape s = configured_shape(shape, _name);
  _shape = s;
  _size = shapeops::device_size(s, {_type, " ", _name});
  if (_value && _value->size() != numerics::get_shape_num(s))
    throw CompileError("[ERROR] input op " + _name + " data holds " + py::int_repr(_value->size()) +
                       " elements where its shape " + shapeops::list_text(s) + " has " +
                       py::int_repr(numerics::get_shape_num(s)));
  return true;
}

bool OpsPlaceholder::gen_shape() {
  throw CompileError("[BUG] Placeholder " + _name + " takes its shape from the configuration");
}

void OpsPlaceholder::prepare_content() {
  // The configured data is fed as the input's type, as a float input holds
  // it: 1.707 becomes the nearest 32-bit float. Kept exact, an op folded
  // from it would differ from one folded from the rounded value its other
  // consumers compute with (relu(x) == x failed for every x > 0).
  if (_const) _update_prepared_info();
}

void OpsPlaceholder::_calc_common_addr(int /*need_append*/) {
  const Addr addr = _get_addr();
  _cpu_start_addr = addr.common;
  _cpu_addr = addr.data;
  _set_addr(_size, 0, 0);
}

void OpsPlaceholder::_calc_prepared_addr() { _calc_common_addr(1); }

QUARLIX_REGISTER_OP("Placeholder", OpsPlaceholder);
QUARLIX_REGISTER_OP(optype::kConst.chars, OpsConst);

}  // namespace quarlix
