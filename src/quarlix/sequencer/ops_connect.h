// The sequencer: after every command of a compile is written, it decides for
// every op which op runs after it and links the op's last command there.
//
// The work happens on decorations, one per op of the pipeline's op list,
// linked to each other as the ops are. Every acyclic Merge labels the ops that
// feed it (-1 for its input 0, +1 for its input 1), up to the Switch where the
// branches start (the labels are kept for inspection; the ports below decide
// where control goes). A Switch passes control to itself; loops jump
// back from their NextIteration; the op feeding an Exit passes control to it;
// crossing jumps of nested loops are rearranged.
//
// Switches keep their branches apart as well: an op that runs only when a
// Switch's predicate picks port k (it depends on that port, as TensorFlow's
// dead branches do) never passes control to an op that runs only when the
// same predicate picks the other port. All Switches reading one predicate
// decide alike. So a port whose branch is empty (nothing reads it, as the
// port 0 of a loop variable whose Exit was pruned) goes on with the first
// later op that does not need the other port: in a loop, the next Switch of
// the loop, which takes the same port again, and after the last one what
// follows the loop. The program starts at the first op that runs (through a
// constant Switch into the taken branch), which need not be the first
// command written.
//
// Predicates are told apart by the value they carry: a Switch reading a
// predicate through Identity, Enter, LoopCond or StopGradient ops, or through
// a port of another Switch (which passes that Switch's data on), decides by
// the op at the end of that chain. A loop is left once, whenever it was
// entered: what reads an Exit depends on what the loop depends on, not on
// the loop's predicate. A Merge depends on what either of its inputs depends on, which
// must be expressible as ports of predicates; an input that never runs (it
// needs both ports of one predicate) counts for nothing. A LoopWait depends
// on what its Switch depends on, a division's reciprocal step (Div_1) on
// what its division does. An op that feeds only ops of a loop's body
// (it reads only values from outside the loop, taken in by Enter ops) runs
// in that body too; an Enter stays outside the loop it takes its value into.
//
// The sequencer needs an op list in which every conditional and every loop
// is one block (block_order makes one); every link it chooses is checked
// before it is written: an op passes control only to an op that runs
// whenever it runs, over ops that cannot run then. A graph for which that
// fails is refused with "[ERROR] ...".
//
// Every walk is iterative and bounded: upstream walks remember, per walk,
// the ops they have walked from; chains and chases that come back to an op
// they already passed (a chain: that pass more ops than the list holds)
// fail with "[BUG] ...".
//
// The passes that do this work are a file each: passes.h lists them, and
// first says what the sequencer's own words (gates, ports, atoms, blocks,
// the chase, ...) mean.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <memory_resource>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarlix/ops/core/ops_base.h"
#include "quarlix/sequencer/decorations.h"

namespace quarlix {

// The labels of one op for one Merge: -1, +1 or both, in order of arrival.
class MergeLabels {
 public:
  MergeLabels() = default;
  MergeLabels(std::initializer_list<int> labels) {
    for (int label : labels) push_back(label);
  }
  std::size_t size() const { return _n; }
  bool empty() const { return _n == 0; }
  int operator[](std::size_t k) const { return _labels[k]; }
  const int* begin() const { return _labels; }
  const int* end() const { return _labels + _n; }
  // A third label fails with "[BUG] ...".
  void push_back(int label) {
    if (_n == 2) third_label();
    _labels[_n++] = label;
  }
  bool operator==(const MergeLabels&) const = default;

 private:
  [[noreturn]] static void third_label();
  int _labels[2] = {0, 0};
  uint32_t _n = 0;
};

// Branch labels of one op: the list position of a Merge -> the op's labels
// for it. Ordered by position, which is the order the Merges label in. A
// manager keeps its ops' maps in memory of its own, released all at once.
using LabelMap = std::pmr::vector<std::pair<uint32_t, MergeLabels>>;

class OpConnectDecoration;
class OpsConnectManager;
// The ports an op depends on: root predicate of a Switch -> bit 1 (port 0),
// bit 2 (port 1), or both (the op never runs). An op runs only when every
// predicate it lists picks a port it depends on.
using GateMap = std::vector<std::pair<const OpConnectDecoration*, unsigned>>;

class OpConnectDecoration : public OpDecorationBase {
 public:
  // The op types the sequencer tells apart, read once from the op.
  enum class Kind : uint8_t {
    Other,
    Switch,
    SwitchPort,
    Merge,
    MergePort,
    Identity,
    NextIteration,
    Exit,
    LoopWait,
    Enter,
    LoopCond,
    StopGradient,
    DivReciprocal
  };
  Kind kind() const { return static_cast<Kind>(_kind); }
  // The decoration of the entry at `pos`, whose kind was read already.
  OpConnectDecoration(const OpsConnectManager& list, std::size_t pos, Kind kind);

  // The stored mapping itself.
  inline LabelMap& mutex_label();
  inline const LabelMap& mutex_label() const;
  void set_mutex_label(LabelMap label) { mutex_label() = std::move(label); }
  inline OpConnectDecoration* next_exec_op() const;
  // `in_order`: chosen as the first later op that does not run apart from
  // this one (not a jump). `next_op` is a decoration of the same manager.
  void set_next_exec_op(OpConnectDecoration* next_op, bool in_order = false);

