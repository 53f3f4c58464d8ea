/*
 * The group counter and group text. Each new group takes the next counter value as its index.
 * add() settles the group's device from the first op that has a real one and checks every later op
 * against it. str() supplies the per-group text that groups_listing joins.
 */
#include "quarlix/grouping/group.h"

#include "quarlix/core/errors.h"

namespace quarlix {

int64_t Group::INDEX = 0;

Group::Group() {
  ++INDEX;
  _index = INDEX;
}

void Group::add(const OpPtr& op) {
  if (!_extended) throw CompileError("[BUG] this group cannot be extended!");
  if (op->output_ops().size() > 1) _extended = false;
  const std::string& dev = op->device();
  // Skip and ignore ops join without touching the device, so any number of them can come before
  // the device is settled.
  if (dev == opvocab::SKIP || dev == opvocab::IGNORE) {
    _ops.push_back(op);
    return;
  }
  if (_device == opvocab::IGNORE) {
    // The first real device settles the group's device; an op on CPU_NPU settles it as NPU.
    _device = dev == opvocab::CPU_NPU ? std::string(opvocab::NPU) : dev;
    _ops.push_back(op);
    return;
  }
  if (dev != _device) throw CompileError("[BUG] group device is not equal to op device");
  _ops.push_back(op);
}

std::string Group::str() const {
  std::string out = "Group index: " + std::to_string(_index) +
                    ", extended: " + (_extended ? "1" : "0") + ", device: " + _device + "\n";
  for (const auto& op : _ops) {
    out += op->str();
    out += "\n";
  }
  return out;
}

std::string groups_listing(const GroupList& groups) {
  std::string out;
  for (const auto& g : groups) {
    out += g->str();
    out += "\n";
  }
  out += "total groups: " + std::to_string(groups.size()) + "\n";
  return out;
}

}  // namespace quarlix
