// The loop frame ops (aliases that keep a while loop's structure in the op
// list) and LoopWait, the MCU op a run-time Switch waits on. Enter and Exit
// pair up through the process-wide frame table: an Exit belongs to the last
// Enter of its frame constructed before it and takes its execution mark
// (unless its own variable never runs).
#include <string>
#include <string_view>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/families/control/control_ops.h"
#include "quarlix/ops/families/device_texts.h"
#include "quarlix/support/memmap.h"

namespace quarlix {

std::string_view loop_frame_of(std::string_view op_name) {
  const std::size_t slash = op_name.rfind('/');
  return slash == std::string_view::npos ? op_name : op_name.substr(0, slash);
}

std::string loop_frame_name(const std::string& op_name) { return std::string(loop_frame_of(op_name)); }

// ------------------------------------------------------------------ frame ops

OpsEnter::OpsEnter(const std::string& name, const AttrMap* attrs)
    : OpsIdentity(name, attrs, kept_text<optype::kEnter>()) {
  // (The frame's key is made only for the frame's first Enter.)
  const std::string_view frame = loop_frame_of(_name);
  if (auto it = FRAMES.find(frame); it != FRAMES.end())
    it->second = self();
  else
    FRAMES.emplace(std::string(frame), self());
}

OpsExit::OpsExit(const std::string& name, const AttrMap* attrs)
    : OpsIdentity(name, attrs, kept_text<optype::kExit>()) {
  auto it = FRAMES.find(loop_frame_of(_name));
  if (it != FRAMES.end()) _enter_op = it->second;
  if (!_enter_op) throw CompileError("[BUG] Exit enter op and exit op are mismatch");
}

bool OpsExit::set_exe_info() {
  // The loop's mark, but for a variable that never runs (its Enter reads a
  // branch a constant predicate never takes): its Exit gives nothing either,
  // whatever the loop's other Enters read.
  _exe_info = _enter_op->_exe_info;
  const OpText& no_exe = kept_text<exemark::kNoExe>();
  if (!_input_ops.empty() && _input_ops[0]->_exe_info == no_exe) _exe_info = no_exe;
  return _exe_info != kept_text<exemark::kUnknown>();
}

OpsNextIteration::OpsNextIteration(const std::string& name, const AttrMap* attrs)
    : OpsIdentity(name, attrs, kept_text<optype::kNextIteration>()) {}

bool OpsNextIteration::gen_shape() {
  if (!OpsIdentity::gen_shape()) return false;
  for (const OpPtr& reader : _output_ops)
    if (const auto* head = dynamic_cast<const OpsMerge*>(reader.get())) head->refuse_changing_shape();
  return true;
}

OpsLoopCond::OpsLoopCond(const std::string& name, const AttrMap* attrs)
    : OpsIdentity(name, attrs, kept_text<optype::kLoopCond>()) {}

OpsStopGradient::OpsStopGradient(const std::string& name, const AttrMap* attrs)
    : OpsIdentity(name, attrs, kept_text<optype::kStopGradient>()) {}

// ------------------------------------------------------------------ LoopWait

OpsLoopWait::OpsLoopWait(std::string&& name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  set_type(kept_text<optype::kLoopWait>());
  _device = devtext::cpu();
  _input_num = 0;
}

void OpsLoopWait::place_before(const OpPtr& sw) {
  // What init with no inputs and `sw` as the only consumer does for a new
  // op, without the lists it would build and search.
  gen_op_id(sw, opvocab::BEFORE);
  _output_ops.assign(1, sw);
  sw->_input_ops.push_back(self());
  gen_shape();
  prepare_content();
}

bool OpsLoopWait::gen_shape() {
  _shape = Shape{};
  _size = 0;
  return true;
}

void OpsLoopWait::prepare_content() {}

void OpsLoopWait::_calc_common_addr(int need_append) {
  _priv_attr = {0};
  _calc_mcu_addr(need_append);
}

void OpsLoopWait::set_next_exec_op(const OpPtr& op) {
  if (_tail_cmd_offset == -1) return;
  int32_t own = AddrManager::to_addr32(_npu_addr, "NPU address");
  cmdlink::zvnet_cmd_update_next_cmd_offset(&_tail_cmd_offset, &own);
  _next_cmd_offset = _npu_addr;
  _exit_loop_offset = op ? op->npu_addr() : -1;
}

void OpsLoopWait::fill_vacancy_data(bool /*need_fill*/) {
  // In place when the address step left one word already.
  if (_priv_attr.size() == 1)
    _priv_attr.at(0) = _exit_loop_offset;
  else
    _priv_attr = {_exit_loop_offset};
  cmdlink::VacancyData& data = vacancy_data();
  data.op_attr_offset = _vacancy_info.op_attr_offset;
  for (int32_t& w : data.op_attr) w = 0;
  data.op_attr[0] = AddrManager::to_addr32(_exit_loop_offset, "NPU address");
  data.op_attr_size = static_cast<int32_t>(4 * _priv_attr.size());
  OpsBase::fill_vacancy_data(true);
}

QUARLIX_REGISTER_OP(optype::kEnter.chars, OpsEnter);
QUARLIX_REGISTER_OP(optype::kExit.chars, OpsExit);
QUARLIX_REGISTER_OP(optype::kNextIteration.chars, OpsNextIteration);
QUARLIX_REGISTER_OP(optype::kLoopCond.chars, OpsLoopCond);
QUARLIX_REGISTER_OP(optype::kStopGradient.chars, OpsStopGradient);

}  // namespace quarlix
