// Merge and its branch flags. A Merge ends a conditional (its inputs are the
// results of the two branches) or heads a while loop (an Enter and a
// NextIteration). It runs on the MCU with an output buffer of its own. Its
// expansion splices a one-element flag after every input; a flag's command
// runs exactly when the branch that feeds it runs.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/families/control/control_ops.h"
#include "quarlix/ops/families/device_texts.h"
#include "quarlix/ops/families/shape/shape_util.h"
#include "quarlix/support/memmap.h"
#include "quarlix/support/numerics.h"

namespace quarlix {

// ------------------------------------------------------------------ Merge

OpsMerge::OpsMerge(const std::string& name, const AttrMap* attrs) : OpsBase(name, attrs) {
  set_type(kept_text<optype::kMerge>());
  _device = devtext::cpu();
  _need_expand = true;
}

bool OpsMerge::gen_shape() {
  _input_num = static_cast<int>(_input_ops.size());
  const OpText& enter = kept_text<optype::kEnter>();
  const bool loop_head = _input_ops.size() == 2 && (_input_ops[0]->_type == enter || _input_ops[1]->_type == enter);
  if (loop_head) {
    // The loop entry decides; the back edge is not waited for.
    if (_input_ops[0]->shape())
      _shape = _input_ops[0]->shape();
    else if (_input_ops[1]->shape())
      _shape = _input_ops[1]->shape();
    else
      return false;
    refuse_changing_shape();
  } else if (!conditional_shape()) {
    return false;
  }
  _size = numerics::get_shape_bytes(*_shape, Config::FLOAT_SIZE);
  return true;
}

namespace {

// The first input among `inputs` that `counts` keeps, and the first kept
// one after it whose shape differs from its shape (null: none differs).
template <class Counts>
std::pair<const OpsBase*, const OpsBase*> shapes_apart(const OpList& inputs, Counts counts) {
  const OpsBase* first = nullptr;
  for (const OpPtr& in : inputs) {
    if (!counts(*in)) continue;
    if (!first)
      first = in.get();
    else if (*in->shape() != *first->shape())
      return {first, in.get()};
  }
  return {first, nullptr};
}

// "a [1, 4] and b [1, 1]".
std::string both_shapes(const OpsBase& a, const OpsBase& b) {
  return a.name() + " " + shapeops::list_text(*a.shape()) + " and " + b.name() + " " +
         shapeops::list_text(*b.shape());
}

}  // namespace

bool OpsMerge::conditional_shape() {
  if (!_input_op_shape_prepared()) return false;
  // Which inputs may run is known once every input is marked.
  const OpText& no_exe = kept_text<exemark::kNoExe>();
  for (const OpPtr& in : _input_ops)
    if (in->_exe_info == kept_text<exemark::kUnknown>()) return false;
  // The Merge copies as many bytes as its own shape holds from whichever
  // input ran: every input that may run must have that shape. (TensorFlow
  // gives a Merge of differing branches a shape known only when it runs.)
  const auto [runs, other] = shapes_apart(_input_ops, [&](const OpsBase& in) { return in._exe_info != no_exe; });
  if (other)
    throw CompileError("[ERROR] Merge " + _name + " joins inputs of different shapes that may both run: " +
                       both_shapes(*runs, *other));
  if (runs) {
    _shape = runs->shape();
    _exe_info = kept_text<exemark::kExe>();
  } else {
    // No input ever runs (a conditional in a branch or loop body that a
    // constant predicate never enters): neither does the Merge.
    _shape = _input_ops[0]->shape();
    _exe_info = no_exe;
  }
  return true;
}

void OpsMerge::refuse_changing_shape() const {
  // The variable's buffer has the shape it starts with on every pass: a next
  // value of another shape (TensorFlow's shape_invariants) would be copied
  // short of its end or past it.
  const auto [first, other] = shapes_apart(_input_ops, [](const OpsBase& in) { return in.shape().has_value(); });
  if (other)
    throw CompileError("[ERROR] Merge " + _name + " heads a while loop whose variable changes shape: " +
                       both_shapes(*first, *other));
}

void OpsMerge::prepare_content() {}

bool OpsMerge::set_exe_info() {
  const OpText& exe = kept_text<exemark::kExe>();
  const OpText& unknown = kept_text<exemark::kUnknown>();
  bool any_unknown = false;
  bool any_exe = false;
  const OpText& enter = kept_text<optype::kEnter>();
  const bool loop_head = _input_ops.size() == 2 && (_input_ops[0]->_type == enter || _input_ops[1]->_type == enter);
  for (const OpPtr& in : _input_ops) {
    // A loop runs when it is entered: its back edge, listed after it, runs
    // only then.
    if (loop_head && in->_type != enter) continue;
    if (in->_exe_info == exe) {
      any_exe = true;
      break;
    }
    if (in->_exe_info == unknown) any_unknown = true;
  }
  if (any_exe)
    _exe_info = exe;
  else if (any_unknown)
    _exe_info = unknown;
  else
    _exe_info = kept_text<exemark::kNoExe>();
  return _exe_info != unknown;
}

namespace {

// The Switch that decides whether the loop headed by `merge` goes on (the
// Switch that reads the Merge's value and the loop's LoopCond; a Switch of
// a conditional in the loop's condition reads another predicate), or null.
const OpsBase* loop_switch(const OpsBase& merge) {
  const OpText& sw = kept_text<optype::kSwitch>();
  for (const OpPtr& c : merge._output_ops)
    if (c->_type == sw && c->_input_ops.size() > 1 && c->_input_ops[0].get() == &merge &&
        c->_input_ops[1]->_type == kept_text<optype::kLoopCond>())
      return c.get();
  return nullptr;
}

// Whether `op` heads a while loop: two inputs, one of them an Enter (read
// through its branch flag once the Merge is expanded).
bool loop_head(const OpsBase& op) {
  if (op._type != kept_text<optype::kMerge>() || op._input_ops.size() != 2) return false;
  for (const OpPtr& in : op._input_ops) {
    const OpsBase* producer = in.get();
    if (producer->_type == kept_text<optype::kMerge_1>() && producer->_input_ops.size() == 1)
      producer = producer->_input_ops[0].get();
    if (producer->_type == kept_text<optype::kEnter>()) return true;
  }
  return false;
}

}  // namespace

OpPtr OpsMerge::copy_next_value(std::size_t slot) {
  // A loop's head Merges take their next values one after another, in
  // program order, each into its own buffer; TensorFlow takes all of them
  // at once. A next value that is the buffer of another head Merge of the
  // loop listed before this one (the back edge aliases that variable's
  // current value: a shift or a swap) would be overwritten before this Merge
  // reads it. The value is copied into a buffer of its own in the body,
  // where it is still the current one.
  const OpPtr& next = _input_ops[slot];
  if (next->_type != kept_text<optype::kNextIteration>() || next->_input_ops.size() != 1 || !loop_head(*this))
    return nullptr;
  const OpsBase& owner = next->alias_owner(AliasChain::Data);
  if (&owner == this || !loop_head(owner) || owner.placed_after(*this)) return nullptr;
  const OpsBase* mine = loop_switch(*this);
  const OpsBase* theirs = loop_switch(owner);
  if (!mine || !theirs || mine->_input_ops[1].get() != theirs->_input_ops[1].get()) return nullptr;
  const OpPtr value = next->input_ops()[0];
  auto copy = make_op<OpsValueCopy>(next->name() + "(value_copy)", nullptr);
  copy->gen_op_id(value, opvocab::AFTER);
  copy->insert(OpList{value}, OpList{next});
  if (!copy->gen_shape())
    throw CompileError("[ERROR] Merge " + _name + " cannot copy its next value " + value->name() +
                       ", which another variable of its loop overwrites first");
  copy->prepare_content();
  // The back edge now passes the copy on.
  if (next->ref_op()) next->reference_deregister(next->ref_op());
  next->reference_register(copy);
  return copy;
}

std::optional<OpList> OpsMerge::zv_expand_ops() {
  OpList flags;
  flags.reserve(_input_ops.size());
  const OpPtr me = self();
  OpList copies;
  for (std::size_t k = 0; k < _input_ops.size(); ++k)
    if (OpPtr copy = copy_next_value(k)) copies.push_back(std::move(copy));
  for (std::size_t k = 0; k < _input_ops.size(); ++k) {
    // Slot k still holds its producer: each flag replaces only its own slot.
    const OpPtr producer = _input_ops[k];
    // The flag's name, "<merge>Cond" and for a later slot ":<slot>", is
    // made in place and handed over whole.
    char port[20];
    const auto port_size =
        k > 0 ? static_cast<std::size_t>(std::to_chars(port, port + sizeof port, k).ptr - port) : std::size_t{0};
    std::string name(_name.size() + 4 + (k > 0 ? 1 + port_size : 0), ':');
    char* out = name.data();
    std::memcpy(out, _name.data(), _name.size());
    std::memcpy(out + _name.size(), "Cond", 4);
    // (The ':' before the slot stands there already.)
    if (k > 0) std::memcpy(out + _name.size() + 5, port, port_size);
    auto flag = make_op<OpsMerge_1>(std::move(name), nullptr);
    flag->_slot = k;
    // Right after its input; after the flags of earlier slots that read the
    // same input, so that they stand in slot order.
    const OpPtr* after = &producer;
    for (std::size_t j = 0; j < k; ++j)
      if (flags[j]->_input_ops[0].get() == producer.get()) after = &flags[j];
    flag->splice(producer, me, *after);
    flags.push_back(std::move(flag));
  }
  _need_expand = false;
  flags.insert(flags.end(), copies.begin(), copies.end());
  return flags;
}

void OpsMerge::_calc_common_addr(int need_append) { _calc_mcu_addr(need_append); }

// ------------------------------------------------------------------ Merge_1

OpsMerge_1::OpsMerge_1(std::string&& name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  set_type(kept_text<optype::kMerge_1>());
  _device = devtext::cpu();
  _input_num = 1;
}

void OpsMerge_1::init(const OpList& input_ops, const OpList& output_ops, const OpPtr& relative_op,
                      std::string_view position) {
  if (position == opvocab::AFTER && input_ops.size() != 1) throw CompileError("[BUG] ref_op error");
  gen_op_id(relative_op, position);
  insert(input_ops, output_ops);
  gen_shape();
  prepare_content();
}

void OpsMerge_1::splice(const OpPtr& producer, const OpPtr& merge, const OpPtr& after) {
  gen_op_id(after, opvocab::AFTER);
  link(producer, merge);
  gen_shape();
  prepare_content();
}

void OpsMerge_1::insert(const OpList& input_ops, const OpList& output_ops) {
  if (input_ops.size() != 1 || output_ops.size() != 1)
    throw CompileError("[BUG] branch flag " + _name + " must stand between one input and its Merge");
  link(input_ops[0], output_ops[0]);
}

void OpsMerge_1::link(OpPtr producer, OpPtr merge) {
  OpList& slots = merge->_input_ops;
  if (_slot >= slots.size() || slots[_slot].get() != producer.get())
    throw CompileError("[BUG] branch flag " + _name + ": slot " + std::to_string(_slot) + " of " + merge->name() +
                       " does not read " + producer->name());
  OpPtr me = self();
  slots[_slot] = me;
  // The producer lists the flag where it listed the Merge for this slot (one
  // entry per edge); when the Merge is listed no more, the flag comes last.
  OpList& consumers = producer->_output_ops;
  auto it = std::find_if(consumers.begin(), consumers.end(), [&](const OpPtr& c) { return c.get() == merge.get(); });
  if (it != consumers.end())
    *it = std::move(me);
  else
    consumers.push_back(std::move(me));
  _input_ops.assign(1, std::move(producer));
  _output_ops.assign(1, std::move(merge));
}

bool OpsMerge_1::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num) throw CompileError("[BUG] Merge_1 input_ops error!");
  _input_num = static_cast<int>(_input_ops.size());
  _shape = Shape{1};
  // One element.
  _size = Config::FLOAT_SIZE;
  return true;
}

