// The graph passes of the pipeline: preparation, fusion and role marking.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/sanitizers.h"
#include "quarlix/graphwrap/graph.h"
#include "quarlix/ops/core/address_index.h"
#include "quarlix/ops/families/shape/shape_ops.h"
#include "quarlix/ops/families/softmax/reduce_ops.h"
#include "quarlix/pipeline/ops_manager.h"
#include "quarlix/pipeline/op_lookahead.h"
#include "quarlix/pipeline/pipeline_util.h"

namespace quarlix {

namespace {

// (A view: compared with an op's type, the lengths are compared first.)
constexpr std::string_view kPlaceholder = "Placeholder";

// What ends the name of the op that opens a moments scope, and the
// shortest such name ("moments" and this): most op names are shorter, and
// are passed over without a call.
constexpr std::string_view kMomentsTail = "/sufficient_statistics/Sub";
constexpr std::size_t kShortestScopeOpener = 7 + kMomentsTail.size();

// The scope an op of name `name` opens, as moments_scope_name finds it.
std::optional<std::string> scope_opened_by(const std::string& name) {
  if (name.size() < kShortestScopeOpener) return std::nullopt;
  return pipeline::moments_scope_name(name);
}

using pipeline_detail::fetch_fields;
using pipeline_detail::fetch_op;
using pipeline_detail::kOpsAhead;

// Asks for the op kOpsAhead places after `at` in `list`, if there is one:
// its fields, and its first line too when `whole`.
[[gnu::always_inline]] inline void fetch_ahead(const OpList& list, std::size_t at, bool whole = true) {
  if (at + kOpsAhead >= list.size()) return;
  if (whole)
    fetch_op(*list[at + kOpsAhead]);
  else
    fetch_fields(*list[at + kOpsAhead]);
}

std::size_t find_op(const OpList& list, const OpsBase* op) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].get() == op) return i;
  return list.size();
}

// Takes `op` out of `list`; an op that is not there is a fault of the caller.
void remove_op(OpList& list, const OpPtr& op, const char* what) {
  const std::size_t i = find_op(list, op.get());
  if (i == list.size())
    throw CompileError(std::string("[BUG] ") + what + " " + op->name() + " is not in the op list");
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
}

// The op that owns the data `op` aliases (op itself when it aliases nothing).
OpPtr alias_root(const OpPtr& op) {
  OpPtr root = op;
  AddressSet seen;
  seen.insert(root.get());
  while (root->ref_op()) {
    root = root->ref_op();
    if (!seen.insert(root.get()))
      throw CompileError("[BUG] the alias chain of op " + op->name() + " loops at " + root->name());
  }
  return root;
}

// Marks for the alias walks of one pass, by an op's first place in the
// program order (its note OpsBase::_order_node): each walk marks with a
// number of its own, so that one table serves every walk.
struct WalkMarks {
  std::vector<uint32_t> by_node;
  uint32_t last = 0;
};

// The ops one walk has met: by their mark where `marks` has a place for
// them (an op entered in the program order), else by address.
class MetOps {
 public:
  explicit MetOps(WalkMarks* marks) : _marks(marks), _mark(marks != nullptr ? ++marks->last : 0) {}

  // Adds `op`; false when it was met already.
  bool insert(const OpsBase* op) {
    const uint32_t node = op->_order_node;
    if (_marks == nullptr || node >= _marks->by_node.size()) return _by_address.insert(op);
    uint32_t& mark = _marks->by_node[node];
    const bool added = mark != _mark;
    mark = _mark;
#ifdef QUARLIX_CHECK_CACHES
    if (added != _checked.insert(op))
      throw CompileError("[BUG] op " + op->name() + ": the alias walk's mark differs from its address");
#endif
    return added;
  }

 private:
  WalkMarks* _marks;
  uint32_t _mark;
  AddressSet _by_address;
#ifdef QUARLIX_CHECK_CACHES
  AddressSet _checked;
#endif
};

