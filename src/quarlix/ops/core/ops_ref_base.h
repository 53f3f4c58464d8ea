// OpsRefBase: the base of the ops whose output is another op's data (an
// alias). The aliased op is the target (_ref_op), set when the op registers
// with its first input during shape inference. From then on the op's CPU
// addresses are always its target's; with _use_ref set its value, device
// value and shape are the target's too. Everything else (name, type, links,
// commands, op record, execution mark, command level) stays the op's own.
// Each of these follows a chain of aliases down to the first op that answers
// for itself.
#pragma once

#include <string>

#include "quarlix/ops/core/ops_base.h"

namespace quarlix {

class OpsRefBase : public OpsBase {
 public:
  // (The name is taken by reference and handed on to OpsBase once: the
  // classes below take theirs by value and move it here.)
  OpsRefBase(std::string&& name, const AttrMap* attrs);
  OpsRefBase(const std::string& name, const AttrMap* attrs);

  const OpValue& value() const override;
  const DeviceValue& hard_value() override;
  const DeviceValue& device_value(DeviceValue& scratch) override;
  void set_hard_value(DeviceValue v) override;
  const std::optional<Shape>& shape() const override;
  // The target's; an op without a target has none and fails with "[BUG] ...".
  int64_t cpu_start_addr() const override;
  int64_t cpu_addr() const override;
  // One MCU command that reserves no CPU memory: the CPU addresses are the
  // target's (-1 without a target) and only the NPU cursor moves.
  void _calc_mcu_addr(int need_append) override;
  // The op's own entry unless it is absent or null, else the target's.
  Value extra_attr(const std::string& name) const override;
  Value do_extra_func(const std::string& func_name, const Value& arg = Value(Sequence{})) override;
  // Addresses follow the target always; value, device value and shape only
  // with _use_ref set.
  const OpsBase* alias_step(AliasChain chain) const override;

 private:
  const OpsBase& value_owner() const;
  // The target, for members that follow it; "[BUG] ..." when there is none.
  OpsBase& target(const char* what) const;
};

}  // namespace quarlix