void OpsMerge_1::prepare_content() {}

void OpsMerge_1::_calc_prepared_addr() {
  // The prepared data is an image of the common region only.
  if (_cpu_addr_type != cmdlink::CPU_COMMON_ADDR)
    throw CompileError("[ERROR] branch flag " + _name + " cannot be placed outside the common CPU region");
  const Addr addr = _get_addr();
  _cpu_start_addr = addr.common;
  // The flag starts cleared. Nothing reads a flag's value back, so it is
  // written without being kept.
  const auto count = static_cast<std::size_t>(numerics::get_shape_num(_shape));
  const int32_t offset = AddrManager::to_addr32(addr.data, "CPU offset");
  if (!Config::ZRK.truthy() && Config::FLOAT_ELEMENT_TYPE == ElementType::Float32) {
    // Cleared 32-bit floats are their own device data (kept from flag to
    // flag: writing one allocates nothing).
    QUARLIX_FAST_TLS thread_local std::vector<float> zeros;
    zeros.assign(count, 0.0f);
    write_const_floats(static_cast<uint32_t>(_cpu_addr_type), offset, zeros);
  } else {
    const DeviceValue zeros = numerics::float32_to_floattype(std::vector<double>(count, 0.0));
    write_const_data(static_cast<uint32_t>(_cpu_addr_type), offset, zeros);
  }
  _cpu_addr = addr.data;
  _set_addr(_size, _size, 0);
}

