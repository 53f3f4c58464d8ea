// The bench's generated models: the families' generators and the few
// GraphDef builders they share. Each generator makes one model of about the
// given size (nodes, MB of float weights, or the depth of a nest; see the
// generator), with its INPUT_OPS and its one output op. The families are
// described at the top of pipeline_bench.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tensorflow/core/framework/graph.pb.h"

namespace bench {

struct Model {
  tensorflow::GraphDef graph;
  std::string inputs;  // INPUT_OPS
  std::string output;  // the one output op
};

// Builders (node_graphs.cpp).
void set_shape(tensorflow::TensorShapeProto* shape, const std::vector<int64_t>& dims);
// A node of `op` with the inputs (and T float unless a Const or Placeholder).
tensorflow::NodeDef* add_node(tensorflow::GraphDef& g, const std::string& name, const std::string& op,
                              const std::vector<std::string>& inputs = {});
void add_placeholder(tensorflow::GraphDef& g, const std::string& name, const std::vector<int64_t>& dims);
// A float constant of distinct values, stored as tensor_content.
void add_float_const(tensorflow::GraphDef& g, const std::string& name, const std::vector<int64_t>& dims,
                     uint32_t seed);
void add_int_const(tensorflow::GraphDef& g, const std::string& name, const std::vector<int>& values,
                   bool scalar = false);
void set_list(tensorflow::NodeDef* n, const char* key, const std::vector<int64_t>& values);
void set_text(tensorflow::NodeDef* n, const char* key, const char* text);

// Families sized in nodes (node_graphs.cpp).
Model add_chain(int64_t nodes);
Model alias_chain(int64_t nodes);
Model wide(int64_t nodes);
Model conv_block(int64_t nodes);
Model cond_shared(int64_t nodes);
Model while_body(int64_t nodes);
Model matmul_small(int64_t nodes);
Model slice_concat(int64_t nodes);

// Control flow as TensorFlow 1 builds it (flow_graphs.cpp), sized in nodes
// unless said.
Model while_seq(int64_t nodes);
Model while_seq_cond(int64_t nodes);
Model while_nest_cond(int64_t nodes);
Model invariant_chain(int64_t nodes);
Model many_vars(int64_t nodes);
Model unread_chain(int64_t nodes);
Model cond_nest(int64_t nodes);
Model cond_seq(int64_t nodes);
Model cond_side(int64_t nodes);
Model control_fanout(int64_t nodes);
Model while_seq_swap_rotate(int64_t nodes);
Model many_vars_ops(int64_t nodes);
Model invariant_long(int64_t nodes);
Model while_nest_depth(int64_t depth);
Model cond_nest_depth(int64_t depth);

// Families sized in MB of float weights (node_graphs.cpp).
Model conv_weights(int64_t mb);
Model matmul_weights(int64_t mb);

}  // namespace bench
