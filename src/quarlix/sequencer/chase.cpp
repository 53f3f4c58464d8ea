// The linking chase (_analyze_sequence, build_exec_sequence).
//
// Every op chooses its next executed op: a Switch itself, a loop's back edge
// its head, the op feeding an Exit the Exit, crossing jumps of nested loops
// rearranged; any other op the first later op that does not run apart from
// it (in order; in_order.cpp). Then every op with a command is linked to
// the first op with a command along that chain: the chase checks every step
// (the op control passes to runs whenever the ops before it ran; an op with
// a command passed over in order cannot run then) and refuses a graph where
// one fails. Where the maps it compares are long (ops deep in a nest), the
// chase marks the ports it knows, and those of the ops it passed, by the
// predicate's position, and looks each up at once; sanitizer builds check
// every such look against the maps. A chase within one branch needs none
// of its checks: the fast path branch_chase takes that case, and gives the
// op the chase would reach (build_exec_sequence works out where every such
// chase ends once for the whole list, branch_ends); sanitizer builds check
// every answer of it against the checked chase (check_fast_path), and every
// in-order choice against runs_apart_from.
#include "quarlix/sequencer/ops_connect.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarlix/core/errors.h"
#include "quarlix/core/sanitizers.h"
#include "quarlix/ops/families/control/control_ops.h"
#include "quarlix/sequencer/passes.h"

namespace quarlix {

using namespace sequencer_detail;

namespace {
// Whether `gates` needs one port of a predicate whose other port `marks`
// holds (an entry of both ports marks none).
bool needs_other_port(const PortMarks& marks, const GateMap& gates) {
  for (const auto& [p, bits] : gates)
    if (bits != 3u && (marks.at(p->pos()) & (3u - bits)) != 0u) return true;
  return false;
}
}  // namespace

bool OpConnectDecoration::is_gate_conflicted(const OpConnectDecoration& op) const {
  if (never_runs() || op.never_runs()) return true;
  // Equal maps need the same ports.
  if (_gates == op._gates) return false;
  const GateMap& a = gates();
  const GateMap& b = op.gates();
  // Short maps are compared entry by entry, long ones (ops deep in a nest)
  // through the marked ports of one: a look per entry.
  constexpr std::size_t kEntryByEntry = 32;
  if (a.size() * b.size() <= kEntryByEntry) return other_ports(a, b);
  PortMarks& marks = manager()._apart_ports;
  marks.new_round(manager().size());
  for (const auto& [p, bits] : a)
    if (bits != 3u) marks.add(p->pos(), bits);
  const bool apart = needs_other_port(marks, b);
#ifdef QUARLIX_CHECK_CACHES
  if (apart != other_ports(a, b))
    throw CompileError("[BUG] sequencer: the marked ports of op " + name() + " take op " + op.name() + " as " +
                       (apart ? "" : "not ") + "apart, its gates the other way");
#endif
  return apart;
}

void OpConnectDecoration::set_next_exec_op(OpConnectDecoration* next_op, bool in_order) {
  if (next_op && &next_op->list() != &list())
    throw CompileError("[BUG] sequencer: op " + name() + " passes control to an op of another list");
  _next = next_op ? static_cast<uint32_t>(next_op->pos()) : kNone;
  _in_order = in_order ? 1u : 0u;
}

namespace {

// Maps this short are read entry by entry rather than marked first.
constexpr std::size_t kShortMap = 8;

// What is known of the predicates while control passes from op to op: the
// port each one took (bits as in a gate map). Every step is checked: the op
// control passes to runs whenever the ops before it ran, and every op with a
// command that an in-order step passes over cannot run then. Until a port is
// learnt they are the ports of one op's map, read from the map while it is
// short; else they are marked by the predicate's position, each looked up
// at once.
class KnownPorts {
 public:
  // `marks`: where to mark them.
  KnownPorts(const OpsConnectManager& list, const OpConnectDecoration* from, PortMarks& marks)
      : _list(list), _marks(marks) {
    start(from);
  }