  // Whether this op and `op` lie on different branches of one Merge: for a
  // Merge both carry, each carries exactly one label and the two differ.
  bool is_label_conflicted(const OpConnectDecoration& op) const;
  // Whether this op and `op` depend on different ports of one predicate.
  bool is_gate_conflicted(const OpConnectDecoration& op) const;
  // Control never passes between them. The ports the ops depend on decide;
  // a Merge's labels also fall on ops that run whatever the predicate is
  // (an op upstream of one branch only), so they do not.
  bool runs_apart_from(const OpConnectDecoration& op) const { return is_gate_conflicted(op); }
  // Without gates an op runs apart from no op at all (an op that never runs
  // has gates).
  bool unconditional() const { return _gates == 0; }
  // Whether the op needs both ports of one predicate: it never runs, and
  // runs apart from every op.
  inline bool never_runs() const;
  // Set by the manager (ops with equal gates share one map).
  inline const GateMap& gates() const;
  // The number of that map among the manager's (0: none).
  uint32_t gates_number() const { return _gates; }

  // Writes the chosen next executed op into the op: an op that wrote a
  // command gets the first op along the next-executed chain that wrote one
  // (a constant Switch is left through the output its predicate selects), or
  // none.
  void set_raw_op();
  // The first op along the next-executed chain from `cand` (itself included)
  // that wrote a command, or null. An op passed on the way whose next op was
  // chosen in list order hands on the first later op that runs apart from
  // none of the ops passed, `from` included (when given).
  static OpConnectDecoration* first_with_command(OpConnectDecoration* cand,
                                                 const OpConnectDecoration* from = nullptr);

  // "<name> <index> -> <next name> <next index>\n" (or "None\n"), then the
  // label mapping as "{'m': [-1, 1]}" and "\n".
  std::string str() const;

 private:
  static const LabelMap kNoLabels;

  const OpsConnectManager& manager() const;
  // A chase within one branch, the chase's one fast path: from `from`,
  // whose gates are a map that runs, into its next op `cand` and on over
  // ops without command that carry that very map, each handing on to its
  // first later op that does not run apart from it (or jumping ahead), into
  // an op with a command that carries the map or none (`to`, null: none).
  // Every op passed over on the way runs apart from the map, and no step
  // learns a port, so none can fail. False when the chase is not of that
  // kind.
  static bool branch_chase(const OpConnectDecoration& from, OpConnectDecoration& cand, OpConnectDecoration*& to);
  // The chase of first_with_command without its fast paths, every step
  // checked.
  static OpConnectDecoration* checked_chase(OpConnectDecoration* cand, const OpConnectDecoration* from);
  // Fails with "[BUG] ..." unless the checked chase from `from` into `cand`
  // reaches `to` (null: the end), which the fast path `path` found.
  // Sanitizer builds check every fast path's answer so.
  static void check_fast_path(const OpConnectDecoration& from, OpConnectDecoration* cand,
                              const OpConnectDecoration* to, const char* path);
  // The rest of set_raw_op (out of line).
  [[gnu::noinline]] void link_by_chase(OpConnectDecoration* next);

  // The op's Kind (a byte of its own: it is read far more often than the
  // marks beside it).
  uint8_t _kind = 0;
  // The chase that last passed this op (first_with_command).
  mutable uint32_t _chase : 23 = 0;
  uint32_t _in_order : 1 = 0;
  // Position of the next executed op in the manager's list, or kNone.
  uint32_t _next = kNone;
  // The op's gate map: its number among the manager's maps (0: none).
  uint32_t _gates = 0;
  // The op's labels (0: none yet). While they only grow at their end, as
  // the Merges label in list order, they are chained in the manager's store
  // of labels: kChained and the number of their last entry there. Else 1 +
  // the number of their map among the manager's label maps, made when they
  // are read or change otherwise.
  mutable uint32_t _labels = 0;

  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr uint32_t kChained = uint32_t{1} << 31;
  friend class OpsConnectManager;
};

// The text of a label mapping, each Merge by its name in `list`:
// {'name': [-1], 'other': [-1, 1]}.
std::string label_map_text(const LabelMap& labels, const OpsDecManagerBase& list);


// Ports by the position of their predicate in a list, each looked up at
// once; a new round forgets them all at once (for the linking chase and
// is_gate_conflicted, on long maps).
class PortMarks {
 public:
  // Forgets every mark, for predicates at positions below `n`.
  void new_round(std::size_t n) {
    if (_marks.size() != n || _round == kLastRound) {
      _marks.assign(n, 0);
      _round = 0;
    }
    ++_round;
  }
  // The ports marked for the predicate at `pos` (0: none).
  unsigned at(std::size_t pos) const {
    const uint32_t m = _marks[pos];
    return m >> 2 == _round ? m & 3u : 0u;
  }
  void add(std::size_t pos, unsigned bits) { _marks[pos] = _round << 2 | at(pos) | bits; }

