// YKOpsDecoration: the straightforward linking that graph import is checked
// against. Each op object is wrapped while the links of a graph are worked
// out one edge at a time: the wrapper keeps the node's input names, the
// producer decorations of its inputs and, per output port, the consumer
// decorations, so that every edge can be found and rearranged (companion ops
// of multi-output types) before the final links are written into the op
// objects (set_raw_op). Graph import (quarlix/graphwrap/graph.h) links in
// one pass without it; the tests compare the two.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarlix/graphwrap/input_name.h"
#include "quarlix/ops/core/ops_base.h"

namespace quarlix {

class YKOpsDecoration {
 public:
  using Deco = YKOpsDecoration;
  using DecoList = std::vector<Deco*>;

  // The input names are views: their texts (the node's own) must outlive
  // the linking.
  YKOpsDecoration(OpPtr raw_op, std::vector<std::string_view> input_ops_name);
  YKOpsDecoration(const YKOpsDecoration&) = delete;
  YKOpsDecoration& operator=(const YKOpsDecoration&) = delete;

  // ---- properties (the lists themselves, not copies) ----
  const std::string& name() const { return _raw_op->name(); }
  const OpPtr& raw_op() const { return _raw_op; }
  std::vector<std::string_view>& input_ops_name() { return _input_ops_name; }
  DecoList& input_ops() { return _input_ops; }
  std::vector<DecoList>& output_ports() { return _output_ports; }
  bool need_expand() const { return _need_expand; }
  DecoList& output_ops() { return _output_ops; }
  void set_output_ops(DecoList ops) { _output_ops = std::move(ops); }

  // ---- linking ----
  // Each pair: the producer and the input name as the node writes it. The
  // producer becomes the next input; this decoration is registered on the
  // producer's port.
  void connect_ops(const std::vector<std::pair<Deco*, std::string_view>>& input_ops_pair);
  // Registers consumer `op` on `port_index` (ports up to it are created).
  void add_output_op(Deco* op, int64_t port_index);
  // Writes the final links into the op object (new lists, duplicates kept).
  void set_raw_op();

  // ---- companion ops of multi-output types ----
  // Makes the companion decorations of this op's ports and splices them in;
  // returns them in port order (the caller owns them).
  std::vector<std::unique_ptr<Deco>> expand_ops();
  // Links this (companion) decoration to its producer, the single entry of
  // `input_ops`, in place of that producer's port `port_index`: the data
  // inputs that read the port move to this decoration; control inputs stay
  // with the producer.
  void _insert(DecoList input_ops, int64_t port_index);
  // Takes this decoration out: its consumers read its single input instead.
  void _remove();
  // _remove() for a pass-through op with consumers; true when it removed.
  bool simplify_skip_op();

  // "name: n\ninput_op_name:\n\ta \n\noutput_op_name:\n\tc \n\n"
  std::string str() const;

  // ---- fields ----
  OpPtr _raw_op;
  std::vector<std::string_view> _input_ops_name;
  DecoList _input_ops;
  DecoList _output_ops;
  std::vector<DecoList> _output_ports;
  bool _skip = false;
  bool _need_expand = false;
  OpMaker _raw_expand_factory = nullptr;
};

}  // namespace quarlix