  void learn(const OpConnectDecoration* pred, unsigned bit) {
    mark();
    _marks.add(pred->pos(), bit);
    _never = _never || _marks.at(pred->pos()) == 3u;
#ifdef QUARLIX_CHECK_CACHES
    auto it = std::find_if(_shadow.begin(), _shadow.end(), [&](const auto& e) { return e.first == pred; });
    if (it == _shadow.end())
      _shadow.emplace_back(pred, bit);
    else
      it->second |= bit;
#endif
  }
  // After a jump back to the head of a loop only what the head needs holds.
  void restart_at(const OpConnectDecoration& op) { start(&op); }

  // `next` runs whenever the ops before it did.
  void check_runs(const OpConnectDecoration& at, const OpConnectDecoration& next) const {
    if (_never) return;
    for (const auto& [p, bits] : next.gates()) {
      if (gate(p) == bits) continue;
      throw CompileError("[ERROR] control flow cannot be sequenced: after op " + at.name() + " the program would run op " +
                         next.name() + ", which runs only when " + switch_text(p) + " takes port " +
                         (bits == 1u ? "0" : bits == 2u ? "1" : "0 and 1"));
    }
  }
  // No op with a command between positions `from` and `to` (exclusive) can run.
  void check_passed(const OpConnectDecoration& at, std::size_t from, std::size_t to) const {
    if (_never) return;
    for (std::size_t j = from + 1; j < to && j < _list.size(); ++j) {
      const OpConnectDecoration& k = _list.item(j);
      if (k.raw_op()->tail_cmd_offset() == -1 || k.never_runs()) continue;
      if (!apart_by_known(k))
        throw CompileError("[ERROR] control flow cannot be sequenced: after op " + at.name() +
                           " the program would pass over op " + k.name() + ", which may run then");
    }
  }

 private:
  // The ports `op` needs are known (none: nothing is).
  void start(const OpConnectDecoration* op) {
    _map = op ? &op->gates() : nullptr;
    _never = op && op->never_runs();
    _marked = false;
#ifdef QUARLIX_CHECK_CACHES
    _shadow = _map ? *_map : GateMap();
#endif
  }
  // Marks the ports of the map (unless they are marked).
  void mark() const {
    if (_marked) return;
    _marked = true;
    _marks.new_round(_list.size());
    if (!_map) return;
    // (Where a map lists a predicate twice, its first entry counts.)
    for (const auto& [p, bits] : *_map)
      if (_marks.at(p->pos()) == 0u) _marks.add(p->pos(), bits);
  }
  // The ports known for `pred` (0: none).
  unsigned gate(const OpConnectDecoration* pred) const {
    unsigned known = 0;
    if (!_marked && (!_map || _map->size() <= kShortMap)) {
      known = _map ? gate_of(*_map, pred) : 0u;
    } else {
      mark();
      known = _marks.at(pred->pos());
    }
#ifdef QUARLIX_CHECK_CACHES
    if (known != gate_of(_shadow, pred) || _never != never(_shadow))
      throw CompileError("[BUG] sequencer: the chase's marks of predicate " + pred->name() + " differ from its ports");
#endif
    return known;
  }
  // Whether `op` needs the other port of a predicate whose port is known.
  bool apart_by_known(const OpConnectDecoration& op) const {
    for (const auto& [p, bits] : op.gates()) {
      const unsigned known = gate(p);
      if (known != 0u && (known | bits) == 3u) return true;
    }
    return false;
  }
  std::string switch_text(const OpConnectDecoration* pred) const {
    const OpConnectDecoration* sw = _list.switch_on(pred);
    return sw ? "Switch " + sw->name() : "the Switches on " + pred->name();
  }