 private:
  static constexpr uint32_t kLastRound = (uint32_t{1} << 30) - 1;
  std::vector<uint32_t> _marks;
  uint32_t _round = 0;
};

// The entries of one gate map by the position of their predicate, for
// maps too long to scan for each lookup: `index` notes a map, `find` gives
// the place of a predicate's entry in it (kNoEntry: none), `note` a place
// added since. Noting a map forgets the one before in constant time.
class GateIndex {
 public:
  static constexpr uint32_t kNoEntry = UINT32_MAX;
  // Maps this long or longer are worth indexing for a lookup of each entry
  // of another map of that length.
  static constexpr std::size_t kLong = 8;
  void index(const GateMap& g) {
    if (++_now == 0) {
      std::fill(_stamp.begin(), _stamp.end(), 0u);
      _now = 1;
    }
    for (uint32_t k = 0; k < g.size(); ++k) note(g[k].first, k);
  }
  // The first entry of a predicate counts, as for gate_of.
  void note(const OpConnectDecoration* pred, uint32_t place) {
    const std::size_t p = pred->pos();
    if (p >= _stamp.size()) {
      _stamp.resize(p + 1, 0u);
      _place.resize(p + 1);
    }
    if (_stamp[p] == _now) return;
    _stamp[p] = _now;
    _place[p] = place;
  }
  uint32_t find(const OpConnectDecoration* pred) const {
    const std::size_t p = pred->pos();
    return p < _stamp.size() && _stamp[p] == _now ? _place[p] : kNoEntry;
  }

 private:
  std::vector<uint32_t> _stamp, _place;
  uint32_t _now = 0;
};

class OpsConnectManager : public OpsDecManagerBase {
 public:
  // `raw_op_list`: the pipeline's ops in program order (the caller's list,
  // unchanged while the manager lives).
  explicit OpsConnectManager(const OpList& raw_op_list);
  explicit OpsConnectManager(OpList&&) = delete;
  // The same for a list that holds the ops of the list of `first` in
  // another order (`order`: the position there of the op now at each
  // position), none of them changed since `first` was made: the links and
  // kinds are taken from `first` (which is read by position only) rather
  // than from the ops. As the constructor above when first's list held an
  // op twice or `order` is no reordering of it.
  OpsConnectManager(const OpList& raw_op_list, const OpsConnectManager& first, const std::vector<uint32_t>& order);
  OpsConnectManager(OpList&&, const OpsConnectManager&, const std::vector<uint32_t>&) = delete;

  // Labels, chooses every op's next executed op and writes the links into
  // the ops.
  void build_exec_sequence();
  // For a manager handed back by block_order: whether the list, and every
  // op's links and type, are still what the gates were worked out from; then
  // the next build_exec_sequence takes those gates as they are.
  bool keep_gates();
  // For a manager block_order makes over the list it reordered: takes the
  // gates `first` worked out for the list as it was (`order`: the position
  // there of the op now at each position), as _init_gates would work them
  // out anew, when nothing _init_gates reads of the order differs: every
  // op reads what it reads (its inputs; a LoopWait, a reciprocal step and a
  // group of head Merges what they hand over into or are entered by) from
  // the same side in both lists (an op carrying no gates at any time may
  // be read from either by any but a Merge), the loops and their heads, the groups of
  // head Merges with what they read in the same order, and the Switch taken
  // for each loop; and no head was joined to several bodies by several
  // Enters at once. False (nothing taken) when something differs (see
  // take_gates).
  bool take_gates(const OpsConnectManager& first, const std::vector<uint32_t>& order);
  // What differs between the gates of this manager and those of `other`, a
  // manager over a list of the same ops in the same order ("" when nothing
  // does): every op's map as a set and in order, every map by its number
  // and whether it never runs, every op's number and loop bodies, the loops,
  // the head Merges' groups and the Merges no map expresses.
  std::string gates_differ(const OpsConnectManager& other) const;

  // The steps, in the order build_exec_sequence runs them.
  void _init_mutex_label();
  void _analyze_sequence();
  // Every op's next op in list order: the first later op that does not run
  // apart from it (step 1 of _analyze_sequence; a Switch passes control to
  // itself).
  void choose_in_order();
  // Which Switch ports every op depends on (step 0 of _analyze_sequence).
  void _init_gates();
  // Refuses an acyclic Merge of two inputs that no Switch keeps apart, and
  // a loop's head Merge whose next value another head Merge of the loop
  // overwrites before it is taken.
  void check_merges() const;
  // Refuses a conditional's Merge that gets a value from both of its inputs,
  // and a model output given where the program writes none, in TensorFlow,
  // which runs the variables of a loop apart from each other: a variable
  // that starts outside the branch its loop's other variables start in
  // runs there too (loop_entries.cpp).
  void check_loop_entries() const;
  // Step 2 of _analyze_sequence for a loop of several variables: its back
  // edges end a pass together, whatever their order and that of its head
  // Merges. Each jump op falls through to the op after it, but the last one
  // of the loop, which jumps to the loop's first head Merge. The jump ops
  // that fall through are marked by position (empty: none).
  std::vector<char> join_back_edges();
  // The Enters of its own loop's frame that the condition of `loop_cond`
  // reads (positions, ascending), its loop's head Merges `heads` left out.
  std::vector<uint32_t> condition_enters(OpConnectDecoration& loop_cond, const std::vector<uint32_t>& heads) const;
  // The walk's marks, by position, kept from call to call, and its calls.
  mutable std::vector<uint32_t> _condition_seen;
  mutable uint32_t _condition_walks = 0;

