#include "quarlix/sequencer/ops_connect.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <stdexcept>
#include <optional>
#include <functional>
#include <span>
#include <unordered_set>

#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"

namespace quarlix {

namespace {

constexpr std::string_view kSwitch = "Switch";

OpConnectDecoration& as_conn(OpDecorationBase* d) { return *static_cast<OpConnectDecoration*>(d); }

using Kind = OpConnectDecoration::Kind;

// The ops lie far apart in memory, in no order a walk over the list
// follows, so a walk that reads every op asks for the op this many entries
// ahead while it works on the current one.
constexpr std::size_t kAhead = 24;

// Asks for the first fields of `op` (the links, the type and the position
// the passes over the list read; the object need not start a cache line).
inline void fetch_head(const OpsBase* op) {
  const char* const at = reinterpret_cast<const char*>(op);
  __builtin_prefetch(at);
  __builtin_prefetch(at + 63);
}

// Asks for the lists of the ops `op` links to (its head is at hand).
inline void fetch_links(OpsBase* op) {
  __builtin_prefetch(op->input_ops().data());
  __builtin_prefetch(op->output_ops().data());
}

// Whether decoration `d` (of a connect manager) is of kind `k`.
bool is(const OpDecorationBase& d, Kind k) { return static_cast<const OpConnectDecoration&>(d).kind() == k; }

// Whether `type`, of the length of `name`, is `name` (compared as a few
// words at once).
template <std::size_t N>
bool same_text(std::string_view type, const char (&name)[N]) {
  return std::memcmp(type.data(), name, N - 1) == 0;
}

Kind kind_of(std::string_view type) {
  // By length first: most ops are of none of these types, and a type of
  // another length is none of them.
  switch (type.size()) {
    case 4:
      return same_text(type, "Exit") ? Kind::Exit : Kind::Other;
    case 5:
      return same_text(type, "Merge")   ? Kind::Merge
             : same_text(type, "Enter") ? Kind::Enter
             : same_text(type, "Div_1") ? Kind::DivReciprocal
                                        : Kind::Other;
    case 6:
      return same_text(type, "Switch") ? Kind::Switch : Kind::Other;
    case 7:
      return same_text(type, "Merge_1") ? Kind::MergePort : Kind::Other;
    case 8:
      return same_text(type, "Switch_1")   ? Kind::SwitchPort
             : same_text(type, "Identity") ? Kind::Identity
             : same_text(type, "LoopWait") ? Kind::LoopWait
             : same_text(type, "LoopCond") ? Kind::LoopCond
                                           : Kind::Other;
    case 12:
      return same_text(type, "StopGradient") ? Kind::StopGradient : Kind::Other;
    case 13:
      return same_text(type, "NextIteration") ? Kind::NextIteration : Kind::Other;
    default:
      return Kind::Other;
  }
}

// kind_of by the address of the type's text: the ops of one type share one
// kept copy of it, which stays where it is. A few recent answers, for one
// walk over ops that nothing changes meanwhile.
class KindsByText {
 public:
  Kind operator()(const std::string& type) {
    Entry& e = _entries[(reinterpret_cast<std::uintptr_t>(&type) >> 5) % kSlots];
    if (e.text != &type) e = Entry{&type, kind_of(type)};
    return e.kind;
  }

