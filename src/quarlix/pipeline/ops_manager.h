// OpsManager: the compile pipeline. One object carries one compile from the
// model's node list to the parcel that packaging writes out.
//
// Construction opens the command library's session with its three temporary
// files ("/tmp/npu_<pid>.bin", "/tmp/cpu_<pid>.bin", "/tmp/op_<pid>.bin") and
// takes the "common" group manager. process_ops runs the passes in their
// fixed order:
//
//   1. check_ops_type     every node type has an op class
//   2. check_input_ops    the configured inputs are exactly the Placeholders
//   3. preprocess         import, program order, shapes/values/marks
//                         (then no pass reads the model: the ops forget
//                         their attribute maps, Config::GRAPH_DEF is let
//                         go), expansion
//   4. merge_ops          op-driven merges, then moments scopes
//   5. set_io_type        input/output roles and CPU address types
//   6. sort               by program order, into ops()
//   7. check_output_ops   every configured output names an op (what
//                         set_io_type found: no later pass adds, drops
//                         or renames an op)
//   8. grouping           the group manager places the ops
//   9. generate_cmd       data, commands and op records group by group,
//                         execution links, input-slot patches
//  10. simplify_groups
//
// pack_into_parcel then flushes the library, ends its session (the library's
// buffers are released before the files are read back) and reads the three
// files back; close ends the session if it is still open and removes the
// files. Everything runs on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarlix/core/value.h"
#include "quarlix/grouping/partitioner.h"
#include "quarlix/ops/core/ops_base.h"
#include "quarlix/pack/parcel.h"
#include "tensorflow/core/framework/graph.pb.h"

namespace quarlix {

namespace pipeline {

// Loads what the pipeline needs before an OpsManager can exist: the command
// interface (which opens the command library and fixes the device element
// type from the configuration, so load the configuration first). Later calls
// do nothing; a failure reaches the caller and a later call tries again.
void load();

// The scope name of a moments sub-graph that `op_name` is the
// "sufficient_statistics/Sub" op of, as the pattern
// "(.*)(moments|moments_\d+)/sufficient_statistics/Sub" matched from the
// start of the name gives it (group 1, group 2, then "/"); no value when the
// name does not match. \d is an ASCII digit.
std::optional<std::string> moments_scope_name(const std::string& op_name);

// The 15 member suffixes of a moments scope, in the order the fused op's
// init relies on.
extern const char* const MOMENTS_MERGED_NAMES[15];

// The fused replacement of one moments scope: the moments op and its two
// derived ops (mean first, variance second), already placed in program order
// and linked in place of the scope.
struct FusedMoments {
  OpPtr moments;
  OpPtr mean;
  OpPtr variance;
};

// Builds the fused op of the scope `name` (the scope name + "(merged)") from
// its 15 members in suffix order, or declines with no value, in which case
// the scope compiles op by op. A scope is declined unless the fused op
// computes what it computes (OpsMoments::fusable) and no configured output
// is its mean, its variance, an alias of either, or one of the names of the
// fused op and its derived ops.
std::optional<FusedMoments> fuse_moments_scope(const std::string& name, const OpList& members);

}  // namespace pipeline

class OpsConnectManager;

class OpsManager {
 public:
  using NodeList = google::protobuf::RepeatedPtrField<tensorflow::NodeDef>;

  // Opens the command library's session (the device element size first, then
  // zvnet_cmd_init with the three paths and get_cmd_para's record) and takes
  // the "common" group manager. A refused element size or session fails with
  // CompileError "[ERROR] ..."; every failure reaches the caller.
  OpsManager();
  ~OpsManager();
  OpsManager(const OpsManager&) = delete;
  OpsManager& operator=(const OpsManager&) = delete;

  // ---- the whole compile ----
  // `input_ops`: mapping input name -> shape; `output_ops`: list of output
  // names; `input_data`: mapping input name -> data (null counts as empty).
  // A failed check fails with TypeError "Some op types are not supported!",
  // "Some input_ops are mismatch!" or "Some output_ops are mismatch!" after
  // the check printed its findings; failures of passes pass through.
  void process_ops(const NodeList& nodes, const Value& input_ops, const Value& output_ops,
                   const Value& input_data = Value::map());

  // ---- whole-graph checks: print findings, return false on any ----
  bool check_ops_type(const NodeList& nodes);
  bool check_input_ops(const NodeList& nodes, const Value& input_ops);
  bool check_output_ops(const OpList& ops, const Value& output_ops);

  // ---- passes ----
  // Lets go of Config::GRAPH_DEF once the ops are shaped, before they
  // expand: `nodes` is not read after that.
  OpList preprocess(const NodeList& nodes, const Value& input_ops, const Value& input_data);
  void merge_ops(OpList& ops_list);
  void set_io_type(OpList& ops_list, const Value& output_ops);
  void generate_cmd();
  // Points the first group's start (or, in the 16-bit mode, its firmware
  // command) at `entry`, the first op that runs; refuses a program none of
  // whose ops that run writes a command while others do.
  void set_program_entry(const OpPtr& entry);

  // ---- listings ----
  // The group listing between banners, on stdout.
  void groups_dump();
  // The group listing, zlib-compressed (level 9).
  std::string groups_dump_to_string();
  // Every op's text between banners, with a count; then per-type counts.
  void ops_dump();
  void statistics();

  // ---- result and end ----
  // Flushes the command library (a non-zero result fails with CompileError),
  // ends its session, reads the three files back whole without following
  // symlinks and returns the parcel.
  Parcel pack_into_parcel();
  // Ends the library session (unless pack_into_parcel ended it) and removes
  // the three files: all three
  // removals are tried, a file already gone counts as removed, and the first
  // other failure is reported after trying them all.
  void close();

  // ---- state ----
  const OpList& ops() const { return _ops; }
  GroupManager& partitioner() { return *_partitioner; }
  const std::string& tmp_npu_file() const { return _tmp_npu_file; }
  const std::string& tmp_cpu_file() const { return _tmp_cpu_file; }
  const std::string& tmp_op_file() const { return _tmp_op_file; }

 private:
  OpList _ops;
  std::string _tmp_npu_file;
  std::string _tmp_cpu_file;
  std::string _tmp_op_file;
  std::unique_ptr<GroupManager> _partitioner;
  // The sequencer block_order worked with, for generate_cmd (null: none).
  std::unique_ptr<OpsConnectManager> _sequencer;
  // set_io_type, and with `ids` each op's program position, in list order,
  // taken on the pass that ends it.
  void mark_roles(OpList& ops_list, const Value& output_ops, std::vector<int64_t>* ids);

  // Whether the library's session is still open (pack_into_parcel ends it).
  bool _session_open = false;
  // The first configured output that the last set_io_type found no op for
  // (an entry that is not a name counts), in check_output_ops's words.
  std::optional<std::string> _missing_output;
};

}  // namespace quarlix
