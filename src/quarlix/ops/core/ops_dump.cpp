// The op's text: one block per op in the group listing, which is printed
// with verbose output and travels compressed in the output file as debug
// information, so every character is fixed.
#include <string>

#include "quarlix/core/pyformat.h"
#include "quarlix/ops/core/ops_base.h"

namespace quarlix {

namespace {

std::string hex(int64_t x) { return "0x" + py::hex(x); }

std::string shape_text(const std::optional<Shape>& shape) {
  if (!shape) return py::none_repr();
  return py::list_repr(*shape);
}

// Python's text of the value: a list, or a tuple where the op holds one.
std::string value_text(const NdArray& value, bool as_tuple) {
  std::string list = value.flat_repr();
  if (!as_tuple) return list;
  std::string inner = list.substr(1, list.size() - 2);
  return "(" + inner + (value.size() == 1 ? "," : "") + ")";
}

}  // namespace

std::string OpsBase::str() const {
  std::string s;
  s += "op_name: " + _name + ", index: " + py::int_repr(op_id()) + ", type: " + _type + "\n";
  s += "shape: " + shape_text(_shape) + ", device: " + _device + ", io_type: " + _io_type + "\n";
  s += "content_prepared: " + py::bool_repr(_content_prepared) + ", exe_info: " + _exe_info + "\n";
  if (_value && _value->size() > 0 && _value->size() <= 4)
    s += "value: " + value_text(*_value, _value_is_tuple) + "\n";
  if (const OpPtr& target = ref_op()) s += "ref_op: " + target->name() + " " + py::int_repr(target->op_id()) + "\n";
  s += "input:\n\t";
  for (const OpPtr& in : _input_ops) s += in->name() + " " + py::int_repr(in->op_id()) + ", ";
  s += "\noutput:\n\t";
  for (const OpPtr& out : _output_ops) s += out->name() + ": " + py::int_repr(out->op_id()) + "  ";
  s += "\n";
  if (!_priv_attr.empty()) {
    s += "attr: ";
    for (int64_t w : _priv_attr) s += hex(w) + ", ";
    s += "\n";
  }
  if (!_extra_info.empty()) s += "extra_info: " + _extra_info + "\n";
  s += "self_last_npu_addr: " + hex(_tail_cmd_offset) + ", next_npu_addr: " + hex(_next_cmd_offset) + "\n";
  s += "npu_start_addr: " + hex(_npu_start_addr) + ", npu_addr: " + hex(_npu_addr) + ", \n";
  s += "cpu_start_addr: " + hex(_cpu_start_addr) + ", cpu_addr: " + hex(_cpu_addr) + ", size: " + hex(_size) +
       ", cpu_addr_type: " + py::int_repr(_cpu_addr_type) + "\n";
  s += std::string(72, '=');
  return s;
}

}  // namespace quarlix
