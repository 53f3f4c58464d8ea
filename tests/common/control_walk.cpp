#include "control_walk.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "program_check.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "test_helper.h"

namespace qtest {

namespace {

constexpr int32_t kSwitch = 60;
constexpr int32_t kSwitchPort = 5010;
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
    if (op.ref_index >= 0) p.refs[id] = static_cast<int32_t>(op.ref_index);
    p.prepared[id] = op.content_prepared;
  }
  if (p.head["groups"].empty()) throw std::runtime_error("the container has no group");
  p.entry = p.head["groups"][0]["npu_addr"];
  return p;
}

void mark_control_inputs(Program& program, const tensorflow::GraphDef& graph) {
  std::map<std::string, int32_t> id_of;
  for (const auto& [id, name] : program.names) id_of.emplace(name, id);
  for (const tensorflow::NodeDef& node : graph.node()) {
    std::size_t data = 0;
    bool controls = false;
    for (const std::string& in : node.input()) {
      if (!in.empty() && in[0] == '^')
        controls = true;
      else
        ++data;
    }
    const auto it = id_of.find(node.name());
    if (controls && it != id_of.end()) program.data_inputs[it->second] = data;
  }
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

// Which run of which op last wrote each byte: per region, runs of bytes
// (by their first byte) with their end and writer.
class Writes {
 public:
  struct Writer {
    int32_t op_id = -1;  // -1: nothing wrote it while the program ran
    int run = 0;
    long seq = 0;        // the write's place among all writes, from 1
  };
  struct Extent {
    uint32_t type = 0;
    int64_t begin = 0, end = 0;
  };

  // The bytes `r` names: its region, offset and the size of its shape.
  static Extent of(const qxfile::OpRecord& r, int64_t elem_bytes) {
    const auto offset = static_cast<int64_t>(static_cast<int32_t>(r.output_addr));
    if (offset < 0) return Extent{r.addr_type, 0, 0};
    int64_t count = 1;
    for (int32_t d : r.shape) count *= d > 0 ? d : 0;
    return Extent{r.addr_type, offset, offset + count * elem_bytes};
  }
  // Ops whose commands write no data of their own: a Switch and its ports
  // pass their data input on, a LoopWait holds none.
  static bool writes(const qxfile::OpRecord& r) {
    return r.op_type_id != kSwitch && r.op_type_id != kSwitchPort && r.op_type_id != kLoopWait;
  }

  void wrote(const Extent& e, const Writer& w) {
    if (e.begin >= e.end) return;
    std::map<int64_t, Piece>& bytes = _regions[e.type];
    auto it = bytes.lower_bound(e.begin);
    if (it != bytes.begin()) {
      auto before = std::prev(it);
      if (before->second.end > e.begin) {
        const Piece whole = before->second;
        before->second.end = e.begin;
        if (whole.end > e.end) bytes.emplace(e.end, whole);
      }
    }
    for (it = bytes.lower_bound(e.begin); it != bytes.end() && it->first < e.end;) {
      if (it->second.end > e.end) {
        const Piece rest = it->second;
        bytes.erase(it);
        bytes.emplace(e.end, rest);
        break;
      }
      it = bytes.erase(it);
    }
    bytes[e.begin] = Piece{e.end, w};
  }

  // The latest write of any byte of `e`.
  Writer latest(const Extent& e) const {
    Writer best;
    const auto region = _regions.find(e.type);
    if (region == _regions.end() || e.begin >= e.end) return best;
    const std::map<int64_t, Piece>& bytes = region->second;
    auto it = bytes.upper_bound(e.begin);
    if (it != bytes.begin()) --it;
    for (; it != bytes.end() && it->first < e.end; ++it)
      if (it->second.end > e.begin && it->second.writer.seq > best.seq) best = it->second.writer;
    return best;
  }

 private:
  struct Piece {
    int64_t end = 0;
    Writer writer;
  };
  std::map<uint32_t, std::map<int64_t, Piece>> _regions;
};

std::string run_text(const Program& program, const Writes::Writer& w) {
  if (w.op_id < 0) return "the value it had before the program ran";
  return "run " + std::to_string(w.run) + " of op " + program.name_of(w.op_id);
}

constexpr int32_t kBeforeRun = -1;  // a constant or model input: nothing writes it
constexpr int32_t kUnknown = -2;    // not told by the listing (tensor arrays and such)

// The records of a program by op id.
std::map<int32_t, const qxfile::OpRecord*> records_by_id(const Program& program) {
  std::map<int32_t, const qxfile::OpRecord*> out;
  for (const qxfile::OpRecord& r : program.ops.records) out.emplace(r.op_id, &r);
  return out;
}

// The op whose commands wrote the data op `id` names: the op itself when it
// writes, else through its alias target, the op a view or a Switch (port)
// takes its data from.
int32_t writer_of(const Program& program, const std::map<int32_t, const qxfile::OpRecord*>& records, int32_t id) {
  for (int guard = 0; guard < 10000; ++guard) {
    const auto type_it = program.types.find(id);
    const auto rec_it = records.find(id);
    if (type_it == program.types.end() || rec_it == records.end()) return kUnknown;
    const std::string& type = type_it->second;
    const qxfile::OpRecord& rec = *rec_it->second;
    if (type.rfind("TensorArray", 0) == 0 || static_cast<int32_t>(rec.output_addr) < 0) return kUnknown;
    if (rec.cmd_addr != kNoCommand && Writes::writes(rec)) return id;
    if (const auto ref = program.refs.find(id); ref != program.refs.end()) {
      id = ref->second;
      continue;
    }
    const auto in = program.inputs.find(id);
    const std::size_t inputs = in == program.inputs.end() ? 0 : in->second.size();
    if ((type == "Switch" || type == "Switch_1" || type == "Transpose" || type == "Unpack" || type == "Unpack_1" ||
         type == "Split_1") && inputs > 0) {
      id = in->second[0];
      continue;
    }
    if (type == "Split" && inputs > 1) {
      id = in->second[1];
      continue;
    }
    const auto prepared = program.prepared.find(id);
    if (type == "Placeholder" || (prepared != program.prepared.end() && prepared->second)) return kBeforeRun;
    return kUnknown;
  }
  return kUnknown;
}

// Whether `writer` works in place on the data of op `target` (it aliases
// it, through its alias targets): such a step (Softmax_4, Log_1, Div_2)
// finishes its target's value.
bool works_in_place_of(const Program& program, int32_t writer, int32_t target) {
  for (int guard = 0; guard < 10000; ++guard) {
    const auto ref = program.refs.find(writer);
    if (ref == program.refs.end()) return false;
    writer = ref->second;
    if (writer == target) return true;
  }
  return false;
}

// The first data input of `reader` whose data some op wrote after the op
// that TensorFlow's `reader` takes it from (see the header), as a message;
// empty when there is none.
std::string stale_input(const Program& program, const std::map<int32_t, const qxfile::OpRecord*>& records,
                        const qxfile::OpRecord& reader, const Writes& writes,
                        const std::map<int32_t, Writes::Writer>& last_write, int64_t elem_bytes) {
  const std::string& type = program.types.at(reader.op_id);
  if (type == "Merge" || reader.op_type_id == kMergeFlag || reader.op_type_id == kLoopWait ||
      reader.op_type_id == kSwitchPort || type.rfind("TensorArray", 0) == 0)
    return "";
  const auto in = program.inputs.find(reader.op_id);
  if (in == program.inputs.end()) return "";
  std::size_t data = in->second.size();
  if (const auto d = program.data_inputs.find(reader.op_id); d != program.data_inputs.end())
    data = std::min(data, d->second);
  for (std::size_t k = 0; k < data; ++k) {
    if (type == "Switch" && k != 1) continue;  // it passes input 0 on and reads its predicate
    const int32_t input = in->second[k];
    const auto rec = records.find(input);
    if (rec == records.end()) continue;
    const int32_t from = writer_of(program, records, input);
    if (from == kUnknown) continue;
    Writes::Writer expected;
    if (from != kBeforeRun)
      if (const auto w = last_write.find(from); w != last_write.end()) expected = w->second;
    const Writes::Writer now = writes.latest(Writes::of(*rec->second, elem_bytes));
    if (now.seq > expected.seq && !works_in_place_of(program, now.op_id, from))
      return "op " + program.name_of(reader.op_id) + " reads " + run_text(program, now) + " in the data of its input " +
             program.name_of(input) + ", where TensorFlow's op reads " + run_text(program, expected);
  }
  return "";
}

}  // namespace