 private:
  static constexpr std::size_t kSlots = 16;
  struct Entry {
    const std::string* text = nullptr;
    Kind kind = Kind::Other;
  };
  Entry _entries[kSlots];
};

[[noreturn, gnu::noinline, gnu::cold]] void no_link(OpDecorationBase& op, std::size_t k, const char* what, bool missing) {
  if (missing)
    throw CompileError("[BUG] sequencer: op " + op.name() + " (" + op.type() + ") has no " +
                       what + " " + std::to_string(k));
  throw CompileError("[BUG] sequencer: " + std::string(what) + " " + std::to_string(k) +
                     " of op " + op.name() + " is not in the op list");
}

// Link k of `links` (the inputs or outputs of `op`); a link that is missing or
// leads outside the op list fails.
inline OpConnectDecoration& link(OpDecorationBase& op, DecList links, std::size_t k, const char* what) {
  if (k >= links.size()) no_link(op, k, what, true);
  OpDecorationBase* to = links[k];
  if (!to) no_link(op, k, what, false);
  return as_conn(to);
}

OpConnectDecoration& input(OpDecorationBase& op, std::size_t k) {
  return link(op, op.input_ops(), k, "input");
}
OpConnectDecoration& output(OpDecorationBase& op, std::size_t k) {
  return link(op, op.output_ops(), k, "output");
}

OpDecorationBase* ptr(DecList::Link link) { return link; }

// The ports `gates` needs of `pred` (0: none).
unsigned gate_of(const GateMap& gates, const OpConnectDecoration* pred) {
  for (const auto& [p, bits] : gates)
    if (p == pred) return bits;
  return 0u;
}

// Whether every port `a` needs, `b` needs too: b runs only when a does.
bool needs_all_of(const GateMap& b, const GateMap& a) {
  for (const auto& [p, bits] : a)
    if (gate_of(b, p) != bits) return false;
  return true;
}

// What a Merge of an input that depends on `a` and one that depends on `b`
// depends on: the one that runs whenever the other does, or what both share
// when they differ only in the port of one predicate. Anything else is no
// gate map (`exact` cleared; what both share is the result). Into `shared`,
// which is neither of them.
void either_of(const GateMap& a, const GateMap& b, bool& exact, GateMap& shared) {
  if (needs_all_of(b, a)) {
    shared = a;
    return;
  }
  if (needs_all_of(a, b)) {
    shared = b;
    return;
  }
  shared.clear();
  std::size_t differing = 0;
  for (const auto& [p, bits] : a) {
    const unsigned other = gate_of(b, p);
    if (other == bits)
      shared.emplace_back(p, bits);
    else if (other != 0u && (other | bits) == 3u)
      ++differing;
    else
      differing += 2;
  }
  for (const auto& [p, bits] : b)
    if (gate_of(a, p) == 0u) differing += 2;
  if (differing != 1) exact = false;
}

bool never(const GateMap& gates) {
  for (const auto& [p, bits] : gates)
    if (bits == 3u) return true;
  return false;
}

// The labels `m` holds for the Merge at `merge`, or null.
const MergeLabels* find_labels(const LabelMap& m, uint32_t merge) {
  auto it = std::lower_bound(m.begin(), m.end(), merge, [](const auto& e, uint32_t k) { return e.first < k; });
  return it != m.end() && it->first == merge ? &it->second : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- decorations

[[gnu::cold, gnu::noinline]] void MergeLabels::third_label() {
  throw CompileError("[BUG] sequencer: a third label for one Merge");
}

bool OpConnectDecoration::is_label_conflicted(const OpConnectDecoration& op) const {
  for (const auto& [merge, mine] : mutex_label()) {
    const MergeLabels* theirs = find_labels(op.mutex_label(), merge);
    if (!theirs) continue;
    if (mine.size() == 1 && theirs->size() == 1 && mine[0] + (*theirs)[0] == 0) return true;
  }
  return false;
}

namespace {
// Whether `a` needs one port of some predicate and `b` the other.
bool other_ports(const GateMap& a, const GateMap& b) {
  for (const auto& [pred, mine] : a)
    for (const auto& [other_pred, theirs] : b)
      if (other_pred == pred && ((mine == 1u && theirs == 2u) || (mine == 2u && theirs == 1u))) return true;
  return false;
}
}  // namespace

bool OpConnectDecoration::is_gate_conflicted(const OpConnectDecoration& op) const {
  if (never_runs() || op.never_runs()) return true;
  // Equal maps need the same ports.
  if (_gates == op._gates) return false;
  return other_ports(gates(), op.gates());
}

DecList::Link& DecList::Link::operator=(OpDecorationBase* dec) {
  if (dec && &dec->list() != _list) throw CompileError("[BUG] sequencer: op " + dec->name() + " linked from another list");
  *_pos = dec ? static_cast<uint32_t>(dec->pos()) : kNone;
  return *this;
}

static_assert(DecList::kNone == AddressIndex::NONE);

OpDecorationBase::OpDecorationBase(const OpsDecManagerBase& list, std::size_t pos)
    : _list(&list), _pos(static_cast<uint32_t>(pos)) {}

OpConnectDecoration::OpConnectDecoration(const OpsConnectManager& list, std::size_t pos, Kind kind)
    : OpDecorationBase(list, pos), _kind(static_cast<uint8_t>(kind)) {}

void OpConnectDecoration::set_next_exec_op(OpConnectDecoration* next_op, bool in_order) {
  if (next_op && &next_op->list() != &list())
    throw CompileError("[BUG] sequencer: op " + name() + " passes control to an op of another list");
  _next = next_op ? static_cast<uint32_t>(next_op->pos()) : kNone;
  _in_order = in_order ? 1u : 0u;
}

namespace {

// What is known of the predicates while control passes from op to op: the
// port each one took (bits as in a gate map). Every step is checked: the op
// control passes to runs whenever the ops before it ran, and every op with a
// command that an in-order step passes over cannot run then.
class KnownPorts {
 public:
  // `ports`: the map to keep them in (cleared first).
  KnownPorts(const OpsConnectManager& list, const OpConnectDecoration* from, GateMap& ports)
      : _list(list), _ports(ports) {
    if (from)
      _ports = from->gates();
    else
      _ports.clear();
  }

  void learn(const OpConnectDecoration* pred, unsigned bit) {
    for (auto& [p, bits] : _ports)
      if (p == pred) {
        bits |= bit;
        return;
      }
    _ports.emplace_back(pred, bit);
  }
  // After a jump back to the head of a loop only what the head needs holds.
  void restart_at(const OpConnectDecoration& op) { _ports = op.gates(); }

  // `next` runs whenever the ops before it did.
  void check_runs(const OpConnectDecoration& at, const OpConnectDecoration& next) const {
    if (never(_ports)) return;
    for (const auto& [p, bits] : next.gates()) {
      if (gate_of(_ports, p) == bits) continue;
      throw CompileError("[ERROR] control flow cannot be sequenced: after op " + at.name() + " the program would run op " +
                         next.name() + ", which runs only when " + switch_text(p) + " takes port " +
                         (bits == 1u ? "0" : bits == 2u ? "1" : "0 and 1"));
    }
  }
  // No op with a command between positions `from` and `to` (exclusive) can run.
  void check_passed(const OpConnectDecoration& at, std::size_t from, std::size_t to) const {
    if (never(_ports)) return;
    for (std::size_t j = from + 1; j < to && j < _list.size(); ++j) {
      const OpConnectDecoration& k = _list.item(j);
      if (k.raw_op()->tail_cmd_offset() == -1 || k.never_runs()) continue;
      bool apart = false;
      for (const auto& [p, bits] : k.gates()) {
        const unsigned known = gate_of(_ports, p);
        apart = apart || (known != 0u && (known | bits) == 3u);
      }
      if (!apart)
        throw CompileError("[ERROR] control flow cannot be sequenced: after op " + at.name() +
                           " the program would pass over op " + k.name() + ", which may run then");
    }
  }

 private:
  std::string switch_text(const OpConnectDecoration* pred) const {
    const OpConnectDecoration* sw = _list.switch_on(pred);
    return sw ? "Switch " + sw->name() : "the Switches on " + pred->name();
  }

  const OpsConnectManager& _list;
  GateMap& _ports;
};

}  // namespace

bool OpConnectDecoration::usual_step(const OpConnectDecoration& from, const OpConnectDecoration& cand) {
  return cand.raw_op()->tail_cmd_offset() != -1 && (cand.unconditional() || cand._gates == from._gates) &&
         (!from._in_order || cand.pos() == from.pos() + 1);
}

bool OpConnectDecoration::step_over(const OpConnectDecoration& from, const OpConnectDecoration& cand) {
  if (!from._in_order || cand.pos() <= from.pos() || cand.raw_op()->tail_cmd_offset() == -1 ||
      !(cand.unconditional() || cand._gates == from._gates))
    return false;
  const OpsConnectManager& list = from.manager();
  for (std::size_t j = from.pos() + 1; j < cand.pos(); ++j) {
    const OpConnectDecoration& k = list.item(j);
    if (k.raw_op()->tail_cmd_offset() != -1 && !k.is_gate_conflicted(from)) return false;
  }
  return true;
}

bool OpConnectDecoration::plain_chase(const OpConnectDecoration& from, OpConnectDecoration& cand, OpConnectDecoration*& to) {
  if (!from.unconditional() || !cand.unconditional() || (from._in_order && cand.pos() != from.pos() + 1)) return false;
  const OpsConnectManager& list = from.manager();
  OpConnectDecoration* at = &cand;
  bool plain = true;
  while (plain && at && at->raw_op()->tail_cmd_offset() == -1) {
    OpConnectDecoration* next = nullptr;
    if (is(*at, Kind::Switch)) {
      plain = false;
    } else if (at->_in_order) {
      next = at->pos() + 1 < list.size() ? &list.item(at->pos() + 1) : nullptr;
    } else {
      next = at->next_exec_op();
      plain = !next || next->pos() > at->pos();
    }
    plain = plain && (!next || next->unconditional());
    at = next;
  }
  to = at;
  return plain;
}

bool OpConnectDecoration::branch_chase(const OpConnectDecoration& from, OpConnectDecoration& cand, OpConnectDecoration*& to) {
  const uint32_t g = from._gates;
  const OpsConnectManager& list = from.manager();
  if (g == 0 || list._gate_never[g]) return false;
  // An op handing on in order hands on to the op its in-order choice took:
  // the ops before it that it passes over all run apart from the map.
  const OpConnectDecoration* at = &from;
  OpConnectDecoration* next = &cand;
  for (;;) {
    if (next->pos() <= at->pos() || (next->_gates != g && next->_gates != 0)) return false;
    if (next->raw_op()->tail_cmd_offset() != -1) {
      to = next;
      return true;
    }
    if (next->_gates != g || is(*next, Kind::Switch)) return false;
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
  if (!cand && !from) return nullptr;
  if (from && cand && usual_step(*from, *cand)) return cand;
  const OpsConnectManager& list = from ? from->manager() : cand->manager();
  if (from && cand && step_over(*from, *cand)) return cand;
  if (from && cand) {
    OpConnectDecoration* to = nullptr;
    if (plain_chase(*from, *cand, to)) return to;
  }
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
  // Only the passed ops that carry labels or gates can run apart from a
  // later op; a long run of unconditional ops (an alias chain) adds none.
  std::vector<const OpConnectDecoration*>& context = list._passed;
  context.clear();
  if (from && !from->unconditional()) context.push_back(from);
  while (cand && cand->raw_op()->tail_cmd_offset() == -1) {
    if (cand->_chase == chase) throw CompileError("[BUG] next exec op chase loops at op " + cand->name());
    cand->_chase = chase;
    if (!cand->unconditional()) context.push_back(cand);
    OpConnectDecoration* next = nullptr;
    bool in_order = false;
    if (is(*cand, Kind::Switch)) {
      const Value branch = cand->raw_op()->extra_attr("condition_branch");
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
      for (std::size_t j = cand->pos() + 1; j < list.size() && !next; ++j) {
        OpConnectDecoration& later = list.item(j);
        bool apart = false;
        for (const OpConnectDecoration* c : context) apart = apart || c->runs_apart_from(later);
        if (!apart) next = &later;
      }
    } else {
      next = cand->next_exec_op();
    }
    step(*cand, next, in_order);
    cand = next;
  }
  return cand;
}

namespace {
// Points the command of `op` at the next one that runs. (Out of line: the
// ops that write no command, many in a long list, stop before it.)
[[gnu::flatten, gnu::noinline]] void link_next_command(OpConnectDecoration& op) {
  OpConnectDecoration* cand = OpConnectDecoration::first_with_command(op.next_exec_op(), &op);
  op.raw_op()->set_next_exec_op(cand ? cand->raw_op() : OpPtr());
}
}  // namespace

void OpConnectDecoration::set_raw_op() {
  const OpPtr& op = raw_op();
  if (op->tail_cmd_offset() == -1) return;
  // Most ops take the usual step or step over what cannot run, which needs
  // no chase.
  OpConnectDecoration* next = next_exec_op();
  if (next && (usual_step(*this, *next) || step_over(*this, *next))) {
    op->set_next_exec_op(next->raw_op());
    return;
  }
  link_by_chase(next);
}

void OpConnectDecoration::link_by_chase(OpConnectDecoration* next) {
  // A plain chase, or one within a branch, needs none of the checks of the
  // full one.
  if (OpConnectDecoration* to = nullptr; next && (plain_chase(*this, *next, to) || (_gates != 0 && branch_chase(*this, *next, to)))) {
    raw_op()->set_next_exec_op(to ? to->raw_op() : OpPtr());
    return;
  }
  link_next_command(*this);
}

std::string label_map_text(const LabelMap& labels, const OpsDecManagerBase& list) {
  std::string out = "{";
  bool first = true;
  for (const auto& [merge, branches] : labels) {
    if (!first) out += ", ";
    first = false;
    out += py::str_repr(list.dec_at(merge).name()) + ": " + py::list_repr(std::vector<int>(branches.begin(), branches.end()));
  }
  return out + "}";
}

std::string OpConnectDecoration::str() const {
  std::string out = name() + " " + std::to_string(index()) + " -> ";
  if (const OpConnectDecoration* next = next_exec_op())
    out += next->name() + " " + std::to_string(next->index()) + "\n";
  else
    out += "None\n";
  return out + label_map_text(mutex_label(), list()) + "\n";
}

// ---------------------------------------------------------------- manager base

namespace {
// Managers made so far on this thread: the one whose number is the latest
// wrote the positions the ops hold (OpsBase::_seq_pos).
thread_local uint64_t g_listings = 0;
}  // namespace

template <class Make>
void OpsDecManagerBase::reconnect_making(Make&& make) {
  const std::size_t n = _raw_ops_list.size();
  if (n >= AddressIndex::NONE) throw CompileError("[BUG] sequencer: too many ops");
  // Every op notes its first position in the list: the position an op
  // holds is its first one when the entry there is that op and nothing
  // wrote positions since (`_listing` is the latest).
  _listing = ++g_listings;
  // An op listed more than once has its links mirrored once per entry, all
  // on its first decoration. Such lists are rare: only the later entries
  // are noted, with the first entry of each.
  std::vector<uint32_t> later;
  std::vector<uint32_t> first_of_later;
  std::size_t total = 0;
  _made = n;
  const OpPtr* const entries = _raw_ops_list.data();
  auto pos_of = [entries, n](const OpPtr& x) { return noted_pos_in(entries, n, x.get()); };
  // One walk notes the positions and, kLag entries behind, mirrors the
  // links of a list without repeats, while the op is still at hand. The
  // ops an op links to up to kLag entries after it are noted by then: an
  // op that notes a position among the entries noted so far, and is the
  // entry there, is noted at its first position (an op listed before
  // notes its first position when the walk passes it). A link to an op
  // noted later, or never, is mirrored after the walk. A repeat stops the
  // mirroring: the links are mirrored again after the walk, entries and
  // all.
  constexpr std::size_t kLag = kAhead;
  std::size_t room = std::min<std::size_t>(4 * n + 64, UINT32_MAX);
  _links = std::make_unique_for_overwrite<uint32_t[]>(room);
  std::size_t at = 0;
  bool mirroring = true;
  std::vector<std::pair<uint32_t, const OpPtr*>> pending;
  // (Never past the links a table can number: a list with more is
  // mirrored after the walk, which fails as it does.)
  auto grow = [&](std::size_t need) {
    if (need > UINT32_MAX) return false;
    room = std::min<std::size_t>(std::max(2 * room, need), UINT32_MAX);
    auto grown = std::make_unique_for_overwrite<uint32_t[]>(room);
    std::copy(_links.get(), _links.get() + at, grown.get());
    _links = std::move(grown);
    return true;
  };
  auto mirror = [&](std::size_t j, std::size_t noted) __attribute__((always_inline)) {
    OpsBase& op = *entries[j];
    const OpList& ins = op.input_ops();
    const OpList& outs = op.output_ops();
    const std::size_t count = ins.size() + outs.size();
    if (at + count > room && !grow(at + count)) [[unlikely]] {
      mirroring = false;
      return;
    }
    dec_at(j).set_links(static_cast<uint32_t>(at), static_cast<uint32_t>(ins.size()), static_cast<uint32_t>(outs.size()));
    uint32_t* const table = _links.get();
    std::size_t slot = at;
    auto put = [&](const OpList& side) __attribute__((always_inline)) {
      for (const OpPtr *x = side.data(), *end = x + side.size(); x != end; ++x, ++slot) {
        const OpsBase* const linked = x->get();
        const uint32_t p = linked ? linked->_seq_pos : DecList::kNone;
        if (p < noted && entries[p].get() == linked) [[likely]]
          table[slot] = p;
        else
          pending.emplace_back(static_cast<uint32_t>(slot), x);
      }
    };
    put(ins);
    put(outs);
    at += count;
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) fetch_head(entries[i + kAhead].get());
    OpsBase& op = *entries[i];
    make(i, std::as_const(op));
    // A position before this one that holds the op was noted in this pass.
    const uint32_t before = op._seq_pos;
    if (before < i && entries[before].get() == &op) {
      later.push_back(static_cast<uint32_t>(i));
      first_of_later.push_back(before);
      mirroring = false;
    } else {
      op._seq_pos = static_cast<uint32_t>(i);
    }
    total += op.input_ops().size() + op.output_ops().size();
    fetch_links(&op);
    if (mirroring && i >= kLag) mirror(i - kLag, i + 1);
  }
  for (std::size_t j = n > kLag ? n - kLag : 0; mirroring && j < n; ++j) mirror(j, n);
  if (mirroring) {
    // Every op once: its links in the order it holds them.
    for (const auto& [slot, x] : pending) _links[slot] = pos_of(*x);
    return;
  }
  std::sort(first_of_later.begin(), first_of_later.end());
  _repeats = !later.empty();
  if (total > UINT32_MAX) throw CompileError("[BUG] sequencer: too many links");
  _links = std::make_unique_for_overwrite<uint32_t[]>(total);
  at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::binary_search(later.begin(), later.end(), i)) continue;
    const auto [lo, hi] = std::equal_range(first_of_later.begin(), first_of_later.end(), i);
    const std::size_t listed = 1 + static_cast<std::size_t>(hi - lo);
    OpsBase& op = *entries[i];
    const std::size_t ins = op.input_ops().size() * listed;
    const std::size_t outs = op.output_ops().size() * listed;
    if (ins > UINT32_MAX || outs > UINT32_MAX) throw CompileError("[BUG] sequencer: op " + op.name() + " has too many links");
    dec_at(i).set_links(static_cast<uint32_t>(at), static_cast<uint32_t>(ins), static_cast<uint32_t>(outs));
    uint32_t* in = _links.get() + at;
    uint32_t* out = in + ins;
    for (std::size_t e = 0; e < listed; ++e) {
      for (const auto& x : op.input_ops()) *in++ = pos_of(x);
      for (const auto& x : op.output_ops()) *out++ = pos_of(x);
    }
    at += ins + outs;
  }
}

bool OpsDecManagerBase::positions_noted() const { return _listing == g_listings; }

uint32_t OpsDecManagerBase::first_pos(const OpsBase* raw_op) const {
  if (!raw_op) return DecList::kNone;
  const std::size_t n = _raw_ops_list.size();
  const uint32_t at = noted_pos(raw_op);
  // The positions are this manager's: they hold the answer.
  if (positions_noted()) return at;
  // An op listed once is where it is found.
  if (at != DecList::kNone && !_repeats) return at;
  // Another manager noted its own positions since: an index of the list.
  auto key_of = [this](uint32_t i) -> const void* { return _raw_ops_list[i].get(); };
  if (_first_pos.size() == 0)
    for (std::size_t i = 0; i < n; ++i) _first_pos.add(static_cast<uint32_t>(i), key_of);
  return _first_pos.find(raw_op, key_of);
}

OpDecorationBase* OpsDecManagerBase::_get_dec_op(const OpsBase* raw_op) const {
  const uint32_t i = first_pos(raw_op);
  return i == DecList::kNone ? nullptr : &dec_at(i);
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

const LabelMap OpConnectDecoration::kNoLabels{};

OpsConnectManager::OpsConnectManager(const OpList& raw_op_list)
    : OpsDecManagerBase(raw_op_list), _storage(raw_op_list.size()) {
  _gate_at.push_back(&_gate_maps.emplace_back());
  _gate_never.push_back(0);
  set_decorations(_storage.items, sizeof(OpConnectDecoration));
  // Each decoration is made as the walk that notes the positions reaches
  // its op.
  KindsByText kinds;
  reconnect_making([this, &kinds](std::size_t i, const OpsBase& op) {
    const OpConnectDecoration& d = *new (_storage.items + i) OpConnectDecoration(*this, i, kinds(op.type()));
    ++_storage.made;
    const auto at = static_cast<uint32_t>(i);
    switch (d.kind()) {
      case Kind::Merge:
        _merges.push_back(at);
        break;
      case Kind::Switch:
        _switches.push_back(at);
        break;
      case Kind::SwitchPort:
        _switch_ports.push_back(at);
        break;
      case Kind::NextIteration:
      case Kind::MergePort:
      case Kind::Exit:
        _loop_edges.push_back(at);
        break;
      default:
        break;
    }
  });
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

void OpsConnectManager::no_decoration(std::size_t i) {
  throw std::out_of_range("sequencer: no decoration " + std::to_string(i));
}

OpConnectDecoration* OpsConnectManager::dec_of(const OpsBase* raw_op) const {
  OpDecorationBase* d = _get_dec_op(raw_op);
  return d ? &as_conn(d) : nullptr;
}

bool OpsConnectManager::is_acyclic_merge(OpConnectDecoration& op) const {
  if (!is(op, Kind::Merge)) return false;
  for (std::size_t k = 0; k < op.input_ops().size(); ++k)
    if (input(op, k).pos() > op.pos()) return false;
  return true;
}

bool OpsConnectManager::is_back_edge(OpConnectDecoration& merge, std::size_t k) const {
  OpConnectDecoration* in = &input(merge, k);
  if (is(*in, Kind::MergePort) && !in->input_ops().empty() && in->input_ops()[0]) in = &input(*in, 0);
  return is(*in, Kind::NextIteration);
}

bool OpsConnectManager::is_loop_head(OpConnectDecoration& op) const {
  for (std::size_t k = 0; is(op, Kind::Merge) && k < op.input_ops().size(); ++k)
    if (op.input_ops()[k] && is_back_edge(op, k)) return true;
  return false;
}

OpConnectDecoration& OpsConnectManager::predicate_value(OpConnectDecoration& op) const {
  OpConnectDecoration* cur = &op;
  // A chain longer than the list came back to an op it passed.
  for (std::size_t steps = 1;; ++steps) {
    const Kind kind = cur->kind();
    if (cur->input_ops().empty() || !cur->input_ops()[0]) return *cur;
    if (kind == Kind::Identity || kind == Kind::Enter || kind == Kind::LoopCond || kind == Kind::StopGradient) {
      cur = &input(*cur, 0);
    } else if (kind == Kind::SwitchPort && !cur->input_ops().empty() && cur->input_ops()[0] &&
               is(*ptr(cur->input_ops()[0]), Kind::Switch)) {
      // A Switch's port carries what the Switch passes on.
      cur = &input(input(*cur, 0), 0);
    } else {
      return *cur;
    }
    if (steps > size())
      throw CompileError("[BUG] the predicate chain of op " + op.name() + " loops at op " + cur->name());
  }
}

const OpConnectDecoration* OpsConnectManager::switch_on(const OpConnectDecoration* pred) const {
  for (std::size_t j = 0; j < size(); ++j) {
    OpConnectDecoration& sw = at(j);
    if (is(sw, Kind::Switch) && sw.input_ops().size() > 1 && sw.input_ops()[1] &&
        &predicate_value(as_conn(sw.input_ops()[1])) == pred)
      return &sw;
  }
  return nullptr;
}

void OpsConnectManager::unchain_labels(const OpConnectDecoration& op) const {
  // An op makes one map at most: room for one per op is taken with the
  // first, so a map stays where it is.
  if (_label_maps.capacity() < size()) _label_maps.reserve(size());
  LabelMap& labels = _label_maps.emplace_back(&_label_memory);
  if (op._labels != 0) {
    std::size_t n = 0;
    for (uint32_t at = op._labels & ~OpConnectDecoration::kChained; at != DecList::kNone; at = _label_links[at].before) ++n;
    labels.resize(n);
    for (uint32_t at = op._labels & ~OpConnectDecoration::kChained; at != DecList::kNone; at = _label_links[at].before)
      labels[--n] = {_label_links[at].merge, _label_links[at].labels};
  }
  op._labels = static_cast<uint32_t>(_label_maps.size());
}

void OpsConnectManager::set_label(OpConnectDecoration& op, uint32_t merge, int branch) {
  constexpr uint32_t kChained = OpConnectDecoration::kChained;
  const OpsConnectManager& m = op.manager();
  if (op._labels == 0 || (op._labels & kChained)) {
    // Chained: a label for the Merge of the last entry joins it, one for a
    // later Merge goes last.
    const uint32_t last = op._labels == 0 ? DecList::kNone : op._labels & ~kChained;
    if (last != DecList::kNone && m._label_links[last].merge == merge) {
      MergeLabels& list = m._label_links[last].labels;
      if (std::find(list.begin(), list.end(), branch) == list.end()) list.push_back(branch);
      return;
    }
    if ((last == DecList::kNone || m._label_links[last].merge < merge) && m._label_links.size() < kChained) {
      if (m._label_links.capacity() == 0) m._label_links.reserve(m.size());
      m._label_links.push_back(LabelLink{merge, MergeLabels{branch}, last});
      op._labels = kChained | static_cast<uint32_t>(m._label_links.size() - 1);
      return;
    }
  }
  LabelMap& labels = op.mutex_label();
  // Merges label in list order: a new label mostly goes last, or joins the
  // last one (the other branch of the same Merge).
  auto it = labels.end();
  if (!labels.empty() && labels.back().first == merge)
    --it;
  else if (!labels.empty() && labels.back().first > merge)
    it = std::lower_bound(labels.begin(), labels.end(), merge, [](const auto& e, uint32_t k) { return e.first < k; });
  if (it == labels.end() || it->first != merge) {
    labels.emplace(it, merge, MergeLabels{branch});
    return;
  }
  MergeLabels& list = it->second;
  if (std::find(list.begin(), list.end(), branch) == list.end()) list.push_back(branch);
}

[[gnu::flatten]] void OpsConnectManager::set_mutex_label(OpConnectDecoration& op, uint32_t merge, int branch) {
  // Depth first, inputs in order, as a recursive walk would go; an op already
  // walked from in this walk is not walked again (its labels would not change).
  if (_walked.size() != size() || _walks == UINT32_MAX) {
    _walked.assign(size(), 0);
    _walks = 0;
  }
  const uint32_t walk = ++_walks;
  std::vector<OpConnectDecoration*>& stack = _label_stack;
  stack.assign(1, &op);
  while (!stack.empty()) {
    OpConnectDecoration& cur = *stack.back();
    stack.pop_back();
    if (_walked[cur.pos()] == walk) continue;
    _walked[cur.pos()] = walk;
    set_label(cur, merge, branch);
    if (is(cur, Kind::Switch)) {
      if (cur.input_ops().size() == 3) set_label(input(cur, 2), merge, branch);
      set_switch_pred(input(cur, 1), merge, branch);
      continue;
    }
    for (std::size_t k = cur.input_ops().size(); k-- > 0;) stack.push_back(&input(cur, k));
  }
}

void OpsConnectManager::set_switch_pred(OpConnectDecoration& op, uint32_t merge, int branch) {
  OpConnectDecoration* cur = &op;
  set_label(*cur, merge, branch);
  for (std::size_t steps = 1; is(*cur, Kind::Identity); ++steps) {
    cur = &input(*cur, 0);
    if (steps > size())
      throw CompileError("[BUG] predicate chain of Identity ops loops at op " + cur->name());
    set_label(*cur, merge, branch);
  }
}

OpConnectDecoration& OpsConnectManager::get_root_pred(OpConnectDecoration& op) const {
  OpConnectDecoration* cur = &op;
  for (std::size_t steps = 1; is(*cur, Kind::Identity); ++steps) {
    cur = &input(*cur, 0);
    if (steps > size())
      throw CompileError("[BUG] predicate chain of Identity ops loops at op " + cur->name());
  }
  return *cur;
}

LabelMap OpsConnectManager::get_anti_label(const LabelMap& label_1, const LabelMap& label_2) {
  LabelMap out;
  for (const auto& [merge, list_2] : label_2) {
    const MergeLabels* list_1 = find_labels(label_1, merge);
    if (!list_1) continue;
    const std::size_t r = list_1->size();
    const std::size_t s = list_2.size();
    if (r == 2 && s == 1) {
      out.emplace_back(merge, MergeLabels{-list_2[0]});
    } else if (r == s) {
      // A predicate that carries one label of the Merge does not show on
      // which side the Switch lies: only the walks of one side reached it,
      // which also happens to the Switch that opens the conditional when the
      // other side stops at an inner Switch. Copying the sibling's one label
      // would put both ports on the same side; the ports' dependencies on
      // the predicate keep them apart instead.
      if (s == 2) out.emplace_back(merge, list_2);
    } else {
      throw CompileError("[BUG] set lable error");
    }
  }
  return out;
}

void OpsConnectManager::_init_mutex_label() {
  // Pass 1: every acyclic Merge labels the ops upstream of its two inputs.
  for (uint32_t i : _merges) {
    OpConnectDecoration& merge = item(i);
    if (!is_acyclic_merge(merge)) continue;
    // An op listed twice labels as its first entry (an op listed once is
    // its own).
    const uint32_t id = _repeats ? first_pos(merge.raw_op().get()) : i;
    for (std::size_t k = 0; k < merge.input_ops().size(); ++k) {
      if (k >= 2) throw CompileError("[ERROR] Merge input op num must be 2");
      set_mutex_label(input(merge, k), id, k == 0 ? -1 : 1);
    }
  }
  // Pass 2: a Switch output no walk reached takes the branch its sibling
  // does not.
  for (uint32_t i : _switch_ports) {
    OpConnectDecoration& port = item(i);
    if (!unlabelled(port)) continue;
    OpConnectDecoration& sw = input(port, 0);
    if (unlabelled(sw)) continue;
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
  if (&output(op, 0) == &next && is(next, Kind::MergePort)) return index + 1;
  return index;
}

void OpsConnectManager::gates_from_inputs(OpConnectDecoration& op, GateMap& out) {
  out.clear();
  if (is(op, Kind::LoopWait)) {
    // A LoopWait runs right before its Switch, whenever that runs.
    for (OpDecorationBase* o : op.output_ops())
      if (o && is(*o, Kind::Switch)) {
        out = read_gates(op, as_conn(o));
        return;
      }
    return;
  }
  if (is(op, Kind::DivReciprocal)) {
    // The reciprocal step of a division exists only for it and hands over
    // into it: it runs exactly when its division does, wherever its divisor
    // comes from.
    for (OpDecorationBase* o : op.output_ops())
      if (o) {
        out = read_gates(op, as_conn(o));
        return;
      }
    return;
  }
  if (is(op, Kind::Merge)) {
    merge_gates(op, out);
    return;
  }
  // Any other op runs only when all its inputs run. A loop is left once,
  // whenever it was entered: what reads an Exit no longer depends on the
  // loop's predicate.
  for (OpDecorationBase* in_base : op.input_ops()) {
    if (!in_base) continue;
    const OpConnectDecoration& in = as_conn(in_base);
    const GateMap& in_gates = read_gates(op, in);
    if (in_gates.empty()) continue;
    const OpConnectDecoration* left = exit_predicate(as_conn(in_base));
    for (const auto& [pred, bits] : in_gates) {
      if (pred == left) continue;
      auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == pred; });
      if (it == out.end())
        out.emplace_back(pred, bits);
      else
        it->second |= bits;
    }
  }
  auto port_of = [](OpConnectDecoration& companion, OpConnectDecoration& sw) -> std::ptrdiff_t {
    const DecList& ports = sw.output_ops();
    return std::find(ports.begin(), ports.end(), &companion) - ports.begin();
  };
  if (is(op, Kind::SwitchPort) && !op.input_ops().empty() && op.input_ops()[0]) {
    OpConnectDecoration& sw = as_conn(op.input_ops()[0]);
    const auto port = port_of(op, sw);
    if (is(sw, Kind::Switch) && port < 2) {
      const OpConnectDecoration* pred = &predicate_value(input(sw, 1));
      const unsigned bit = port == 0 ? 1u : 2u;
      auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == pred; });
      if (it == out.end())
        out.emplace_back(pred, bit);
      else
        it->second |= bit;
    }
  }
}

