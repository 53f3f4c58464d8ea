// Whether every head Merge of a while loop reads its next value before
// another head Merge of the loop overwrites it (loop_values.h).
#include "quarlix/sequencer/loop_values.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/sequencer/passes.h"
#include "quarlix/support/shape.h"

namespace quarlix {

namespace {

using namespace sequencer_detail;
using Loop = OpsConnectManager::Loop;

// The bytes an op's data takes: its region, first byte and end.
struct Extent {
  int64_t region = 0;
  int64_t begin = 0;
  int64_t end = 0;
  bool overlaps(const Extent& other) const {
    return region == other.region && begin < other.end && other.begin < end;
  }
};

// The bytes `op` names (through its alias targets), or none when its data
// has no CPU address or no shape.
std::optional<Extent> extent_of(const OpsBase& op) {
  const int64_t begin = op.cpu_addr();
  const std::optional<Shape>& shape = op.shape();
  if (begin < 0 || !shape) return std::nullopt;
  return Extent{op.cpu_addr_type(), begin, begin + numerics::get_shape_bytes(*shape, Config::FLOAT_SIZE, op.name())};
}

// Whether a Switch that reads `merge` as its data decides by `pred`.
bool decided_by(const OpsConnectManager& list, const OpConnectDecoration& merge, const OpConnectDecoration* pred) {
  for (OpDecorationBase* c : merge.output_ops()) {
    if (!c || !is(*c, Kind::Switch) || c->input_ops().size() < 2 || c->input_ops()[0] != &merge ||
        !c->input_ops()[1])
      continue;
    if (&list.predicate_value(as_conn(c->input_ops()[1])) == pred) return true;
  }
  return false;
}

// The back edge (a NextIteration) a head Merge takes its next value from,
// read through its branch flag; null when it never runs.
const OpConnectDecoration* back_edge(const OpsConnectManager& list, OpConnectDecoration& merge) {
  for (std::size_t k = 0; k < merge.input_ops().size(); ++k) {
    if (!merge.input_ops()[k] || !list.is_back_edge(merge, k)) continue;
    OpConnectDecoration* in = &input(merge, k);
    if (is(*in, Kind::MergePort)) in = &input(*in, 0);
    return in->never_runs() ? nullptr : in;
  }
  return nullptr;
}

// `heads` (the loop's head Merges, in list order) in the order the linked
// commands run them from the first one: each op's last command leads to the
// first command of the next; the walk stays among the ops of the loop's
// head.
std::vector<const OpConnectDecoration*> run_order(const OpsConnectManager& list, const Loop& loop,
                                                  const std::vector<const OpConnectDecoration*>& heads) {
  std::unordered_map<int64_t, const OpConnectDecoration*> by_command;
  for (uint32_t p : loop.head) {
    const OpsBase& op = *list.item(p).raw_op();
    if (op.npu_addr() >= 0) by_command.emplace(op.npu_addr(), &list.item(p));
  }
  std::vector<const OpConnectDecoration*> order{heads.front()};
  const OpConnectDecoration* cur = heads.front();
  for (std::size_t steps = 0; steps < loop.head.size() && order.size() < heads.size(); ++steps) {
    const auto next = by_command.find(cur->raw_op()->_next_cmd_offset);
    if (next == by_command.end()) break;
    cur = next->second;
    if (std::find(heads.begin(), heads.end(), cur) != heads.end() &&
        std::find(order.begin(), order.end(), cur) == order.end())
      order.push_back(cur);
  }
  for (const OpConnectDecoration* h : heads)
    if (std::find(order.begin(), order.end(), h) == order.end()) order.push_back(h);
  return order;
}

}  // namespace

void check_loop_variable_reads(const OpsConnectManager& list) {
  for (const Loop& loop : list.loops()) {
    std::vector<const OpConnectDecoration*> heads;
    for (uint32_t p : loop.head) {
      OpConnectDecoration& op = list.item(p);
      if (list.is_loop_head(op) && !op.never_runs() && decided_by(list, op, loop.pred)) heads.push_back(&op);
    }
    if (heads.size() < 2) continue;
    const std::vector<const OpConnectDecoration*> order = run_order(list, loop, heads);
    for (std::size_t j = 1; j < order.size(); ++j) {
      const OpConnectDecoration* next = back_edge(list, list.item(order[j]->pos()));
      if (!next) continue;
      const std::optional<Extent> read = extent_of(*next->raw_op());
      if (!read) continue;
      for (std::size_t i = 0; i < j; ++i) {
        const std::optional<Extent> written = extent_of(*order[i]->raw_op());
        if (!written || !read->overlaps(*written)) continue;
        throw CompileError("[ERROR] Merge " + order[j]->name() + " of a while loop takes its next value " +
                           next->name() + " from data that Merge " + order[i]->name() +
                           " of the same loop overwrites before it in each pass: the loop's variables cannot "
                           "all take their next values");
      }
    }
  }
}

}  // namespace quarlix
