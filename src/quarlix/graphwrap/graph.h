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
  // ops() and its slot among the consumer's input ops.
  struct ControlInput {
    uint32_t op;
    uint32_t slot;
  };
  const std::vector<ControlInput>& control_inputs() const { return _controls; }

 private:
  OpList _graph;
  std::vector<ControlInput> _controls;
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

// The op class of each node type, through `lookup`, remembering the last
// few types asked for: a model's nodes are mostly of a handful of types, and
// a remembered one costs a comparison of its text instead of a hash lookup.
// The texts asked for must outlive the object (a model's node types do).
class OpMakerMemo {
 public:
  explicit OpMakerMemo(YKOpsGraph::OpLookup lookup) : _lookup(lookup) {}

  OpMaker operator()(std::string_view type) {
    for (const Entry& e : _entries)
      if (e.type.data() != nullptr && graph_detail::same_text(e.type, type)) return e.maker;
    const OpMaker maker = _lookup(type);
    _entries[_next] = Entry{type, maker};
    _next = (_next + 1) % _entries.size();
    return maker;
  }

 private:
  struct Entry {
    std::string_view type;
    OpMaker maker = nullptr;
  };
  YKOpsGraph::OpLookup _lookup;
  std::array<Entry, 8> _entries{};
  std::size_t _next = 0;
};

}  // namespace quarlix
