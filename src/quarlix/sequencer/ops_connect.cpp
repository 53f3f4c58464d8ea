#include "quarlix/sequencer/ops_connect.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <optional>
#include <unordered_set>

#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"

namespace quarlix {

namespace {

constexpr std::string_view kSwitch = "Switch";
constexpr std::string_view kSwitchPort = "Switch_1";
constexpr std::string_view kMerge = "Merge";
constexpr std::string_view kMergePort = "Merge_1";
constexpr std::string_view kIdentity = "Identity";
constexpr std::string_view kNextIteration = "NextIteration";
constexpr std::string_view kExit = "Exit";

OpConnectDecoration& as_conn(OpDecorationBase* d) { return *static_cast<OpConnectDecoration*>(d); }

// Link k of `links` (the inputs or outputs of `op`); a link that is missing or
// leads outside the op list fails.
OpConnectDecoration& link(OpDecorationBase& op, DecList links, std::size_t k, const char* what) {
  if (k >= links.size())
    throw CompileError("[BUG] sequencer: op " + op.name() + " (" + op.type() + ") has no " +
                       what + " " + std::to_string(k));
  if (!links[k])
    throw CompileError("[BUG] sequencer: " + std::string(what) + " " + std::to_string(k) +
                       " of op " + op.name() + " is not in the op list");
  return as_conn(links[k]);
}

OpConnectDecoration& input(OpDecorationBase& op, std::size_t k) {
  return link(op, op.input_ops(), k, "input");
}
OpConnectDecoration& output(OpDecorationBase& op, std::size_t k) {
  return link(op, op.output_ops(), k, "output");
}

const std::vector<int>* find_labels(const LabelMap& m, const std::string& name) {
  for (const auto& [k, v] : m)
    if (k == name) return &v;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- decorations

bool OpConnectDecoration::is_label_conflicted(const OpConnectDecoration& op) const {
  for (const auto& [name, mine] : mutex_label()) {
    const std::vector<int>* theirs = find_labels(op.mutex_label(), name);
    if (!theirs) continue;
    if (mine.size() == 1 && theirs->size() == 1 && mine[0] + (*theirs)[0] == 0) return true;
  }
  return false;
}

bool OpConnectDecoration::is_gate_conflicted(const OpConnectDecoration& op) const {
  for (const auto& [pred, mine] : gates())
    for (const auto& [other_pred, theirs] : op.gates())
      if (other_pred == pred && ((mine == 1u && theirs == 2u) || (mine == 2u && theirs == 1u))) return true;
  return false;
}

DecList::Link& DecList::Link::operator=(OpDecorationBase* dec) {
  if (dec && &dec->list() != _list) throw CompileError("[BUG] sequencer: op " + dec->name() + " linked from another list");
  *_pos = dec ? static_cast<uint32_t>(dec->pos()) : kNone;
  return *this;
}

static_assert(DecList::kNone == AddressIndex::NONE);

OpDecorationBase::OpDecorationBase(const OpsDecManagerBase& list, std::size_t pos)
    : _list(&list), _pos(static_cast<uint32_t>(pos)) {}

OpConnectDecoration::OpConnectDecoration(const OpsConnectManager& list, std::size_t pos)
    : OpDecorationBase(list, pos) {}

void OpConnectDecoration::set_next_exec_op(OpConnectDecoration* next_op, bool in_order) {
  if (next_op && &next_op->list() != &list())
    throw CompileError("[BUG] sequencer: op " + name() + " passes control to an op of another list");
  _next = next_op ? static_cast<uint32_t>(next_op->pos()) : kNone;
  _in_order = in_order ? 1u : 0u;
}

OpConnectDecoration* OpConnectDecoration::first_with_command(OpConnectDecoration* cand,
                                                             const OpConnectDecoration* from) {
  if (!cand) return nullptr;
  // Every chase marks the ops it passes with a number of its own.
  const uint32_t chase = cand->manager().next_chase();
  // Only the passed ops that carry labels or gates can run apart from a
  // later op; a long run of unconditional ops (an alias chain) adds none.
  std::vector<const OpConnectDecoration*> context;
  if (from && !from->unconditional()) context.push_back(from);
  while (cand && cand->raw_op()->tail_cmd_offset() == -1) {
    if (cand->_chase == chase) throw CompileError("[BUG] next exec op chase loops at op " + cand->name());
    cand->_chase = chase;
    if (!cand->unconditional()) context.push_back(cand);
    if (cand->type() == kSwitch) {
      const Value branch = cand->raw_op()->extra_attr("condition_branch");
      if (!branch.has_numeric())
        throw CompileError("[BUG] Switch " + cand->name() +
                           " wrote no command but its branch is unknown");
      const auto port = static_cast<int64_t>(branch.numeric());
      if (port < 0 || static_cast<std::size_t>(port) >= cand->output_ops().size())
        throw CompileError("[BUG] Switch " + cand->name() + " has no output " +
                           std::to_string(port));
      OpDecorationBase* next = cand->output_ops()[static_cast<std::size_t>(port)];
      cand = next ? &as_conn(next) : nullptr;
    } else if (cand->_in_order) {
      // An op that writes nothing passes on what follows it in the list for
      // the ops that led to it, not only for itself.
      const OpsConnectManager& list = cand->manager();
      OpConnectDecoration* next = nullptr;
      for (std::size_t j = cand->pos() + 1; j < list.size() && !next; ++j) {
        OpConnectDecoration& later = list.at(j);
        bool apart = false;
        for (const OpConnectDecoration* c : context) apart = apart || c->runs_apart_from(later);
        if (!apart) next = &later;
      }
      cand = next;
    } else {
      cand = cand->next_exec_op();
    }
  }
  return cand;
}

void OpConnectDecoration::set_raw_op() {
  if (raw_op()->tail_cmd_offset() == -1) return;
  OpConnectDecoration* cand = first_with_command(next_exec_op(), this);
  raw_op()->set_next_exec_op(cand ? cand->raw_op() : OpPtr());
}

std::string label_map_text(const LabelMap& labels) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, list] : labels) {
    if (!first) out += ", ";
    first = false;
    out += py::str_repr(name) + ": " + py::list_repr(list);
  }
  return out + "}";
}