bool OpsConnectManager::merge_gates(OpConnectDecoration& op, GateMap& out) {
  // A Merge runs when either input runs; a loop head looks only at its
  // entry, not its back edge. An input that never runs counts for nothing;
  // when none runs, neither does the Merge.
  out.clear();
  const GateMap* first_never = nullptr;
  bool any = false;
  bool exact = true;
  for (std::size_t k = 0; k < op.input_ops().size(); ++k) {
    if (!op.input_ops()[k] || is_back_edge(op, k)) continue;
    OpConnectDecoration& in = as_conn(op.input_ops()[k]);
    read_gates(op, in);
    if (in.never_runs()) {
      if (!first_never) first_never = &in.gates();
      continue;
    }
    // Most inputs are no Exit: their gates are read where they are.
    const GateMap* g = &in.gates();
    if (const OpConnectDecoration* left = exit_predicate(in)) {
      _stripped = *g;
      _stripped.erase(std::remove_if(_stripped.begin(), _stripped.end(), [&](const auto& e) { return e.first == left; }),
                      _stripped.end());
      g = &_stripped;
    }
    if (any) {
      either_of(out, *g, exact, _either);
      out.swap(_either);
    } else {
      out = *g;
    }
    any = true;
  }
  if (!any && first_never) out = *first_never;
  return exact;
}

bool OpsConnectManager::pair_merge_gates(OpConnectDecoration& op, uint32_t& id, bool& exact) {
  const DecList ins = op.input_ops();
  if (ins.size() != 2) return false;
  OpDecorationBase* const in0 = ins[0];
  OpDecorationBase* const in1 = ins[1];
  if (!in0 || !in1 || is(*in0, Kind::Exit) || is(*in1, Kind::Exit)) return false;
  const uint32_t a = as_conn(in0)._gates;
  const uint32_t b = as_conn(in1)._gates;
  if (_gate_never[a] || _gate_never[b] || is_back_edge(op, 0) || is_back_edge(op, 1)) return false;
  read_gates(op, as_conn(in0));
  read_gates(op, as_conn(in1));
  // Mostly one Merge after another joins the same two maps.
  if (!_last_pair.known || _last_pair.a != a || _last_pair.b != b) {
    bool ok = true;
    either_of(*_gate_at[a], *_gate_at[b], ok, _either);
    _last_pair = MergePair{a, b, gate_id(_either), ok, true};
  }
  id = _last_pair.id;
  exact = _last_pair.exact;
  return true;
}

GateMap OpsConnectManager::without_exit(OpConnectDecoration& op) const {
  GateMap out = op.gates();
  if (const OpConnectDecoration* left = exit_predicate(op))
    out.erase(std::remove_if(out.begin(), out.end(), [&](const auto& e) { return e.first == left; }), out.end());
  return out;
}

const OpConnectDecoration* OpsConnectManager::loop_left_by(OpConnectDecoration& op) const {
  if (!is(op, Kind::Exit) || op.input_ops().empty() || !op.input_ops()[0]) return nullptr;
  OpConnectDecoration& port = as_conn(op.input_ops()[0]);
  if (!is(port, Kind::SwitchPort) || port.input_ops().empty() || !port.input_ops()[0]) return nullptr;
  OpConnectDecoration& sw = as_conn(port.input_ops()[0]);
  if (!is(sw, Kind::Switch) || sw.input_ops().size() < 2 || !sw.input_ops()[1]) return nullptr;
  return &predicate_value(input(sw, 1));
}

uint32_t OpsConnectManager::gate_id(const GateMap& gates) {
  if (gates.empty()) return 0;
  std::size_t hash = gates.size();
  for (const auto& [p, bits] : gates)
    hash = (hash ^ (reinterpret_cast<std::uintptr_t>(p) * 4 + bits)) * 0x9E3779B97F4A7C15ull;
  const auto [lo, hi] = _gate_ids.equal_range(hash);
  for (auto it = lo; it != hi; ++it)
    if (_gate_maps[it->second] == gates) return it->second;
  if (_gate_maps.size() >= UINT32_MAX) throw CompileError("[BUG] sequencer: too many gate maps");
  const auto id = static_cast<uint32_t>(_gate_maps.size());
  _gate_at.push_back(&_gate_maps.emplace_back(gates));
  _gate_never.push_back(never(gates) ? 1 : 0);
  _gate_ids.emplace(hash, id);
  return id;
}