  // The op whose value `op` carries as a predicate (see above).
  OpConnectDecoration& predicate_value(OpConnectDecoration& op) const;
  // The same, kept for the last ops asked about (the links and kinds stay
  // as they were made): for the walks over every Exit or Switch of the
  // loops, whose many variables read one predicate.
  OpConnectDecoration& kept_predicate_value(OpConnectDecoration& op) const;
  // The first Switch whose predicate carries the value of `pred`, or null.
  const OpConnectDecoration* switch_on(const OpConnectDecoration* pred) const;
  // The predicate of the loop an Exit leaves (null for any other op).
  inline const OpConnectDecoration* exit_predicate(OpConnectDecoration& op) const;
  // What reading `op` depends on: its gates, for an Exit without its loop's.
  GateMap without_exit(OpConnectDecoration& op) const;
  // Whether input k of a Merge is its loop's back edge (read from a
  // NextIteration, through its branch flag).
  bool is_back_edge(OpConnectDecoration& merge, std::size_t k) const;
  // Whether `op` is a Merge with a back edge: a loop's head Merge.
  bool is_loop_head(OpConnectDecoration& op) const;

  // A while loop: its predicate (what its Switches decide by) and its head,
  // the ops that run on every pass before its Switches decide (by position).
  // The head holds what its head Merges feed up to the loop's Switches,
  // conditionals and inner loops of its condition included, and every op of
  // its frame whose consumers all lie in the head (values computed from the
  // loop's Enters alone); the loop's own Enters, Switches and back edges are
  // left out. Found by _init_gates.
  struct Loop {
    const OpConnectDecoration* pred = nullptr;
    std::vector<uint32_t> head;  // ascending
    bool holds(std::size_t pos) const { return std::binary_search(head.begin(), head.end(), pos); }
  };
  const std::vector<Loop>& loops() const { return _loops; }
  // The positions of the Switches, in list order.
  const std::vector<uint32_t>& switches() const { return _switches; }
  // Every gate map an op carries, by number (see gates_number).
  std::size_t gate_map_count() const { return _gate_at.size(); }
  const GateMap& gate_map(uint32_t number) const { return *_gate_at[number]; }
  // The loop whose predicate is `pred`, or null.
  const Loop* loop_of(const OpConnectDecoration* pred) const;

  // The op whose command the program starts with: the first op of the list
  // when it wrote a command, else the one the next-executed chain from it
  // reaches (through a constant Switch into the taken branch); null when no
  // op that runs wrote a command.
  OpPtr entry_op() const;

  // The decoration at position i.
  OpConnectDecoration& at(std::size_t i) const {
    if (i >= _storage.made) no_decoration(i);
    return _storage.items[i];
  }
  // The same for a position known to be below size().
  OpConnectDecoration& item(std::size_t i) const { return _storage.items[i]; }
  // The decoration of `raw_op`, or null.
  OpConnectDecoration* dec_of(const OpsBase* raw_op) const;

  bool is_acyclic_merge(OpConnectDecoration& op) const;
  // `merge`: the list position of the Merge the label is for.
  static void set_label(OpConnectDecoration& op, uint32_t merge, int branch);
  // Labels `op` and walks upstream from it.
  void set_mutex_label(OpConnectDecoration& op, uint32_t merge, int branch);
  // Labels a Switch's predicate chain, passing through "Identity" ops.
  void set_switch_pred(OpConnectDecoration& op, uint32_t merge, int branch);
  // The first op at or above `op` whose type is not "Identity".
  OpConnectDecoration& get_root_pred(OpConnectDecoration& op) const;
  // The label a Switch output nobody labelled gets from the root predicate's
  // labels (label_1) and its sibling output's labels (label_2).
  static LabelMap get_anti_label(const LabelMap& label_1, const LabelMap& label_2);
  // Position of the jump op of the NextIteration at position `index`.
  std::size_t get_jump_op_index(std::size_t index) const;