std::string OpConnectDecoration::str() const {
  std::string out = name() + " " + std::to_string(index()) + " -> ";
  if (const OpConnectDecoration* next = next_exec_op())
    out += next->name() + " " + std::to_string(next->index()) + "\n";
  else
    out += "None\n";
  return out + label_map_text(mutex_label()) + "\n";
}

// ---------------------------------------------------------------- manager base

void OpsDecManagerBase::_reconnect_ops(const DecorationFactory& decoration) {
  const std::size_t n = _raw_ops_list.size();
  if (n >= AddressIndex::NONE) throw CompileError("[BUG] sequencer: too many ops");
  auto key_of = [this](uint32_t i) -> const void* { return _raw_ops_list[i].get(); };
  _first_pos.reserve(n, key_of);
  // An op listed more than once has its links mirrored once per entry, all
  // on its first decoration. Such lists are rare: only the later entries
  // are noted, with the first entry of each.
  std::vector<uint32_t> later;
  std::vector<uint32_t> first_of_later;
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    OpsBase& op = *_raw_ops_list[i];
    decoration(i, _raw_ops_list[i]);
    _made = i + 1;
    const uint32_t before = _first_pos.add(static_cast<uint32_t>(i), key_of);
    if (before != AddressIndex::NONE) {
      later.push_back(static_cast<uint32_t>(i));
      first_of_later.push_back(before);
    }
    total += op.input_ops().size() + op.output_ops().size();
  }
  std::sort(first_of_later.begin(), first_of_later.end());
  if (total > UINT32_MAX) throw CompileError("[BUG] sequencer: too many links");
  _links = std::make_unique_for_overwrite<uint32_t[]>(total);
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::binary_search(later.begin(), later.end(), i)) continue;
    const auto [lo, hi] = std::equal_range(first_of_later.begin(), first_of_later.end(), i);
    const std::size_t entries = 1 + static_cast<std::size_t>(hi - lo);
    OpsBase& op = *_raw_ops_list[i];
    const std::size_t ins = op.input_ops().size() * entries;
    const std::size_t outs = op.output_ops().size() * entries;
    if (ins > UINT32_MAX || outs > UINT32_MAX) throw CompileError("[BUG] sequencer: op " + op.name() + " has too many links");
    _dec_at(i).set_links(static_cast<uint32_t>(at), static_cast<uint32_t>(ins), static_cast<uint32_t>(outs));
    uint32_t* in = _links.get() + at;
    uint32_t* out = in + ins;
    for (std::size_t e = 0; e < entries; ++e) {
      for (const auto& x : op.input_ops()) *in++ = _first_pos.find(x.get(), key_of);
      for (const auto& x : op.output_ops()) *out++ = _first_pos.find(x.get(), key_of);
    }
    at += ins + outs;
  }
}