void OpsMerge_1::_calc_common_addr(int need_append) {
  // The Merge copies the data of the input whose flag is set from the
  // place the input's record names. A tensor-array read has none (its value
  // is reached through the array): one that reached a Merge uncopied would
  // be read from address -1.
  const OpsBase& producer = *_input_ops.at(0);
  if (producer.alias_owner(AliasChain::Data).type() == kept_text<"TensorArrayReadV3">() && producer.cpu_addr() < 0)
    throw CompileError("[ERROR] Merge " + _output_ops.at(0)->name() + ": its input " + producer.name() +
                       " has no data of its own to take");
  _npu_start_addr = _get_addr().npu;
  cmdlink::CmdContent content{};
  content.offset = AddrManager::to_addr32(_npu_start_addr, "NPU offset");
  content.append = need_append;
  content.tail_cmd_offset = &_tail_cmd_offset;
  const int64_t bytes = cmdlink::zvnet_mcu(static_cast<uint32_t>(_type_id), &content, 0);
  if (bytes <= 0)
    throw CompileError("[BUG] op " + _name + ": the command library wrote no MCU command (result " +
                       std::to_string(bytes) + ")");
  _npu_addr = _npu_start_addr;
  _set_addr(0, 0, bytes);
}

QUARLIX_REGISTER_OP(optype::kMerge.chars, OpsMerge);

}  // namespace quarlix