// Calls `visit` on every alias below `top` (not on top itself), depth first,
// each op's aliases in list order; an op reached twice is visited once.
// (`marks`, when given, keeps the ops met.)
template <class Visit>
void walk_aliases(const OpPtr& top, Visit visit, WalkMarks* marks = nullptr) {
  std::vector<OpPtr> stack;
  MetOps seen(marks);
  seen.insert(top.get());
  auto push_children = [&](const OpPtr& op) {
    const OpList& aliases = op->ops_ref_self();
    for (auto it = aliases.rbegin(); it != aliases.rend(); ++it) stack.push_back(*it);
  };
  push_children(top);
  while (!stack.empty()) {
    OpPtr x = stack.back();
    stack.pop_back();
    if (!seen.insert(x.get())) continue;  // each op once, whatever the links
    visit(x);
    push_children(x);
  }
}

// Marks the aliases of the model inputs and of the outputs' data (the
// walks of mark_roles; kept apart so that its walk over every op stays
// small).
[[gnu::noinline]] void mark_alias_roles(const OpList& input_list, const OpList& output_list) {
  // (The walks below add no op to the program order.)
  WalkMarks marks;
  marks.by_node.assign(OpsBase::OPS_SEQUENCE.size(), 0);
  const OpText fake_in(opvocab::IO_FAKE_IN);
  for (const OpPtr& in : input_list)
    walk_aliases(in, [&fake_in](const OpPtr& a) { a->set_io_type(fake_in); }, &marks);

  for (const OpPtr& out : output_list) {
    const OpPtr root = alias_root(out);
    // The data of a model input is never an output's: the output would leave
    // the interface (neither an input nor an output would remain).
    if (root->type() == "Placeholder") {
      if (root == out)
        throw CompileError("[ERROR] config OUTPUT_OPS error, output op " + out->name() +
                           " is a model input, which is not supported");
      throw CompileError("[ERROR] config OUTPUT_OPS error, output op " + out->name() +
                         " only aliases the model input " + root->name() + ", which is not supported");
    }
    auto mark = [&out](const OpPtr& x) {
      if (x->io_type() == opvocab::IO_OUT) return;
      x->set_io_type(opvocab::IO_FAKE_OUT);
      x->set_real_output_op(out);
    };
    mark(root);
    walk_aliases(root, mark, &marks);
  }
}

}  // namespace

namespace pipeline {

const char* const MOMENTS_MERGED_NAMES[15] = {
    "sufficient_statistics/Sub",
    "sufficient_statistics/SquaredDifference",
    "sufficient_statistics/Const",
    "sufficient_statistics/mean_ss/reduction_indices",
    "sufficient_statistics/mean_ss",
    "sufficient_statistics/var_ss/reduction_indices",
    "sufficient_statistics/var_ss",
    "Shape",
    "Reshape",
    "normalize/divisor",
    "normalize/shifted_mean",
    "normalize/Mul",
    "normalize/Square",
    "normalize/mean",
    "normalize/variance",
};

std::optional<std::string> moments_scope_name(const std::string& op_name) {
  // "(.*)" takes as much as it can without crossing a line break, so the
  // match is the one whose "moments" word starts latest, before the first
  // line break. For each place p of "/sufficient_statistics/Sub", at most
  // one word ends there: "moments", or "moments_" and the whole run of
  // digits before p.
  constexpr std::string_view kTail = kMomentsTail;
  // (Most names are too short to hold "moments" and the tail.)
  if (op_name.size() < kShortestScopeOpener) return std::nullopt;
  std::size_t p = op_name.find(kTail);
  if (p == std::string::npos) return std::nullopt;
  const std::size_t first_newline = op_name.find('\n');
  std::optional<std::size_t> best_start, best_end;
  for (; p != std::string::npos; p = op_name.find(kTail, p + 1)) {
    std::optional<std::size_t> start;
    if (p >= 7 && op_name.compare(p - 7, 7, "moments") == 0) {
      start = p - 7;
    } else {
      std::size_t q = p;
      while (q > 0 && op_name[q - 1] >= '0' && op_name[q - 1] <= '9') --q;
      if (q < p && q >= 8 && op_name.compare(q - 8, 8, "moments_") == 0) start = q - 8;
    }
    if (!start) continue;
    if (first_newline != std::string::npos && *start > first_newline) continue;
    if (!best_start || *start > *best_start) {
      best_start = start;
      best_end = p;
    }
  }
  if (!best_start) return std::nullopt;
  return op_name.substr(0, *best_end) + "/";
}

std::optional<FusedMoments> fuse_moments_scope(const std::string& name, const OpList& members) {
  if (!OpsMoments::fusable(members)) return std::nullopt;
  // A configured output among the scope's results or their aliases keeps
  // the scope as it is: the derived ops' data lies in the fused op's area
  // or in the shift's, never in the output region.
  const std::unordered_set<std::string> outputs = configured_output_names();
  // The fused op's own names carry no output either: its area and its
  // derived ops' data never lie in the output region.
  for (const char* suffix : {"", "_mean", "_variance"})
    if (outputs.count(name + suffix) != 0) return std::nullopt;
  for (const OpPtr& result : {members[13], members[14]}) {
    bool named = false;
    walk_aliases(result, [&](const OpPtr& a) { named = named || outputs.count(a->name()) != 0; });
    if (named || outputs.count(result->name()) != 0) return std::nullopt;
  }
  auto fused = make_op<OpsMoments>(name, nullptr);
  fused->init(members);
  fused->zv_expand_ops();
  return FusedMoments{fused, fused->_expand_mean_op, fused->_expand_var_op};
}

}  // namespace pipeline