void OpsConnectManager::set_gates(OpConnectDecoration& op, const GateMap& gates) { op._gates = gate_id(gates); }

bool OpsConnectManager::port_gates(OpConnectDecoration& op, uint32_t& id) {
  // A port of a Switch (its only input) depends on what the Switch depends
  // on and on its own port of the Switch's predicate (see
  // gates_from_inputs).
  if (op.input_ops().size() != 1 || !op.input_ops()[0]) return false;
  OpConnectDecoration& sw = as_conn(op.input_ops()[0]);
  if (!is(sw, Kind::Switch)) return false;
  // The port it is: its place among the Switch's outputs, by position.
  const uint32_t* const links = link_positions() + sw.links_at();
  const uint32_t* const ports = links + sw.input_count();
  uint32_t port = 0;
  while (port < sw.output_count() && ports[port] != op.pos()) ++port;
  if (port >= 2) return false;
  read_gates(op, sw);
  // Switches mostly read one predicate one after the other: the last op
  // read as one is kept with the value it carries.
  const uint32_t reads = sw.input_count() > 1 ? links[1] : DecList::kNone;
  if (reads == DecList::kNone || reads != _last_read) {
    _last_value = &predicate_value(input(sw, 1));
    _last_read = reads;
  }
  const OpConnectDecoration* pred = _last_value;
  const unsigned bit = port == 0 ? 1u : 2u;
  // Ports of one predicate mostly follow each other: the last map made
  // for each port number is kept (maps keep their numbers).
  PortGates& last = _last_port[port];
  if (last.pred == pred && last.from == sw._gates) {
    id = last.id;
    return true;
  }
  _port_map = sw.gates();
  auto it = std::find_if(_port_map.begin(), _port_map.end(), [&](const auto& e) { return e.first == pred; });
  if (it == _port_map.end())
    _port_map.emplace_back(pred, bit);
  else
    it->second |= bit;
  id = gate_id(_port_map);
  last = PortGates{pred, sw._gates, id};
  return true;
}

const GateMap& OpsConnectManager::read_gates(const OpConnectDecoration& reader, const OpConnectDecoration& op) {
  if (op.pos() >= reader.pos()) _read_ahead.push_back(static_cast<uint32_t>(op.pos()));
  return op.gates();
}

bool OpsConnectManager::same_gates_as_input(OpConnectDecoration& op, uint32_t& id) {
  const Kind kind = op.kind();
  if (kind == Kind::LoopWait || kind == Kind::DivReciprocal) {
    // The gates of the op it hands over into (see gates_from_inputs).
    for (OpDecorationBase* o : op.output_ops())
      if (o && (kind == Kind::DivReciprocal || is(*o, Kind::Switch))) {
        read_gates(op, as_conn(o));
        id = as_conn(o)._gates;
        return true;
      }
    id = 0;
    return true;
  }
  if (kind == Kind::Merge || kind == Kind::SwitchPort) return false;
  // Any other op: when the inputs that depend on some port all carry one
  // map, and none of them is an Exit (whose loop its reader leaves), the
  // op carries that map. (What it read before an Exit is read again when
  // its gates are worked out.)
  id = 0;
  for (OpDecorationBase* in_base : op.input_ops()) {
    if (!in_base) continue;
    const OpConnectDecoration& in = as_conn(in_base);
    if (in.kind() == Kind::Exit) return false;
    read_gates(op, in);
    if (in._gates == 0 || in._gates == id) continue;
    if (id != 0) return false;
    id = in._gates;
  }
  return true;
}

[[gnu::flatten]] void OpsConnectManager::settle_gates() {
  const std::size_t n = size();
  _gates_worked_out = true;
  // Inputs before their consumers settle in one pass. An op that read the
  // gates of an op at or after it (a LoopWait its Switch's, a Merge its back
  // edge's) read them before this pass worked them out: when one of those
  // changed in the pass, another pass follows; else every op read what it
  // would read again and nothing changes any more. One map is reused for
  // every op: most come out as they were.
  GateMap g;
  std::vector<char> changed_now(n, 0);
  std::vector<uint32_t> changed;
  for (std::size_t pass = 0;; ++pass) {
    if (pass > 2 * n + 4) throw CompileError("[BUG] sequencer: branch dependencies do not settle");
    _read_ahead.clear();
    for (uint32_t i : changed) changed_now[i] = 0;
    changed.clear();
    // The Merges whose inputs no gate map expresses, as the last pass
    // finds them (then every Merge read its inputs' final gates).
    _inexact_merges.clear();
    for (std::size_t i = 0; i < n; ++i) {
      OpConnectDecoration& op = item(i);
      const bool own_body = !_in_body.empty() && !_in_body[i].empty();
      uint32_t id = 0;
      if (!own_body && (is(op, Kind::SwitchPort) ? port_gates(op, id) : same_gates_as_input(op, id))) {
        // Its gates are a map some op already carries: taken by number.
        if (id != op._gates) {
          op._gates = id;
          changed_now[i] = 1;
          changed.push_back(static_cast<uint32_t>(i));
        }
        continue;
      }
      if (is(op, Kind::Merge)) {
        if (bool exact = true; !own_body && pair_merge_gates(op, id, exact)) {
          if (!exact) _inexact_merges.push_back(i);
          if (id != op._gates) {
            op._gates = id;
            changed_now[i] = 1;
            changed.push_back(static_cast<uint32_t>(i));
          }
          continue;
        }
        if (!merge_gates(op, g)) _inexact_merges.push_back(i);
      } else {
        gates_from_inputs(op, g);
      }
      if (own_body)
        for (const auto& [pred, bits] : _in_body[i])
          if (gate_of(g, pred) == 0u) g.emplace_back(pred, bits);
      if (g != std::as_const(op).gates()) {
        set_gates(op, g);
        changed_now[i] = 1;
        changed.push_back(static_cast<uint32_t>(i));
      }
    }
    bool stale = false;
    for (uint32_t j : _read_ahead) stale = stale || changed_now[j] != 0;
    if (!stale) break;
  }
}

const OpsConnectManager::Loop* OpsConnectManager::loop_of(const OpConnectDecoration* pred) const {
  for (const Loop& l : _loops)
    if (l.pred == pred) return &l;
  return nullptr;
}

bool OpsConnectManager::switch_atom_on(const OpConnectDecoration& op, const OpConnectDecoration* pred) const {
  auto on = [&](const OpDecorationBase* sw) {
    return sw && is(*sw, Kind::Switch) && sw->input_ops().size() > 1 && sw->input_ops()[1] &&
           &predicate_value(as_conn(sw->input_ops()[1])) == pred;
  };
  if (is(op, Kind::Switch)) return on(&op);
  if (is(op, Kind::SwitchPort)) return !op.input_ops().empty() && on(op.input_ops()[0]);
  if (is(op, Kind::LoopWait))
    for (OpDecorationBase* o : op.output_ops())
      if (on(o)) return true;
  return false;
}

void OpsConnectManager::find_loops() {
  const std::size_t n = size();
  _loops.clear();
  auto head_merge = [&](OpConnectDecoration& sw) -> OpConnectDecoration* {
    if (!is(sw, Kind::Switch) || sw.input_ops().size() < 2 || !sw.input_ops()[0] || !sw.input_ops()[1]) return nullptr;
    OpConnectDecoration& m = as_conn(sw.input_ops()[0]);
    return is_loop_head(m) ? &m : nullptr;
  };
  // A Switch that reads a loop head Merge is the loop's own when it decides
  // by a LoopCond; any other (a conditional in the loop's condition) is an
  // ordinary conditional. A loop without a LoopCond keeps every such Switch.
  // The Switches that read a loop head Merge, by position.
  std::vector<uint32_t> head_switches;
  for (uint32_t i : _switches)
    if (head_merge(at(i))) head_switches.push_back(i);
  if (head_switches.empty()) return;
  std::vector<char> has_loop_cond(n, 0);
  for (uint32_t i : head_switches)
    if (is(get_root_pred(input(at(i), 1)), Kind::LoopCond)) has_loop_cond[head_merge(at(i))->pos()] = 1;
  std::vector<std::vector<const OpConnectDecoration*>> merges;  // per loop, its head Merges
  for (uint32_t i : head_switches) {
    OpConnectDecoration* m = head_merge(at(i));
    if (has_loop_cond[m->pos()] && !is(get_root_pred(input(at(i), 1)), Kind::LoopCond)) continue;
    const OpConnectDecoration* pred = &predicate_value(input(at(i), 1));
    std::size_t l = 0;
    while (l < _loops.size() && _loops[l].pred != pred) ++l;
    if (l == _loops.size()) {
      _loops.push_back(Loop{pred, {}});
      merges.emplace_back();
    }
    if (std::find(merges[l].begin(), merges[l].end(), m) == merges[l].end()) merges[l].push_back(m);
  }
  // Frame depths count from the loop's own frame: an Enter stands in the
  // frame it takes its value into, an Exit in the one it leaves to.
  auto depth_down = [](int d, const OpConnectDecoration& c) {
    return d + (is(c, Kind::Enter) ? 1 : 0) - (is(c, Kind::Exit) ? 1 : 0);
  };
  auto depth_up = [](int d, const OpConnectDecoration& from) {
    return d + (is(from, Kind::Exit) ? 1 : 0) - (is(from, Kind::Enter) ? 1 : 0);
  };
  // Per position, the loop (numbered from 1) whose head holds the op, and
  // the last loop whose upstream walk passed it.
  std::vector<uint32_t> head_mark(n, 0);
  std::vector<uint32_t> seen(n, 0);
  for (std::size_t l = 0; l < _loops.size(); ++l) {
    const OpConnectDecoration* pred = _loops[l].pred;
    const auto stamp = static_cast<uint32_t>(l + 1);
    std::vector<uint32_t>& members = _loops[l].head;
    auto in_head = [&](const OpDecorationBase* op) { return head_mark[op->pos()] == stamp; };
    auto join = [&](const OpDecorationBase* op) {
      head_mark[op->pos()] = stamp;
      members.push_back(static_cast<uint32_t>(op->pos()));
    };
    // Not in the head: the loop's Switches, anything outside its frame, its
    // back edges and its Enters.
    auto outside = [&](const OpConnectDecoration& op, int d) {
      return d < 0 || switch_atom_on(op, pred) || (d == 0 && is(op, Kind::NextIteration)) ||
             (d == 0 && is(op, Kind::Enter));
    };
    // What the head Merges feed, each at its frame depth.
    std::vector<std::pair<const OpConnectDecoration*, int>> stack;
    for (const OpConnectDecoration* m : merges[l]) {
      join(m);
      stack.emplace_back(m, 0);
    }
    std::vector<std::pair<const OpConnectDecoration*, int>> fed;
    while (!stack.empty()) {
      auto [cur, d] = stack.back();
      stack.pop_back();
      fed.emplace_back(cur, d);
      for (OpDecorationBase* c : cur->output_ops()) {
        if (!c) continue;
        const int dc = depth_down(d, as_conn(c));
        if (in_head(c) || outside(as_conn(c), dc)) continue;
        join(c);
        stack.emplace_back(&as_conn(c), dc);
      }
    }
    // The ops of the frame upstream of it, latest first.
    std::vector<const OpConnectDecoration*> upstream;
    stack = std::move(fed);
    while (!stack.empty()) {
      auto [cur, d] = stack.back();
      stack.pop_back();
      if (std::find(merges[l].begin(), merges[l].end(), cur) != merges[l].end()) continue;
      const int du = depth_up(d, *cur);
      for (OpDecorationBase* in : cur->input_ops()) {
        if (!in || in_head(in) || seen[in->pos()] == stamp || outside(as_conn(in), du)) continue;
        seen[in->pos()] = stamp;
        upstream.push_back(&as_conn(in));
        stack.emplace_back(&as_conn(in), du);
      }
    }
    std::sort(upstream.begin(), upstream.end(), [](auto* x, auto* y) { return x->pos() > y->pos(); });
    // Of those, every op whose consumers all lie in the head joins it; a
    // Switch with its ports, by what they feed (a port may feed nothing). An
    // op that reads nothing (a constant) has the same value anywhere and
    // stays where it is.
    auto companion = [](const OpConnectDecoration& op, const OpDecorationBase* c) {
      return is(op, Kind::Switch) && is(*c, Kind::SwitchPort) && !c->input_ops().empty() && c->input_ops()[0] == &op;
    };
    auto joins = [&](const OpConnectDecoration& op) {
      bool any = false;
      for (OpDecorationBase* c : op.output_ops()) {
        if (!c) return false;
        if (!companion(op, c)) {
          if (!in_head(c)) return false;
          any = true;
          continue;
        }
        for (OpDecorationBase* cc : c->output_ops()) {
          if (!cc || !in_head(cc)) return false;
          any = true;
        }
      }
      return any;
    };
    for (bool changed = true; changed;) {
      changed = false;
      for (const OpConnectDecoration* op : upstream) {
        if (in_head(op) || (op->input_ops().empty() && !is(*op, Kind::LoopWait)) || !joins(*op)) continue;
        join(op);
        for (OpDecorationBase* c : op->output_ops())
          if (companion(*op, c) && !in_head(c)) join(c);
        changed = true;
      }
    }
    std::sort(members.begin(), members.end());
  }
}

