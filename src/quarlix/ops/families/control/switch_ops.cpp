// Switch and its two port companions. A Switch whose predicate is known while
// compiling writes nothing: the untaken port is marked as not executing and
// the sequencer runs straight into the taken branch. Otherwise the Switch,
// preceded by a LoopWait, writes one MCU command whose op record carries the
// NPU addresses of its two companions' commands, the entry points of the
// branches.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/sanitizers.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/families/control/control_ops.h"
#include "quarlix/ops/families/device_texts.h"
#include "quarlix/ops/families/shape/shape_util.h"
#include "quarlix/support/memmap.h"

namespace quarlix {

namespace {

constexpr std::string_view kAux = "aux";

// The Switch a walk for a fixed predicate passes through when it stands at
// `op`: the Switch whose port `op` is, or null.
const OpsBase* port_switch(const OpsBase& op) {
  const OpList& in = op._input_ops;
  if (op._type == kept_text<optype::kSwitch_1>() && in.size() == 1 && in[0]->_type == kept_text<optype::kSwitch>() &&
      !in[0]->_input_ops.empty())
    return in[0].get();
  return nullptr;
}

// Whether a walk for a fixed predicate passes on from `op` to its one input:
// a plain alias.
[[gnu::always_inline]] inline bool passes_alias(const OpsBase& op) {
  const OpText& type = op._type;
  return (type == kept_text<optype::kIdentity>() || type == kept_text<optype::kStopGradient>()) &&
         op._input_ops.size() == 1;
}

// The Switch `sw` as one that remembers where walks through it end, or null.
const OpsSwitch* remembering(const OpsBase* sw) {
  return sw != nullptr && typeid(*sw) == typeid(OpsSwitch) ? static_cast<const OpsSwitch*>(sw) : nullptr;
}

// Walks on from `port`, a port not prepared whose Switch does not know yet
// where the walk through it ends (see walk_to_fixed below), and tells that
// Switch and every other one passed that does not know either.
[[gnu::noinline]] const OpsBase* walk_and_tell(const OpsBase& port) {
  const OpsBase* end = nullptr;
  const OpsBase* at = &port;
  for (;;) {
    if (passes_alias(*at)) {
      at = at->_input_ops[0].get();
    } else {
      const OpsBase* sw = port_switch(*at);
      if (sw == nullptr) break;
      if (const OpsSwitch* r = remembering(sw)) {
        if (const std::optional<const OpsBase*> known = r->passes_on()) {
          end = *known;
          break;
        }
      }
      at = sw->_input_ops[0].get();
    }
    if (at == nullptr) break;
    if (at->content_prepared()) {
      end = at;
      break;
    }
  }
  // The same way again, up to where the walk stopped.
  for (const OpsBase* on = &port; on != at;) {
    const OpsBase* sw = port_switch(*on);
    if (const OpsSwitch* r = remembering(sw)) r->remember_passes_on(end);
    on = (sw != nullptr ? sw : on)->_input_ops[0].get();
  }
  return end;
}

// The op whose value decides a Switch's predicate `pred` while compiling, or
// null where the device decides. A predicate taken into a branch through a
// port of the branch's Switch (TensorFlow captures a value made outside a
// conditional that way, as it does a flag read inside nested conditionals)
// holds the value it had outside whenever that port runs, and where the port
// never runs nothing that reads it does: the value outside decides. Plain
// aliases pass it on.
//
// A flag read d conditionals deep is taken through d Switches, one a level.
// A Switch remembers where the walk through its port ends
// (OpsSwitch::passes_on), so a walk stops at the first port it meets instead
// of going back to the top of the nest; one that meets a Switch that does not
// know yet tells it (walk_and_tell). `remembered` false walks the whole way
// and tells no Switch, as the checks compare.
const OpsBase* walk_to_fixed(const OpsBase& pred, bool remembered) {
  const OpsBase* at = &pred;
  while (!at->content_prepared()) {
    if (passes_alias(*at)) {
      at = at->_input_ops[0].get();
      continue;
    }
    const OpsBase* sw = port_switch(*at);
    if (sw == nullptr) return nullptr;
    if (const OpsSwitch* r = remembered ? remembering(sw) : nullptr) {
      if (const std::optional<const OpsBase*> known = r->passes_on()) return *known;
      return walk_and_tell(*at);
    }
    at = sw->_input_ops[0].get();
  }
  return at;
}

const OpsBase* fixed_predicate(const OpsBase& pred) {
  const OpsBase* found = walk_to_fixed(pred, true);
#ifdef QUARLIX_CHECK_CACHES
  const OpsBase* walked = walk_to_fixed(pred, false);
  if (found != walked)
    throw CompileError("[BUG] predicate " + pred.name() + ": the Switches it is taken through remember " +
                       (found ? found->name() : "no fixed value") + ", the walk finds " +
                       (walked ? walked->name() : "none"));
#endif
  return found;
}

// The value of the fixed predicate `fixed`, read for `sw`.
bool fixed_branch(const OpsBase& sw, const OpsBase& fixed) {
  const OpValue& v = fixed.value();
  if (!v || v->size() < 1)
    throw CompileError("[ERROR] Switch " + sw.name() + ": its predicate " + fixed.name() + " has no value");
  return v->at_truth(0);
}

}  // namespace

int64_t companion_index(const std::string& op_name) {
  const std::optional<int64_t> port = companion_port(op_name);
  if (!port) throw CompileError("[BUG] companion op name " + op_name + " has no port number after ':'");
  return *port;
}

// ------------------------------------------------------------------ Switch

OpsSwitch::OpsSwitch(const std::string& name, const AttrMap* attrs) : OpsRefBase(name, attrs) {
  _input_num = 2;
  _device = devtext::cpu();
  set_type(kept_text<optype::kSwitch>());
  set_yk_expand_factory(&make_op_of<OpsSwitch_1>);
  _need_expand = true;
}

Value OpsSwitch::extra_attr(const std::string& name) const {
  if (name == kConditionPrepared) return Value(_condition_prepared);
  if (name == kConditionBranch && _condition_prepared) return Value(_condition_branch);
  return OpsRefBase::extra_attr(name);
}

bool OpsSwitch::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num) throw CompileError("[ERROR] Switch input_ops error!");
  // Without consumers a Switch has no companions: no branch to run into and
  // nothing to patch into its record.
  if (_output_ops.empty()) throw CompileError("[ERROR] Switch " + _name + " has no consumers");
  reference_register(_input_ops[0]);
  set_use_ref(true);
  _shape = ref_op()->shape();
  _size = 0;
  return true;
}