// ---------------------------------------------------------------- preparation

OpList OpsManager::preprocess(const NodeList& nodes, const Value& input_ops, const Value& input_data) {
  // Only the linked ops outlive the import: what it links them with is gone
  // before the passes below allocate what they keep.
  const OpList g = [&nodes] {
    YKOpsGraph graph(nodes);
    unlink_control_inputs(graph);
    return std::move(graph.ops());
  }();
  for (std::size_t at = 0; at < g.size(); ++at) {
    fetch_ahead(g, at);
    g[at]->gen_op_id();
  }

  auto entry = [](const Value& mapping, const std::string& name, const char* key) -> Value {
    if (mapping.is_null()) return Value();
    if (!mapping.is_map())
      throw CompileError(std::string("[ERROR] config ") + key + " error, must be a map of op name to " +
                         (std::string(key) == "INPUT_OPS" ? "shape" : "data"));
    const Value* v = mapping.as_map().find(std::string_view(name));
    return v ? *v : Value();
  };

  // What is still to do, by position in g (the import makes every op once).
  std::vector<char> shape_pending(g.size(), 1), exe_pending(g.size(), 1);
  std::size_t shape_left = g.size(), exe_left = g.size();
  while (shape_left != 0 || exe_left != 0) {
    for (std::size_t at = 0; at < g.size(); ++at) {
      if (const std::size_t ahead = at + kOpsAhead;
          ahead < g.size() && (shape_pending[ahead] != 0 || exe_pending[ahead] != 0))
        fetch_op(*g[ahead]);
      const OpPtr& op = g[at];
      const bool in_shape = shape_pending[at] != 0;
      const bool in_exe = exe_pending[at] != 0;
      if (!in_shape && !in_exe) continue;
      bool progress = false;
      on_node(op->name(), [&] {
        if (in_shape) {
          bool shaped;
          if (op->type() == kPlaceholder) {
            auto* input = dynamic_cast<OpsPlaceholder*>(op.get());
            if (input == nullptr)
              throw CompileError("[BUG] op " + op->name() + " of type Placeholder is not a model input op");
            shaped = input->gen_shape(entry(input_ops, op->name(), "INPUT_OPS"),
                                      entry(input_data, op->name(), "INPUT_DATA"));
          } else {
            shaped = op->gen_shape();
          }
          if (shaped) {
            op->prepare_content();
            shape_pending[at] = 0;
            --shape_left;
            progress = true;
          }
        }
        if (in_exe && op->set_exe_info()) {
          exe_pending[at] = 0;
          --exe_left;
          progress = true;
        }
      });
      if (!progress) throw CompileError("[BUG] generate op shape and exe info error");
    }
  }
  // The ops are shaped, folded and marked: nothing reads the model from here
  // on (the ops the expansions and merges make read no node), so the ops let
  // go of its attribute maps and the configuration of the model, before the
  // expansions make their ops in the memory it gave back (a caller that
  // still holds the model keeps it alive).
  OpsBase::forget_attr_maps();
  Config::GRAPH_DEF.reset();

  OpList ops_list;
  ops_list.reserve(g.size());
  for (std::size_t at = 0; at < g.size(); ++at) {
    fetch_ahead(g, at);
    const OpPtr& op = g[at];
    ops_list.push_back(op);
    OpPtr cur = op;
    while (cur->need_expand()) {
      std::optional<OpList> made = on_node(cur->name(), [&] { return cur->zv_expand_ops(); });
      if (!made)
        throw CompileError("[BUG] op " + cur->name() + " of type " + cur->type() +
                           " needs expanding but has no expansion");
      ops_list.insert(ops_list.end(), made->begin(), made->end());
      if (made->size() != 1) break;
      cur = made->front();
    }
  }
  return ops_list;
}