void OpsConnectManager::_init_gates() {
  const std::size_t n = size();
  // Decorations are made without gates: only gates worked out before are
  // cleared.
  if (_gates_worked_out)
    for (std::size_t i = 0; i < n; ++i) item(i)._gates = 0;
  _gates_worked_out = false;
  const bool any_switch = !_switches.empty();
  // Taken only once some op runs in a loop's body.
  _in_body.clear();
  _loops.clear();
  _inexact_merges.clear();
  // Only a Switch's ports depend on a predicate: without one, every op
  // runs whenever the program does, and no loop decides.
  if (!any_switch) return;
  settle_gates();
  find_loops();
  std::vector<const OpConnectDecoration*> loops;
  for (const Loop& l : _loops) loops.push_back(l.pred);
  // A Switch of each loop.
  std::vector<const OpConnectDecoration*> loop_switch(loops.size(), nullptr);
  for (uint32_t i : _switches) {
    OpConnectDecoration& sw = item(i);
    if (sw.input_ops().size() < 2 || !sw.input_ops()[0] || !sw.input_ops()[1]) continue;
    const auto l = std::find(loops.begin(), loops.end(), &predicate_value(input(sw, 1))) - loops.begin();
    if (static_cast<std::size_t>(l) != loops.size() && is(*ptr(sw.input_ops()[0]), Kind::Merge))
      loop_switch[static_cast<std::size_t>(l)] = &sw;
  }
  // Whether `c` stands in the head of loop l (its Switches included).
  auto in_head = [&](std::size_t l, const OpConnectDecoration& c) {
    return _loops[l].holds(c.pos()) || (is(c, Kind::Switch) && switch_atom_on(c, loops[l]));
  };
  // The loop an Enter takes its value into: the innermost loop whose head or
  // body holds everything the Enter feeds (null: none).
  auto entered = [&](const OpConnectDecoration& enter) -> const OpConnectDecoration* {
    std::size_t found = loops.size();
    for (std::size_t l = 0; l < loops.size(); ++l) {
      bool all = !enter.output_ops().empty();
      for (OpDecorationBase* c : enter.output_ops())
        all = all && c && (gate_of(as_conn(c).gates(), loops[l]) == 2u || in_head(l, as_conn(c)));
      if (!all) continue;
      if (found == loops.size() || (loop_switch[l] && gate_of(loop_switch[l]->gates(), loops[found]) == 2u)) found = l;
    }
    return found == loops.size() ? nullptr : loops[found];
  };
  // An op that feeds only a loop's body runs in it (an Enter of that loop
  // stays outside).
  std::vector<const OpConnectDecoration*> fed;
  // The last gate map looked at below, by number, and whether it names
  // every loop's predicate.
  uint32_t last_map = UINT32_MAX;
  bool names_all = false;
  for (std::size_t round = 0; !loops.empty(); ++round) {
    if (round > n + 2) throw CompileError("[BUG] sequencer: loop bodies do not settle");
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      OpConnectDecoration& op = item(i);
      // A loop's head Merge stands in its head; a conditional's Merge runs
      // in the body when all it feeds does.
      if ((is(op, Kind::Merge) && !is_acyclic_merge(op)) || is(op, Kind::SwitchPort) || is(op, Kind::LoopWait))
        continue;
      // An op whose gates name every loop's predicate joins no body (below,
      // each loop is passed over); only a Switch or an Enter may be passed
      // over for another reason first.
      if (!is(op, Kind::Switch) && !is(op, Kind::Enter)) {
        if (op._gates != last_map) {
          last_map = op._gates;
          names_all = true;
          for (const OpConnectDecoration* lc : loops) names_all = names_all && gate_of(op.gates(), lc) != 0u;
        }
        if (names_all) continue;
      }
      // What the op feeds; a Switch feeds what its ports feed.
      fed.clear();
      for (OpDecorationBase* c : op.output_ops()) {
        if (!c) continue;
        if (is(op, Kind::Switch) && is(*c, Kind::SwitchPort)) {
          for (OpDecorationBase* cc : c->output_ops())
            if (cc) fed.push_back(&as_conn(cc));
        } else if (!is(*c, Kind::LoopWait)) {
          fed.push_back(&as_conn(c));
        }
      }
      if (fed.empty()) continue;
      const OpConnectDecoration* own = is(op, Kind::Switch) && op.input_ops().size() > 1 && op.input_ops()[1]
                                           ? &predicate_value(input(op, 1))
                                       : is(op, Kind::Enter) ? entered(op)
                                                              : nullptr;
      for (const OpConnectDecoration* lc : loops) {
        // A loop's Switch stands in its head, whatever its ports feed; an
        // Enter outside the loop it enters.
        if (lc == own || gate_of(op.gates(), lc) != 0u) continue;
        bool all = true;
        for (const OpConnectDecoration* c : fed) all = all && gate_of(c->gates(), lc) == 2u;
        if (!all) continue;
        if (_in_body.empty()) _in_body.resize(n);
        _in_body[i].emplace_back(lc, 2u);
        changed = true;
      }
    }
    if (!changed) break;
    settle_gates();
  }
  // The last settle_gates noted the Merges whose inputs no gate map covers.
}

void OpsConnectManager::check_merges() const {
  for (uint32_t i : _merges) {
    OpConnectDecoration& merge = at(i);
    if (merge.input_ops().size() != 2 || !is_acyclic_merge(merge)) continue;
    OpConnectDecoration& in0 = input(merge, 0);
    OpConnectDecoration& in1 = input(merge, 1);
    // Both slots reading one value: whichever runs, the Merge gets it.
    auto producer = [](OpConnectDecoration& in) -> OpDecorationBase* {
      return is(in, Kind::MergePort) && !in.input_ops().empty() ? in.input_ops()[0] : static_cast<OpDecorationBase*>(&in);
    };
    if (producer(in0) == producer(in1)) continue;
    if (in0.is_gate_conflicted(in1)) continue;
    const OpConnectDecoration* pred = nullptr;
    for (const GateMap* g : {&std::as_const(in0).gates(), &std::as_const(in1).gates()})
      for (const auto& [p, bits] : *g)
        if (!pred && bits != 3u) pred = p;
    const OpConnectDecoration* sw = pred ? switch_on(pred) : nullptr;
    throw CompileError("[ERROR] Merge " + merge.name() + " joins two inputs that may both run: " +
                       (sw ? "Switch " + sw->name() + " does not choose between them"
                           : std::string("no Switch chooses between them")));
  }
  for (std::size_t i : _inexact_merges) {
    OpConnectDecoration& merge = at(i);
    // The first predicate one input depends on and the other does not.
    const OpConnectDecoration* pred = nullptr;
    for (std::size_t k = 0; k < merge.input_ops().size() && !pred; ++k) {
      if (!merge.input_ops()[k]) continue;
      for (const auto& [p, bits] : as_conn(merge.input_ops()[k]).gates())
        for (std::size_t j = 0; j < merge.input_ops().size() && !pred; ++j)
          if (merge.input_ops()[j] && gate_of(as_conn(merge.input_ops()[j]).gates(), p) == 0u) pred = p;
    }
    const OpConnectDecoration* sw = pred ? switch_on(pred) : nullptr;
    throw CompileError("[ERROR] Merge " + merge.name() + " joins inputs of conditionals that do not nest: " +
                       (sw ? "Switch " + sw->name() + " chooses only one of them" : std::string("no Switch chooses between them")));
  }
}

OpPtr OpsConnectManager::entry_op() const {
  if (size() == 0) return nullptr;
  OpConnectDecoration* first = OpConnectDecoration::first_with_command(&at(0));
  return first ? first->raw_op() : nullptr;
}

void OpsConnectManager::_analyze_sequence() {
  const std::size_t n = size();
  if (_gates_kept)
    _gates_kept = false;
  else
    _init_gates();
  // Step 1: the first later op that is not on another branch.
  const char* const never = _gate_never.data();
  for (std::size_t i = 0; i < n; ++i) {
    OpConnectDecoration& op = item(i);
    if (is(op, Kind::Switch)) {
      op.set_next_exec_op(&op);
      continue;
    }
    // None found: the program ends after the op (the in-order choice, which
    // is checked like any other). The ops are told apart by their gates'
    // numbers as runs_apart_from does: two ops without gates never run
    // apart, nor do two with one map; an op that never runs is apart from
    // every op, and an op without gates only from one that never runs.
    const uint32_t g = op._gates;
    std::size_t j = i + 1;
    if (never[g]) {
      j = n;
    } else {
      for (; j < n; ++j) {
        const uint32_t h = item(j)._gates;
        if (h == g) break;
        if (never[h]) continue;
        if (g == 0 || h == 0 || !other_ports(*_gate_at[g], *_gate_at[h])) break;
      }
    }
    op._next = j < n ? static_cast<uint32_t>(j) : OpConnectDecoration::kNone;
    op._in_order = 1u;
  }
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
  // Step 3: when the loop jumping back at B starts inside the loop jumping
  // back at A (A first), B takes over A's jump and A falls through. A back
  // edge that never runs never jumps and takes no part.
  std::optional<std::size_t> last;
  for (uint32_t i : _loop_edges) {
    if (!is(item(i), Kind::NextIteration) || item(i).never_runs()) continue;
    const std::size_t j = get_jump_op_index(i);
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

[[gnu::flatten]] bool OpsConnectManager::keep_gates() {
  // The gates follow from the order of the ops, their links and their kinds
  // alone.
  // Every op of the list is found at its own position (so the index of
  // positions holds for the list as it is now), every link leads to the op
  // at the position it had, or outside the list as it did.
  // (An op still notes the position it had when it was the entry there,
  // unless a manager was made since: then the gates are worked out again.)
  const std::size_t n = size();
  if (!_handed_on || _repeats || _raw_ops_list.size() != n || !positions_noted()) return false;
  // A link holds the position the op it leads to had (the list is the
  // same), or none when that op was not listed.
  // The entry at that position is looked at rather than the op: once every
  // op of the list is found at the position it notes (checked below, for all
  // of them, before the gates are kept), the entry being the op is the same
  // as the op noting that position, and the list is read in far fewer places
  // than the ops.
  const std::size_t listed = _raw_ops_list.size();
  const OpPtr* const entries = _raw_ops_list.data();
  auto same = [this, listed, entries](uint32_t at, uint32_t count, const OpList& now) {
    if (count != now.size()) return false;
    const uint32_t* was = _links.get() + at;
    for (std::size_t k = 0; k < count; ++k) {
      const OpsBase* to = now[k].get();
      if (was[k] == DecList::kNone) {
        if (noted_pos_in(entries, listed, to) != DecList::kNone) return false;
      } else if (was[k] >= listed || !to || entries[was[k]].get() != to) {
        return false;
      }
    }
    return true;
  };
  KindsByText kinds;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) fetch_head(entries[i + kAhead].get());
    if (i + kAhead / 2 < n) fetch_links(entries[i + kAhead / 2].get());
    const OpConnectDecoration& d = item(i);
    OpsBase& op = *entries[i];
    if (op._seq_pos != i || kinds(op.type()) != d.kind() || !same(d.links_at(), d.input_count(), op.input_ops()) ||
        !same(d.links_at() + d.input_count(), d.output_count(), op.output_ops()))
      return false;
  }
  _gates_kept = true;
  return true;
}

void OpsConnectManager::build_exec_sequence() {
  _init_mutex_label();
  _analyze_sequence();
  check_merges();
  // Linking an op reads its command's place and, through a virtual call,
  // writes the NPU address of the next one there: the op's first line, and
  // the line or two that hold its command's place and its NPU address (kept
  // a few words before it).
  const std::size_t n = size();
  const OpPtr* const listed = _raw_ops_list.data();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      OpsBase* const ahead = listed[i + kAhead].get();
      const char* const command = reinterpret_cast<const char*>(&ahead->tail_cmd_offset());
      __builtin_prefetch(ahead);
      __builtin_prefetch(command);
      __builtin_prefetch(command - 40);
    }
    item(i).set_raw_op();
  }
}

}  // namespace quarlix

// ---------------------------------------------------------------- block order

namespace quarlix {

namespace {

constexpr uint32_t kNoPos = UINT32_MAX;

// Lays the ops of one list out as nested blocks (see block_order).
class BlockLayout {
 public:
  explicit BlockLayout(OpsConnectManager& list) : _list(list), _n(list.size()) {}

