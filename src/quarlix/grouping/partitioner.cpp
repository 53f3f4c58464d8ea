/*
 * Two partitioners over one group list. The simple one appends every op to the first group. The
 * by-device one walks ops in order and finds each input op's group by that input's group_id. It
 * then continues one group, merges several, or starts a new one. A continued or merged group is
 * taken out and pushed back at the end, so the list stays ordered by each group's latest op.
 * simplify_groups compares npu offsets, so it only makes sense once they have been set.
 */
#include "quarlix/grouping/partitioner.h"

#include <algorithm>

#include "quarlix/core/errors.h"

namespace quarlix {

namespace {

// Takes the first entry that is `g` out of `groups`.
void remove_group(GroupList& groups, const GroupPtr& g) {
  // std::find compares shared pointers, so only that very group object matches, not an
  // equal-looking one.
  auto it = std::find(groups.begin(), groups.end(), g);
  if (it == groups.end())
    throw CompileError("[BUG] group " + std::to_string(g->index()) + " is not in the group list");
  groups.erase(it);
}

}  // namespace

void GroupManager::assign_ops_to_group(const OpList&) {}
void GroupManager::simplify_groups() {}

void GroupManagerSimple::assign_ops_to_group(const OpList& ops) {
  if (_groups.empty()) _groups.push_back(std::make_shared<Group>());
  const GroupPtr& first = _groups.front();
  OpList& list = first->ops();
  // Reserves at least double the capacity, so repeated calls grow the list amortised. For example,
  // an empty list given 5 ops reserves 5.
  if (list.size() + ops.size() > list.capacity())
    list.reserve(std::max(list.size() + ops.size(), 2 * list.capacity()));
  for (const auto& op : ops) {
    op->set_group_id(first->index());
    first->ops().push_back(op);
  }
}

void GroupManagerByDev::assign_ops_to_group(const OpList& ops) {
  for (const auto& op : ops) _assign_op_to_group(op);
}

GroupList GroupManagerByDev::need_merge(const GroupList& input_groups, const OpPtr& op) const {
  GroupList out;
  for (const auto& g : input_groups) {
    if (g->extended() && (g->device() == opvocab::IGNORE || g->device() == op->device()))
      out.push_back(g);
  }
  return out;
}

GroupPtr GroupManagerByDev::merge(const GroupList& input_groups) {
  if (input_groups.empty()) throw CompileError("[BUG] merge of no groups");
  auto merged = std::make_shared<Group>();
  merged->set_device(input_groups.front()->device());
  for (const auto& g : input_groups)
    for (const auto& op : g->ops()) merged->ops().push_back(op);
  for (const auto& g : input_groups)
    for (const auto& op : g->ops()) op->set_group_id(merged->index());
  return merged;
}

void GroupManagerByDev::_assign_op_to_group(const OpPtr& op) {
  GroupPtr chosen;
  if (!op->input_ops().empty()) {
    GroupList input_groups;
    for (const auto& in : op->input_ops()) {
      // A null input op means the graph lost an edge, so grouping stops rather than skip it.
      if (!in) throw CompileError("[BUG] get input op group error: an input of op " + op->name() +
                                  " is missing");
      auto it = std::find_if(_groups.begin(), _groups.end(),
                             [&](const GroupPtr& g) { return g->index() == in->group_id(); });
      if (it == _groups.end())
        throw CompileError("[BUG] get input op group error: no group with index " +
                           std::to_string(in->group_id()) + " holds input op " + in->name());
      const GroupPtr& g = *it;
      // Each input must still be the last op of its group; otherwise this op could not follow it
      // in that group's command run.
      if (g->ops().empty() || g->ops().back() != in)
        throw CompileError("[BUG] last group op is not equal to input_op");
      input_groups.push_back(g);
    }
    GroupList merge_groups = need_merge(input_groups, op);
    // Example: inputs in extendable NPU groups 3 and 5, with an NPU op, give a fresh group holding
    // group 3's ops, then group 5's ops. Both old groups are removed. With one such group, that
    // group is continued. With none, or no inputs, a new group is started below.
    if (merge_groups.size() == 1) {
      chosen = merge_groups.front();
      remove_group(_groups, chosen);
    } else if (merge_groups.size() > 1) {
      chosen = merge(merge_groups);
      for (const auto& g : merge_groups) remove_group(_groups, g);
    }
  }
  if (!chosen) chosen = std::make_shared<Group>();
  _groups.push_back(chosen);
  // group_id is set after add() so that later readers of this op find this group through it.
  chosen->add(op);
  op->set_group_id(chosen->index());
}

void GroupManagerByDev::simplify_groups() {
  int64_t prev = -1;
  GroupList del_groups;
  for (const auto& g : _groups) {
    // Example: device groups at offsets 0, 0 and 16 keep the first and third; an ignore group is
    // dropped without changing prev.
    if (g->device() == opvocab::IGNORE || g->npu_offs() == prev)
      del_groups.push_back(g);
    else
      prev = g->npu_offs();
  }
  for (const auto& g : del_groups) remove_group(_groups, g);
}

std::unique_ptr<GroupManager> GroupManagerFactory::get_partitioner(std::string_view arith) {
  if (arith == "common") return std::make_unique<GroupManagerSimple>();
  if (arith == "dev") return std::make_unique<GroupManagerByDev>();
  return nullptr;
}

}  // namespace quarlix