void OpsSwitch::prepare_content() {
  const OpsBase* fixed = fixed_predicate(*_input_ops.at(1));
  if (fixed) {
    _condition_prepared = true;
    _condition_branch = fixed_branch(*this, *fixed);
    _need_expand = false;
  }
  if (_input_ops.at(0)->content_prepared() && fixed) _update_prepared_info();
}

// The mark prepare_content made may be stale: an expansion can replace a
// data input folded at compile time by a step computed on the device (a
// Softmax's last step), and then the Switch passes on a run-time value.
bool OpsSwitch::content_prepared() const {
  return _content_prepared && !_input_ops.empty() && _input_ops[0]->content_prepared();
}

std::optional<OpList> OpsSwitch::zv_expand_ops() {
  // The name made in place and handed over whole.
  std::string name(_name.size() + 8, '\0');
  std::memcpy(name.data(), _name.data(), _name.size());
  std::memcpy(name.data() + _name.size(), "LoopWait", 8);
  auto wait = make_op<OpsLoopWait>(std::move(name), nullptr);
  wait->place_before(self());
  _need_expand = false;
  return OpList{wait};
}

void OpsSwitch::_calc_prepared_addr() {}

void OpsSwitch::_calc_common_addr(int need_append) {
  if (condition_prepared()) {
    if (!ref_op()) throw CompileError("[BUG] Switch " + _name + " has no data input to alias");
    _cpu_addr = ref_op()->cpu_addr();
    _cpu_start_addr = ref_op()->cpu_start_addr();
    _cpu_addr_type = ref_op()->cpu_addr_type();
    return;
  }
  _priv_attr = {0, 0};
  OpsRefBase::_calc_mcu_addr(need_append);
}