  std::vector<uint32_t> run() {
    make_deps();
    make_atoms();
    make_placement();
    std::vector<uint32_t> all(_n);
    for (uint32_t i = 0; i < _n; ++i) all[i] = i;
    std::vector<Unit> units;
    units_of(all, GateMap{}, units);
    std::vector<uint32_t> order;
    order.reserve(_n);
    arrange(units, nullptr, order);
    check_order(order);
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
  bool kept_as_is() const {
    try {
      return simple_blocks_in_order();
    } catch (const CompileError&) {
      // The layout meets the same fault and reports it as it does.
      return false;
    }
  }

 private:
  // See kept_as_is.
  bool simple_blocks_in_order() const {
    const uint32_t n = _n;
    const std::vector<OpsConnectManager::Loop>& loops = _list.loops();
    // Position -> its Switch's (a companion's, a LoopWait's) or its own, as
    // make_atoms has it; and the predicate of the block an op standing for
    // itself goes into: a Switch's, the one of the loop whose head holds
    // it, or the one of the port it depends on (null: none).
    std::vector<uint32_t> atom(n, kNoPos);
    std::vector<const OpConnectDecoration*> block(n, nullptr);
    // By position: of a predicate, whether some Switch reads it and whether
    // it is a loop's; of an atom, whether its block was left and whether
    // its ops began.
    enum : uint8_t { kSwitched = 1, kLoop = 2, kClosed = 4, kBegun = 8 };
    std::vector<uint8_t> flags(n, 0);
    // Only with loops: position -> the loop whose head holds it; and, by
    // the loop's predicate's position, 1 + the position of its last Exit
    // that stands alone (0: none).
    std::vector<const OpConnectDecoration*> head;
    std::vector<uint32_t> last_exit;
    if (!loops.empty()) {
      head.assign(n, nullptr);
      last_exit.assign(n, 0);
      for (const OpsConnectManager::Loop& l : loops) {
        flags[l.pred->pos()] |= kLoop;
        for (uint32_t p : l.head) {
          // In two heads: loops nested in a loop's head.
          if (head[p]) return false;
          head[p] = l.pred;
        }
      }
    }
    for (uint32_t i : _list.switches()) {
      OpConnectDecoration& sw = at(i);
      // A Switch that decides nothing, or depends on a port: not simple.
      if (sw.input_ops().size() < 2 || !sw.input_ops()[1] || !sw.unconditional()) return false;
      atom[i] = i;
      for (OpDecorationBase* o : sw.output_ops())
        if (o && is(*o, Kind::SwitchPort) && !o->input_ops().empty() && o->input_ops()[0] == &sw) atom[o->pos()] = i;
      for (OpDecorationBase* in : sw.input_ops())
        if (in && is(*in, Kind::LoopWait)) atom[in->pos()] = i;
      const OpConnectDecoration* pred = &_list.predicate_value(conn(sw.input_ops()[1]));
      // A conditional or loop in a loop's head: not simple.
      if (!head.empty() && head[i] && head[i] != pred) return false;
      block[i] = pred;
      flags[pred->pos()] |= kSwitched;
    }
    // What an op is in its block, as the layout makes its units: one of a
    // Switch's (with its LoopWait and companions), a head Merge of a loop,
    // another op of a loop's head, an op of port 0 or 1, a loop's back
    // edge; or an op that stands alone.
    enum Role : uint8_t { kAlone, kOfSwitch, kEntry, kHead, kPort0, kPort1, kBack };
    std::vector<uint8_t> role(n, kAlone);
    // The blocks of one predicate that share no op are blocks of their own,
    // each found by its first atom: an op joins the blocks of the ops it
    // reads there (all before it).
    std::vector<uint32_t> root(n);
    for (uint32_t i = 0; i < n; ++i) root[i] = i;
    auto find = [&](uint32_t a) {
      while (root[a] != a) a = root[a] = root[root[a]];
      return a;
    };
    // Of every gate map, by number: whether it never runs, whether it
    // names more than one predicate, and the first it names with its ports.
    struct MapFacts {
      const OpConnectDecoration* first = nullptr;
      unsigned bits = 0;
      bool never = false;
      bool more = false;
    };
    std::vector<MapFacts> maps(_list.gate_map_count());
    for (uint32_t g = 0; g < maps.size(); ++g) {
      const GateMap& m = _list.gate_map(g);
      maps[g].never = g != 0 && never(m);
      maps[g].more = m.size() > 1;
      if (!m.empty()) {
        maps[g].first = m.front().first;
        maps[g].bits = m.front().second;
      }
    }
    const uint32_t* const positions = _list.link_positions();
    std::size_t links = 0;
    for (uint32_t i = 0; i < n; ++i) {
      OpConnectDecoration& op = at(i);
      const Kind kind = op.kind();
      const MapFacts& facts = maps[op.gates_number()];
      if (facts.never) return false;
      if (atom[i] == kNoPos) atom[i] = i;
      const uint32_t a = atom[i];
      if (a != i || kind == Kind::Switch) {
        role[i] = kOfSwitch;
      } else {
        // Where it is placed: by its gates, an Exit's but for its loop's.
        const OpConnectDecoration* left = kind == Kind::Exit ? _list.exit_predicate(op) : nullptr;
        const OpConnectDecoration* by = nullptr;
        unsigned bits = 0;
        if (kind != Kind::Exit) {
          if (facts.more) return false;
          by = facts.first;
          bits = facts.bits;
        } else {
          for (const auto& [p, b] : op.gates()) {
            if (p == left) continue;
            if (by) return false;
            by = p;
            bits = b;
          }
        }
        if (!head.empty() && head[i]) {
          if (by) return false;
          block[i] = head[i];
          role[i] = kind == Kind::Merge && _list.is_loop_head(op) ? kEntry : kHead;
        } else if (by) {
          if ((bits != 1u && bits != 2u) || !(flags[by->pos()] & kSwitched)) return false;
          block[i] = by;
          role[i] = (flags[by->pos()] & kLoop) && back_edge(op) ? kBack : bits == 1u ? kPort0 : kPort1;
        } else if (left && !last_exit.empty()) {
          last_exit[left->pos()] = i + 1;
        }
      }
      // Its deps (as make_deps takes them), all before it.
      const bool merge = kind == Kind::Merge;
      const uint32_t* const inputs = positions + op.links_at();
      const uint32_t count = op.input_count();
      for (uint32_t k = 0; k < count; ++k) {
        const uint32_t d = inputs[k];
        if (d == DecList::kNone || (merge && _list.is_back_edge(op, k)) || (kind == Kind::Switch && k == 2)) continue;
        ++links;
        if (d >= i) return false;
        if (block[a] && block[atom[d]] == block[a]) {
          const uint32_t x = find(atom[d]);
          const uint32_t y = find(a);
          root[std::max(x, y)] = std::min(x, y);
        }
      }
    }
    // (More links than make_deps can number: it fails.)
    if (links >= kNoPos) return false;
    // Each block stands together, its ops in the order of their roles: a
    // loop's head Merges first, then the rest of its head and the Switches
    // of the block in any order, the ops of one port, those of the other,
    // a loop's back edges. Among the ops standing alone, a loop's Exits
    // follow it before any other op.
    enum Stage : uint8_t { kEntries, kHeads, kPorts, kBacks };
    uint32_t cur = kNoPos;
    Stage stage = kEntries;
    unsigned port = 0;
    bool second_port = false;
    // Whether the block has a Switch on its predicate.
    bool opened = false;
    // The loop last laid out, while only its Exits follow it.
    const OpConnectDecoration* left_loop = nullptr;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t a = atom[i];
      const OpConnectDecoration* b = block[a];
      if (!b) {
        if (cur != kNoPos) {
          if (!opened) return false;
          flags[cur] |= kClosed;
          cur = kNoPos;
        }
        const OpConnectDecoration* exit = is(at(i), Kind::Exit) ? _list.exit_predicate(at(i)) : nullptr;
        if (left_loop && exit != left_loop && last_exit[left_loop->pos()] > i + 1) return false;
        if (exit != left_loop) left_loop = nullptr;
        continue;
      }
      const uint32_t c = find(a);
      if (c != cur) {
        if (cur != kNoPos && !opened) return false;
        if (cur != kNoPos) flags[cur] |= kClosed;
        if (flags[c] & kClosed) return false;
        if (left_loop && last_exit[left_loop->pos()] > i) return false;
        left_loop = (flags[b->pos()] & kLoop) ? b : nullptr;
        cur = c;
        stage = kEntries;
        second_port = false;
        opened = false;
      }
      switch (static_cast<Role>(role[i])) {
        case kOfSwitch:
          // The ops of one Switch, one after the other.
          if (stage > kHeads || ((flags[a] & kBegun) && atom[i - 1] != a)) return false;
          flags[a] |= kBegun;
          stage = kHeads;
          opened = true;
          break;
        case kEntry:
          if (stage != kEntries) return false;
          break;
        case kHead:
          if (stage > kHeads) return false;
          stage = kHeads;
          break;
        case kPort0:
        case kPort1: {
          const unsigned bits = role[i] == kPort0 ? 1u : 2u;
          if (stage > kPorts) return false;
          if (stage < kPorts) {
            stage = kPorts;
            port = bits;
          } else if (bits != port) {
            if (second_port) return false;
            second_port = true;
            port = bits;
          }
          break;
        }
        case kBack:
          stage = kBacks;
          break;
        case kAlone:
          return false;
      }
    }
    return cur == kNoPos || opened;
  }

  // Whether a port's op of a loop is one of its back edges (last in it).
  static bool back_edge(OpConnectDecoration& op) {
    return is(op, Kind::NextIteration) ||
           (is(op, Kind::MergePort) && op.input_ops().size() == 1 && op.input_ops()[0] &&
            is(*ptr(op.input_ops()[0]), Kind::NextIteration));
  }

  // A map from list position to an index, on position-indexed tables that
  // live as long as the layout: an entry holds where its mark is the map's
  // stamp, so a new map costs nothing.
  struct FlatIndex {
    std::vector<uint32_t>& mark;
    std::vector<uint32_t>& val;
    uint32_t stamp;
    uint32_t find(uint32_t i) const { return mark[i] == stamp ? val[i] : kNoPos; }
    // Whether `i` was not in the map yet (then it maps to `v`).
    bool emplace(uint32_t i, uint32_t v) {
      if (mark[i] == stamp) return false;
      set(i, v);
      return true;
    }
    void set(uint32_t i, uint32_t v) {
      mark[i] = stamp;
      val[i] = v;
    }
  };
  FlatIndex flat_index(std::vector<uint32_t>& mark, std::vector<uint32_t>& val) {
    if (mark.size() != _n) {
      mark.assign(_n, 0);
      val.assign(_n, 0);
    }
    if (++_stamp == 0) {
      // Stamps ran out: every mark is cleared and they start again.
      std::fill(_local_mark.begin(), _local_mark.end(), 0);
      std::fill(_unit_mark.begin(), _unit_mark.end(), 0);
      _stamp = 1;
    }
    return FlatIndex{mark, val, _stamp};
  }

  // The positions of a unit's ops: a few in place, more in a vector.
  class UnitOps {
   public:
    void push_back(uint32_t i) {
      if (_n < kInPlace) {
        _in_place[_n++] = i;
        return;
      }
      if (_n == kInPlace) {
        // Room for a block of a few ops at once.
        _more.reserve(4 * kInPlace);
        _more.assign(_in_place, _in_place + kInPlace);
      }
      _more.push_back(i);
      ++_n;
    }
    const uint32_t* begin() const { return _n <= kInPlace ? _in_place : _more.data(); }
    const uint32_t* end() const { return begin() + _n; }
    uint32_t front() const { return *begin(); }

   private:
    static constexpr uint32_t kInPlace = 8;
    uint32_t _in_place[kInPlace] = {};
    uint32_t _n = 0;
    std::vector<uint32_t> _more;
  };

  // A Switch with the LoopWait before it and its companions; any other op
  // alone.
  struct Unit {
    UnitOps ops;  // positions, ascending
    // 0: a loop's head (before its body), 1: anywhere, 2: one port's ops
    // (`port`: not mixed with the other port's), 3: a loop's back edges
    // (last).
    int phase = 1;
    int port = -1;
    // A conditional or loop: the predicate its Switches read, and what its
    // Switches depend on.
    const OpConnectDecoration* pred = nullptr;
    GateMap context;
    bool loop = false;
    // One of the Switches of the block it stands in: every port's ops wait
    // for all of them (an op of a loop's body may read nothing of its
    // Switches).
    bool opens = false;
    // Holds a head Merge of the loop it stands in: the loop's back edges
    // jump to its head Merges, so they come before every other op of it.
    bool entry = false;
    uint32_t key() const { return ops.front(); }
  };

  OpConnectDecoration& at(uint32_t i) const { return _list.item(i); }
  static OpConnectDecoration& conn(OpDecorationBase* d) { return *static_cast<OpConnectDecoration*>(d); }

  // The ops `i` must follow: its inputs, but for a Merge's back edge and
  // a Switch's LoopWait (which stands right before it anyway).
  std::span<const uint32_t> deps(uint32_t i) const {
    return std::span<const uint32_t>(_deps.data() + _deps_at[i], _deps_at[i + 1] - _deps_at[i]);
  }
  // Every op's deps, taken once.
  void make_deps() {
    _deps_at.reserve(std::size_t{_n} + 1);
    _deps_at.push_back(0);
    // At most every op's inputs, taken at once.
    std::size_t inputs = 0;
    for (uint32_t i = 0; i < _n; ++i) inputs += at(i).input_count();
    _deps.reserve(inputs);
    for (uint32_t i = 0; i < _n; ++i) {
      OpConnectDecoration& op = at(i);
      const bool merge = is(op, Kind::Merge);
      const bool sw = is(op, Kind::Switch);
      const DecList inputs = op.input_ops();
      for (std::size_t k = 0; k < inputs.size(); ++k) {
        OpDecorationBase* in = inputs[k];
        if (!in) continue;
        if (merge && _list.is_back_edge(op, k)) continue;
        if (sw && k == 2) continue;
        _deps.push_back(static_cast<uint32_t>(in->pos()));
      }
      if (_deps.size() >= kNoPos) throw CompileError("[BUG] block order: too many links");
      _deps_at.push_back(static_cast<uint32_t>(_deps.size()));
    }
  }

  void make_atoms() {
    _atom.assign(_n, kNoPos);
    _pred.assign(_n, nullptr);
    _loop_pred.clear();
    for (uint32_t i = 0; i < _n; ++i) {
      OpConnectDecoration& sw = at(i);
      if (!is(sw, Kind::Switch) || sw.input_ops().size() < 2 || !sw.input_ops()[1]) continue;
      _atom[i] = i;
      _pred[i] = &_list.predicate_value(conn(sw.input_ops()[1]));
      for (OpDecorationBase* o : sw.output_ops())
        if (o && is(*o, Kind::SwitchPort) && !o->input_ops().empty() && o->input_ops()[0] == &sw)
          _atom[o->pos()] = i;
      for (OpDecorationBase* in : sw.input_ops())
        if (in && is(*in, Kind::LoopWait)) _atom[in->pos()] = i;
    }
    for (uint32_t i = 0; i < _n; ++i)
      if (_atom[i] == kNoPos) _atom[i] = i;
    for (const OpsConnectManager::Loop& l : _list.loops()) _loop_pred.insert(l.pred);
  }