  const OpsConnectManager& _list;
  PortMarks& _marks;
  // The map whose ports are known, and whether they are marked (with the
  // ports learnt since).
  const GateMap* _map = nullptr;
  mutable bool _marked = false;
  // Whether both ports of a predicate are known: no op can run then.
  bool _never = false;
#ifdef QUARLIX_CHECK_CACHES
  // The known ports as a gate map, each lookup checked against it.
  GateMap _shadow;
#endif
};

// The ops a chase passed that carry gates: an op runs apart from one of
// them when it needs the other port of one of their predicates, or when it
// or one of them never runs. While their maps are short they are compared
// one by one; else the ports they need are marked by the predicate's
// position.
class PassedOps {
 public:
  // `marks`, `ops`: where to keep them.
  PassedOps(const OpsConnectManager& list, PortMarks& marks, std::vector<const OpConnectDecoration*>& ops)
      : _n(list.size()), _marks(marks), _ops(ops) {
    _ops.clear();
  }

  // Notes `op` as passed (an op without gates runs apart from none).
  void add(const OpConnectDecoration& op) {
    if (op.unconditional()) return;
    _ops.push_back(&op);
    _never = _never || op.never_runs();
    _entries += op.gates().size();
  }
  // Whether `later` runs apart from one of the passed ops.
  bool apart_from(const OpConnectDecoration& later) const {
    if (_ops.empty()) return false;
    bool apart = _never || later.never_runs();
    if (!apart && _entries <= kShortMap) {
      for (const OpConnectDecoration* c : _ops) apart = apart || c->runs_apart_from(later);
    } else if (!apart) {
      mark();
      apart = needs_other_port(_marks, later.gates());
    }
#ifdef QUARLIX_CHECK_CACHES
    bool each = false;
    for (const OpConnectDecoration* c : _ops) each = each || c->runs_apart_from(later);
    if (each != apart)
      throw CompileError("[BUG] sequencer: the chase's marks take op " + later.name() + " as " +
                         (apart ? "" : "not ") + "apart from the ops passed, runs_apart_from the other way");
#endif
    return apart;
  }

 private:
  // Marks the ports of the ops not marked yet.
  void mark() const {
    if (_marked == 0) _marks.new_round(_n);
    for (; _marked < _ops.size(); ++_marked)
      for (const auto& [p, bits] : _ops[_marked]->gates())
        if (bits != 3u) _marks.add(p->pos(), bits);
  }

