/*
 * Implements an alias op by sending members on to other ops. Addresses always resolve through
 * alias_owner on the data chain. Value, shape, device values and extra functions resolve through
 * the value chain only when use_ref() is set, and otherwise use the op's own fields. alias_step
 * tells the chain walker which link to follow for each chain kind, and the Prepared chain never
 * steps past this op.
 */
#include "quarlix/ops/core/ops_ref_base.h"

#include "quarlix/core/errors.h"
#include "quarlix/ops/core/op_commands.h"

namespace quarlix {

OpsRefBase::OpsRefBase(std::string&& name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _steps_to_target = true;
}

OpsRefBase::OpsRefBase(const std::string& name, const AttrMap* attrs) : OpsBase(name, attrs) {
  _steps_to_target = true;
}

OpsBase& OpsRefBase::target(const char* what) const {
  if (!ref_op()) throw CompileError("[BUG] " + std::string(what) + " of alias " + _name + " without a target");
  return *ref_op();
}

const OpsBase* OpsRefBase::alias_step(AliasChain chain) const {
  switch (chain) {
    case AliasChain::Data:
      return &target("address");
    case AliasChain::Value:
      // Without use_ref() the value chain stops here, so this op answers with its own _value and
      // _shape.
      return use_ref() ? &target("value") : nullptr;
    case AliasChain::Prepared:
      break;
  }
  return nullptr;
}

// The op that answers for this one's value; never a linked alias with
// use_ref() set, so asking it does not come back here.
const OpsBase& OpsRefBase::value_owner() const { return alias_owner(AliasChain::Value); }

const OpValue& OpsRefBase::value() const {
  if (use_ref()) return value_owner().value();
  return _value;
}

const DeviceValue& OpsRefBase::hard_value() {
  if (use_ref()) return const_cast<OpsBase&>(value_owner()).hard_value();
  // Without use_ref() the device value is converted from the op's own value on first request and
  // kept in rare(); while the stored value is empty, every call converts again.
  if (rare()._hard_value.empty()) store_hard_value(to_device_value(_value));
  return rare()._hard_value;
}

const DeviceValue& OpsRefBase::device_value(DeviceValue& scratch) {
  if (use_ref()) return const_cast<OpsBase&>(value_owner()).device_value(scratch);
  return OpsBase::device_value(scratch);
}

void OpsRefBase::set_hard_value(DeviceValue v) {
  if (use_ref())
    const_cast<OpsBase&>(value_owner()).set_hard_value(std::move(v));
  else
    store_hard_value(std::move(v));
}

const std::optional<Shape>& OpsRefBase::shape() const {
  if (use_ref()) return value_owner().shape();
  return _shape;
}

// Follows the data chain, so the result does not depend on use_ref().
int64_t OpsRefBase::cpu_start_addr() const { return alias_owner(AliasChain::Data).cpu_start_addr(); }

int64_t OpsRefBase::cpu_addr() const { return alias_owner(AliasChain::Data).cpu_addr(); }

void OpsRefBase::_calc_mcu_addr(int need_append) {
  _npu_start_addr = _get_addr().npu;
  // The command is written at the NPU start address, and the size it returns is passed on to
  // _set_addr below.
  const int64_t content_size = opcmd::write_mcu(*this, _npu_start_addr, need_append);
  if (ref_op()) {
    // The target's addresses are those of the end of its chain: looked up once.
    const OpsBase& owner = ref_op()->alias_owner(AliasChain::Data);
    _cpu_start_addr = owner.cpu_start_addr();
    _cpu_addr = owner.cpu_addr();
  } else {
    _cpu_start_addr = -1;
    _cpu_addr = -1;
  }
  _npu_addr = _npu_start_addr;
  _set_addr(0, 0, content_size);
}

Value OpsRefBase::extra_attr(const std::string& name) const {
  const auto& attrs = rare()._extra_attr;
  auto it = attrs.find(name);
  // A stored null counts as absent, so the lookup falls through to the target; with no target,
  // target() throws.
  if (it != attrs.end() && !it->second.is_null()) return it->second;
  return target("extra_attr").extra_attr(name);
}

Value OpsRefBase::do_extra_func(const std::string& func_name, const Value& arg) {
  if (use_ref()) return const_cast<OpsBase&>(value_owner()).do_extra_func(func_name, arg);
  return OpsBase::do_extra_func(func_name, arg);
}

}  // namespace quarlix