  // Where an op is placed: by what it depends on; a Switch's LoopWait and
  // companions with the Switch; an op that never runs with the ops it reads.
  // Most ops are placed by their own gates, which are read where they are;
  // the other places are kept in _own.
  void make_placement() {
    static const GateMap kNowhere;
    _place.assign(_n, &kNowhere);
    // The ops placed by others (a Switch's companions, the ops that never
    // run), by position: only their places change below.
    std::vector<uint32_t> placed_by_others;
    for (uint32_t i = 0; i < _n; ++i) {
      const OpConnectDecoration& op = at(i);
      const bool never = op.never_runs();
      if (_atom[i] != i || never) placed_by_others.push_back(i);
      if (never) continue;
      _place[i] = &op.gates();
      // An Exit stands after its loop, with what reads it.
      if (const OpConnectDecoration* left = _list.exit_predicate(at(i))) {
        GateMap& own = _own.emplace_back(op.gates());
        own.erase(std::remove_if(own.begin(), own.end(), [&](const auto& e) { return e.first == left; }), own.end());
        _place[i] = &own;
      }
    }
    GateMap g;
    for (std::size_t pass = 0;; ++pass) {
      if (pass > _n + 2) throw CompileError("[BUG] block order: placement does not settle");
      bool changed = false;
      for (uint32_t i : placed_by_others) {
        if (_atom[i] != i) {
          if (*_place[_atom[i]] != *_place[i]) {
            _place[i] = _place[_atom[i]];
            changed = true;
          }
        } else {
          g.clear();
          for (uint32_t d : deps(i))
            for (const auto& [p, bits] : *_place[d])
              if (gate_of(g, p) == 0u) g.emplace_back(p, bits);
          if (g != *_place[i]) {
            _place[i] = &_own.emplace_back(g);
            changed = true;
          }
        }
      }
      if (!changed) break;
    }
  }

  // What each atom of one units_of is placed by beyond its context, one
  // after the other: atom a's from at[a] to at[a + 1].
  struct Extras {
    GateMap items;
    std::vector<uint32_t> at;
    std::span<const GateMap::value_type> operator[](std::size_t a) const {
      return std::span<const GateMap::value_type>(items.data() + at[a], at[a + 1] - at[a]);
    }
  };
  // What `i` is placed by beyond `context`, appended to `out`.
  void extra(uint32_t i, const GateMap& context, GateMap& out) const {
    for (const auto& [p, bits] : *_place[_atom[i]])
      if (gate_of(context, p) != bits) out.emplace_back(p, bits);
  }

  std::string switch_name(const OpConnectDecoration* pred) const {
    const OpConnectDecoration* sw = _list.switch_on(pred);
    return sw ? sw->name() : pred->name();
  }

  // Of `candidates`, the predicates whose Switches open a block here and
  // lie upstream of atom `a` over atoms inside blocks here (`more` not
  // empty); when there are none, the loops among them; else all of them.
  std::vector<const OpConnectDecoration*> opened_above(std::size_t a,
                                                       const std::vector<const OpConnectDecoration*>& candidates,
                                                       const std::vector<uint32_t>& atoms,
                                                       const FlatIndex& local,
                                                       const Extras& more, const std::vector<char>& opens,
                                                       const std::vector<uint32_t>& members) const {
    std::unordered_map<uint32_t, std::vector<uint32_t>> ops_of;  // atom -> its ops among `members`
    for (uint32_t i : members) ops_of[_atom[i]].push_back(i);
    std::vector<const OpConnectDecoration*> found;
    std::vector<char> seen(atoms.size(), 0);
    std::vector<std::size_t> stack{a};
    seen[a] = 1;
    while (!stack.empty()) {
      const std::size_t cur = stack.back();
      stack.pop_back();
      for (uint32_t i : ops_of[atoms[cur]])
        for (uint32_t d : deps(i)) {
          const uint32_t up = local.find(_atom[d]);
          if (up == kNoPos || seen[up]) continue;
          seen[up] = 1;
          if (opens[up]) {
            const OpConnectDecoration* p = _pred[atoms[up]];
            if (std::find(candidates.begin(), candidates.end(), p) != candidates.end() &&
                std::find(found.begin(), found.end(), p) == found.end())
              found.push_back(p);
          } else if (!more[up].empty()) {
            stack.push_back(up);
          }
        }
    }
    if (!found.empty()) return found;
    // A value enters a conditional only through its Switches; an op of a
    // loop's body may read nothing of the loop (it runs there because all it
    // feeds does).
    for (const OpConnectDecoration* p : candidates)
      if (_loop_pred.count(p)) found.push_back(p);
    return found.empty() ? candidates : found;
  }

  // The units of `members` (ascending positions), all of which depend on
  // at least `context`, appended to `units`: single ops and Switches that
  // belong here, and one unit per conditional or loop whose Switches belong
  // here. Its tables are the layout's, kept from call to call (it calls
  // nothing that takes them).
  void units_of(const std::vector<uint32_t>& members, const GateMap& context, std::vector<Unit>& units) {
    // Ops that are no Switch (nor one's companion) and are placed by
    // `context` alone are units of their own, in order: a branch of plain
    // ops takes no more.
    bool plain = true;
    for (std::size_t k = 0; k < members.size() && plain; ++k) {
      const uint32_t a = _atom[members[k]];
      plain = !_pred[a] && needs_all_of(context, *_place[a]);
    }
    if (plain) {
      units.reserve(units.size() + members.size());
      for (uint32_t i : members) units.emplace_back().ops.push_back(i);
      return;
    }
    FlatIndex local = flat_index(_local_mark, _local_val);  // atom -> index in `atoms`
    std::vector<uint32_t>& atoms = _atoms;
    atoms.clear();
    for (uint32_t i : members)
      if (local.emplace(_atom[i], static_cast<uint32_t>(atoms.size()))) atoms.push_back(_atom[i]);
    const std::size_t m = atoms.size();
    Extras& more = _more;
    more.items.clear();
    more.at.assign(1, 0);
    for (std::size_t a = 0; a < m; ++a) {
      extra(atoms[a], context, more.items);
      if (more.items.size() >= kNoPos) throw CompileError("[BUG] block order: too many gates");
      more.at.push_back(static_cast<uint32_t>(more.items.size()));
    }
    // Loops whose Switches stand here, and the atoms of their heads: a
    // head goes with its loop, whatever conditionals or loops it holds.
    std::vector<const OpsConnectManager::Loop*>& loops_here = _loops_here;
    loops_here.clear();
    for (std::size_t a = 0; a < m; ++a) {
      const OpConnectDecoration* pred = _pred[atoms[a]];
      if (!pred || !more[a].empty() || gate_of(context, pred) != 0u || !_loop_pred.count(pred)) continue;
      const OpsConnectManager::Loop* l = _list.loop_of(pred);
      if (l && std::find(loops_here.begin(), loops_here.end(), l) == loops_here.end()) loops_here.push_back(l);
    }
    std::vector<const OpConnectDecoration*>& head_of = _head_of;
    head_of.assign(m, nullptr);
    std::size_t heads = 0;
    for (const OpsConnectManager::Loop* l : loops_here) heads += l->head.size();
    if (heads != 0 && heads <= 4 * m) {
      // The heads are marked by position, the first of the loops last.
      if (_held_mark.size() != _n) {
        _held_mark.assign(_n, 0);
        _held_val.assign(_n, 0);
      }
      if (++_held_stamp == 0) {
        std::fill(_held_mark.begin(), _held_mark.end(), 0);
        _held_stamp = 1;
      }
      for (std::size_t k = loops_here.size(); k-- > 0;)
        for (uint32_t p : loops_here[k]->head)
          if (_pred[p] != loops_here[k]->pred) {
            _held_mark[p] = _held_stamp;
            _held_val[p] = static_cast<uint32_t>(k);
          }
      for (std::size_t a = 0; a < m; ++a)
        if (_held_mark[atoms[a]] == _held_stamp) head_of[a] = loops_here[_held_val[atoms[a]]]->pred;
    } else {
      for (std::size_t a = 0; a < m && !loops_here.empty(); ++a)
        for (const OpsConnectManager::Loop* l : loops_here)
          if (!head_of[a] && _pred[atoms[a]] != l->pred && l->holds(atoms[a])) head_of[a] = l->pred;
    }
    // Predicates whose Switches stand here.
    std::vector<const OpConnectDecoration*>& here = _here;
    here.clear();
    std::vector<char>& opens = _opens;
    opens.assign(m, 0);
    for (std::size_t a = 0; a < m; ++a) {
      const OpConnectDecoration* pred = _pred[atoms[a]];
      if (!pred || !more[a].empty() || gate_of(context, pred) != 0u || head_of[a]) continue;
      opens[a] = 1;
      if (std::find(here.begin(), here.end(), pred) == here.end()) here.push_back(pred);
    }
    // Which block each atom goes into.
    std::vector<const OpConnectDecoration*>& block = _block;
    block.assign(m, nullptr);
    for (std::size_t a = 0; a < m; ++a) {
      if (opens[a] || head_of[a]) {
        block[a] = opens[a] ? _pred[atoms[a]] : head_of[a];
        continue;
      }
      if (more[a].empty()) continue;
      std::vector<const OpConnectDecoration*>& chosen = _chosen;
      chosen.clear();
      for (const auto& [p, bits] : more[a])
        if (std::find(here.begin(), here.end(), p) != here.end()) chosen.push_back(p);
      if (chosen.empty())
        throw CompileError("[ERROR] op " + at(atoms[a]).name() + " cannot be placed in a block of Switch " +
                           switch_name(more[a].front().first) + ": no Switch on its predicate runs before it there");
      // Conditionals on two predicates stand here, one of them nested in a
      // block of the other further in (a predicate may open a block here and
      // another one inside a block of the other predicate): the op belongs
      // to the block whose Switches it reads through.
      if (chosen.size() > 1) chosen = opened_above(a, chosen, atoms, local, more, opens, members);
      if (chosen.size() != 1)
        throw CompileError("[ERROR] op " + at(atoms[a]).name() +
                           " depends on two conditionals that do not nest: Switch " + switch_name(chosen[0]) +
                           " and Switch " + switch_name(chosen[1]));
      block[a] = chosen.front();
    }
    // Blocks of one predicate that share no op are blocks of their own.
    std::vector<std::size_t>& root = _root;
    root.resize(m);
    for (std::size_t a = 0; a < m; ++a) root[a] = a;
    auto find = [&](std::size_t a) {
      while (root[a] != a) a = root[a] = root[root[a]];
      return a;
    };
    for (uint32_t i : members) {
      const std::size_t a = local.find(_atom[i]);
      if (!block[a]) continue;
      for (uint32_t d : deps(i)) {
        const uint32_t up = local.find(_atom[d]);
        if (up != kNoPos && block[up] == block[a]) root[find(up)] = find(a);
      }
    }
    const std::size_t first_unit = units.size();
    // At most one unit per atom: made in place, never moved.
    units.reserve(first_unit + m);
    std::vector<std::size_t>& unit_of_root = _unit_of_root;
    unit_of_root.assign(m, SIZE_MAX);
    std::vector<std::size_t>& unit_of_atom = _unit_of_atom;
    unit_of_atom.resize(m);
    for (std::size_t a = 0; a < m; ++a) {
      if (!block[a]) {
        unit_of_atom[a] = units.size();
        units.emplace_back();
        continue;
      }
      std::size_t& unit = unit_of_root[find(a)];
      if (unit == SIZE_MAX) {
        unit = units.size();
        units.emplace_back();
        units.back().pred = block[a];
        units.back().context = context;
        units.back().loop = _loop_pred.count(block[a]) != 0;
      }
      unit_of_atom[a] = unit;
    }
    for (uint32_t i : members) units[unit_of_atom[local.find(_atom[i])]].ops.push_back(i);
    std::vector<char>& has_switch = _has_switch;
    has_switch.assign(units.size() - first_unit, 0);
    for (std::size_t a = 0; a < m; ++a)
      if (opens[a]) has_switch[unit_of_atom[a] - first_unit] = 1;
    for (std::size_t u = first_unit; u < units.size(); ++u)
      if (units[u].pred && !has_switch[u - first_unit])
        throw CompileError("[ERROR] op " + at(units[u].ops.front()).name() + " cannot be placed in a block of Switch " +
                           switch_name(units[u].pred) + ": no Switch on its predicate runs before it there");
  }

  // The ops of a conditional or loop, in order, appended to `out`.
  void inside(const Unit& block, std::vector<uint32_t>& out) {
    Level& s = level();
    s.ports[0].clear();
    s.ports[1].clear();
    s.head.clear();
    s.units.clear();
    // Read only here, before the units' order is worked out (which takes
    // the table again).
    FlatIndex unit_of_atom = flat_index(_unit_mark, _unit_val);
    for (uint32_t i : block.ops) {
      const uint32_t a = _atom[i];
      const unsigned bits = gate_of(*_place[a], block.pred);
      if (bits == 1u || bits == 2u) {
        s.ports[bits - 1].push_back(i);
        continue;
      }
      if (block.loop && _pred[a] != block.pred) {
        s.head.push_back(i);
        continue;
      }
      uint32_t u = unit_of_atom.find(a);
      if (u == kNoPos) {
        // The block's Switches anywhere in it.
        u = static_cast<uint32_t>(s.units.size());
        unit_of_atom.set(a, u);
        s.units.emplace_back();
        s.units.back().opens = _pred[a] == block.pred;
      }
      s.units[u].ops.push_back(i);
    }
    // A loop's head before its body, its conditionals and loops as blocks.
    if (!s.head.empty()) {
      const std::size_t from = s.units.size();
      units_of(s.head, block.context, s.units);
      for (std::size_t k = from; k < s.units.size(); ++k) {
        Unit& u = s.units[k];
        u.phase = 0;
        u.entry = !u.pred && is(at(u.ops.front()), Kind::Merge) && _list.is_loop_head(at(u.ops.front()));
      }
    }
    for (int k = 0; k < 2; ++k) {
      if (s.ports[k].empty()) continue;
      s.context = block.context;
      s.context.emplace_back(block.pred, k == 0 ? 1u : 2u);
      const std::size_t from = s.units.size();
      units_of(s.ports[k], s.context, s.units);
      for (std::size_t j = from; j < s.units.size(); ++j) {
        Unit& u = s.units[j];
        u.phase = 2;
        u.port = k;
        if (block.loop && !u.pred && (is(at(u.ops.front()), Kind::NextIteration) ||
                                      (is(at(u.ops.front()), Kind::MergePort) &&
                                       at(u.ops.front()).input_ops().size() == 1 && at(u.ops.front()).input_ops()[0] &&
                                       is(*ptr(at(u.ops.front()).input_ops()[0]), Kind::NextIteration))))
          u.phase = 3;
      }
    }
    arrange(s.units, &block, out);
  }