 private:
  // The decorations, made in place in one block.
  struct Storage {
    OpConnectDecoration* items = nullptr;
    std::size_t capacity = 0;
    std::size_t made = 0;
    explicit Storage(std::size_t n);
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
  };
  Storage _storage;
  // Makes the decoration at position i, of kind `kind`, and notes its
  // position by kind.
  void make_decoration(std::size_t i, OpConnectDecoration::Kind kind);
  // Fails with "[BUG] ..." unless the links and kinds taken from another
  // order are those the ops give. Sanitizer builds check every manager
  // made so.
  void check_reordered();
  // The positions of the ops of the kinds only some passes look at, in list
  // order: Merges, Switches, Switch ports, and the ops loop edges start or
  // end at (NextIteration, Merge_1 and Exit ops). The kinds stay as they
  // were made while the manager is used (keep_gates checks them).
  std::vector<uint32_t> _merges, _switches, _switch_ports, _loop_edges;
  // Chases run so far (first_with_command numbers each one).
  mutable uint32_t _chases = 0;
  // A chase's known ports, the ports its passed ops need and those ops,
  // kept from chase to chase.
  mutable PortMarks _known_ports, _passed_ports;
  // The ports of one of two ops whose gates are compared (is_gate_conflicted).
  mutable PortMarks _apart_ports;
  mutable std::vector<const OpConnectDecoration*> _passed;
  // Per position, the labelling walk that last passed the op, and the walks
  // run so far.
  std::vector<uint32_t> _walked;
  uint32_t _walks = 0;
  // Fails with std::out_of_range.
  [[noreturn]] static void no_decoration(std::size_t i);
  // A number for a new chase, different from every mark a decoration holds.
  uint32_t next_chase() const;
  friend class OpConnectDecoration;
  // What `op` depends on through its inputs, into `out`.
  void gates_from_inputs(OpConnectDecoration& op, GateMap& out);
  // What the Merge `op` depends on, into `out`; false when no gate map
  // expresses its inputs' ports. Its scratch maps, kept between calls.
  bool merge_gates(OpConnectDecoration& op, GateMap& out);
  GateMap _stripped, _either;
  // Scratch indexes of long maps (the rules' lookups, see GateIndex).
  GateIndex _index_a, _index_b;
  // The same for a Merge of two inputs that both run and neither leaves a
  // loop nor is a back edge: the number of its map (`id`) and whether it
  // is one (`exact`), from the numbers of its inputs' maps; false for any
  // other Merge. The last pair of maps worked out, with its answer.
  bool pair_merge_gates(OpConnectDecoration& op, uint32_t& id, bool& exact);
  struct MergePair {
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t id = 0;
    bool exact = false;
    bool known = false;
  };
  MergePair _last_pair;
  // Every op's labels that were changed, by number (see OpConnectDecoration),
  // in memory that is given back only with the manager. An op makes one map
  // at most: room for one per op is taken with the first, so a map stays
  // where it is.
  mutable std::pmr::monotonic_buffer_resource _label_memory;
  mutable std::vector<LabelMap> _label_maps;
  // Chained labels: one Merge's labels, and the entry of the labels before
  // it (kNone: none). An entry never changes once made, so ops whose labels
  // came alike share their chain: a nest of conditionals labels each op for
  // every conditional around it, but ops alike share one chain per branch.
  // Each entry also keeps the last label put on an op whose labels ended
  // there (`step_merge`, `step_branch`) and the entry that ended them then
  // (`step_next`): one walk labels every op it passes for one Merge's
  // branch, so all ops whose labels ended alike end alike again.
  struct LabelLink {
    uint32_t merge;
    MergeLabels labels;
    uint32_t before;
    uint32_t step_merge = DecList::kNone;
    int32_t step_branch = 0;
    uint32_t step_next = DecList::kNone;
  };
  // The entries, by number, in blocks that stay where they are: the store
  // grows without moving what it holds (nor holding it twice meanwhile).
  class LabelStore {
   public:
    LabelLink& operator[](uint32_t i) { return _blocks[i >> kShift][i & kMask]; }
    const LabelLink& operator[](uint32_t i) const { return _blocks[i >> kShift][i & kMask]; }
    std::size_t size() const { return _size; }
    // The number of the new entry.
    uint32_t push_back(const LabelLink& link) {
      if ((_size & kMask) == 0) _blocks.push_back(std::make_unique<LabelLink[]>(std::size_t{kMask} + 1));
      (*this)[_size] = link;
      return _size++;
    }