  std::size_t _n;
  PortMarks& _marks;
  std::vector<const OpConnectDecoration*>& _ops;
  bool _never = false;
  // The entries of the ops' maps, and how many of the ops are marked.
  std::size_t _entries = 0;
  mutable std::size_t _marked = 0;
};

// One step of a chase within one branch, that of the gate map number `g`
// (one that runs): from `at` (the op the chase starts from, or one it
// passed) into `next`.
enum class BranchStep {
  leaves,   // the step may leave the branch: the fast path does not apply
  ends_at,  // `next` writes a command: the chase ends there
  passes    // `next` carries the map and writes no command: it hands on
};
BranchStep branch_step(uint32_t g, const OpConnectDecoration& at, const OpConnectDecoration& next) {
  const uint32_t h = next.gates_number();
  if (next.pos() <= at.pos() || (h != g && h != 0)) return BranchStep::leaves;
  if (next.raw_op()->tail_cmd_offset() != -1) return BranchStep::ends_at;
  if (h != g || is(next, Kind::Switch)) return BranchStep::leaves;
  return BranchStep::passes;
}

}  // namespace

bool OpConnectDecoration::branch_chase(const OpConnectDecoration& from, OpConnectDecoration& cand, OpConnectDecoration*& to) {
  const uint32_t g = from._gates;
  const OpsConnectManager& list = from.manager();
  if (g == 0 || list._gate_never[g]) return false;
  // An op handing on in order hands on to the op its in-order choice took:
  // the ops before it that it passes over all run apart from the map.
  const OpConnectDecoration* at = &from;
  OpConnectDecoration* next = &cand;
  for (;;) {
    switch (branch_step(g, *at, *next)) {
      case BranchStep::leaves: return false;
      case BranchStep::ends_at: to = next; return true;
      case BranchStep::passes: break;
    }
    at = next;
    next = at->next_exec_op();
    if (!next) {
      to = nullptr;
      return true;
    }
  }
}

OpConnectDecoration* OpConnectDecoration::first_with_command(OpConnectDecoration* cand,
                                                             const OpConnectDecoration* from) {
  return checked_chase(cand, from);
}

OpConnectDecoration* OpConnectDecoration::checked_chase(OpConnectDecoration* cand, const OpConnectDecoration* from) {
  if (!cand && !from) return nullptr;
  const OpsConnectManager& list = from ? from->manager() : cand->manager();
  KnownPorts known(list, from, list._known_ports);
  // Checks the step from `at` to `next` (null: the program ends).
  auto step = [&](const OpConnectDecoration& at, OpConnectDecoration* next, bool in_order) {
    if (next && next->pos() < at.pos() && !in_order) {
      known.restart_at(*next);
      return;
    }
    if (in_order) known.check_passed(at, at.pos(), next ? next->pos() : list.size());
    if (next) known.check_runs(at, *next);
  };
  if (from) step(*from, cand, from->_in_order);
  if (!cand) return nullptr;
  // Every chase marks the ops it passes with a number of its own.
  const uint32_t chase = list.next_chase();
  // Only the passed ops that carry gates can run apart from a later op; a
  // long run of unconditional ops (an alias chain) adds none.
  PassedOps passed(list, list._passed_ports, list._passed);
  if (from) passed.add(*from);
  while (cand && cand->raw_op()->tail_cmd_offset() == -1) {
    if (cand->_chase == chase) throw CompileError("[BUG] next exec op chase loops at op " + cand->name());
    cand->_chase = chase;
    passed.add(*cand);
    OpConnectDecoration* next = nullptr;
    bool in_order = false;
    if (is(*cand, Kind::Switch)) {
      const Value branch = cand->raw_op()->extra_attr(std::string(OpsSwitch::kConditionBranch));
      if (!branch.has_numeric())
        throw CompileError("[BUG] Switch " + cand->name() +
                           " wrote no command but its branch is unknown");
      const auto port = static_cast<int64_t>(branch.numeric());
      if (port < 0 || static_cast<std::size_t>(port) >= cand->output_ops().size())
        throw CompileError("[BUG] Switch " + cand->name() + " has no output " +
                           std::to_string(port));
      OpDecorationBase* taken = cand->output_ops()[static_cast<std::size_t>(port)];
      next = taken ? &as_conn(taken) : nullptr;
      if (cand->input_ops().size() > 1 && cand->input_ops()[1])
        known.learn(&list.predicate_value(as_conn(cand->input_ops()[1])), port == 0 ? 1u : 2u);
    } else if (cand->_in_order) {
      // An op that writes nothing passes on what follows it in the list for
      // the ops that led to it, not only for itself.
      in_order = true;
      for (std::size_t j = cand->pos() + 1; j < list.size() && !next; ++j)
        if (!passed.apart_from(list.item(j))) next = &list.item(j);
    } else {
      next = cand->next_exec_op();
    }
    step(*cand, next, in_order);
    cand = next;
  }
  return cand;
}

void OpConnectDecoration::check_fast_path(const OpConnectDecoration& from, OpConnectDecoration* cand,
                                          const OpConnectDecoration* to, const char* path) {
  auto text = [](const OpConnectDecoration* op) { return op ? "op " + op->name() : std::string("the end"); };
  const OpConnectDecoration* chased = nullptr;
  try {
    chased = checked_chase(cand, &from);
  } catch (const CompileError& e) {
    throw CompileError("[BUG] sequencer: " + std::string(path) + " links op " + from.name() + " to " + text(to) +
                       ", where the checked chase fails: " + e.what());
  }
  if (chased != to)
    throw CompileError("[BUG] sequencer: " + std::string(path) + " links op " + from.name() + " to " + text(to) +
                       ", the checked chase to " + text(chased));
}

namespace {
// Points the command of `op` at the next one that runs. (Out of line: the
// ops that write no command, many in a long list, stop before it.)
[[gnu::flatten, gnu::noinline]] void link_next_command(OpConnectDecoration& op) {
  OpConnectDecoration* cand = OpConnectDecoration::first_with_command(op.next_exec_op(), &op);
  op.raw_op()->set_next_exec_op(cand ? cand->raw_op() : OpPtr());
}

// branch_chase for every op of a list at once. A chase within one branch
// that has passed an op goes on as the op's own would: where it ends
// depends on that op alone. So every op's end is worked out once, from the
// end of the list back (an op that passes control on within its branch
// passes it to a later op): the position of the op with a command it
// reaches, kEnds (the program ends) or kLeaves (the chase may leave the
// branch there; the fast path does not apply).
constexpr uint32_t kEnds = UINT32_MAX;
constexpr uint32_t kLeaves = UINT32_MAX - 1;
// (Each entry is written before it is read: no clearing first.)
std::unique_ptr<uint32_t[]> branch_ends(const OpsConnectManager& list) {
  auto ends = std::make_unique_for_overwrite<uint32_t[]>(list.size());
  for (std::size_t i = list.size(); i-- > 0;) {
    const OpConnectDecoration& op = list.item(i);
    const OpConnectDecoration* next = op.next_exec_op();
    if (!next) {
      ends[i] = kEnds;
      continue;
    }
    switch (branch_step(op.gates_number(), op, *next)) {
      case BranchStep::leaves: ends[i] = kLeaves; break;
      case BranchStep::ends_at: ends[i] = static_cast<uint32_t>(next->pos()); break;
      case BranchStep::passes: ends[i] = ends[next->pos()]; break;
    }
  }
  return ends;
}

// What branch_chase gives for the op `from` of `list` and its next op
// `next`, by the ends of `ends` (branch_ends): true with the op to link to
// (null: none) when the chase stays within `from`'s branch.
bool branch_end(const OpsConnectManager& list, const uint32_t* ends, const OpConnectDecoration& from,
                OpConnectDecoration& next, OpConnectDecoration*& to) {
  const uint32_t g = from.gates_number();
  if (g == 0 || from.never_runs()) return false;
  switch (branch_step(g, from, next)) {
    case BranchStep::leaves: return false;
    case BranchStep::ends_at: to = &next; return true;
    case BranchStep::passes: break;
  }
  const uint32_t end = ends[next.pos()];
  if (end == kLeaves) return false;
  to = end == kEnds ? nullptr : &list.item(end);
  return true;
}
}  // namespace

void OpConnectDecoration::set_raw_op() {
  const OpPtr& op = raw_op();
  if (op->tail_cmd_offset() == -1) return;
  link_by_chase(next_exec_op());
}

void OpConnectDecoration::link_by_chase(OpConnectDecoration* next) {
  // A chase within one branch needs none of the checks of the full one.
  if (OpConnectDecoration* to = nullptr; next && _gates != 0 && branch_chase(*this, *next, to)) {
#ifdef QUARLIX_CHECK_CACHES
    check_fast_path(*this, next, to, "branch_chase");
#endif
    raw_op()->set_next_exec_op(to ? to->raw_op() : OpPtr());
    return;
  }
  link_next_command(*this);
}

uint32_t OpsConnectManager::next_chase() const {
  // A decoration keeps 23 bits of its mark: when the numbers run out, every
  // mark is cleared and they start again.
  if (_chases == (uint32_t{1} << 23) - 1) {
    for (std::size_t i = 0; i < _storage.made; ++i) _storage.items[i]._chase = 0;
    _chases = 0;
  }
  return ++_chases;
}

std::size_t OpsConnectManager::get_jump_op_index(std::size_t index) const {
  OpConnectDecoration& op = at(index);
  if (index + 1 >= size())
    throw CompileError("[BUG] sequencer: NextIteration " + op.name() + " is the last op");
  OpConnectDecoration& next = at(index + 1);
  if (&output(op, 0) == &next && is(next, Kind::MergePort)) return index + 1;
  return index;
}

OpPtr OpsConnectManager::entry_op() const {
  if (size() == 0) return nullptr;
  OpConnectDecoration* first = OpConnectDecoration::first_with_command(&at(0));
  return first ? first->raw_op() : nullptr;
}

void OpsConnectManager::_analyze_sequence() {
  const std::size_t n = size();
  if (_gates_kept) {
    _gates_kept = false;
#ifdef QUARLIX_CHECK_CACHES
    check_kept_gates();
#endif
  } else {
    _init_gates();
  }
  // Step 1: the first later op that is not on another branch (in_order.cpp).
  choose_in_order();
  // Step 2: loop edges.
  for (uint32_t i : _loop_edges) {
    OpConnectDecoration& op = item(i);
    if (is(op, Kind::NextIteration) ||
        (is(op, Kind::MergePort) && is(input(op, 0), Kind::NextIteration))) {
      op.set_next_exec_op(&output(op, 0));
    } else if (is(op, Kind::Exit)) {
      input(op, 0).set_next_exec_op(&op);
    }
  }
  // The back edges of a loop of several variables jump back together.
  const std::vector<char> falls = join_back_edges();
  // Step 3: when the loop jumping back at B starts inside the loop jumping
  // back at A (A first), B takes over A's jump and A falls through. A back
  // edge that never runs never jumps and takes no part, nor does one that
  // falls through to another of its loop.
  std::optional<std::size_t> last;
  for (uint32_t i : _loop_edges) {
    if (!is(item(i), Kind::NextIteration) || item(i).never_runs()) continue;
    const std::size_t j = get_jump_op_index(i);
    if (!falls.empty() && falls[j]) continue;
    if (last) {
      OpConnectDecoration& a_op = at(*last);
      OpConnectDecoration& b_op = at(j);
      OpConnectDecoration* a = a_op.next_exec_op();
      OpConnectDecoration* b = b_op.next_exec_op();
      if (!a || !b)
        throw CompileError("[BUG] sequencer: loop jump of op " + (a ? b_op : a_op).name() +
                           " has no target");
      if (a->pos() < b->pos() && a_op.pos() > b->pos()) {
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
  check_loop_entries();
  // Linking an op reads its command's place and, through a virtual call,
  // writes the NPU address of the next one there: the op's first line, and
  // the line that holds its command's place.
  // A chase within one branch (branch_chase) takes its end from
  // branch_ends.
  const std::size_t n = size();
  const std::unique_ptr<uint32_t[]> ends = branch_ends(*this);
  const OpPtr* const listed = _raw_ops_list.data();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      OpsBase* const ahead = listed[i + kAhead].get();
      __builtin_prefetch(ahead);
      __builtin_prefetch(&ahead->tail_cmd_offset());
    }
    OpConnectDecoration& op = item(i);
    if (op.raw_op()->tail_cmd_offset() == -1) continue;
    OpConnectDecoration* const next = op.next_exec_op();
    if (OpConnectDecoration* to = nullptr; next && branch_end(*this, ends.get(), op, *next, to)) {
#ifdef QUARLIX_CHECK_CACHES
      OpConnectDecoration::check_fast_path(op, next, to, "branch_ends");
#endif
      op.raw_op()->set_next_exec_op(to ? to->raw_op() : OpPtr());
      continue;
    }
    link_next_command(op);
  }
}

}  // namespace quarlix
