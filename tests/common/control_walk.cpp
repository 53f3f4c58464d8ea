#include "control_walk.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "program_check.h"
#include "test_helper.h"

namespace qtest {

namespace {

constexpr int32_t kSwitch = 60;
constexpr int32_t kLoopWait = 5011;
// Ops of our own making that TensorFlow's graph does not have.
const std::set<int32_t> kInternal = {5010 /* Switch_1 */, 5011 /* LoopWait */, 5012 /* Merge_1 */,
                                     66 /* ValueCopy */};
constexpr uint32_t kNoCommand = 0xFFFFFFFFu;

// A companion's name without its ":k" port.
std::string node_of(const std::string& name) {
  const std::size_t colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(0, colon);
}

}  // namespace

const qxfile::Command* Program::command_at(int32_t offset) const {
  auto it = std::lower_bound(npu.begin(), npu.end(), offset,
                             [](const qxfile::Command& c, int32_t o) { return c.offset < o; });
  return it != npu.end() && it->offset == offset ? &*it : nullptr;
}

const qxfile::OpRecord* Program::record_of_command(int32_t offset) const {
  for (const qxfile::OpRecord& r : ops.records)
    if (r.cmd_addr != kNoCommand && static_cast<int32_t>(r.cmd_addr) == offset) return &r;
  return nullptr;
}

const qxfile::OpRecord& Program::by_id(int32_t op_id) const {
  for (const qxfile::OpRecord& r : ops.records)
    if (r.op_id == op_id) return r;
  throw std::runtime_error("no record of op " + std::to_string(op_id));
}

const std::string& Program::name_of(int32_t op_id) const {
  auto it = names.find(op_id);
  if (it == names.end()) throw std::runtime_error("op " + std::to_string(op_id) + " is not in the listing");
  return it->second;
}

std::vector<const qxfile::OpRecord*> Program::of_type(int32_t type_id) const {
  std::vector<const qxfile::OpRecord*> out;
  for (const qxfile::OpRecord& r : ops.records)
    if (r.op_type_id == type_id) out.push_back(&r);
  return out;
}

bool Program::has_command(const std::string& node) const {
  for (const qxfile::OpRecord& r : ops.records)
    if (r.cmd_addr != kNoCommand && !kInternal.count(r.op_type_id) && node_of(name_of(r.op_id)) == node)
      return true;
  return false;
}

Program read_program(const std::string& container_path) {
  qcheck::Program read = qcheck::read_container(read_file(container_path));
  if (read.listing.empty()) throw std::runtime_error("the container carries no group listing");
  Program p;
  p.head = std::move(read.head);
  p.npu = std::move(read.npu);
  p.ops = std::move(read.ops);
  p.cpu = std::move(read.cpu);
  for (const qcheck::ListedOp& op : read.listed) p.names[static_cast<int32_t>(op.index)] = op.name;
  if (p.head["groups"].empty()) throw std::runtime_error("the container has no group");
  p.entry = p.head["groups"][0]["npu_addr"];
  return p;
}

std::vector<std::string> Walk::nodes() const {
  std::vector<std::string> out;
  for (const Step& s : steps) {
    if (kInternal.count(s.type_id)) continue;
    std::string node = node_of(s.name);
    if (out.empty() || out.back() != node) out.push_back(std::move(node));
  }
  return out;
}

Walk walk(const Program& program, const Decide& decide, int max_commands) {
  Walk w;
  std::map<std::string, int> visits;
  int32_t pc = program.npu.empty() ? -1 : program.entry;
  for (int n = 0; pc != -1; ++n) {
    if (n == max_commands) {
      w.error = "no end after " + std::to_string(max_commands) + " commands";
      break;
    }
    const qxfile::Command* cmd = program.command_at(pc);
    if (!cmd) {
      w.error = "a link leads to offset " + std::to_string(pc) + ", where no command starts";
      break;
    }
    w.commands.push_back(pc);
    const qxfile::OpRecord* rec = program.record_of_command(pc);
    if (rec) w.steps.push_back({rec->op_id, rec->op_type_id, program.name_of(rec->op_id)});
    const bool mcu = cmd->name == "Mcu";
    if (mcu && cmd->aux == kSwitch) {
      if (!rec || rec->attr.size() != 2) {
        w.error = "the Switch command at " + std::to_string(pc) + " has no two branch words";
        break;
      }
      const std::string& name = program.name_of(rec->op_id);
      w.switches.push_back(name);
      pc = static_cast<int32_t>(rec->attr[decide(name, visits[name]++) ? 1 : 0]);
    } else if (mcu && cmd->aux == kLoopWait) {
      if (!rec || rec->attr.size() != 1) {
        w.error = "the LoopWait command at " + std::to_string(pc) + " has no exit word";
        break;
      }
      pc = static_cast<int32_t>(rec->attr[0]);
    } else if (cmd->next == pc) {
      break;  // the device stays on this command
    } else {
      pc = cmd->next;
    }
  }
  return w;
}

Decide always(bool value) {
  return [value](const std::string&, int) { return value; };
}

Decide iterations(int iterations) {
  return [iterations](const std::string&, int visit) { return visit < iterations; };
}

std::vector<std::string> with_commands(const Program& program, const std::vector<std::string>& tf_ops) {
  std::vector<std::string> out;
  for (const std::string& op : tf_ops)
    if (program.has_command(op) && (out.empty() || out.back() != op)) out.push_back(op);
  return out;
}

}  // namespace qtest
