// OpsManager: the pipeline object, its session with the command library, the
// pass order, the whole-graph checks and the diagnostics.
#include "quarlix/pipeline/ops_manager.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/core/cleanup.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/graphwrap/graph.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/pipeline/pipeline_util.h"
#include "quarlix/sequencer/ops_connect.h"

namespace quarlix {

using namespace quarlix::cmdlink;

namespace pipeline {

void load() { cmdlink::load(); }

}  // namespace pipeline

namespace pipeline_detail {

void print_line(const std::string& text) {
  // One write per line, so progress dots can only fall between lines.
  std::cout << text + "\n";
}

std::string os_error_text(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + py::str_repr(path);
}

}  // namespace pipeline_detail

using pipeline_detail::print_line;
using pipeline_detail::output_missing_text;

// ---------------------------------------------------------------- object

OpsManager::OpsManager() {
  pipeline::load();
  const long pid = static_cast<long>(::getpid());
  _tmp_npu_file = "/tmp/npu_" + std::to_string(pid) + ".bin";
  _tmp_cpu_file = "/tmp/cpu_" + std::to_string(pid) + ".bin";
  _tmp_op_file = "/tmp/op_" + std::to_string(pid) + ".bin";
  CmdConfig cmd_config = get_cmd_para();
  // The library cannot tell the device element size from its 29 functions;
  // tell it, when it asks, right before the session opens.
  if (zvnet_cmd_set_data_element_size != nullptr) {
    const int64_t bytes = Config::FLOAT_SIZE;
    const int32_t rc = (bytes == 2 || bytes == 4)
                           ? zvnet_cmd_set_data_element_size(static_cast<int32_t>(bytes))
                           : -1;
    if (rc != 0)
      throw CompileError("[ERROR] the command library refused the device element size " +
                         std::to_string(bytes) + " (result " + std::to_string(rc) + ")");
  }
  int32_t rc = 0;
  {
    // The library makes the three files; a stop signal removes them.
    cleanup::Lock lock;
    for (const std::string* path : {&_tmp_npu_file, &_tmp_cpu_file, &_tmp_op_file}) cleanup::add(*path);
    rc = zvnet_cmd_init(_tmp_npu_file.c_str(), _tmp_cpu_file.c_str(), _tmp_op_file.c_str(), &cmd_config);
    if (rc != 0)
      for (const std::string* path : {&_tmp_npu_file, &_tmp_cpu_file, &_tmp_op_file}) cleanup::drop(*path);
  }
  if (rc != 0)
    throw CompileError("[ERROR] the command library could not open its session with " + _tmp_npu_file +
                       ", " + _tmp_cpu_file + " and " + _tmp_op_file + " (result " + std::to_string(rc) +
                       ")");
  _session_open = true;
  test_points::stop_here("command-files");
  _partitioner = GroupManagerFactory::get_partitioner("common");
  if (!_partitioner) throw CompileError("[BUG] no group manager for \"common\"");
}

OpsManager::~OpsManager() = default;

void OpsManager::close() {
  if (_session_open && zvnet_cmd_exit != nullptr) zvnet_cmd_exit();
  _session_open = false;
  std::string first_error;
  cleanup::Lock lock;
  for (const std::string* path : {&_tmp_npu_file, &_tmp_cpu_file, &_tmp_op_file}) {
    cleanup::drop(*path);
    if (::unlink(path->c_str()) == 0 || errno == ENOENT) continue;
    if (first_error.empty()) first_error = pipeline_detail::os_error_text(errno, *path);
  }
  if (!first_error.empty()) throw Error(first_error);
}

// ---------------------------------------------------------------- pass order

namespace {

// A walk over every node of a model meets a cache miss at each node and
// again at its texts (each lies elsewhere): at node x of the `n` nodes at
// `nodes` it asks for node x + 16 and for the name and type of node x + 8,
// by then at hand. (Always inlined: the compiler takes a call that only
// prefetches for one without effect, and drops it.)
[[gnu::always_inline]] inline void fetch_nodes_ahead(const tensorflow::NodeDef* const* nodes, int n, int x) {
  if (x + 16 < n) __builtin_prefetch(nodes[x + 16]);
  if (x + 8 < n) {
    const tensorflow::NodeDef& node = *nodes[x + 8];
    __builtin_prefetch(&node.name());
    __builtin_prefetch(&node.op());
  }
}

// What the first checks read of the model's nodes, taken in one walk over
// them: the types without op class and the names of the Placeholders, each
// once in order of first occurrence.
struct NodeCheck {
  std::vector<std::string> unsupported;
  std::vector<std::string> expected;
  std::unordered_set<std::string> expected_set;

  void read(const OpsManager::NodeList& nodes, bool types, bool inputs) {
    std::unordered_set<std::string> seen;
    OpMakerMemo maker_of(&OpsFactory::get_op_by_type);
    const tensorflow::NodeDef* const* at = nodes.data();
    const int n = nodes.size();
    for (int x = 0; x < n; ++x) {
      fetch_nodes_ahead(at, n, x);
      const tensorflow::NodeDef& node = *at[x];
      if (types && maker_of(node.op()) == nullptr && seen.insert(node.op()).second)
        unsupported.push_back(node.op());
      if (inputs && node.op() == std::string_view("Placeholder") && expected_set.insert(node.name()).second)
        expected.push_back(node.name());
    }
  }