// ---------------------------------------------------------------- fusion

void OpsManager::merge_ops(OpList& ops_list) {
  // Op-driven merges: every op of the list as it was is asked, also one that
  // an earlier merge already took out.
  // Taking a material out removes the first entry that is it; the entries
  // are counted as they come and go, and dropped in one pass at the end.
  // Merges only append to the list while it is walked; the entries are
  // counted when the first op merges.
  const std::size_t before = ops_list.size();
  std::unordered_map<const OpsBase*, std::size_t> listed, taken;
  bool counted = false;
  // The ops that open a moments scope, found on the same walk: while nothing
  // merges the list stays as it is, and the walk below need not be made
  // again over all ops.
  std::vector<std::pair<std::size_t, std::string>> early_scopes;
  for (std::size_t i = 0; i < before; ++i) {
    if (i + kOpsAhead < before) fetch_op(*ops_list[i + kOpsAhead]);
    const OpPtr op = ops_list[i];
    if (!counted) {
      if (std::optional<std::string> scope = scope_opened_by(op->name()))
        early_scopes.emplace_back(i, std::move(*scope));
    }
    if (!op->can_be_merged()) continue;
    if (!counted) {
      for (const OpPtr& o : ops_list) ++listed[o.get()];
      counted = true;
    }
    auto [fused, materials] = on_node(op->name(), [&] { return op->merge(); });
    if (!fused) throw CompileError("[BUG] op " + op->name() + " merged into nothing");
    ops_list.push_back(fused);
    ++listed[fused.get()];
    for (const OpPtr& m : materials) {
      auto it = listed.find(m.get());
      if (it == listed.end() || it->second == 0)
        throw CompileError("[BUG] merge material op " + m->name() + " is not in the op list");
      --it->second;
      ++taken[m.get()];
    }
  }
  if (!taken.empty()) {
    OpList kept;
    kept.reserve(ops_list.size());
    for (OpPtr& op : ops_list) {
      auto it = taken.find(op.get());
      if (it != taken.end() && it->second > 0)
        --it->second;
      else
        kept.push_back(std::move(op));
    }
    ops_list = std::move(kept);
  }

  // Moments scopes, in order of their first matching op; a scope seen again
  // replaces its entry in place.
  std::vector<std::pair<std::string, OpList>> scopes;
  std::unordered_map<std::string, std::size_t> scope_slot;
  std::unordered_map<std::string, OpPtr> first_by_name;
  bool names_indexed = false;
  auto open_scope = [&](const OpPtr& op, const std::string& scope) {
    op->rare_made()._merge_name = scope;
    if (!names_indexed) {
      for (const OpPtr& o : ops_list) first_by_name.emplace(o->name(), o);
      names_indexed = true;
    }
    OpList members;
    for (const char* suffix : pipeline::MOMENTS_MERGED_NAMES) {
      auto it = first_by_name.find(scope + suffix);
      if (it == first_by_name.end()) break;
      members.push_back(it->second);
    }
    if (members.size() != std::size(pipeline::MOMENTS_MERGED_NAMES)) return;
    auto [it, added] = scope_slot.emplace(scope, scopes.size());
    if (added)
      scopes.emplace_back(scope, std::move(members));
    else
      scopes[it->second].second = std::move(members);
  };
  if (!counted) {
    for (const auto& [at, scope] : early_scopes) open_scope(ops_list[at], scope);
  } else {
    for (const OpPtr& op : ops_list)
      if (std::optional<std::string> scope = scope_opened_by(op->name())) open_scope(op, *scope);
  }

  for (auto& [scope, members] : scopes) {
    // Only a closed scope is fused: nothing outside it reads its inner ops
    // (the mean and variance ops hand their readers to the derived ops).
    std::unordered_set<const OpsBase*> inside;
    for (const OpPtr& m : members) inside.insert(m.get());
    bool closed = true;
    for (std::size_t i = 0; closed && i + 2 < members.size(); ++i) {
      for (const OpPtr& c : members[i]->output_ops())
        if (inside.count(c.get()) == 0) closed = false;
      for (const OpPtr& a : members[i]->ops_ref_self())
        if (inside.count(a.get()) == 0) closed = false;
    }
    if (!closed) continue;
    std::optional<pipeline::FusedMoments> fused = pipeline::fuse_moments_scope(scope + "(merged)", members);
    if (!fused) continue;
    const std::size_t p = find_op(ops_list, members.front().get());
    if (p == ops_list.size())
      throw CompileError("[BUG] moments member op " + members.front()->name() + " is not in the op list");
    ops_list.insert(ops_list.begin() + static_cast<std::ptrdiff_t>(p),
                    {fused->moments, fused->mean, fused->variance});
    for (const OpPtr& m : members) remove_op(ops_list, m, "moments member op");
  }
}