Walk walk(const Program& program, const Decide& decide, int max_commands) {
  Walk w;
  std::map<int32_t, int> runs;  // op id -> how often its first command ran
  std::set<int32_t> pending_flags;  // branch flags set since their Merge last ran
  // What each branch flag's producer held when the flag ran: the value
  // TensorFlow's Merge takes from that input (by flag op id).
  Writes writes;
  std::map<int32_t, Writes::Writer> last_write;  // op id -> its latest write
  long writes_done = 0;
  const std::map<int32_t, const qxfile::OpRecord*> records = records_by_id(program);
  const int64_t elem_bytes = program.ops.elem_bytes ? program.ops.elem_bytes : 4;
  std::map<int32_t, std::pair<Writes::Extent, Writes::Writer>> flagged;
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
        // It copies what its input's data holds now: that must still be
        // the value the input had when its flag ran.
        const auto& [data, expected] = flagged.at(taken);
        const Writes::Writer now = writes.latest(data);
        if (now.seq != expected.seq) {
          w.error = "Merge " + name + " reads " + run_text(program, now) + " where TensorFlow's Merge takes " +
                    run_text(program, expected) + " (from op " + program.name_of(*producers.begin()) + ")";
          break;
        }
      } else if (std::string stale = stale_input(program, records, *rec, writes, last_write, elem_bytes);
                 !stale.empty()) {
        w.error = std::move(stale);
        break;
      }
      w.steps.push_back({rec->op_id, rec->op_type_id, name});
      if (rec->op_type_id == kMergeFlag) {
        w.flags.push_back(name);
        pending_flags.insert(rec->op_id);
        const std::vector<int32_t>& in = program.inputs.at(rec->op_id);
        if (!in.empty()) {
          const Writes::Extent data = Writes::of(program.by_id(in[0]), elem_bytes);
          flagged[rec->op_id] = {data, writes.latest(data)};
        }
      }
      const int run = ++runs[rec->op_id];
      if (Writes::writes(*rec)) {
        const Writes::Writer writer{rec->op_id, run, ++writes_done};
        writes.wrote(Writes::of(*rec, elem_bytes), writer);
        last_write[rec->op_id] = writer;
      }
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