OpDecorationBase* OpsDecManagerBase::_get_dec_op(const OpsBase* raw_op) const {
  const uint32_t i =
      _first_pos.find(raw_op, [this](uint32_t k) -> const void* { return _raw_ops_list[k].get(); });
  return i == AddressIndex::NONE ? nullptr : &_dec_at(i);
}

OpPtr OpsDecManagerBase::_get_raw_op(const OpDecorationBase* dec_op) const {
  if (!dec_op) return nullptr;
  auto it = std::find(_raw_ops_list.begin(), _raw_ops_list.end(), dec_op->raw_op());
  return it == _raw_ops_list.end() ? nullptr : *it;
}

// ---------------------------------------------------------------- labelling

OpsConnectManager::Storage::Storage(std::size_t n)
    : items(std::allocator<OpConnectDecoration>().allocate(n)), capacity(n) {}

OpsConnectManager::Storage::~Storage() {
  for (std::size_t i = made; i-- > 0;) items[i].~OpConnectDecoration();
  std::allocator<OpConnectDecoration>().deallocate(items, capacity);
}

const OpConnectDecoration::Branches OpConnectDecoration::kNoBranches{};

OpsConnectManager::OpsConnectManager(const OpList& raw_op_list)
    : OpsDecManagerBase(raw_op_list), _storage(raw_op_list.size()) {
  _reconnect_ops([this](std::size_t i, const OpPtr&) -> OpDecorationBase& {
    if (i != _storage.made) throw CompileError("[BUG] sequencer: decorations made out of order");
    OpConnectDecoration* d = new (_storage.items + i) OpConnectDecoration(*this, i);
    ++_storage.made;
    return *d;
  });
}

uint32_t OpsConnectManager::next_chase() const {
  // A decoration keeps 31 bits of its mark: when the numbers run out, every
  // mark is cleared and they start again.
  if (_chases == (uint32_t{1} << 31) - 1) {
    for (std::size_t i = 0; i < _storage.made; ++i) _storage.items[i]._chase = 0;
    _chases = 0;
  }
  return ++_chases;
}

OpConnectDecoration& OpsConnectManager::at(std::size_t i) const {
  if (i >= _storage.made) throw std::out_of_range("sequencer: no decoration " + std::to_string(i));
  return _storage.items[i];
}

OpConnectDecoration* OpsConnectManager::dec_of(const OpsBase* raw_op) const {
  OpDecorationBase* d = _get_dec_op(raw_op);
  return d ? &as_conn(d) : nullptr;
}