// ---------------------------------------------------------------- roles

void OpsManager::set_io_type(OpList& ops_list, const Value& output_ops) { mark_roles(ops_list, output_ops, nullptr); }

void OpsManager::mark_roles(OpList& ops_list, const Value& output_ops, std::vector<int64_t>* ids) {
  // One walk marks the model inputs and finds the ops bearing an output's
  // name. Several ops can bear an output's name (expansion steps carry their
  // origin's name): the one latest in program order carries the output.
  const std::vector<pipeline_detail::OutputName> names = pipeline_detail::output_names(output_ops);
  const pipeline_detail::OutputNameIndex index(names);
  std::vector<std::pair<int64_t, OpPtr>> latest(index.size(), {int64_t{-1}, OpPtr()});
  OpList input_list;
  for (std::size_t i = 0; i < ops_list.size(); ++i) {
    fetch_ahead(ops_list, i, false);
    const OpPtr& op = ops_list[i];
    if (op->type() == kPlaceholder) {
      op->set_io_type(opvocab::IO_IN);
      input_list.push_back(op);
    }
    const std::size_t at = index.find(op->name());
    if (at == index.npos) continue;
    const int64_t id = op->op_id();
    if (id >= latest[at].first) latest[at] = {id, op};
  }
  OpList output_list;
  _missing_output.reset();
  for (const auto& out : names) {
    const OpPtr* op = out.is_name ? &latest[index.find(out.text)].second : nullptr;
    if (op == nullptr || !*op) {
      if (!_missing_output) _missing_output = out.text;
      continue;
    }
    (*op)->set_io_type(opvocab::IO_OUT);
    output_list.push_back(*op);
  }

  mark_alias_roles(input_list, output_list);

  if (ids != nullptr) {
    ids->clear();
    ids->reserve(ops_list.size());
  }
  for (std::size_t i = 0; i < ops_list.size(); ++i) {
    fetch_ahead(ops_list, i, false);
    const OpPtr& op = ops_list[i];
    on_node(op->name(), [&] { op->confirm_cpu_addr_type(); });
    if (ids != nullptr) ids->push_back(op->op_id());
  }
}

}  // namespace quarlix
