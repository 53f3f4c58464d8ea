#include "control_walk.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "program_check.h"
#include "test_helper.h"

namespace qtest {

namespace {

constexpr int32_t kSwitch = 60;
constexpr int32_t kLoopWait = 5011;
constexpr int32_t kMergeFlag = 5012;
// Steps that hand a value to the command right after them in the stream and
// go on there (Softmax_2 to DivScalar commands, Div_1 to a OneMultiplier).
constexpr int32_t kSoftmaxHandOver = 5005;
constexpr int32_t kDivHandOver = 5015;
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

bool Program::writes_command(int32_t op_id) const {
  for (const qxfile::OpRecord& r : ops.records)
    if (r.op_id == op_id) return r.cmd_addr != kNoCommand;
  return false;
}

int32_t Program::predicate_of(int32_t switch_id) const {
  auto in = [this](int32_t id, std::size_t k) -> int32_t {
    auto it = inputs.find(id);
    if (it == inputs.end() || it->second.size() <= k)
      throw std::runtime_error("op " + std::to_string(id) + " has no input " + std::to_string(k));
    return it->second[k];
  };
  // The value op reads, passed through the ops that hand on their input.
  auto value_of = [&](int32_t id, int) -> int32_t {
    for (int guard = 0; guard < 10000; ++guard) {
      const std::string& type = types.at(id);
      if (type == "Identity" || type == "Enter" || type == "LoopCond" || type == "StopGradient") {
        id = in(id, 0);
      } else if (type == "Switch_1") {
        // A Switch's port carries the value the Switch passes on.
        id = in(in(id, 0), 0);
      } else {
        return id;
      }
    }
    throw std::runtime_error("the predicate chain of op " + std::to_string(id) + " does not end");
  };
  return value_of(in(switch_id, 1), 0);
}

Program read_program(const std::string& container_path) {
  qcheck::Program read = qcheck::read_container(read_file(container_path));
  if (read.listing.empty()) throw std::runtime_error("the container carries no group listing");
  Program p;
  p.head = std::move(read.head);
  p.npu = std::move(read.npu);
  p.ops = std::move(read.ops);
  p.cpu = std::move(read.cpu);
  for (const qcheck::ListedOp& op : read.listed) {
    const auto id = static_cast<int32_t>(op.index);
    p.names[id] = op.name;
    p.types[id] = op.type;
    std::vector<int32_t>& ins = p.inputs[id];
    for (int64_t i : op.inputs) ins.push_back(static_cast<int32_t>(i));
  }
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

namespace {

// Whether every op `op_id` reads has run: an input that writes no command
// stands for the inputs it reads in turn. A Merge needs one branch flag that
// ran; a Switch's third input (its LoopWait) is no data.
std::string unread_input(const Program& program, int32_t op_id, const std::map<int32_t, int>& runs) {
  auto ran = [&](int32_t id) {
    auto it = runs.find(id);
    return it != runs.end() && it->second > 0;
  };
  std::function<std::string(int32_t, std::set<int32_t>&)> missing = [&](int32_t id, std::set<int32_t>& seen) {
    if (!seen.insert(id).second) return std::string();
    const std::string& type = program.types.at(id);
    // A Switch and its ports hand on their data input: what they decide is
    // checked where they decide.
    const bool passes_on = type == "Switch" || type == "Switch_1";
    if (!passes_on && program.writes_command(id)) return ran(id) ? std::string() : program.name_of(id);
    auto it = program.inputs.find(id);
    if (it == program.inputs.end()) return std::string();
    for (std::size_t k = 0; k < it->second.size(); ++k) {
      if (passes_on && k > 0) continue;
      std::string m = missing(it->second[k], seen);
      if (!m.empty()) return m;
    }
    return std::string();
  };
  auto it = program.inputs.find(op_id);
  if (it == program.inputs.end()) return "";
  const std::string& type = program.types.at(op_id);
  std::string first_missing;
  for (std::size_t k = 0; k < it->second.size(); ++k) {
    if (type == "Switch" && k == 2) continue;
    std::set<int32_t> seen{op_id};
    std::string m = missing(it->second[k], seen);
    if (type == "Merge") {
      if (m.empty()) return "";
      if (first_missing.empty()) first_missing = m;
    } else if (!m.empty()) {
      return m;
    }
  }
  return first_missing;
}

}  // namespace

namespace {

// Which run of which op last wrote each buffer, a buffer named by the region
// and offset its op records give (an alias's record gives its target's).
class Writes {
 public:
  struct Writer {
    int32_t op_id = -1;  // -1: nothing wrote it while the program ran
    int run = 0;
    bool operator==(const Writer&) const = default;
  };
  using Buffer = std::pair<uint32_t, uint32_t>;  // (address type, offset)

  static Buffer of(const qxfile::OpRecord& r) { return {r.addr_type, r.output_addr}; }
  // Ops whose commands write no data of their own: a Switch and its ports
  // pass their data input on, a LoopWait holds none.
  static bool writes(const qxfile::OpRecord& r) {
    return r.op_type_id != kSwitch && r.op_type_id != 5010 && r.op_type_id != kLoopWait;
  }
  void wrote(const qxfile::OpRecord& r, int run) {
    if (writes(r)) _last[of(r)] = Writer{r.op_id, run};
  }
  Writer last(const Buffer& b) const {
    auto it = _last.find(b);
    return it == _last.end() ? Writer{} : it->second;
  }

 private:
  std::map<Buffer, Writer> _last;
};

std::string run_text(const Program& program, const Writes::Writer& w) {
  if (w.op_id < 0) return "the value it had before the program ran";
  return "run " + std::to_string(w.run) + " of op " + program.name_of(w.op_id);
}

}  // namespace

Walk walk(const Program& program, const Decide& decide, int max_commands) {
  Walk w;
  std::map<int32_t, int> runs;  // op id -> how often its first command ran
  std::set<int32_t> pending_flags;  // branch flags set since their Merge last ran
  // What each branch flag's producer held when the flag ran: the value
  // TensorFlow's Merge takes from that input (by flag op id).
  Writes writes;
  std::map<int32_t, std::pair<Writes::Buffer, Writes::Writer>> flagged;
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
    if (rec) {
      const std::string& name = program.name_of(rec->op_id);
      const std::string unread = unread_input(program, rec->op_id, runs);
      if (!unread.empty()) {
        w.error = "op " + name + " runs before op " + unread + ", which it reads";
        break;
      }
      if (program.types.at(rec->op_id) == "Merge") {
        // The Merge takes the one input whose flag was set since it last ran.
        std::set<int32_t> producers;
        int32_t taken = -1;
        for (int32_t flag : program.inputs.at(rec->op_id))
          if (pending_flags.erase(flag) != 0 && !program.inputs.at(flag).empty()) {
            producers.insert(program.inputs.at(flag)[0]);
            taken = flag;
          }
        if (producers.size() != 1) {
          w.error = "Merge " + name + " runs with " + std::to_string(producers.size()) + " inputs' flags set";
          break;
        }
        // It copies what its input's buffer holds now: that must still be
        // the value the input had when its flag ran.
        const auto& [buffer, expected] = flagged.at(taken);
        const Writes::Writer now = writes.last(buffer);
        if (!(now == expected)) {
          w.error = "Merge " + name + " reads " + run_text(program, now) + " where TensorFlow's Merge takes " +
                    run_text(program, expected) + " (from op " + program.name_of(*producers.begin()) + ")";
          break;
        }
      }
      w.steps.push_back({rec->op_id, rec->op_type_id, name});
      if (rec->op_type_id == kMergeFlag) {
        w.flags.push_back(name);
        pending_flags.insert(rec->op_id);
        const std::vector<int32_t>& in = program.inputs.at(rec->op_id);
        if (!in.empty()) {
          const Writes::Buffer buffer = Writes::of(program.by_id(in[0]));
          flagged[rec->op_id] = {buffer, writes.last(buffer)};
        }
      }
      writes.wrote(*rec, ++runs[rec->op_id]);
    }
    const bool mcu = cmd->name == "Mcu";
    if (mcu && cmd->aux == kSwitch) {
      if (!rec || rec->attr.size() != 2) {
        w.error = "the Switch command at " + std::to_string(pc) + " has no two branch words";
        break;
      }
      const std::string& name = program.name_of(rec->op_id);
      w.switches.push_back(name);
      const int32_t pred = program.predicate_of(rec->op_id);
      int run = 0;
      if (program.writes_command(pred)) {
        run = runs[pred] - 1;
        if (run < 0) {
          w.error = "Switch " + name + " decides before its predicate " + program.name_of(pred) + " ran";
          break;
        }
      }
      pc = static_cast<int32_t>(rec->attr[decide(program.name_of(pred), run) ? 1 : 0]);
    } else if (mcu && cmd->aux == kLoopWait) {
      if (!rec || rec->attr.size() != 1) {
        w.error = "the LoopWait command at " + std::to_string(pc) + " has no exit word";
        break;
      }
      pc = static_cast<int32_t>(rec->attr[0]);
    } else if (mcu && (cmd->aux == kDivHandOver || cmd->aux == kSoftmaxHandOver) && !cmd->ints.empty() &&
               cmd->ints.back() == 1) {
      auto it = std::upper_bound(program.npu.begin(), program.npu.end(), pc,
                                 [](int32_t o, const qxfile::Command& c) { return o < c.offset; });
      const char* takes = cmd->aux == kDivHandOver ? "OneMultiplier" : "DivScalar";
      if (it == program.npu.end() || it->name != takes) {
        w.error = "the hand-over step at " + std::to_string(pc) + " is followed by " +
                  (it == program.npu.end() ? std::string("no command") : it->name) + ", not a " + takes;
        break;
      }
      pc = it->offset;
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
  return [iterations](const std::string&, int run) { return run < iterations; };
}

Decide by_name(const std::map<std::string, bool>& values) {
  return [values](const std::string& predicate, int) {
    auto it = values.find(predicate);
    if (it == values.end()) {
      ADD_FAILURE() << "no value for predicate " << predicate;
      return false;
    }
    return it->second;
  };
}

std::vector<std::string> with_commands(const Program& program, const std::vector<std::string>& tf_ops) {
  std::vector<std::string> out;
  for (const std::string& op : tf_ops)
    if (program.has_command(op) && (out.empty() || out.back() != op)) out.push_back(op);
  return out;
}

}  // namespace qtest