bool OpsConnectManager::is_acyclic_merge(OpConnectDecoration& op) const {
  if (op.type() != kMerge) return false;
  const int64_t own = op.index();
  for (std::size_t k = 0; k < op.input_ops().size(); ++k)
    if (input(op, k).index() > own) return false;
  return true;
}

void OpsConnectManager::set_label(OpConnectDecoration& op, const std::string& name, int branch) {
  LabelMap& labels = op.mutex_label();
  for (auto& [k, list] : labels) {
    if (k != name) continue;
    if (std::find(list.begin(), list.end(), branch) == list.end()) list.push_back(branch);
    return;
  }
  labels.emplace_back(name, std::vector<int>{branch});
}

void OpsConnectManager::set_mutex_label(OpConnectDecoration& op, const std::string& name, int branch) {
  // Depth first, inputs in order, as a recursive walk would go; an op already
  // walked from in this walk is not walked again (its labels would not change).
  std::vector<OpConnectDecoration*> stack{&op};
  std::unordered_set<const OpConnectDecoration*> walked;
  while (!stack.empty()) {
    OpConnectDecoration& cur = *stack.back();
    stack.pop_back();
    if (!walked.insert(&cur).second) continue;
    set_label(cur, name, branch);
    if (cur.type() == kSwitch) {
      if (cur.input_ops().size() == 3) set_label(input(cur, 2), name, branch);
      set_switch_pred(input(cur, 1), name, branch);
      continue;
    }
    for (std::size_t k = cur.input_ops().size(); k-- > 0;) stack.push_back(&input(cur, k));
  }
}

void OpsConnectManager::set_switch_pred(OpConnectDecoration& op, const std::string& name, int branch) {
  OpConnectDecoration* cur = &op;
  std::unordered_set<const OpConnectDecoration*> passed{cur};
  set_label(*cur, name, branch);
  while (cur->type() == kIdentity) {
    cur = &input(*cur, 0);
    if (!passed.insert(cur).second)
      throw CompileError("[BUG] predicate chain of Identity ops loops at op " + cur->name());
    set_label(*cur, name, branch);
  }
}

OpConnectDecoration& OpsConnectManager::get_root_pred(OpConnectDecoration& op) const {
  OpConnectDecoration* cur = &op;
  std::unordered_set<const OpConnectDecoration*> passed{cur};
  while (cur->type() == kIdentity) {
    cur = &input(*cur, 0);
    if (!passed.insert(cur).second)
      throw CompileError("[BUG] predicate chain of Identity ops loops at op " + cur->name());
  }
  return *cur;
}

LabelMap OpsConnectManager::get_anti_label(const LabelMap& label_1, const LabelMap& label_2) {
  LabelMap out;
  for (const auto& [name, list_2] : label_2) {
    const std::vector<int>* list_1 = find_labels(label_1, name);
    if (!list_1) continue;
    const std::size_t r = list_1->size();
    const std::size_t s = list_2.size();
    if (r == 2 && s == 1) {
      out.emplace_back(name, std::vector<int>{-list_2[0]});
    } else if (r == s) {
      // A predicate that carries one label of the Merge does not show on
      // which side the Switch lies: only the walks of one side reached it,
      // which also happens to the Switch that opens the conditional when the
      // other side stops at an inner Switch. Copying the sibling's one label
      // would put both ports on the same side; the ports' dependencies on
      // the predicate keep them apart instead.
      if (s == 2) out.emplace_back(name, list_2);
    } else {
      throw CompileError("[BUG] set lable error");
    }
  }
  return out;
}