   private:
    static constexpr unsigned kShift = 13;
    static constexpr uint32_t kMask = (uint32_t{1} << kShift) - 1;
    std::vector<std::unique_ptr<LabelLink[]>> _blocks;
    uint32_t _size = 0;
  };
  mutable LabelStore _label_links;
  // The step of the empty chain, as above.
  mutable uint32_t _first_step_merge = DecList::kNone;
  mutable int32_t _first_step_branch = 0;
  mutable uint32_t _first_step_next = DecList::kNone;
  // The entry that ends the chain `last` (kNone: empty) once `branch` of
  // the Merge at `merge` is added, or kNone when that label does not go at
  // its end (a Merge before the last one, or no more room).
  uint32_t chain_label(uint32_t last, uint32_t merge, int branch) const;
  // The same worked out from the entry itself, making the entry it needs.
  uint32_t chain_label_anew(uint32_t last, uint32_t merge, int branch) const;
  // Fails with "[BUG] ..." unless `next` holds what chain_label_anew makes
  // of `last` for that label. Sanitizer builds check every step taken
  // from an entry's note so.
  void check_label_step(uint32_t last, uint32_t merge, int branch, uint32_t next) const;
  // Makes the map of `op`'s labels, which are chained, or empty when it has
  // none.
  void unchain_labels(const OpConnectDecoration& op) const;
  // The labels of the chain whose last entry is `last` (kNone: none), as a
  // map, into `out`.
  void chain_map(uint32_t last, LabelMap& out) const;
  // get_anti_label of the labels of `root` and `sibling`, read along their
  // chains where both are chained (making a map of neither: in a nest of
  // conditionals each holds a label for every conditional around it).
  LabelMap anti_label_of(const OpConnectDecoration& root, const OpConnectDecoration& sibling) const;
  // A labelling walk stops at an acyclic Merge whose own walks are done
  // (after labelling it): the ops upstream of it carry the labels of the
  // walks that passed it through their own labels for it, as
  // label_closure reads them, rather than each walk around it passing
  // them again. Set where a walk stopped so; by position, the Merges walks
  // stop at (empty where none may: an op listed twice labels as its first
  // entry, and its labels are kept as the walks put them).
  bool _labels_inherit = false;
  std::vector<char> _label_stops;
  // The labels of the walks that stopped at each Merge (`merge`, `label`;
  // the next of that Merge's at `next`), by the Merge's position: the
  // first at _passes_at (kNone: none).
  struct LabelPass {
    uint32_t merge;
    int32_t label;
    uint32_t next;
  };
  std::vector<LabelPass> _label_passes;
  std::vector<uint32_t> _passes_at;
  // The walk of one branch of a Merge: `mark` is called for every op it
  // labels (each op it passes, a Switch's third input and predicate
  // chain), `stop` with the position of a Merge of _label_stops it stops
  // at (where `stops`; else it passes them).
  template <class Mark, class Stop>
  void walk_branch(OpConnectDecoration& op, bool stops, Mark&& mark, Stop&& stop);
  // An op's labels: its own, and for every Merge it has a label of, the
  // labels of the walks that stopped at that Merge, and so on (each Merge
  // once), into `out`.
  void label_closure(const OpConnectDecoration& op, LabelMap& out) const;
  // Fails with "[BUG] ..." unless every op's labels read so are those
  // walks that stop at no Merge give.
  void check_label_closures();
  // An op's labels as label_closure reads them, in order of their Merges,
  // each Merge's as bits (1: -1, 2: +1), into `out`.
  using LabelBits = std::vector<std::pair<uint32_t, uint8_t>>;
  void label_bits(const OpConnectDecoration& op, LabelBits& out) const;
  // label_bits's scratch: its stack, the entries of a chain, the Merges it
  // took (by position, where the mark is the current walk's).
  mutable std::vector<uint32_t> _closure_stack;
  mutable std::vector<uint32_t> _closure_entries;
  mutable std::vector<uint32_t> _closure_seen;
  mutable uint32_t _closure_walks = 0;
  // label_closure's and anti_label_of's scratch, and the root predicates
  // anti_label_of read once.
  mutable LabelBits _closure_bits, _closure_root, _closure_sibling;
  mutable std::vector<char> _root_read;
  // The labels of the walks that stopped at a Merge, of the walks that
  // stopped at the Merge those came from, and so on, kept where they form
  // a chain in ascending order of their Merges (as in a nest): cells of
  // one Merge's labels as bits, the next cell, and the first cell from
  // this one on whose labels are both (kNone: none). By Merge position,
  // its first cell (kNone: nothing stopped there), or one of the marks
  // below.
  struct PassCell {
    uint32_t merge;
    uint8_t bits;
    uint32_t next;
    uint32_t both;
  };
  static constexpr uint32_t kPassUnknown = DecList::kNone - 1, kPassNoChain = DecList::kNone - 2,
                            kPassBusy = DecList::kNone - 3;
  mutable std::vector<PassCell> _pass_cells;
  mutable std::vector<uint32_t> _pass_chain, _pass_stack;
  uint32_t pass_chain(uint32_t merge) const;
  // Where `op` has labels of one Merge, whose chain lies further on: that
  // Merge, its labels as bits and its chain (label_bits reads the same).
  bool labels_as_chain(const OpConnectDecoration& op, uint32_t& merge, uint8_t& bits, uint32_t& chain) const;
  // anti_label_of for a root and sibling whose labels are read so.
  LabelMap anti_label_of_chains(uint32_t root_merge, uint8_t root_bits, uint32_t root_chain, uint32_t merge,
                                uint8_t bits, uint32_t chain) const;
  // Whether `op` carries no label.
  bool unlabelled(const OpConnectDecoration& op) const {
    return op._labels == 0 || ((op._labels & OpConnectDecoration::kChained) == 0 && _label_maps[op._labels - 1].empty());
  }
  // The labelling walk's stack of positions, kept between walks.
  std::vector<uint32_t> _label_stack;
  // Merges whose inputs' ports no gate map can express, by position.
  std::vector<std::size_t> _inexact_merges;
  // Loop bodies an op runs in because all it feeds runs there, by position
  // (empty while no op does).
  std::vector<GateMap> _in_body;
  // Runs the gates to their fixed point: from scratch (`start` null), or,
  // from gates at their fixed point, after the ops at the positions
  // `start` gained loop bodies. The ops whose gates changed are noted in
  // `changed` (positions).
  void settle_gates(const std::vector<uint32_t>* start = nullptr, std::vector<uint32_t>* changed = nullptr);
  // Works out the gates of the op at position i from what it reads; true
  // when they changed.
  bool settle_op(std::size_t i, GateMap& scratch);
  // Adds to `g` the ports of every loop body in `body` whose predicate `g`
  // names none of (an op's own bodies, _in_body).
  void add_body_ports(GateMap& g, const GateMap& body);
  // Per position, the ops whose gates are worked out from that op's (its
  // readers, a LoopWait its Switch's, a division's reciprocal step its
  // division's, every head Merge of a loop that op enters), as spans of
  // _dependents; made by note_dependents for the list as it is.
  std::vector<uint32_t> _dependents_at;
  std::unique_ptr<uint32_t[]> _dependents;
  // The head Merges of a loop of several variables all read every entry of
  // the loop: per position, the groups (see _head_groups) the op is an
  // entry of, as spans of _entry_groups; per group, whether all its Merges
  // are queued (for the pass under way or the next) and none of them was
  // worked out since, and its Merges' gates as last worked out (they are the
  // same for each), while its entries keep theirs.
  std::vector<uint32_t> _entry_groups_at, _entry_groups;
  std::vector<char> _group_queued, _group_known;
  std::vector<GateMap> _group_gates;
  std::vector<char> _group_exact;
  void note_dependents();
  // Per position, whether the op carries no gates at any time while
  // settle_gates works them out, and whether its first pass works the op's
  // gates out for good, given the former (see take_gates).
  std::vector<char> never_gated() const;
  // Whether settle_gates would reach the gates it reached here whatever
  // order it worked the ops out in (see take_gates).
  bool settles_in_any_order() const;
  std::vector<char> set_in_first_pass(const std::vector<char>& none) const;
  // settle_gates' marks, by position: queued for the pass under way, for
  // the next pass, and noted as changed; and whether a Merge's inputs are
  // expressed by no gate map as its gates were last worked out.
  std::vector<char> _queued_now, _queued_next, _noted_changed, _merge_inexact;
  // `pred`'s ports in the map of number `id` (0: none); maps of many
  // predicates are looked up in a copy sorted by predicate, made once.
  unsigned gate_in(uint32_t id, const OpConnectDecoration* pred);
  std::vector<GateMap> _gate_sorted;
  // The rest of _init_gates: the loop bodies, round after round.
  void settle_bodies();
  // (Its steps, bodies.cpp.)
  friend class LoopBodies;
  // Whether some op may carry gates (settle_gates ran since _init_gates
  // cleared them, or since the decorations were made).
  bool _gates_worked_out = false;
  // `op`'s gates as `reader` works out its own (note_dependents knows
  // every such read).
  static const GateMap& read_gates(const OpConnectDecoration& reader, const OpConnectDecoration& op);
  // Whether `op`'s gates, as worked out from its inputs, are a map one of
  // the ops it reads from carries (then its number is `id`, 0: none); false
  // when they must be worked out (which may read some inputs again).
  bool same_gates_as_input(OpConnectDecoration& op, uint32_t& id);
  // Every distinct gate map an op carries, once (0: the empty map), with
  // whether it never runs; by hash, their numbers.
  std::deque<GateMap> _gate_maps;
  std::vector<const GateMap*> _gate_at;  // each of them, by number
  std::vector<char> _gate_never;
  std::unordered_multimap<std::size_t, uint32_t> _gate_ids;
  void set_gates(OpConnectDecoration& op, const GateMap& gates);
  // The number of `gates` among the maps (made when it is new).
  uint32_t gate_id(const GateMap& gates);
  static std::size_t gate_hash(const GateMap& gates);
  // Numbers the maps the ops carry by the first op that carries each, in
  // list order (0: the empty map), and drops the others (maps worked out
  // on the way to the fixed point): the numbers follow from the ops' maps
  // alone, however the gates were worked out.
  void number_maps_by_first_use();
  // Whether `op` is a port of a Switch whose gates follow from the
  // Switch's (then their number is `id`). The last map made for each port
  // number, by the predicate and the Switch's map it was made from.
  bool port_gates(OpConnectDecoration& op, uint32_t& id);
  // Fails with "[BUG] ..." unless the gates the shortcut `path` gave `op`
  // (map `id`, `exact` for a Merge) are those worked out from its inputs.
  // Sanitizer builds check every shortcut's answer so.
  void check_gate_shortcut(OpConnectDecoration& op, uint32_t id, bool exact, const char* path);
  // Fails with "[BUG] ..." unless the gates keep_gates kept (every map by
  // its number, every op's number and loop bodies, the loops and their
  // heads, the head Merges' groups, the Merges no map expresses) are those
  // a manager made anew for the list works out. Sanitizer builds check kept
  // gates so before taking them (also those take_gates carried over).
  void check_kept_gates() const;
  struct PortGates {
    const OpConnectDecoration* pred = nullptr;
    uint32_t from = 0;
    uint32_t id = 0;
  };
  PortGates _last_port[2];
  // The position of the op a port's Switch read as its predicate last, and
  // the value that op carries (predicate_value).
  uint32_t _last_read = DecList::kNone;
  const OpConnectDecoration* _last_value = nullptr;
  GateMap _port_map;
  // The while loops of the list, and by the position of its predicate each
  // loop's number (kNoPos: none; empty while there is no loop).
  std::vector<Loop> _loops;
  std::vector<uint32_t> _loop_at;
  // Whether block_order handed the manager on, and whether the next
  // build_exec_sequence takes the gates it worked out.
  bool _handed_on = false;
  bool _gates_kept = false;
  // Whether settle_bodies had Enters join one head to several bodies in one
  // round: the order the head notes them in follows the list's.
  bool _body_joins_by_list_order = false;
  friend std::unique_ptr<OpsConnectManager> block_order(OpList& ops);
  void find_loops();
  // The head Merges of each while loop, found by the Switches that decide
  // by its predicate before the gates are worked out: by position, 1 + the
  // number of the loop whose head Merge it is (0: none; empty while no loop
  // has two head Merges or a condition that reads an Enter), and the loops'
  // head Merges.
  std::vector<uint32_t> _head_group_of;
  std::vector<std::vector<uint32_t>> _head_groups;
  // Per group, the Enters its loop's condition reads (positions).
  std::vector<std::vector<uint32_t>> _head_group_enters;
  void group_loop_heads();
  // merge_gates' scratch list of the inputs that decide.
  std::vector<OpConnectDecoration*> _entries;
  // The head Merge a NextIteration's back edge leads to (through its
  // branch flag), or null.
  OpConnectDecoration* head_of_back_edge(OpConnectDecoration& next) const;
  // exit_predicate of an Exit.
  const OpConnectDecoration* loop_left_by(OpConnectDecoration& exit) const;
  // Whether `op` is a Switch on `pred`, one of its ports or its LoopWait.
  bool switch_atom_on(const OpConnectDecoration& op, const OpConnectDecoration* pred) const;
  // kept_predicate_value's answers: by position modulo their number, the
  // op asked about and its value's position.
  struct KeptPredicate {
    uint32_t op = DecList::kNone;
    uint32_t value = DecList::kNone;
  };
  static constexpr std::size_t kKeptPredicates = 64;
  // (Made when first asked.)
  mutable std::unique_ptr<KeptPredicate[]> _kept_predicates;
};

// `ops` in an order the sequencer can follow: every conditional one block
// (its Switches, the ops of one port, the ops of the other; its Merges
// after it), every loop one block (its head Merges first, then the rest of
// its head with the conditionals and loops of its condition, its Switches,
// its body, its back edges last), blocks nested as the graph nests them, and
// every other op before or after a block, never inside. Producers come before their
// consumers (but for a loop's back edges); among the orders that allow, ops
// keep their order in `ops` as far as they can, so a list that already has
// that form comes back unchanged. A graph that cannot be laid out so fails
// with "[ERROR] ..." naming the op and the Switch that cannot be placed.
// Reorders `ops` in place. Hands back a manager on `ops` (which must then
// outlive it) that holds the gates of the list, for build_exec_sequence
// after keep_gates: the one the layout was worked out with when the order
// stays as it was, else one made for the new order that took those gates
// over (take_gates); null when there is none.
std::unique_ptr<OpsConnectManager> block_order(OpList& ops);

// The two ways block_order finds the order of `list`, whose gates are
// worked out: the quick look, true when the list is in block form already
// (false also when it cannot tell), and the full layout (positions in their
// new order; fails as block_order does).
bool block_form_at_once(OpsConnectManager& list);
std::vector<uint32_t> block_layout(OpsConnectManager& list);

inline const OpsConnectManager& OpConnectDecoration::manager() const {
  return static_cast<const OpsConnectManager&>(list());
}

inline const GateMap& OpConnectDecoration::gates() const { return *manager()._gate_at[_gates]; }
inline const LabelMap& OpConnectDecoration::mutex_label() const {
  if (_labels == 0) return kNoLabels;
  const OpsConnectManager& m = manager();
  if (_labels & kChained) m.unchain_labels(*this);
  return m._label_maps[_labels - 1];
}
inline LabelMap& OpConnectDecoration::mutex_label() {
  const OpsConnectManager& m = manager();
  if (_labels == 0 || (_labels & kChained)) m.unchain_labels(*this);
  return m._label_maps[_labels - 1];
}
inline const OpConnectDecoration* OpsConnectManager::exit_predicate(OpConnectDecoration& op) const {
  return op.kind() == OpConnectDecoration::Kind::Exit ? loop_left_by(op) : nullptr;
}
inline bool OpConnectDecoration::never_runs() const { return manager()._gate_never[_gates] != 0; }

inline OpConnectDecoration* OpConnectDecoration::next_exec_op() const {
  return _next == kNone ? nullptr : &manager().at(_next);
}

}  // namespace quarlix
