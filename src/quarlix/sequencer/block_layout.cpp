// The block layout (block_order).
//
// Puts the ops in an order the sequencer can follow: every conditional and
// loop one block, nested as the graph nests them (see block_order in
// ops_connect.h). Each Switch forms an atom with its LoopWait and
// companions; every op is placed by the ports it depends on; the units of a
// level (single ops and whole blocks) are arranged by their producers and
// the rules of their phases, as early as their first op stood, and each
// block's inside is laid out the same way, one level further in; chains
// of plain ops that every level keeps together are taken as one item (see
// make_runs), so that a nest is not gone through op by op at every level.
// A list that is in block form already is found by the quick look of
// block_form.cpp and kept as it is, with the manager its gates were worked
// out with; sanitizer builds lay every such list out in full as well, and
// fail when the two disagree. The steps of the layout are in the files
// block_layout.h lists; this one runs them and checks the order made.
#include "quarlix/sequencer/block_layout.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarlix/core/errors.h"
#include "quarlix/core/sanitizers.h"
#include "quarlix/ops/core/op_type_names.h"
#include "quarlix/sequencer/ops_connect.h"
#include "quarlix/sequencer/passes.h"

namespace quarlix::sequencer_detail {

std::vector<uint32_t> BlockLayout::run() {
  make_deps();
  make_atoms();
  make_placement();
  make_place_ids();
  make_runs();
  std::vector<uint32_t> order;
  if (_runs) {
    // Where a run would have to be taken apart (or the layout fails),
    // the ops are laid out one by one, as they are without runs.
    _by_runs = true;
    try {
      order = lay_out();
    } catch (const TakeApart&) {
      order.clear();
    } catch (const CompileError& e) {
      // (A fault of the layout itself is reported as it is.)
      if (std::string_view(e.what()).starts_with("[BUG]")) throw;
      order.clear();
    }
    _by_runs = false;
#ifdef QUARLIX_CHECK_CACHES
    if (!order.empty()) {
      std::vector<uint32_t> one_by_one;
      try {
        one_by_one = lay_out();
      } catch (const CompileError& e) {
        throw CompileError(std::string("[BUG] block order: the runs of ops are laid out, where their ops one by one "
                                       "are not: ") + e.what());
      }
      if (one_by_one != order)
        throw CompileError("[BUG] block order: the runs of ops are laid out otherwise than their ops one by one");
    }
#endif
  }
  if (order.empty()) order = lay_out();
  check_order(order);
  return order;
}

// The layout proper: every item of the list (see make_runs) in an order
// of its ops.
std::vector<uint32_t> BlockLayout::lay_out() {
  std::vector<uint32_t> all;
  if (!_by_runs) {
    all.resize(_n);
    std::iota(all.begin(), all.end(), 0u);
  }
  for (uint32_t i = 0; i < _n && _by_runs; ++i) {
    if (_run_end[i] != i + 1) {
      all.push_back(i | kRun);
      i = _run_end[i] - 1;
      continue;
    }
    all.push_back(i);
  }
  std::vector<Unit> units;
  units_of(all, GateMap{}, units);
  std::vector<uint32_t> order;
  order.reserve(_n);
  arrange(units, nullptr, order);
  return order;
}

// Whether run() would return the list's own order without failing, found
// in one pass for lists whose blocks are simple: every Switch reads a
// predicate and depends on no port, every other op depends on one port
// at most (an Exit besides its loop's), the ops of a loop's head depend
// on none and lie in no other loop's head, producers stand before their
// consumers. Then the ops of a block (the ops of a predicate's blocks
// joined by what they read) stand together: a loop's head Merges, the
// rest of its head and its Switches (each with its companions right after
// it), the ops of one port, then those of the other, a loop's back edges;
// and a loop's Exits that stand alone come right after it. False for any
// other list, and whenever unsure.
// Sanitizer builds check every list it takes against run().
bool BlockLayout::kept_as_is() const {
  bool kept = false;
  try {
    kept = simple_blocks_in_order(_list);
  } catch (const CompileError&) {
    // The layout meets the same fault and reports it as it does.
    return false;
  }
#ifdef QUARLIX_CHECK_CACHES
  if (kept) check_kept();
#endif
  return kept;
}

// Fails with "[BUG] ..." unless run() keeps the list's order.
void BlockLayout::check_kept() const {
  std::vector<uint32_t> order;
  try {
    order = BlockLayout(_list).run();
  } catch (const CompileError& e) {
    throw CompileError(
        std::string("[BUG] block order: the quick look keeps the list as it is, where the layout fails: ") + e.what());
  }
  for (uint32_t k = 0; k < order.size(); ++k)
    if (order[k] != k)
      throw CompileError("[BUG] block order: the quick look keeps the list as it is, where the layout puts op " +
                         at(order[k]).name() + " at position " + std::to_string(k));
}

BlockLayout::FlatIndex BlockLayout::flat_index(std::vector<uint32_t>& mark, std::vector<uint32_t>& val) {
  if (mark.size() != _n) {
    mark.assign(_n, 0);
    val.assign(_n, 0);
  }
  if (++_stamp == 0) {
    // Stamps ran out: every mark is cleared and they start again.
    std::fill(_local_mark.begin(), _local_mark.end(), 0);
    std::fill(_unit_mark.begin(), _unit_mark.end(), 0);
    std::fill(_xid_mark.begin(), _xid_mark.end(), 0);
    std::fill(_cid_mark.begin(), _cid_mark.end(), 0);
    _stamp = 1;
  }
  return FlatIndex{mark, val, _stamp};
}

// The name of the graph node op `i` was made for: a Merge's branch flags
// and a Switch's LoopWait are the compiler's own ops, and a message names
// the Merge or the Switch they serve.
std::string BlockLayout::node_name(uint32_t i) const {
  const OpConnectDecoration& op = at(i);
  if (is(op, Kind::MergePort) || is(op, Kind::LoopWait))
    for (OpDecorationBase* o : op.output_ops())
      if (o && is(*o, is(op, Kind::MergePort) ? Kind::Merge : Kind::Switch)) return o->name();
  return op.name();
}

std::string BlockLayout::switch_name(const OpConnectDecoration* pred) const {
  const OpConnectDecoration* sw = _list.switch_on(pred);
  return sw ? sw->name() : pred->name();
}

void BlockLayout::check_order(const std::vector<uint32_t>& order) const {
  if (order.size() != _n)
    throw CompileError("[BUG] block order: " + std::to_string(order.size()) + " of " + std::to_string(_n) +
                       " ops placed");
  // Most lists come back as they were: then every op stands at its own
  // position.
  uint32_t kept = 0;
  while (kept < _n && order[kept] == kept) ++kept;
  if (kept == _n) {
    for (uint32_t i = 0; i < _n; ++i)
      for (uint32_t d : deps(i))
        if (d > i) not_before(i, d);
    return;
  }
  std::vector<uint32_t> place(_n, kNoPos);
  for (uint32_t k = 0; k < _n; ++k) {
    if (place[order[k]] != kNoPos) throw CompileError("[BUG] block order: op " + at(order[k]).name() + " placed twice");
    place[order[k]] = k;
  }
  for (uint32_t i = 0; i < _n; ++i)
    for (uint32_t d : deps(i))
      if (place[d] > place[i]) not_before(i, d);
}

void BlockLayout::not_before(uint32_t i, uint32_t d) const {
  throw CompileError("[ERROR] op " + node_name(i) + " would run before op " + node_name(d) +
                     ", which it reads: the graph's control flow cannot be laid out in order");
}

}  // namespace quarlix::sequencer_detail