void OpsConnectManager::_init_mutex_label() {
  // Pass 1: every acyclic Merge labels the ops upstream of its two inputs.
  for (std::size_t i = 0; i < size(); ++i) {
    OpConnectDecoration& merge = at(i);
    if (!is_acyclic_merge(merge)) continue;
    for (std::size_t k = 0; k < merge.input_ops().size(); ++k) {
      if (k >= 2) throw CompileError("[ERROR] Merge input op num must be 2");
      set_mutex_label(input(merge, k), merge.name(), k == 0 ? -1 : 1);
    }
  }
  // Pass 2: a Switch output no walk reached takes the branch its sibling
  // does not.
  for (std::size_t i = 0; i < size(); ++i) {
    OpConnectDecoration& port = at(i);
    if (port.type() != kSwitchPort || !std::as_const(port).mutex_label().empty()) continue;
    OpConnectDecoration& sw = input(port, 0);
    if (std::as_const(sw).mutex_label().empty()) continue;
    OpConnectDecoration& sibling = &output(sw, 0) == &port ? output(sw, 1) : output(sw, 0);
    OpConnectDecoration& root = get_root_pred(input(sw, 1));
    port.set_mutex_label(get_anti_label(std::as_const(root).mutex_label(), std::as_const(sibling).mutex_label()));
  }
}

// ---------------------------------------------------------------- sequence

std::size_t OpsConnectManager::get_jump_op_index(std::size_t index) const {
  OpConnectDecoration& op = at(index);
  if (index + 1 >= size())
    throw CompileError("[BUG] sequencer: NextIteration " + op.name() + " is the last op");
  OpConnectDecoration& next = at(index + 1);
  if (&output(op, 0) == &next && next.type() == kMergePort) return index + 1;
  return index;
}

GateMap OpsConnectManager::gates_from_inputs(OpConnectDecoration& op) {
  GateMap out;
  const bool merge = op.type() == kMerge;
  bool first = true;
  for (OpDecorationBase* in_base : op.input_ops()) {
    if (!in_base) continue;
    const OpConnectDecoration& in = as_conn(in_base);
    if (merge) {
      // A Merge runs when any input runs: it depends on what all its inputs
      // depend on. A loop head looks only at its entry, not its back edge.
      if (in.index() > op.index()) continue;
      if (first) {
        out = in.gates();
      } else {
        GateMap kept;
        for (const auto& [pred, bits] : out)
          for (const auto& [other, other_bits] : in.gates())
            if (other == pred && (bits & other_bits) != 0u) kept.emplace_back(pred, bits & other_bits);
        out = std::move(kept);
      }
      first = false;
      continue;
    }
    // Any other op runs only when all its inputs run.
    for (const auto& [pred, bits] : in.gates()) {
      auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == pred; });
      if (it == out.end())
        out.emplace_back(pred, bits);
      else
        it->second |= bits;
    }
  }
  if (op.type() == kSwitchPort && !op.input_ops().empty() && op.input_ops()[0]) {
    OpConnectDecoration& sw = as_conn(op.input_ops()[0]);
    const DecList& ports = sw.output_ops();
    const auto at_port = std::find(ports.begin(), ports.end(), &op);
    const auto port = at_port - ports.begin();
    if (sw.type() == kSwitch && port < 2) {
      const OpConnectDecoration* pred = &get_root_pred(input(sw, 1));
      const unsigned bit = port == 0 ? 1u : 2u;
      auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == pred; });
      if (it == out.end())
        out.emplace_back(pred, bit);
      else
        it->second |= bit;
    }
  }
  return out;
}

void OpsConnectManager::_init_gates() {
  const std::size_t n = size();
  for (std::size_t i = 0; i < n; ++i)
    if (!std::as_const(at(i)).gates().empty()) at(i).gates().clear();
  // Every pass only adds; inputs before their consumers settle in one pass,
  // back edges in a few more.
  for (std::size_t pass = 0;; ++pass) {
    if (pass > 2 * n + 4) throw CompileError("[BUG] sequencer: branch dependencies do not settle");
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      GateMap g = gates_from_inputs(at(i));
      if (g != std::as_const(at(i)).gates()) {
        at(i).gates() = std::move(g);
        changed = true;
      }
    }
    if (!changed) break;
  }
}