  // Which units may come next, by their phases: a loop's head Merges
  // first, its head before the ports, the Switches of a block before its
  // ports' ops, one port's ops together, a loop's back edges last.
  struct Rules {
    std::size_t left[4] = {0, 0, 0, 0};
    std::size_t port_left[2] = {0, 0};
    std::size_t switches_left = 0;
    std::size_t entries_left = 0;
    int open_port = -1;
    explicit Rules(const std::vector<Unit>& units) {
      for (const Unit& u : units) {
        ++left[u.phase];
        if (u.opens) ++switches_left;
        if (u.entry) ++entries_left;
        if (u.phase == 2) ++port_left[u.port];
      }
    }
    bool allowed(const Unit& x) const {
      if (entries_left != 0 && !x.entry) return false;
      if (x.phase == 2 && (left[0] != 0 || switches_left != 0 || (open_port != -1 && open_port != x.port)))
        return false;
      return x.phase != 3 || (left[0] + left[1] + left[2]) == 0;
    }
    void place(const Unit& x) {
      --left[x.phase];
      if (x.opens) --switches_left;
      if (x.entry) --entries_left;
      if (x.phase == 2) open_port = --port_left[x.port] == 0 ? -1 : x.port;
    }
  };

  // The loop whose Exit `x` is (null: none, or a block).
  const OpConnectDecoration* exit_of(const Unit& x) const {
    return x.pred ? nullptr : _list.exit_predicate(at(x.ops.front()));
  }

  // Whether arrange would choose the units by their keys alone; then
  // `order` holds them so. They must stand in a few runs of ascending keys
  // (a block's Switches, its head, its ports' ops), each unit's producers
  // before it, each allowed when its turn comes, and no Exit of a loop just
  // placed waiting further on. `rank`: scratch.
  bool in_order_already(const std::vector<Unit>& units, const FlatIndex& unit_of, std::vector<uint32_t>& order,
                        std::vector<uint32_t>& rank) const {
    const auto m = static_cast<uint32_t>(units.size());
    order.resize(m);
    for (uint32_t u = 0; u < m; ++u) order[u] = u;
    // Each later run merged into the ones before it: a few passes at most.
    auto by_key = [&units](uint32_t a, uint32_t b) { return units[a].key() < units[b].key(); };
    uint32_t runs = 1;
    for (uint32_t u = 1; u < m; ++u) {
      if (units[u - 1].key() < units[u].key()) continue;
      if (++runs > 4) return false;
      uint32_t end = u + 1;
      while (end < m && units[end - 1].key() < units[end].key()) ++end;
      rank.resize(end);
      std::merge(order.begin(), order.begin() + u, order.begin() + u, order.begin() + end, rank.begin(), by_key);
      std::copy(rank.begin(), rank.begin() + end, order.begin());
      u = end - 1;
    }
    // A unit's place in `order` (its own number while it stands in order).
    if (runs > 1) {
      rank.resize(m);
      for (uint32_t r = 0; r < m; ++r) rank[order[r]] = r;
    }
    auto place_of = [&](uint32_t u) { return runs > 1 ? rank[u] : u; };
    Rules rules(units);
    const OpConnectDecoration* left_loop = nullptr;
    for (uint32_t r = 0; r < m; ++r) {
      const Unit& x = units[order[r]];
      for (uint32_t i : x.ops)
        for (uint32_t d : deps(i))
          if (const uint32_t f = unit_of.find(d); f != kNoPos && place_of(f) > r) return false;
      if (!rules.allowed(x)) return false;
      const OpConnectDecoration* exit = exit_of(x);
      if (left_loop && exit != left_loop)
        for (uint32_t v = r + 1; v < m; ++v)
          if (exit_of(units[order[v]]) == left_loop) return false;
      rules.place(x);
      left_loop = x.pred ? (x.loop ? x.pred : nullptr) : (exit == left_loop ? left_loop : nullptr);
    }
    return true;
  }

  // The ops of a unit that is no block, appended to `out` (which has room
  // for every op of the list).
  static void append(const Unit& x, std::vector<uint32_t>& out) {
    for (uint32_t i : x.ops) out.push_back(i);
  }

  // The units in an order their producers allow, each as early as its
  // first op stood, with the rules of their phases, appended to `out`.
  void arrange(std::vector<Unit>& units, const Unit* block, std::vector<uint32_t>& out) {
    Level& s = level();
    ++_depth;
    struct Leave {
      uint32_t& depth;
      ~Leave() { --depth; }
    } leave{_depth};
    const auto m = static_cast<uint32_t>(units.size());
    // Read only here, before any block's inside is laid out (which takes
    // the table again).
    FlatIndex unit_of = flat_index(_unit_mark, _unit_val);
    for (uint32_t u = 0; u < m; ++u)
      for (uint32_t i : units[u].ops) unit_of.set(i, u);
    // Units whose keys give the order chosen below (a list in block form)
    // are taken by key.
    if (in_order_already(units, unit_of, s.order, s.rank)) {
      for (uint32_t u : s.order) {
        Unit& x = units[u];
        if (x.pred)
          inside(x, out);
        else
          append(x, out);
      }
      return;
    }
    // The units each unit reads from, once each; then, per unit, those
    // that read from it (from cons_at[u] to cons_at[u + 1] in cons).
    std::vector<uint32_t>& waiting = s.waiting;
    waiting.assign(m, 0);
    s.cons_at.assign(std::size_t{m} + 1, 0);
    s.edges.clear();
    for (uint32_t u = 0; u < m; ++u) {
      s.from.clear();
      for (uint32_t i : units[u].ops)
        for (uint32_t d : deps(i)) {
          const uint32_t f = unit_of.find(d);
          if (f != kNoPos && f != u) s.from.push_back(f);
        }
      if (s.from.size() > 1) {
        std::sort(s.from.begin(), s.from.end());
        s.from.erase(std::unique(s.from.begin(), s.from.end()), s.from.end());
      }
      for (uint32_t f : s.from) {
        s.edges.emplace_back(f, u);
        ++s.cons_at[f + 1];
      }
      waiting[u] = static_cast<uint32_t>(s.from.size());
    }
    for (uint32_t u = 0; u < m; ++u) s.cons_at[u + 1] += s.cons_at[u];
    s.cons.resize(s.edges.size());
    s.from.assign(s.cons_at.begin(), s.cons_at.end() - 1);
    for (const auto& [f, u] : s.edges) s.cons[s.from[f]++] = u;
    Rules rules(units);
    auto allowed = [&rules](const Unit& x) { return rules.allowed(x); };
    // The loop whose block was placed last, while only its Exits follow it.
    const OpConnectDecoration* left_loop = nullptr;
    std::vector<char>& done = s.done;
    done.assign(m, 0);
    // The units whose producers are placed, (key, unit): a heap whose top
    // is the least.
    std::vector<std::pair<uint32_t, uint32_t>>& ready = s.ready;
    ready.clear();
    constexpr auto after = std::greater<std::pair<uint32_t, uint32_t>>();
    auto make_ready = [&](uint32_t u) {
      ready.emplace_back(units[u].key(), u);
      std::push_heap(ready.begin(), ready.end(), after);
    };
    for (uint32_t u = 0; u < m; ++u)
      if (waiting[u] == 0) make_ready(u);
    for (std::size_t emitted = 0; emitted < m; ++emitted) {
      std::size_t best = m;
      // A loop's Exits right after it: control leaves the loop into them.
      if (left_loop) {
        s.stash.assign(ready.begin(), ready.end());
        std::sort(s.stash.begin(), s.stash.end());
        for (auto it = s.stash.begin(); it != s.stash.end() && best == m; ++it) {
          const Unit& x = units[it->second];
          if (!x.pred && _list.exit_predicate(at(x.ops.front())) == left_loop && allowed(x)) best = it->second;
        }
        if (best != m) {
          ready.erase(std::find(ready.begin(), ready.end(), std::pair<uint32_t, uint32_t>(units[best].key(), best)));
          std::make_heap(ready.begin(), ready.end(), after);
        }
      }
      // Else the first ready unit by key that may come now; those passed
      // over stay ready.
      if (best == m) {
        s.stash.clear();
        while (!ready.empty() && best == m) {
          std::pop_heap(ready.begin(), ready.end(), after);
          const std::pair<uint32_t, uint32_t> r = ready.back();
          ready.pop_back();
          if (allowed(units[r.second]))
            best = r.second;
          else
            s.stash.push_back(r);
        }
        for (const auto& r : s.stash) {
          ready.push_back(r);
          std::push_heap(ready.begin(), ready.end(), after);
        }
      }
      if (best == m) {
        std::size_t first = m;
        for (std::size_t u = 0; u < m; ++u)
          if (!done[u] && (first == m || units[u].key() < units[first].key())) first = u;
        const OpConnectDecoration* pred = block ? block->pred : units[first].pred;
        std::string sw = pred ? switch_name(pred) : std::string();
        throw CompileError("[ERROR] op " + at(units[first].ops.front()).name() +
                           " cannot be placed in nested blocks of conditionals and loops" +
                           (sw.empty() ? std::string() : " around Switch " + sw));
      }
      Unit& x = units[best];
      done[best] = 1;
      rules.place(x);
      if (x.pred) {
        inside(x, out);
        left_loop = x.loop ? x.pred : nullptr;
      } else {
        if (_list.exit_predicate(at(x.ops.front())) != left_loop) left_loop = nullptr;
        append(x, out);
      }
      for (uint32_t k = s.cons_at[best]; k < s.cons_at[best + 1]; ++k)
        if (const uint32_t c = s.cons[k]; --waiting[c] == 0) make_ready(c);
    }
  }

  void check_order(const std::vector<uint32_t>& order) const {
    if (order.size() != _n) throw CompileError("[BUG] block order: " + std::to_string(order.size()) + " of " + std::to_string(_n) + " ops placed");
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
  [[noreturn]] void not_before(uint32_t i, uint32_t d) const {
    throw CompileError("[ERROR] op " + at(i).name() + " would run before op " + at(d).name() +
                       ", which it reads: the graph's control flow cannot be laid out in order");
  }

  OpsConnectManager& _list;
  const uint32_t _n;
  std::vector<uint32_t> _atom;                          // position -> its Switch's, or its own
  std::vector<const OpConnectDecoration*> _pred;        // Switch position -> its predicate
  std::unordered_set<const OpConnectDecoration*> _loop_pred;
  // position -> where it is placed
  std::vector<const GateMap*> _place;
  std::deque<GateMap> _own;
  // deps(i): _deps from _deps_at[i] to _deps_at[i + 1].
  std::vector<uint32_t> _deps;
  std::vector<uint32_t> _deps_at;
  // Position-indexed scratch tables, valid where the mark is the current
  // stamp: units_of's atom -> index in its atoms, arrange's op -> its unit.
  std::vector<uint32_t> _local_mark, _local_val;
  std::vector<uint32_t> _unit_mark, _unit_val;
  uint32_t _stamp = 0;
  // units_of's heads of the loops that stand here: position -> the first
  // of them whose head holds it, where the mark is _held_stamp.
  std::vector<uint32_t> _held_mark, _held_val;
  uint32_t _held_stamp = 0;
  // units_of's tables, by atom index.
  std::vector<uint32_t> _atoms;
  Extras _more;
  std::vector<const OpsConnectManager::Loop*> _loops_here;
  std::vector<const OpConnectDecoration*> _head_of, _here, _block, _chosen;
  std::vector<char> _opens, _has_switch;
  std::vector<std::size_t> _root, _unit_of_root, _unit_of_atom;
  // The tables of one depth of nested blocks: a block's inside and the
  // arrange it ends with take those of its depth, the blocks within it the
  // next depth's. Kept from block to block.
  struct Level {
    std::vector<uint32_t> ports[2];
    std::vector<uint32_t> head;
    std::vector<Unit> units;
    GateMap context;
    std::vector<uint32_t> waiting, cons_at, cons, from, order, rank;
    std::vector<std::pair<uint32_t, uint32_t>> edges;
    std::vector<char> done;
    std::vector<std::pair<uint32_t, uint32_t>> ready, stash;
  };
  std::deque<Level> _levels;
  uint32_t _depth = 0;
  Level& level() {
    if (_depth == _levels.size()) _levels.emplace_back();
    return _levels[_depth];
  }
};

}  // namespace

bool block_form_at_once(OpsConnectManager& list) { return BlockLayout(list).kept_as_is(); }

std::vector<uint32_t> block_layout(OpsConnectManager& list) { return BlockLayout(list).run(); }

std::unique_ptr<OpsConnectManager> block_order(OpList& ops) {
  bool any_switch = false;
  for (std::size_t i = 0; i < ops.size() && !any_switch; ++i) {
    if (i + kAhead < ops.size()) fetch_head(ops[i + kAhead].get());
    any_switch = ops[i]->type() == kSwitch;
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
  list.reset();
  OpList out;
  out.reserve(ops.size());
  for (uint32_t i : order) out.push_back(ops[i]);
  ops = std::move(out);
  return nullptr;
}

}  // namespace quarlix
