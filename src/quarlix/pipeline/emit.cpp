// Command generation, the group listing and parcel assembly.
#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/core/op_text.h"
#include "quarlix/ops/core/op_type_names.h"
#include "quarlix/ops/families/control/control_ops.h"
#include "quarlix/pipeline/op_lookahead.h"
#include "quarlix/pipeline/ops_manager.h"
#include "quarlix/pipeline/pipeline_util.h"
#include "quarlix/sequencer/loop_values.h"
#include "quarlix/sequencer/ops_connect.h"
#include "quarlix/support/memmap.h"

namespace quarlix {

using namespace quarlix::cmdlink;
using pipeline_detail::print_line;

namespace {

int64_t npu_offs() {
  return AddrManager::offsets().npu;
}

// The public firmware command that opens a group in the 16-bit mode.
void set_public_firmware_cmd() {
  const int64_t offs = npu_offs();
  int32_t tail_cmd_offset = -1;
  CmdContent content{AddrManager::to_addr32(offs, "NPU offset"), 0, &tail_cmd_offset};
  const int32_t npu_size = zvnet_firmware(&content, 0);
  if (npu_size <= 0)
    throw CompileError("[BUG] the command library wrote no firmware command (result " +
                       std::to_string(npu_size) + ")");
  AddrManager::advance({0, 0, 0, npu_size});
}

// The command levels and the output role as op texts, made once: an op's
// level and role are compared with them by number, not by their letters.
struct LevelTexts {
  OpText data{opvocab::WRITE_OP_DATA};
  OpText data_and_cmd{opvocab::WRITE_OP_DATA_AND_CMD};
  OpText cmd{opvocab::WRITE_OP_CMD};
  OpText out{opvocab::IO_OUT};
};

const LevelTexts& level_texts() {
  static const LevelTexts texts;
  return texts;
}

bool writes_data(const OpsBase& op, const LevelTexts& t) {
  return op._cmd_level == t.data || op._cmd_level == t.data_and_cmd;
}

bool writes_cmd(const OpsBase& op, const LevelTexts& t) {
  return op._cmd_level == t.cmd || op._cmd_level == t.data_and_cmd;
}

// An output's data must lie in the output region, where the header places
// it; anything else would describe an interface the program does not have.
void check_output_placed(const OpsBase& op, const LevelTexts& t) {
  if (!(op._io_type == t.out)) return;
  if (op.cpu_addr_type() != CPU_OUT_ADDR)
    throw CompileError("[ERROR] output op " + op.name() + ": its data does not lie in the output region (region " +
                       std::to_string(op.cpu_addr_type()) + ")");
  // (The header, the C source and the device all take the output from there.)
  if (op.cpu_addr() < 0)
    throw CompileError("[BUG] output op " + op.name() + " has no place in the output region (address " +
                       std::to_string(op.cpu_addr()) + ")");
}

// Why `op`, which never runs, never does: the Switch whose constant
// predicate never takes the branch it lies on, found back through the ops
// that never run (and those expansions made after the marking, a Merge's
// branch flags).
std::string never_taken_branch(OpsBase& op, const OpText& no_exe) {
  const OpText& port = kept_text<optype::kSwitch_1>();
  const OpText& exe = kept_text<exemark::kExe>();
  std::vector<OpsBase*> todo{&op};
  std::unordered_set<const OpsBase*> seen{&op};
  for (std::size_t k = 0; k < todo.size(); ++k) {
    OpsBase& cur = *todo[k];
    if (cur._type == port && !cur.input_ops().empty() && !(cur.input_ops()[0]->_exe_info == no_exe))
      return "Switch " + cur.input_ops()[0]->name() + " never takes the branch it lies on";
    for (const OpPtr& in : cur.input_ops())
      if (!(in->_exe_info == exe) && seen.insert(in.get()).second) todo.push_back(in.get());
  }
  return "it lies on a branch that never runs";
}

// Whether `op` never runs: it is marked so, or an expansion made it after
// the marking (a Softmax's last step, say) from an op that never runs.
bool never_runs(OpsBase& op, const OpText& no_exe) {
  const OpText& unknown = kept_text<exemark::kUnknown>();
  std::vector<OpsBase*> todo{&op};
  std::unordered_set<const OpsBase*> seen{&op};
  for (std::size_t k = 0; k < todo.size(); ++k) {
    OpsBase& cur = *todo[k];
    if (cur._exe_info == no_exe) return true;
    if (!(cur._exe_info == unknown) || cur._type == kept_text<optype::kMerge_1>()) continue;
    for (const OpPtr& in : cur.input_ops())
      if (seen.insert(in.get()).second) todo.push_back(in.get());
  }
  return false;
}

// An output that never runs would leave its place in the output region
// unwritten, where the device's caller reads it.
void refuse_outputs_never_run(const OpList& ops, const LevelTexts& t) {
  const OpText& no_exe = kept_text<exemark::kNoExe>();
  for (const OpPtr& op : ops)
    if (op->_io_type == t.out && never_runs(*op, no_exe))
      throw CompileError("[ERROR] output op " + op->name() + " never runs: " + never_taken_branch(*op, no_exe));
}

using pipeline_detail::fetch_whole_op;
using pipeline_detail::kOpsAhead;

// Asks for the op kOpsAhead places after `at` in `ops`, if there is one.
[[gnu::always_inline]] inline void fetch_ahead(const std::vector<OpsBase*>& ops, std::size_t at) {
  if (at + kOpsAhead < ops.size()) fetch_whole_op(*ops[at + kOpsAhead]);
}

std::vector<OpsBase*> raw_pointers(const OpList& list) {
  std::vector<OpsBase*> out;
  out.reserve(list.size());
  for (const OpPtr& op : list) out.push_back(op.get());
  return out;
}

}  // namespace

void OpsManager::generate_cmd() {
  const LevelTexts& texts = level_texts();
  for (const GroupPtr& group : _partitioner->groups()) {
    group->set_npu_offs(npu_offs());
    int need_append = 0;
    if (Config::ZRK.truthy()) {
      set_public_firmware_cmd();
      need_append = 1;
    }
    // A copy: the walk must not depend on what writing does to the group.
    // The pipeline's list keeps the ops alive.
    const std::vector<OpsBase*> ops = raw_pointers(group->ops());
    std::vector<OpsBase*> ops_write_data_list;
    ops_write_data_list.reserve(ops.size());
    {
      const OpsBase::CmdLevelScope scope;
      for (std::size_t i = 0; i < ops.size(); ++i) {
        fetch_ahead(ops, i);
        OpsBase* const op = ops[i];
        on_node(op->name(), [&] { op->analyze_cmd_level(); });
        if (writes_data(*op, texts)) ops_write_data_list.push_back(op);
      }
    }
    for (std::size_t i = 0; i < ops_write_data_list.size(); ++i) {
      fetch_ahead(ops_write_data_list, i);
      OpsBase* const op = ops_write_data_list[i];
      on_node(op->name(), [&] { op->write_op_data(); });
    }
    for (std::size_t i = 0; i < ops.size(); ++i) {
      fetch_ahead(ops, i);
      OpsBase* const op = ops[i];
      on_node(op->name(), [&] {
        if (writes_cmd(*op, texts)) {
          const int64_t prev_npu_offs = npu_offs();
          op->write_op_cmd(need_append);
          if (npu_offs() != prev_npu_offs) need_append = 1;
        }
        op->write_op_info();
        check_output_placed(*op, texts);
      });
    }
  }
  {
    // The links are written into the ops: the sequencer goes before the
    // vacancies are filled.
    std::unique_ptr<OpsConnectManager> sequencer = std::move(_sequencer);
    if (!sequencer || !sequencer->keep_gates()) sequencer = std::make_unique<OpsConnectManager>(_ops);
    sequencer->build_exec_sequence();
    // Every op has its addresses and every command its link: the loops'
    // variables are looked at as the device will run them.
    check_loop_variable_reads(*sequencer);
    set_program_entry(sequencer->entry_op());
    refuse_outputs_never_run(_ops, texts);
  }
  for (std::size_t i = 0; i < _ops.size(); ++i) {
    if (i + kOpsAhead < _ops.size()) fetch_whole_op(*_ops[i + kOpsAhead]);
    const OpPtr& op = _ops[i];
    on_node(op->name(), [&] { op->fill_vacancy_data(); });
  }
  if (Config::VERBOSE.truthy()) groups_dump();
}

void OpsManager::set_program_entry(const OpPtr& entry) {
  const GroupList& groups = _partitioner->groups();
  if (groups.empty()) return;
  const GroupPtr& group = groups.front();
  const int64_t start = group->npu_offs();
  if (entry && entry->npu_addr() < 0)
    throw CompileError("[BUG] op " + entry->name() + " wrote a command but has no NPU address");
  if (Config::ZRK.truthy()) {
    // The group's firmware command leads into the first op that runs.
    int32_t tail = AddrManager::to_addr32(start, "NPU offset");
    int32_t next = entry ? AddrManager::to_addr32(entry->npu_addr(), "NPU address") : -1;
    const int32_t rc = zvnet_cmd_update_next_cmd_offset(&tail, &next);
    if (rc != 0)
      throw CompileError("[BUG] the command library could not link the group's firmware command (result " +
                         std::to_string(rc) + ")");
    return;
  }
  if (entry) {
    // The device starts at the first op that runs, which is not the first
    // command written when a branch the model never takes was written first.
    group->set_npu_offs(entry->npu_addr());
    return;
  }
  if (npu_offs() == start) return;  // no command at all
  std::string sw;
  for (const OpPtr& op : _ops)
    if (op->type() == optype::kSwitch.view() && op->tail_cmd_offset() == -1) {
      sw = op->name();
      break;
    }
  throw CompileError("[ERROR] no op that runs writes a command: " +
                     (sw.empty() ? std::string("every command lies on a branch that never runs")
                                 : "Switch " + sw + " never takes the branch that writes them"));
}

void OpsManager::groups_dump() {
  print_line("---------GROUPS---------");
  for (const GroupPtr& group : _partitioner->groups()) print_line(group->str());
  print_line("total groups: " + std::to_string(_partitioner->groups().size()));
  print_line("------------------------");
}

std::string OpsManager::groups_dump_to_string() {
  return compress_group_listing(groups_listing(_partitioner->groups()));
}

Parcel OpsManager::pack_into_parcel() {
  CmdFlushInfo cmd_flush_info{};
  cmd_flush_info.tmp_content_size = 0;
  const int32_t rc = zvnet_cmd_flush(&cmd_flush_info);
  if (rc != 0)
    throw CompileError("[ERROR] the command library failed to complete its files (result " +
                       std::to_string(rc) + ")");
  // The files are complete: the library's memory is given back before they
  // are read.
  if (zvnet_cmd_exit != nullptr) zvnet_cmd_exit();
  _session_open = false;

  ParcelHead info;
  info.version = Config::VERSION;
  info.pb_md5 = Config::PB_MD5;
  info.secure = Config::SECURE_ENABLE;
  info.compress = Config::COMPRESS_ENABLE;
  info.compress_bits = Config::COMPRESS_QUANT_BITS;
  info.debug_info_enable = Config::DEBUG_INFO_ENABLE;
  const AddrManager::AddrMap offs_dict =
      AddrManager::get_addr({std::string(AddrManager::CPU_COMMON_OFFS), std::string(AddrManager::CPU_IN_OFFS),
                             std::string(AddrManager::CPU_OUT_OFFS)});
  // A large file is mapped, not read: its bytes go from the system's cache
  // straight to the output.
  info.npu_content = ContentBytes::of_file(_tmp_npu_file);
  info.npu_content_len = static_cast<int64_t>(info.npu_content.size());
  info.cpu_prepared_content = ContentBytes::of_file(_tmp_cpu_file);
  info.cpu_prepared_len = static_cast<int64_t>(info.cpu_prepared_content.size());
  info.cpu_content_len = offs_dict.at(std::string(AddrManager::CPU_COMMON_OFFS));
  info.ops_content = ContentBytes::of_file(_tmp_op_file);
  info.ops_content_len = static_cast<int64_t>(info.ops_content.size());
  info.cpu_in_len = offs_dict.at(std::string(AddrManager::CPU_IN_OFFS));
  info.cpu_out_len = offs_dict.at(std::string(AddrManager::CPU_OUT_OFFS));
  info.tmp_content_len = cmd_flush_info.tmp_content_size;
  info.group_num = static_cast<int64_t>(_partitioner->groups().size());
  return Parcel(std::move(info), _partitioner->groups(), _ops);
}

}  // namespace quarlix