void OpsConnectManager::check_merges() const {
  for (std::size_t i = 0; i < size(); ++i) {
    OpConnectDecoration& merge = at(i);
    if (merge.input_ops().size() != 2 || !is_acyclic_merge(merge)) continue;
    OpConnectDecoration& in0 = input(merge, 0);
    OpConnectDecoration& in1 = input(merge, 1);
    // Both slots reading one value: whichever runs, the Merge gets it.
    auto producer = [](OpConnectDecoration& in) -> OpDecorationBase* {
      return in.type() == kMergePort && !in.input_ops().empty() ? in.input_ops()[0] : static_cast<OpDecorationBase*>(&in);
    };
    if (producer(in0) == producer(in1)) continue;
    if (in0.is_gate_conflicted(in1)) continue;
    const OpConnectDecoration* pred = nullptr;
    for (const GateMap* g : {&std::as_const(in0).gates(), &std::as_const(in1).gates()})
      for (const auto& [p, bits] : *g)
        if (!pred && bits != 3u) pred = p;
    std::string sw;
    for (std::size_t j = 0; pred && sw.empty() && j < size(); ++j)
      if (at(j).type() == kSwitch && at(j).input_ops().size() > 1 && at(j).input_ops()[1] &&
          &get_root_pred(input(at(j), 1)) == pred)
        sw = at(j).name();
    throw CompileError("[ERROR] Merge " + merge.name() + " joins two inputs that may both run: " +
                       (sw.empty() ? std::string("no Switch chooses between them")
                                   : "Switch " + sw + " does not choose between them"));
  }
}

OpPtr OpsConnectManager::entry_op() const {
  if (size() == 0) return nullptr;
  OpConnectDecoration* first = OpConnectDecoration::first_with_command(&at(0));
  return first ? first->raw_op() : nullptr;
}

void OpsConnectManager::_analyze_sequence() {
  const std::size_t n = size();
  _init_gates();
  // Step 1: the first later op that is not on another branch.
  for (std::size_t i = 0; i < n; ++i) {
    OpConnectDecoration& op = at(i);
    if (op.type() == kSwitch) {
      op.set_next_exec_op(&op);
      continue;
    }
    for (std::size_t j = i + 1; j < n; ++j) {
      OpConnectDecoration& cand = at(j);
      if (!op.runs_apart_from(cand)) {
        op.set_next_exec_op(&cand, true);
        break;
      }
    }
  }
  // Step 2: loop edges.
  for (std::size_t i = 0; i < n; ++i) {
    OpConnectDecoration& op = at(i);
    if (op.type() == kNextIteration ||
        (op.type() == kMergePort && input(op, 0).type() == kNextIteration)) {
      op.set_next_exec_op(&output(op, 0));
    } else if (op.type() == kExit) {
      input(op, 0).set_next_exec_op(&op);
    }
  }
  // Step 3: when the loop jumping back at B starts inside the loop jumping
  // back at A (A first), B takes over A's jump and A falls through.
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < n; ++i) {
    if (at(i).type() != kNextIteration) continue;
    const std::size_t j = get_jump_op_index(i);
    if (last) {
      OpConnectDecoration& a_op = at(*last);
      OpConnectDecoration& b_op = at(j);
      OpConnectDecoration* a = a_op.next_exec_op();
      OpConnectDecoration* b = b_op.next_exec_op();
      if (!a || !b)
        throw CompileError("[BUG] sequencer: loop jump of op " + (a ? b_op : a_op).name() +
                           " has no target");
      if (a->index() < b->index() && a_op.index() > b->index()) {
        b_op.set_next_exec_op(a);
        a_op.set_next_exec_op(*last + 1 < n ? &at(*last + 1) : nullptr);
      }
    }
    last = j;
  }
}

void OpsConnectManager::build_exec_sequence() {
  _init_mutex_label();
  _analyze_sequence();
  check_merges();
  for (std::size_t i = 0; i < size(); ++i) at(i).set_raw_op();
}

}  // namespace quarlix