void OpsSwitch::fill_vacancy_data(bool /*need_fill*/) {
  if (condition_prepared()) {
    OpsBase::fill_vacancy_data(false);
    return;
  }
  if (_output_ops.size() < 2)
    throw CompileError("[BUG] Switch " + _name + " has no two companions to branch to");
  // In place when the address step left two words already.
  if (_priv_attr.size() == 2) {
    _priv_attr.at(0) = _output_ops[0]->npu_addr();
    _priv_attr.at(1) = _output_ops[1]->npu_addr();
  } else {
    _priv_attr = {_output_ops[0]->npu_addr(), _output_ops[1]->npu_addr()};
  }
  cmdlink::VacancyData& data = vacancy_data();
  data.op_attr_offset = _vacancy_info.op_attr_offset;
  for (int32_t& w : data.op_attr) w = 0;
  for (std::size_t i = 0; i < _priv_attr.size(); ++i)
    data.op_attr[i] = AddrManager::to_addr32(_priv_attr[i], "NPU address");
  data.op_attr_size = static_cast<int32_t>(4 * _priv_attr.size());
  OpsBase::fill_vacancy_data(true);
}

// ------------------------------------------------------------------ Switch_1

OpsSwitch_1::OpsSwitch_1(const std::string& name, const AttrMap* attrs) : OpsRefBase(name, attrs) {
  set_type(kept_text<optype::kSwitch_1>());
  _device = devtext::ignore();
  _input_num = 1;
  _port = companion_index(_name);
  // The two ports of a Switch, held once.
  static const OpText kAux[2] = {OpText("aux: 0"), OpText("aux: 1")};
  if (_port == 0 || _port == 1)
    _extra_info = kAux[_port];
  else
    _extra_info = "aux: " + std::to_string(_port);
}

Value OpsSwitch_1::extra_attr(const std::string& name) const {
  if (name == kAux) return Value(_port);
  return OpsRefBase::extra_attr(name);
}

bool OpsSwitch_1::gen_shape() {
  const std::optional<Shape>* lone;
  if (!shapeops::inputs_shaped(*this, lone)) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num) throw CompileError("[BUG] Switch input_ops error!");
  reference_register(_input_ops[0]);
  set_use_ref(true);
  // (Linking to the Switch leaves its shape where it was.)
  _shape = lone ? *lone : ref_op()->shape();
  _size = 0;
  return true;
}

void OpsSwitch_1::prepare_content() {
  if (_input_ops.at(0)->content_prepared()) _update_prepared_info();
}

bool OpsSwitch_1::content_prepared() const {
  return _content_prepared && !_input_ops.empty() && _input_ops[0]->content_prepared();
}

bool OpsSwitch_1::set_exe_info() {
  if (_input_ops.size() != 1) throw CompileError("[BUG] Switch input_ops error!");
  const OpPtr& sw = _input_ops[0];
  if (sw->input_ops().size() < 2)
    throw CompileError("[BUG] Switch_1 " + _name + ": its Switch " + sw->name() + " has no predicate");
  const OpPtr& pred = sw->input_ops()[1];
  if (!pred->shape()) return false;
  const OpText& unknown = kept_text<exemark::kUnknown>();
  const OpText& no_exe = kept_text<exemark::kNoExe>();
  auto follow_switch = [&] {
    const OpText& mark = sw->_exe_info;
    if (mark == unknown || mark == no_exe)
      _exe_info = mark;
    else
      _exe_info = kept_text<exemark::kExe>();
  };
  if (const OpsBase* fixed = fixed_predicate(*pred)) {
    const int64_t taken = fixed_branch(*sw, *fixed) ? 1 : 0;
    if (taken == port())
      follow_switch();
    else
      _exe_info = no_exe;
  } else {
    // Chosen on the device: a branch runs whenever its Switch does.
    follow_switch();
  }
  return _exe_info != unknown;
}

void OpsSwitch_1::_calc_prepared_addr() {}

void OpsSwitch_1::_calc_common_addr(int need_append) {
  if (!ref_op()) throw CompileError("[BUG] Switch_1 " + _name + " has no Switch to alias");
  // A Switch answers directly; any other target through its extra attribute
  // (which a Switch answers alike).
  const OpsBase& target = *ref_op();
  const bool prepared = typeid(target) == typeid(OpsSwitch)
                            ? static_cast<const OpsSwitch&>(target).condition_prepared()
                            : target.extra_attr(std::string(OpsSwitch::kConditionPrepared)).truthy();
  if (prepared) {
    _cpu_addr = ref_op()->cpu_addr();
    _cpu_start_addr = ref_op()->cpu_start_addr();
    _cpu_addr_type = ref_op()->cpu_addr_type();
    return;
  }
  OpsRefBase::_calc_mcu_addr(need_append);
}

QUARLIX_REGISTER_OP(optype::kSwitch.chars, OpsSwitch);

}  // namespace quarlix
