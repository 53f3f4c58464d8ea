// YKOpsGraph: the GraphDef's node list turned into the linked list of op
// objects every compile pass works on. One op per node, in node order; each
// op of a multi-output type (Switch, Split, Unpack, TensorArrayV3) is
// followed directly by its companion ops in port order. Inputs are linked by
// node name, port and control prefix; when several nodes share a name, the
// last of them is the one every input of that name reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "quarlix/ops/core/ops_base.h"
#include "quarlix/ops/core/ops_factory.h"
#include "tensorflow/core/framework/graph.pb.h"

namespace quarlix {

class YKOpsGraph {
 public:
  using NodeList = google::protobuf::RepeatedPtrField<tensorflow::NodeDef>;
  // Type name -> op class; the op factory unless a caller gives another.
  using OpLookup = OpMaker (*)(std::string_view);

  // The whole import. The nodes must outlive the ops (the ops keep their
  // node's attribute map). Fails with CompileError "[ERROR] ..." for a node
  // type without op class, an input that names no node, an empty input
  // name and a malformed port; failures of op constructors pass through.
  explicit YKOpsGraph(const NodeList& pb_nodes, OpLookup lookup = &OpsFactory::get_op_by_type);

  // The op objects in program order (the list itself).
  OpList& ops() { return _graph; }

  // The control inputs ("^node"), each as the place of its consumer in
  // ops(), its slot among the consumer's input ops and the place of the
  // op that slot reads.
  struct ControlInput {
    uint32_t op;
    uint32_t slot;
    uint32_t from;
  };
  const std::vector<ControlInput>& control_inputs() const { return _controls; }

  // The readers of every op as the import linked them, by place in ops():
  // op k's output ops are the ops at places readers()[reader_start()[k] ..
  // reader_start()[k + 1]), in order. Kept only when there are control
  // inputs (for unlink_control_inputs); else both are empty.
  const std::vector<uint32_t>& reader_start() const { return _reader_start; }
  const std::vector<uint32_t>& readers() const { return _readers; }

 private:
  OpList _graph;
  std::vector<ControlInput> _controls;
  std::vector<uint32_t> _reader_start;
  std::vector<uint32_t> _readers;
};

// Unlinks the control inputs that only order ops, so that no op reads one as
// data (counted as a data input it made an AddN add one more value, a Pack
// stack one more tensor, a ConcatV2 take it for its axis, and other ops refuse
// their inputs).
// - Every control input from a while loop's pivot (the Identity of the loop's
//   first variable on the Switch's port 1). tf.while_loop gives one to each
//   body op that reads nothing the loop changes (its inputs are loop
//   invariants), only to keep it in the body. Without it the op stays in the
//   body through what reads it, and computes the same value on every pass;
//   an op that also reads the loop's values is kept there by them. In a loop
//   whose predicate reads no loop variable (its body never runs, and only
//   that input says so of an op that reads only invariants) such an op is
//   refused.
// - Every control input from an op that runs whenever the program does (no
//   Switch before it, through data or control inputs): the ops compute values
//   only, so such an input changes no value.
// Consts and Identities keep all of theirs (they never read them; the
// sequencer places them in a branch or a loop's body by them), and the
// control-flow ops those from ops a Switch leads to. Such a control input of
// a data op (in a conditional or a loop, or after one) is refused with one
// line naming the op: it may decide whether the op runs, and the op would
// read it as data.
void unlink_control_inputs(YKOpsGraph& graph);

namespace graph_detail {

// The bytes of `s` as one word of 8 or 4 bytes (the caller keeps within
// the text).
inline uint64_t word_at(const char* s) {
  uint64_t w;
  std::memcpy(&w, s, sizeof w);
  return w;
}
inline uint32_t half_at(const char* s) {
  uint32_t w;
  std::memcpy(&w, s, sizeof w);
  return w;
}

// Whether two short texts (node names, node types) are the same, compared
// a word at a time rather than through a library call.
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
      if (word_at(a.data() + i) != word_at(b.data() + i)) return false;
    return i == n || word_at(a.data() + n - 8) == word_at(b.data() + n - 8);
  }
  if (n >= 4) return half_at(a.data()) == half_at(b.data()) && half_at(a.data() + n - 4) == half_at(b.data() + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace graph_detail

// The op class of each node type, through `lookup`, remembering every type
// asked for: a model's nodes are of a few dozen types at most, and a
// remembered one costs a comparison of its text instead of a hash lookup.
// The texts asked for must outlive the object (a model's node types do).
class OpMakerMemo {
 public:
  explicit OpMakerMemo(YKOpsGraph::OpLookup lookup) : _lookup(lookup) {}

  OpMaker operator()(std::string_view type) {
    const uint64_t key = key_of(type);
    for (std::size_t s = slot_of(key);; s = (s + 1) & (_entries.size() - 1)) {
      const Entry& e = _entries[s];
      if (e.type.data() == nullptr) break;
      if (e.key == key && graph_detail::same_text(e.type, type)) return e.maker;
    }
    const OpMaker maker = _lookup(type);
    remember(type, key, maker);
    return maker;
  }

 private:
  struct Entry {
    std::string_view type;  // (no data: a free slot)
    uint64_t key = 0;
    OpMaker maker = nullptr;
  };

  // A key of a type's text from its length and its first and last bytes
  // (up to eight of each): texts of the same key are compared whole.
  static uint64_t key_of(std::string_view t) {
    const std::size_t n = t.size();
    uint64_t w = n;
    if (n >= 8) {
      w ^= graph_detail::word_at(t.data()) ^ (graph_detail::word_at(t.data() + n - 8) * 0xFF51AFD7ED558CCDull);
    } else if (n >= 4) {
      w ^= (uint64_t{graph_detail::half_at(t.data())} << 32 | graph_detail::half_at(t.data() + n - 4)) << 3;
    } else if (n > 0) {
      w ^= (uint64_t{static_cast<unsigned char>(t[0])} << 24 | uint64_t{static_cast<unsigned char>(t[n / 2])} << 16 |
            uint64_t{static_cast<unsigned char>(t[n - 1])} << 8);
    }
    return w * 0x9E3779B97F4A7C15ull;
  }
  std::size_t slot_of(uint64_t key) const { return static_cast<std::size_t>(key >> 40) & (_entries.size() - 1); }

  void remember(std::string_view type, uint64_t key, OpMaker maker) {
    // (An empty text is never entered: its view may have no data.)
    if (type.data() == nullptr) return;
    if (2 * (_used + 1) > _entries.size()) {
      std::vector<Entry> old(2 * _entries.size());
      old.swap(_entries);
      _used = 0;
      for (const Entry& e : old)
        if (e.type.data() != nullptr) remember(e.type, e.key, e.maker);
    }
    std::size_t s = slot_of(key);
    while (_entries[s].type.data() != nullptr) s = (s + 1) & (_entries.size() - 1);
    _entries[s] = Entry{type, key, maker};
    ++_used;
  }

  YKOpsGraph::OpLookup _lookup;
  std::vector<Entry> _entries = std::vector<Entry>(32);
  std::size_t _used = 0;
};

}  // namespace quarlix