namespace quarlix {

using namespace sequencer_detail;

bool block_form_at_once(OpsConnectManager& list) { return BlockLayout(list).kept_as_is(); }

std::vector<uint32_t> block_layout(OpsConnectManager& list) { return BlockLayout(list).run(); }

std::unique_ptr<OpsConnectManager> block_order(OpList& ops) {
  bool any_switch = false;
  for (std::size_t i = 0; i < ops.size() && !any_switch; ++i) {
    if (i + kAhead < ops.size()) fetch_head(ops[i + kAhead].get());
    any_switch = ops[i]->type() == optype::kSwitch.view();
  }
  if (!any_switch) return nullptr;
  auto list = std::make_unique<OpsConnectManager>(ops);
  list->_init_gates();
  BlockLayout layout(*list);
  if (layout.kept_as_is()) {
    list->_handed_on = true;
    return list;
  }
  const std::vector<uint32_t> order = layout.run();
  bool moved = false;
  for (uint32_t k = 0; k < order.size() && !moved; ++k) moved = order[k] != k;
  if (!moved) {
    list->_handed_on = true;
    return list;
  }
  OpList out;
  out.reserve(ops.size());
  for (uint32_t i : order) out.push_back(ops[i]);
  ops = std::move(out);
  // The gates hold for the new order as well, their positions moved: a
  // manager for it takes them, and the links and kinds of the ops, over
  // rather than working them out again (`list`, whose list is `ops` too, is
  // read by position only).
  auto moved_list = std::make_unique<OpsConnectManager>(ops, *list, order);
  if (!moved_list->take_gates(*list, order)) return nullptr;
  moved_list->_handed_on = true;
  return moved_list;
}

}  // namespace quarlix