  // Prints the unsupported types; false when there is any.
  bool types_ok() const {
    for (const std::string& type : unsupported) print_line(type + " is not supported!");
    return unsupported.empty();
  }

  // Compares the Placeholders with the configured inputs and prints what
  // differs; false when anything does.
  bool inputs_ok(const Value& input_ops) const {
    if (!input_ops.is_map())
      throw CompileError("[ERROR] config INPUT_OPS error, must be a map of op name to shape");
    // Both sides keep first-occurrence order, so the listings are stable.
    std::unordered_set<std::string> configured;
    for (const auto& [key, shape] : input_ops.as_map())
      if (key.is_str()) configured.insert(key.as_str());

    std::vector<std::string> missing;
    for (const std::string& name : expected)
      if (configured.count(name) == 0) missing.push_back(py::str_repr(name));
    std::vector<std::string> extra;
    for (const auto& [key, shape] : input_ops.as_map())
      if (!key.is_str() || expected_set.count(key.as_str()) == 0) extra.push_back(py::repr(key));

    auto name_list = [](const std::vector<std::string>& reprs) {
      std::string out = "[";
      for (std::size_t i = 0; i < reprs.size(); ++i) out += (i ? ", " : "") + reprs[i];
      return out + "]";
    };
    if (!missing.empty())
      print_line("[ERROR] config INPUT_OPS error, expected input ops " + name_list(missing) +
                 " are not in config file.");
    if (!extra.empty())
      print_line("[ERROR] config INPUT_OPS error, input ops " + name_list(extra) +
                 " in config file are not in pb file.");
    return missing.empty() && extra.empty();
  }
};

}  // namespace

void OpsManager::process_ops(const NodeList& nodes, const Value& input_ops, const Value& output_ops,
                             const Value& input_data) {
  {
    // Both checks read the nodes on one walk; the input check reports only
    // when the type check found nothing.
    NodeCheck check;
    check.read(nodes, true, true);
    if (!check.types_ok()) throw TypeError("Some op types are not supported!");
    if (!check.inputs_ok(input_ops)) throw TypeError("Some input_ops are mismatch!");
  }
  {
    OpList ops_list = preprocess(nodes, input_ops, input_data);
    merge_ops(ops_list);
    // Program positions are taken once each (on the last pass of the role
    // marking: nothing moves an op after it), then sorted; the lists used on
    // the way are gone before the later passes.
    std::vector<int64_t> ids;
    mark_roles(ops_list, output_ops, &ids);

    _ops.clear();
    _ops.shrink_to_fit();
    _ops = pipeline_detail::stable_by_key(std::move(ops_list), ids);
  }
  // Conditionals and loops become blocks the sequencer's links can follow.
  _sequencer = block_order(_ops);

  // The ops bearing the outputs' names were looked for by set_io_type; the
  // finding is reported here, after the sort and the block layout, which
  // only reorder the ops.
  if (_missing_output) {
    print_line(output_missing_text(*_missing_output));
    throw TypeError("Some output_ops are mismatch!");
  }
  _partitioner->assign_ops_to_group(_ops);
  generate_cmd();
  _partitioner->simplify_groups();
}

// ---------------------------------------------------------------- checks

bool OpsManager::check_ops_type(const NodeList& nodes) {
  NodeCheck check;
  check.read(nodes, true, false);
  return check.types_ok();
}

bool OpsManager::check_input_ops(const NodeList& nodes, const Value& input_ops) {
  if (!input_ops.is_map())
    throw CompileError("[ERROR] config INPUT_OPS error, must be a map of op name to shape");
  NodeCheck check;
  check.read(nodes, false, true);
  return check.inputs_ok(input_ops);
}

bool OpsManager::check_output_ops(const OpList& ops, const Value& output_ops) {
  const std::vector<pipeline_detail::OutputName> outputs = pipeline_detail::output_names(output_ops);
  // Only the configured names are looked for among the ops.
  const pipeline_detail::OutputNameIndex index(outputs);
  std::vector<char> found(index.size(), 0);
  for (const OpPtr& op : ops) {
    const std::size_t at = index.find(op->name());
    if (at != index.npos) found[at] = 1;
  }
  for (const auto& out : outputs) {
    if (out.is_name && found[index.find(out.text)] != 0) continue;
    print_line(output_missing_text(out.text));
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- diagnostics

void OpsManager::ops_dump() {
  print_line("-----------OPS----------");
  for (const OpPtr& op : _ops) print_line(op->str());
  print_line("total ops: " + std::to_string(_ops.size()));
  print_line("------------------------");
}

void OpsManager::statistics() {
  // Types in order of first occurrence.
  std::vector<std::pair<std::string, int64_t>> table;
  std::unordered_map<std::string, std::size_t> where;
  for (const OpPtr& op : _ops) {
    auto [it, added] = where.emplace(op->type(), table.size());
    if (added)
      table.emplace_back(op->type(), 1);
    else
      ++table[it->second].second;
  }
  for (const auto& [type, count] : table) print_line(type + " = " + std::to_string(count));
}

}  // namespace quarlix
