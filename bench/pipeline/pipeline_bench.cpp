// Whole compiles of generated graph families and of the real models, side by
// side with fair floors. Every run, of the compiler and of a floor, is a
// freshly started process: the compiler is the quarlix program itself
// (`quarlix compile` / `quarlix rebuild`), a floor is this program started
// again with --floor. A floor prepares the heap as the compiler does, reads
// the same binary GraphDef as the compiler reads a model (a file of 32 MiB or
// more mapped, a smaller one read once into memory of its size, given back
// once parsed), parses it on an arena of the same blocks, walks every node
// and attribute, reads every tensor byte once (summed eight bytes at a time,
// as fast as memory is read), serialises the graph again and writes it
// through a buffer, never holding it whole:
//
//   tight  the above
//   copy   the above, and every float tensor's bytes copied once into memory
//          kept to the end (the least a compile that writes the weights
//          again can hold); the second floor of the large-weight families
//   hex    the above, but the serialised bytes written as C hex text
//          ("\n\t", then "0xNN, " ten a line), each byte's text made from
//          its two nibbles
//   table  the same text, each byte's text copied from a table of cells as
//          the compiler writes C source; hex and table are the further
//          floors of the C source families (table the tighter)
//
// Before every measured run a short-lived process touches and gives back
// more memory than any run of the row took: a virtual machine whose host
// takes back the guest's free memory makes the first touch of a page that
// has been free for a while far dearer than the touch of one just given
// back, so without this a run pays for the pages the run before it did not
// use (seen here: touching 330 MiB cost 0.01-0.07 s of system time right
// after the same, 0.56 s after 20 s of rest). Each run so starts from the
// same state, whatever ran before it. The first run of a row is a warm-up,
// not counted.
//
// One table row per family and size: CPU seconds (user + system, medians of
// the runs), peak resident MiB of each (the largest of the runs), the
// ratios, and from a family's second size on the growth of the compile's
// time and memory per doubling of the size. The machine may be shared:
// judge by ratios and medians.
//
// Families sized in nodes:
//   add_chain     Placeholder [64], then Add of the running value and a [64]
//                 float constant, again and again
//   alias_chain   Placeholder, one Add, then Identity / ExpandDims / Reshape
//                 in turn (each an alias of the Add), a Relu at the end
//   wide          Placeholder [16], then independent branches Const, Mul, Relu
//   conv_block    NHWC [1,8,8,4] through Conv2D + BiasAdd + Relu + MaxPool
//                 blocks, each with its own filter and bias
//   cond_shared   conditionals in a chain, all switched by one predicate:
//                 Switch, Relu on one port, Identity on the other, Merge
//   while_body    one while loop whose body is the whole graph: Add of a
//                 [1,4] constant taken into the loop and Relu, in turn
//   matmul_small  [1,16] through MatMuls with [16,16] float weights
//   slice_concat  [4,16] through blocks of Split in two, StridedSlice of the
//                 first half, ConcatV2 of both and Relu
// Control flow families, built as TensorFlow 1 builds while loops (Enter,
// Merge, Switch on a LoopCond, Identity, NextIteration, Exit, in one frame
// per loop; ops that read only invariants under the pivot's control input)
// and tf.cond (a Switch of the predicate on itself, its ports' Identities as
// the branches' pivots, pred_id switching each value taken in, Merge), on
// x [4] and the loops' limit n [1] (see the generators for the details):
//   while_seq       while loops in sequence, 3 to 6 variables each (rotated
//                   or swapped), two ops nothing reads in each body
//   while_nest_cond one nest of while loops, each body with a conditional on
//                   a value of the body: a loop per 2,000 nodes, so the depth
//                   doubles with the size (6 deep at 12,000 nodes, 50 at
//                   100,000, 200 at 400,000)
//   invariant_chain one loop whose body holds chains of 8 ops that read only
//                   invariants, each chain's first op under the pivot
//   many_vars       one loop of thousands of variables, rotated each pass
//   unread_chain    one loop whose body holds chains of ops nothing reads,
//                   beside and in the branches of conditionals
//   cond_nest       one nest of conditionals: one per 200 nodes (60 deep at
//                   12,000 nodes, 500 at 100,000, 2,000 at 400,000)
//   cond_seq        conditionals in sequence, each with its pivots
//   cond_side       conditionals side by side, each of x, their results summed
//   control_fanout  a chain of ops outside all control flow, each with a
//                   control input from one op
//   These run at 12,500, 25,000 and 50,000 nodes unless QUARLIX_BENCH_SIZES
//   (or QUARLIX_BENCH_QUICK) gives sizes; the whole range is e.g.
//   QUARLIX_BENCH_SIZES=12500,25000,50000,100000,200000,400000.
// Families sized in MB of float weights (the size column is MB):
//   conv_w_<out>  NHWC [1,4,4,256] through Conv2D layers of [3,3,256,256]
//                 filters (2.36 MB each)
//   mm_w_<out>    [1,1024] through MatMul layers of [1024,1024] weights
//                 (4.19 MB each)
//   where <out> is raw, zrk (ZRK: true), compress (COMPRESS: true, 8 bits)
//   or c (OUTPUT_TYPE: c_code, with the hex and table floors as well)
//   rebuild_quant `quarlix rebuild` of the mm_w model's weights in quant mode
// And
//   real          each real model of the test data folder that compiles
//
// Selection (environment):
//   QUARLIX_BENCH_FAMILIES  comma list (default: all)
//   QUARLIX_BENCH_SIZES     node counts (default 10000,100000,200000; for
//                           the control flow families 12500,25000,50000)
//   QUARLIX_BENCH_MB        weight sizes in MB (default 25,50,100)
//   QUARLIX_BENCH_QUICK     when set: sizes 1000,10000 and 8,16 MB, one run
//                           per row (a quick look, not a measurement)
//   QUARLIX_BENCH_REPS      runs per row (default 5 below 10,000 nodes, else 3)
//   QUARLIX_BENCH_LIMIT     CPU seconds one run may take (default 300); a
//                           family stops growing once a run hits it
//   QUARLIX_BENCH_QUARLIX   the quarlix program (default: ../../bin/quarlix
//                           beside this program)
//   QUARLIX_TESTDATA_DIR    the real models' folder (default: the build's)
//   QUARLIX_BENCH_KEEP      when set, the generated models and their
//                           configurations are kept (for profiling) and
//                           their folders printed
// `bench_pipeline --make FAMILY SIZE` writes one family's model and
// configuration into the working folder and does nothing else.
// Generated models go to a new private folder (mkdtemp) under $TMPDIR or
// /tmp, removed after each row.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <linux/limits.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "quarlix/core/heap.h"
#include "tensorflow/core/framework/graph.pb.h"

#ifndef QUARLIX_BENCH_TESTDATA
#define QUARLIX_BENCH_TESTDATA ""
#endif

namespace {

using tensorflow::GraphDef;
using tensorflow::NodeDef;

// ---------------------------------------------------------------- graphs

void set_shape(tensorflow::TensorShapeProto* shape, const std::vector<int64_t>& dims) {
  for (int64_t d : dims) shape->add_dim()->set_size(d);
}

NodeDef* add_node(GraphDef& g, const std::string& name, const std::string& op,
                  const std::vector<std::string>& inputs = {}) {
  NodeDef* n = g.add_node();
  n->set_name(name);
  n->set_op(op);
  for (const std::string& in : inputs) n->add_input(in);
  if (op != "Const" && op != "Placeholder") (*n->mutable_attr())["T"].set_type(tensorflow::DT_FLOAT);
  return n;
}

void add_placeholder(GraphDef& g, const std::string& name, const std::vector<int64_t>& dims) {
  NodeDef* n = add_node(g, name, "Placeholder");
  (*n->mutable_attr())["dtype"].set_type(tensorflow::DT_FLOAT);
  set_shape((*n->mutable_attr())["shape"].mutable_shape(), dims);
}

// A float constant of distinct values, stored as tensor_content.
void add_float_const(GraphDef& g, const std::string& name, const std::vector<int64_t>& dims, uint32_t seed) {
  NodeDef* n = add_node(g, name, "Const");
  (*n->mutable_attr())["dtype"].set_type(tensorflow::DT_FLOAT);
  auto* t = (*n->mutable_attr())["value"].mutable_tensor();
  t->set_dtype(tensorflow::DT_FLOAT);
  set_shape(t->mutable_tensor_shape(), dims);
  int64_t count = 1;
  for (int64_t d : dims) count *= d;
  std::vector<float> values(static_cast<std::size_t>(count));
  uint32_t x = seed * 2654435761u + 1;
  for (float& v : values) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<float>(x >> 8) / static_cast<float>(1 << 24) - 0.5f;
  }
  t->set_tensor_content(std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
}

void add_int_const(GraphDef& g, const std::string& name, const std::vector<int>& values, bool scalar = false) {
  NodeDef* n = add_node(g, name, "Const");
  (*n->mutable_attr())["dtype"].set_type(tensorflow::DT_INT32);
  auto* t = (*n->mutable_attr())["value"].mutable_tensor();
  t->set_dtype(tensorflow::DT_INT32);
  if (!scalar) set_shape(t->mutable_tensor_shape(), {static_cast<int64_t>(values.size())});
  for (int v : values) t->add_int_val(v);
}

void set_list(NodeDef* n, const char* key, const std::vector<int64_t>& values) {
  auto* list = (*n->mutable_attr())[key].mutable_list();
  for (int64_t v : values) list->add_i(v);
}

void set_text(NodeDef* n, const char* key, const char* text) { (*n->mutable_attr())[key].set_s(text); }

struct Model {
  GraphDef graph;
  std::string inputs;  // INPUT_OPS
  std::string output;  // the one output op
};

Model add_chain(int64_t nodes) {
  Model m{{}, "{x: [64]}", ""};
  add_placeholder(m.graph, "x", {64});
  std::string prev = "x";
  for (int64_t i = 0; 1 + 2 * (i + 1) <= nodes; ++i) {
    const std::string c = "c" + std::to_string(i), a = "add" + std::to_string(i);
    add_float_const(m.graph, c, {64}, static_cast<uint32_t>(i));
    add_node(m.graph, a, "Add", {prev, c});
    prev = a;
  }
  m.output = prev;
  return m;
}

Model alias_chain(int64_t nodes) {
  Model m{{}, "{x: [4, 8]}", "out"};
  add_placeholder(m.graph, "x", {4, 8});
  add_float_const(m.graph, "bias", {4, 8}, 1);
  add_node(m.graph, "a", "Add", {"x", "bias"});
  add_int_const(m.graph, "shape", {4, 8});
  add_int_const(m.graph, "axis", {0}, true);
  std::string prev = "a";
  for (int64_t i = 0; 6 + i < nodes; ++i) {
    const std::string name = "v" + std::to_string(i);
    switch (i % 3) {
      case 0: add_node(m.graph, name, "Identity", {prev}); break;
      case 1: add_node(m.graph, name, "ExpandDims", {prev, "axis"}); break;
      default: add_node(m.graph, name, "Reshape", {prev, "shape"}); break;
    }
    prev = name;
  }
  add_node(m.graph, "out", "Relu", {prev});
  return m;
}

Model wide(int64_t nodes) {
  Model m{{}, "{x: [16]}", ""};
  add_placeholder(m.graph, "x", {16});
  for (int64_t i = 0; 1 + 3 * (i + 1) <= nodes; ++i) {
    const std::string b = "b" + std::to_string(i);
    add_float_const(m.graph, b + "/scale", {16}, static_cast<uint32_t>(i));
    add_node(m.graph, b + "/mul", "Mul", {"x", b + "/scale"});
    add_node(m.graph, b + "/relu", "Relu", {b + "/mul"});
    m.output = b + "/relu";
  }
  return m;
}

Model conv_block(int64_t nodes) {
  Model m{{}, "{x: [1, 8, 8, 4]}", ""};
  add_placeholder(m.graph, "x", {1, 8, 8, 4});
  std::string prev = "x";
  for (int64_t i = 0; 1 + 6 * (i + 1) <= nodes; ++i) {
    const std::string b = "blk" + std::to_string(i);
    add_float_const(m.graph, b + "/filter", {3, 3, 4, 4}, static_cast<uint32_t>(2 * i));
    NodeDef* conv = add_node(m.graph, b + "/conv", "Conv2D", {prev, b + "/filter"});
    set_text(conv, "data_format", "NHWC");
    set_text(conv, "padding", "SAME");
    set_list(conv, "strides", {1, 1, 1, 1});
    set_list(conv, "dilations", {1, 1, 1, 1});
    add_float_const(m.graph, b + "/bias", {4}, static_cast<uint32_t>(2 * i + 1));
    set_text(add_node(m.graph, b + "/bias_add", "BiasAdd", {b + "/conv", b + "/bias"}), "data_format", "NHWC");
    add_node(m.graph, b + "/relu", "Relu", {b + "/bias_add"});
    NodeDef* pool = add_node(m.graph, b + "/pool", "MaxPool", {b + "/relu"});
    set_text(pool, "data_format", "NHWC");
    set_text(pool, "padding", "SAME");
    set_list(pool, "ksize", {1, 3, 3, 1});
    set_list(pool, "strides", {1, 1, 1, 1});
    prev = b + "/pool";
  }
  m.output = prev;
  return m;
}

Model cond_shared(int64_t nodes) {
  Model m{{}, "{x: [4], pred: [1]}", ""};
  add_placeholder(m.graph, "x", {4});
  NodeDef* pred = add_node(m.graph, "pred", "Placeholder");
  (*pred->mutable_attr())["dtype"].set_type(tensorflow::DT_BOOL);
  std::string prev = "x";
  for (int64_t i = 0; 2 + 4 * (i + 1) <= nodes; ++i) {
    const std::string b = "cond" + std::to_string(i);
    add_node(m.graph, b + "/Switch", "Switch", {prev, "pred"});
    add_node(m.graph, b + "/relu", "Relu", {b + "/Switch"});
    add_node(m.graph, b + "/id", "Identity", {b + "/Switch:1"});
    (*add_node(m.graph, b + "/Merge", "Merge", {b + "/relu", b + "/id"})->mutable_attr())["N"].set_i(2);
    prev = b + "/Merge";
  }
  m.output = prev;
  return m;
}

// One while loop (as TensorFlow builds one) whose body is the whole graph:
// while x < limit: x = a chain of Add (of a constant taken into the loop)
// and Relu; out = -x.
Model while_body(int64_t nodes) {
  Model m{{}, "{x: [1, 4]}", "out"};
  add_placeholder(m.graph, "x", {1, 4});
  add_float_const(m.graph, "limit", {1, 4}, 1);
  add_float_const(m.graph, "step", {1, 4}, 2);
  auto enter = [&](const std::string& name, const std::string& from, bool constant) {
    NodeDef* n = add_node(m.graph, name, "Enter", {from});
    set_text(n, "frame_name", "while/while_context");
    (*n->mutable_attr())["is_constant"].set_b(constant);
    (*n->mutable_attr())["parallel_iterations"].set_i(10);
  };
  enter("while/Enter", "x", false);
  enter("while/Enter_limit", "limit", true);
  enter("while/Enter_step", "step", true);
  (*add_node(m.graph, "while/Merge", "Merge", {"while/Enter", "while/NextIteration"})->mutable_attr())["N"].set_i(2);
  add_node(m.graph, "while/Less", "Less", {"while/Merge", "while/Enter_limit"});
  add_node(m.graph, "while/LoopCond", "LoopCond", {"while/Less"})->mutable_attr()->erase("T");
  add_node(m.graph, "while/Switch", "Switch", {"while/Merge", "while/LoopCond"});
  add_node(m.graph, "while/Identity", "Identity", {"while/Switch:1"});
  std::string prev = "while/Identity";
  for (int64_t i = 0; 14 + i < nodes; ++i) {
    const std::string name = "while/body" + std::to_string(i);
    if (i % 2 == 0)
      add_node(m.graph, name, "Add", {prev, "while/Enter_step"});
    else
      add_node(m.graph, name, "Relu", {prev});
    prev = name;
  }
  add_node(m.graph, "while/NextIteration", "NextIteration", {prev});
  add_node(m.graph, "while/Exit", "Exit", {"while/Switch"});
  add_node(m.graph, "out", "Neg", {"while/Exit"});
  return m;
}

Model matmul_small(int64_t nodes) {
  Model m{{}, "{x: [1, 16]}", ""};
  add_placeholder(m.graph, "x", {1, 16});
  std::string prev = "x";
  for (int64_t i = 0; 1 + 2 * (i + 1) <= nodes; ++i) {
    const std::string b = "mm" + std::to_string(i);
    add_float_const(m.graph, b + "/w", {16, 16}, static_cast<uint32_t>(i));
    add_node(m.graph, b, "MatMul", {prev, b + "/w"});
    prev = b;
  }
  m.output = prev;
  return m;
}

Model slice_concat(int64_t nodes) {
  Model m{{}, "{x: [4, 16]}", ""};
  add_placeholder(m.graph, "x", {4, 16});
  add_int_const(m.graph, "axis", {1}, true);
  add_int_const(m.graph, "begin", {0, 0});
  add_int_const(m.graph, "end", {4, 8});
  add_int_const(m.graph, "step", {1, 1});
  std::string prev = "x";
  for (int64_t i = 0; 5 + 4 * (i + 1) <= nodes; ++i) {
    const std::string b = "blk" + std::to_string(i);
    NodeDef* split = add_node(m.graph, b + "/split", "Split", {"axis", prev});
    (*split->mutable_attr())["num_split"].set_i(2);
    NodeDef* ss = add_node(m.graph, b + "/slice", "StridedSlice", {b + "/split", "begin", "end", "step"});
    (*ss->mutable_attr())["Index"].set_type(tensorflow::DT_INT32);
    for (const char* mask : {"begin_mask", "end_mask", "ellipsis_mask", "new_axis_mask", "shrink_axis_mask"})
      (*ss->mutable_attr())[mask].set_i(0);
    NodeDef* cat = add_node(m.graph, b + "/concat", "ConcatV2", {b + "/slice", b + "/split:1", "axis"});
    (*cat->mutable_attr())["N"].set_i(2);
    (*cat->mutable_attr())["Tidx"].set_type(tensorflow::DT_INT32);
    add_node(m.graph, b + "/relu", "Relu", {b + "/concat"});
    prev = b + "/relu";
  }
  m.output = prev;
  return m;
}

// ------------------------------------------------ control flow, as TensorFlow 1 writes it
//
// A while loop: per variable an Enter (is_constant false), a Merge of it and
// the NextIteration, a Switch on the LoopCond, the Identity of the Switch's
// true port (the value in the body) and the Exit of its false port; values
// from outside taken in by Enters with is_constant true. The first variable
// is the counter (0, 1, ... while below the limit), its Identity the pivot:
// an op of the body that reads only entered invariants gets a control input
// from it, and so does a constant made in the body. A conditional: a Switch
// of the predicate on itself whose ports' Identities (switch_t, switch_f) are
// the branches' pivots, an Identity of the predicate (pred_id) that switches
// every value taken into the branches, a Merge of the branches' results.

NodeDef* add_typed(GraphDef& g, const std::string& name, const std::string& op,
                   const std::vector<std::string>& inputs, tensorflow::DataType type) {
  NodeDef* n = add_node(g, name, op, inputs);
  (*n->mutable_attr())["T"].set_type(type);
  return n;
}

void add_bool_placeholder(GraphDef& g, const std::string& name) {
  NodeDef* n = add_node(g, name, "Placeholder");
  (*n->mutable_attr())["dtype"].set_type(tensorflow::DT_BOOL);
  set_shape((*n->mutable_attr())["shape"].mutable_shape(), {1});
}

void add_scalar_const(GraphDef& g, const std::string& name, float value, const std::string& control = "") {
  NodeDef* n = add_node(g, name, "Const", control.empty() ? std::vector<std::string>{} : std::vector{"^" + control});
  (*n->mutable_attr())["dtype"].set_type(tensorflow::DT_FLOAT);
  auto* t = (*n->mutable_attr())["value"].mutable_tensor();
  t->set_dtype(tensorflow::DT_FLOAT);
  set_shape(t->mutable_tensor_shape(), {1});
  t->add_float_val(value);
}

NodeDef* add_enter(GraphDef& g, const std::string& name, const std::string& from, const std::string& frame,
                   bool constant, tensorflow::DataType type = tensorflow::DT_FLOAT) {
  NodeDef* n = add_typed(g, name, "Enter", {from}, type);
  set_text(n, "frame_name", frame.c_str());
  (*n->mutable_attr())["is_constant"].set_b(constant);
  (*n->mutable_attr())["parallel_iterations"].set_i(10);
  return n;
}

struct Loop {
  std::string prefix, frame;
  std::vector<std::string> vars;  // the variables' values in the body; vars[0] the counter
  std::vector<std::string> exits;  // after close_loop
  const std::string& pivot() const { return vars[0]; }
  std::string limit, one;  // the entered limit and step of the counter
};

// Opens a loop of the variables `inits` (inits[0] the counter's start) while
// the counter is below `limit`, counting by `one` (both values from outside).
Loop open_loop(GraphDef& g, const std::string& prefix, const std::vector<std::string>& inits,
               const std::string& limit, const std::string& one) {
  Loop l{prefix, prefix + "/while_context", {}, {}, prefix + "/Enter_limit", prefix + "/Enter_one"};
  const std::size_t n = inits.size();
  for (std::size_t k = 0; k < n; ++k)
    add_enter(g, prefix + "/Enter_" + std::to_string(k), inits[k], l.frame, false);
  add_enter(g, l.limit, limit, l.frame, true);
  add_enter(g, l.one, one, l.frame, true);
  for (std::size_t k = 0; k < n; ++k) {
    const std::string s = std::to_string(k);
    (*add_node(g, prefix + "/Merge_" + s, "Merge", {prefix + "/Enter_" + s, prefix + "/NextIteration_" + s})
          ->mutable_attr())["N"]
        .set_i(2);
  }
  add_node(g, prefix + "/Less", "Less", {prefix + "/Merge_0", l.limit});
  add_node(g, prefix + "/LoopCond", "LoopCond", {prefix + "/Less"})->mutable_attr()->erase("T");
  for (std::size_t k = 0; k < n; ++k) {
    const std::string s = std::to_string(k);
    add_node(g, prefix + "/Switch_" + s, "Switch", {prefix + "/Merge_" + s, prefix + "/LoopCond"});
    add_node(g, prefix + "/Identity_" + s, "Identity", {prefix + "/Switch_" + s + ":1"});
    l.vars.push_back(prefix + "/Identity_" + s);
  }
  return l;
}

// Closes the loop: the counter steps by one, variable k > 0 takes next[k - 1].
void close_loop(GraphDef& g, Loop& l, const std::vector<std::string>& next) {
  add_node(g, l.prefix + "/add", "Add", {l.pivot(), l.one});
  for (std::size_t k = 0; k < l.vars.size(); ++k) {
    const std::string s = std::to_string(k);
    add_node(g, l.prefix + "/NextIteration_" + s, "NextIteration", {k == 0 ? l.prefix + "/add" : next[k - 1]});
  }
  for (std::size_t k = 0; k < l.vars.size(); ++k) {
    const std::string s = std::to_string(k);
    add_node(g, l.prefix + "/Exit_" + s, "Exit", {l.prefix + "/Switch_" + s});
    l.exits.push_back(l.prefix + "/Exit_" + s);
  }
}

struct Cond {
  std::string prefix, pred_id, switch_t, switch_f;
  int takes = 0;  // values switched in so far
};

// Opens a conditional on `pred`; `control` (a loop's pivot, or "") is the
// control input of its ops that read only loop invariants.
Cond open_cond(GraphDef& g, const std::string& prefix, const std::string& pred, const std::string& control = "") {
  Cond c{prefix, prefix + "/pred_id", prefix + "/switch_t", prefix + "/switch_f"};
  std::vector<std::string> in = {pred, pred};
  if (!control.empty()) in.push_back("^" + control);
  add_typed(g, prefix + "/Switch", "Switch", in, tensorflow::DT_BOOL);
  add_typed(g, c.switch_t, "Identity", {prefix + "/Switch:1"}, tensorflow::DT_BOOL);
  add_typed(g, c.switch_f, "Identity", {prefix + "/Switch"}, tensorflow::DT_BOOL);
  in = {pred};
  if (!control.empty()) in.push_back("^" + control);
  add_typed(g, c.pred_id, "Identity", in, tensorflow::DT_BOOL);
  return c;
}

// Takes `value` into the conditional: the names of its false and true ports.
std::pair<std::string, std::string> take(GraphDef& g, Cond& c, const std::string& value,
                                         tensorflow::DataType type = tensorflow::DT_FLOAT) {
  const std::string s = c.prefix + "/Switch_" + std::to_string(++c.takes);
  add_typed(g, s, "Switch", {value, c.pred_id}, type);
  return {s, s + ":1"};
}

std::string merge(GraphDef& g, const Cond& c, const std::string& f, const std::string& t) {
  (*add_node(g, c.prefix + "/Merge", "Merge", {f, t})->mutable_attr())["N"].set_i(2);
  return c.prefix + "/Merge";
}

// A chain of `length` ops from `from`: Relu, Add of `addend`, Neg, Mul by
// `addend`, in turn (the op's own input for an empty `addend`); its last
// op's name (`from` for a length of 0).
std::string chain(GraphDef& g, const std::string& prefix, std::string from, int64_t length,
                  const std::string& addend) {
  for (int64_t i = 0; i < length; ++i) {
    const std::string name = prefix + std::to_string(i);
    const std::string& other = addend.empty() ? from : addend;
    switch (i % 4) {
      case 0: add_node(g, name, "Relu", {from}); break;
      case 1: add_node(g, name, "Add", {from, other}); break;
      case 2: add_node(g, name, "Neg", {from}); break;
      default: add_node(g, name, "Mul", {from, other}); break;
    }
    from = name;
  }
  return from;
}

// The inputs of the control flow families: x [4] and the counters' limit
// n [1]; zero and one [1] constants (the counters'), w [4].
Model flow_model(const char* more_inputs = "") {
  Model m{{}, std::string("{x: [4], n: [1]") + more_inputs + "}", ""};
  add_placeholder(m.graph, "x", {4});
  add_placeholder(m.graph, "n", {1});
  add_scalar_const(m.graph, "zero", 0);
  add_scalar_const(m.graph, "one", 1);
  add_float_const(m.graph, "w", {4}, 7);
  return m;
}

// While loops in sequence, each of 3 to 6 variables (the counter and 2 to 5
// values, started from the loop before's values); the values rotate by one
// place in even loops, swap the first two in odd ones (the others negated),
// and each body holds two ops nothing reads. About 40 nodes a loop.
Model while_seq(int64_t nodes) {
  Model m = flow_model();
  std::vector<std::string> values = {"x"};
  for (int64_t i = 0; m.graph.node_size() + 42 <= nodes || i == 0; ++i) {
    const std::string p = "while_" + std::to_string(i);
    const int64_t k = 2 + i % 4;
    std::vector<std::string> inits = {"zero"};
    for (int64_t j = 0; j < k; ++j) inits.push_back(values[static_cast<std::size_t>(j) % values.size()]);
    Loop l = open_loop(m.graph, p, inits, "n", "one");
    const std::vector<std::string> v(l.vars.begin() + 1, l.vars.end());
    add_node(m.graph, p + "/unread", "Neg", {v[0]});
    add_node(m.graph, p + "/unread_1", "Mul", {v[0], v.back()});
    std::vector<std::string> next;
    if (i % 2 == 0) {  // rotation
      for (std::size_t j = 1; j < v.size(); ++j) next.push_back(v[j]);
      add_node(m.graph, p + "/relu", "Relu", {v[0]});
      next.push_back(p + "/relu");
    } else {  // swap
      next = {v[1], v[0]};
      for (std::size_t j = 2; j < v.size(); ++j) {
        add_node(m.graph, p + "/neg_" + std::to_string(j), "Neg", {v[j]});
        next.push_back(p + "/neg_" + std::to_string(j));
      }
    }
    close_loop(m.graph, l, next);
    values.assign(l.exits.begin() + 1, l.exits.end());
  }
  m.output = "out";
  add_node(m.graph, "out", "Neg", {values[0]});
  return m;
}

// One nest of while loops, one loop per 2,000 nodes (at least one): each
// loop of a counter and a value, its body a chain of ops, the next loop in,
// a conditional on the counter (below 2, taken in) of the inner loop's
// result (a chain of ops in the true branch, a Neg in the false one) and a
// chain of ops after it. So a doubling of the size doubles the depth:
// 6 loops deep at 12,000 nodes, 50 at 100,000, 200 at 400,000.
Model while_nest_cond(int64_t nodes) {
  constexpr int64_t kPerLoop = 2000, kChain = 880, kBranch = 180;
  Model m = flow_model();
  add_scalar_const(m.graph, "two", 2);
  const int64_t depth = std::max<int64_t>(1, (nodes + kPerLoop / 2) / kPerLoop);
  std::vector<Loop> loops;
  std::vector<std::string> twos, ws;
  std::string value = "x", zero = "zero", limit = "n", one = "one", two = "two", w = "w";
  for (int64_t d = 0; d < depth; ++d) {
    const std::string p = "while_" + std::to_string(d);
    loops.push_back(open_loop(m.graph, p, {zero, value}, limit, one));
    const Loop& l = loops.back();
    add_enter(m.graph, p + "/Enter_two", two, l.frame, true);
    add_enter(m.graph, p + "/Enter_w", w, l.frame, true);
    limit = l.limit, one = l.one, two = p + "/Enter_two", w = p + "/Enter_w";
    twos.push_back(two), ws.push_back(w);
    value = chain(m.graph, p + "/a", l.vars[1], kChain, w);
    if (d + 1 < depth) {
      zero = p + "/zero";
      add_scalar_const(m.graph, zero, 0, l.pivot());
    }
  }
  for (int64_t d = depth - 1; d >= 0; --d) {
    Loop& l = loops[static_cast<std::size_t>(d)];
    const std::string p = l.prefix;
    if (d + 1 < depth) value = loops[static_cast<std::size_t>(d + 1)].exits[1];
    add_typed(m.graph, p + "/Less_1", "Less", {l.pivot(), twos[static_cast<std::size_t>(d)]}, tensorflow::DT_FLOAT);
    Cond c = open_cond(m.graph, p + "/cond", p + "/Less_1");
    const auto [f, t] = take(m.graph, c, value);
    const std::string tv = chain(m.graph, p + "/cond/t", t, kBranch, ws[static_cast<std::size_t>(d)]);
    add_node(m.graph, p + "/cond/f", "Neg", {f});
    value = chain(m.graph, p + "/b", merge(m.graph, c, p + "/cond/f", tv), kChain, ws[static_cast<std::size_t>(d)]);
    close_loop(m.graph, l, {value});
  }
  m.output = "out";
  add_node(m.graph, "out", "Neg", {loops[0].exits[1]});
  return m;
}

// One loop of a counter and a value whose body holds chains of 8 ops that
// read only invariants (y and w, taken in): each chain's first op, a Mul
// of y and w or, every other chain, a constant made in the body, holds the
// control input from the pivot; each chain's end is added to the value.
Model invariant_chain(int64_t nodes) {
  constexpr int64_t kLength = 8;
  Model m = flow_model(", y: [4]");
  add_placeholder(m.graph, "y", {4});
  Loop l = open_loop(m.graph, "while", {"zero", "x"}, "n", "one");
  add_enter(m.graph, "while/Enter_y", "y", l.frame, true);
  add_enter(m.graph, "while/Enter_w", "w", l.frame, true);
  std::string value = l.vars[1];
  for (int64_t i = 0; m.graph.node_size() + kLength + 2 + 7 <= nodes || i == 0; ++i) {
    const std::string p = "while/inv_" + std::to_string(i);
    if (i % 2 == 0) {
      add_node(m.graph, p + "/head", "Mul", {"while/Enter_y", "while/Enter_w", "^" + l.pivot()});
    } else {
      add_float_const(m.graph, p + "/c", {4}, static_cast<uint32_t>(i));
      m.graph.mutable_node(m.graph.node_size() - 1)->add_input("^" + l.pivot());
      add_node(m.graph, p + "/head", "Add", {p + "/c", "while/Enter_y"});
    }
    const std::string end = chain(m.graph, p + "/op", p + "/head", kLength - 1 - i % 2, "while/Enter_y");
    add_node(m.graph, p + "/sum", "Add", {value, end});
    value = p + "/sum";
  }
  close_loop(m.graph, l, {value});
  m.output = "out";
  add_node(m.graph, "out", "Neg", {l.exits[1]});
  return m;
}

// One loop of a counter and thousands of values (all from x), rotated by
// one place each pass (the one that wraps round through a Relu); the sum of
// the values after the loop is the output. 7 nodes a value.
Model many_vars(int64_t nodes) {
  Model m = flow_model();
  const int64_t values = std::max<int64_t>(2, (nodes - 18) / 7);
  std::vector<std::string> inits = {"zero"};
  for (int64_t j = 0; j < values; ++j) inits.push_back("x");
  Loop l = open_loop(m.graph, "while", inits, "n", "one");
  std::vector<std::string> next(l.vars.begin() + 2, l.vars.end());
  add_node(m.graph, "while/relu", "Relu", {l.vars[1]});
  next.push_back("while/relu");
  close_loop(m.graph, l, next);
  std::string sum = l.exits[1];
  for (std::size_t j = 2; j < l.exits.size(); ++j) {
    add_node(m.graph, "sum_" + std::to_string(j), "Add", {sum, l.exits[j]});
    sum = "sum_" + std::to_string(j);
  }
  m.output = sum;
  return m;
}

// One loop of a counter and a value whose body is blocks of: a chain of 6
// ops from the value that nothing reads, then a conditional on p (taken in)
// of the value, each branch an op whose result the Merge takes and a chain
// of 6 ops nothing reads.
Model unread_chain(int64_t nodes) {
  constexpr int64_t kLength = 6;
  Model m = flow_model(", p: [1]");
  add_bool_placeholder(m.graph, "p");
  Loop l = open_loop(m.graph, "while", {"zero", "x"}, "n", "one");
  add_enter(m.graph, "while/Enter_p", "p", l.frame, true, tensorflow::DT_BOOL);
  add_enter(m.graph, "while/Enter_w", "w", l.frame, true);
  std::string value = l.vars[1];
  for (int64_t i = 0; m.graph.node_size() + 3 * kLength + 9 + 7 <= nodes || i == 0; ++i) {
    const std::string p = "while/blk_" + std::to_string(i);
    chain(m.graph, p + "/unread", value, kLength, "while/Enter_w");
    Cond c = open_cond(m.graph, p + "/cond", "while/Enter_p", l.pivot());
    const auto [f, t] = take(m.graph, c, value);
    add_node(m.graph, p + "/cond/t", "Relu", {t});
    chain(m.graph, p + "/cond/t_unread", t, kLength, "while/Enter_w");
    add_node(m.graph, p + "/cond/f", "Neg", {f});
    chain(m.graph, p + "/cond/f_unread", p + "/cond/f", kLength, "while/Enter_w");
    value = merge(m.graph, c, p + "/cond/f", p + "/cond/t");
  }
  close_loop(m.graph, l, {value});
  m.output = "out";
  add_node(m.graph, "out", "Neg", {l.exits[1]});
  return m;
}

// One nest of conditionals outside any loop, one per 200 nodes (at least
// one): each takes the value in, its false branch a chain of 96 ops, its
// true branch a chain of 96 ops and then the next conditional, whose
// predicate p is taken into the branch by a Switch. 60 deep at 12,000
// nodes, 500 at 100,000, 2,000 at 400,000.
Model cond_nest(int64_t nodes) {
  constexpr int64_t kPerCond = 200, kChain = 96;
  Model m = flow_model(", p: [1]");
  add_bool_placeholder(m.graph, "p");
  const int64_t depth = std::max<int64_t>(1, (nodes + kPerCond / 2) / kPerCond);
  std::vector<Cond> conds;
  std::vector<std::string> falses;
  std::string value = "x", pred = "p";
  for (int64_t d = 0; d < depth; ++d) {
    const std::string p = "cond_" + std::to_string(d);
    conds.push_back(open_cond(m.graph, p, pred));
    Cond& c = conds.back();
    const auto [f, t] = take(m.graph, c, value);
    falses.push_back(chain(m.graph, p + "/f", f, kChain, ""));
    value = chain(m.graph, p + "/t", t, kChain, "");
    if (d + 1 < depth) pred = take(m.graph, c, pred, tensorflow::DT_BOOL).second;
  }
  for (int64_t d = depth - 1; d >= 0; --d)
    value = merge(m.graph, conds[static_cast<std::size_t>(d)], falses[static_cast<std::size_t>(d)], value);
  m.output = "out";
  add_node(m.graph, "out", "Neg", {value});
  return m;
}

// Ops outside all control flow, each with a control input from one op (the
// hub, a Relu of x): a chain of Add of x and Neg in turn.
Model control_fanout(int64_t nodes) {
  Model m = flow_model();
  add_node(m.graph, "hub", "Relu", {"x"});
  std::string prev = "x";
  for (int64_t i = 0; m.graph.node_size() < nodes || i == 0; ++i) {
    const std::string name = "op_" + std::to_string(i);
    if (i % 2 == 0)
      add_node(m.graph, name, "Add", {prev, "x", "^hub"});
    else
      add_node(m.graph, name, "Neg", {prev, "^hub"});
    prev = name;
  }
  m.output = prev;
  return m;
}

// A conditional on p as TensorFlow writes one: its pivots and pred_id, x
// taken in, the true branch adding a constant made in it (under switch_t),
// the false branch a Neg. Its Merge's name.
std::string pivoted_cond(GraphDef& g, const std::string& prefix, const std::string& value, int64_t seed) {
  Cond c = open_cond(g, prefix, "p");
  const auto [f, t] = take(g, c, value);
  add_float_const(g, prefix + "/c", {4}, static_cast<uint32_t>(seed));
  g.mutable_node(g.node_size() - 1)->add_input("^" + c.switch_t);
  add_node(g, prefix + "/t", "Add", {t, prefix + "/c"});
  add_node(g, prefix + "/f", "Neg", {f});
  return merge(g, c, prefix + "/f", prefix + "/t");
}

// Conditionals on p in sequence, each of the Merge before, as TensorFlow
// writes them (11 nodes each).
Model cond_seq(int64_t nodes) {
  Model m = flow_model(", p: [1]");
  add_bool_placeholder(m.graph, "p");
  std::string value = "x";
  for (int64_t i = 0; m.graph.node_size() + 11 <= nodes || i == 0; ++i)
    value = pivoted_cond(m.graph, "cond_" + std::to_string(i), value, i);
  m.output = value;
  return m;
}

// Conditionals on p side by side, each of x, their Merges summed (12 nodes
// each).
Model cond_side(int64_t nodes) {
  Model m = flow_model(", p: [1]");
  add_bool_placeholder(m.graph, "p");
  std::string sum;
  for (int64_t i = 0; m.graph.node_size() + 12 <= nodes || i == 0; ++i) {
    const std::string merged = pivoted_cond(m.graph, "cond_" + std::to_string(i), "x", i);
    if (sum.empty()) {
      sum = merged;
    } else {
      add_node(m.graph, "sum_" + std::to_string(i), "Add", {sum, merged});
      sum = "sum_" + std::to_string(i);
    }
  }
  m.output = sum;
  return m;
}

// Weight families: `mb` MB of float weights in layers of a fixed size.
Model conv_weights(int64_t mb) {
  constexpr int64_t kC = 256, kLayerBytes = 3 * 3 * kC * kC * 4;
  Model m{{}, "{x: [1, 4, 4, 256]}", ""};
  add_placeholder(m.graph, "x", {1, 4, 4, kC});
  std::string prev = "x";
  const int64_t layers = std::max<int64_t>(1, mb * 1000000 / kLayerBytes);
  for (int64_t i = 0; i < layers; ++i) {
    const std::string b = "conv" + std::to_string(i);
    add_float_const(m.graph, b + "/filter", {3, 3, kC, kC}, static_cast<uint32_t>(i));
    NodeDef* conv = add_node(m.graph, b, "Conv2D", {prev, b + "/filter"});
    set_text(conv, "data_format", "NHWC");
    set_text(conv, "padding", "SAME");
    set_list(conv, "strides", {1, 1, 1, 1});
    set_list(conv, "dilations", {1, 1, 1, 1});
    prev = b;
  }
  m.output = prev;
  return m;
}

Model matmul_weights(int64_t mb) {
  constexpr int64_t kN = 1024, kLayerBytes = kN * kN * 4;
  Model m{{}, "{x: [1, 1024]}", ""};
  add_placeholder(m.graph, "x", {1, kN});
  std::string prev = "x";
  const int64_t layers = std::max<int64_t>(1, mb * 1000000 / kLayerBytes);
  for (int64_t i = 0; i < layers; ++i) {
    const std::string b = "mm" + std::to_string(i);
    add_float_const(m.graph, b + "/w", {kN, kN}, static_cast<uint32_t>(i));
    add_node(m.graph, b, "MatMul", {prev, b + "/w"});
    prev = b;
  }
  m.output = prev;
  return m;
}

// How a family's model is compiled and which floors it is held against.
enum class Kind { Compile, Rebuild };

struct Family {
  const char* name;
  Model (*make)(int64_t);
  bool in_mb;              // sized in MB of weights, not in nodes
  const char* settings;    // configuration lines beyond the common ones
  const char* floors;      // the further floors, a comma list ("" for none)
  Kind kind = Kind::Compile;
  const char* sizes = nullptr;  // its own default sizes (QUARLIX_BENCH_SIZES overrides)
};

// The control flow families' default sizes: smaller than the others', so
// that a default run stays short (the whole range: QUARLIX_BENCH_SIZES).
constexpr const char* kFlowSizes = "12500,25000,50000";

const Family kFamilies[] = {
    {"add_chain", add_chain, false, "", ""},
    {"alias_chain", alias_chain, false, "", ""},
    {"wide", wide, false, "", ""},
    {"conv_block", conv_block, false, "", ""},
    {"cond_shared", cond_shared, false, "", ""},
    {"while_body", while_body, false, "", ""},
    {"matmul_small", matmul_small, false, "", ""},
    {"slice_concat", slice_concat, false, "", ""},
    {"while_seq", while_seq, false, "", "", Kind::Compile, kFlowSizes},
    {"while_nest_cond", while_nest_cond, false, "", "", Kind::Compile, kFlowSizes},
    {"invariant_chain", invariant_chain, false, "", "", Kind::Compile, kFlowSizes},
    {"many_vars", many_vars, false, "", "", Kind::Compile, kFlowSizes},
    {"unread_chain", unread_chain, false, "", "", Kind::Compile, kFlowSizes},
    {"cond_nest", cond_nest, false, "", "", Kind::Compile, kFlowSizes},
    {"cond_seq", cond_seq, false, "", "", Kind::Compile, kFlowSizes},
    {"cond_side", cond_side, false, "", "", Kind::Compile, kFlowSizes},
    {"control_fanout", control_fanout, false, "", "", Kind::Compile, kFlowSizes},
    {"conv_w_raw", conv_weights, true, "", "copy"},
    {"conv_w_zrk", conv_weights, true, "ZRK: true\n", "copy"},
    {"conv_w_compress", conv_weights, true, "COMPRESS: true\nCOMPRESS_QUANT_BITS: 8\n", "copy"},
    {"conv_w_c", conv_weights, true, "OUTPUT_TYPE: c_code\n", "hex,table"},
    {"mm_w_raw", matmul_weights, true, "", "copy"},
    {"mm_w_zrk", matmul_weights, true, "ZRK: true\n", "copy"},
    {"mm_w_compress", matmul_weights, true, "COMPRESS: true\nCOMPRESS_QUANT_BITS: 8\n", "copy"},
    {"mm_w_c", matmul_weights, true, "OUTPUT_TYPE: c_code\n", "hex,table"},
    {"rebuild_quant", matmul_weights, true, "", "copy", Kind::Rebuild},
};

struct RealModel {
  const char* name;
  const char* file;    // below the test data folder
  const char* inputs;  // INPUT_OPS
  const char* output;
};

const RealModel kRealModels[] = {
    {"mnist_mlp", "mnist_mlp/mnist.pb", "{Placeholder: [100, 784]}", "softmax_linear/add"},
    {"cifar_conv", "cifar_conv/frozen_model.pb", "{Input: [1, 32, 32, 3]}", "Output"},
    {"tiny_mlp", "tiny_mlp/model.pb", "{x: [1, 5]}", "Identity"},
    {"cnn_im2vec", "cnn_im2vec/graph_im2vec.pb", "{input_layer: [1, 224, 224, 3]}", "output_layer/Softmax"},
    {"fcn_im2im", "fcn_im2im/graph_im2im.pb", "{input_layer: [1, 64, 64, 3]}", "output_layer/Relu"},
};

// The configuration: the common settings, then `settings` (which may set
// COMPRESS itself).
void write_config(const std::string& dir, const std::string& model, const std::string& inputs,
                  const std::string& output, const std::string& settings = "") {
  const bool compress_set = settings.find("COMPRESS:") != std::string::npos;
  std::ofstream(dir + "/net.yaml") << "NPU_UNIT: NPU32\nSECURE: false\n"
                                   << (compress_set ? "" : "COMPRESS: false\n") << "PB_FILE: " << model
                                   << "\nINPUT_OPS: " << inputs << "\nOUTPUT_OPS: [\"" << output
                                   << "\"]\nOUTPUT_FILE: out.bin\n"
                                   << settings;
}

// The rebuild's settings: every weight constant of `g`, quantised.
void write_rebuild_settings(const std::string& dir, const GraphDef& g) {
  std::ofstream out(dir + "/rebuild.yaml");
  out << "graph_file: model.pb\nexpected_ops_name:\n";
  for (const NodeDef& n : g.node())
    if (n.op() == "Const") out << "  " << n.name() << ": " << n.name() << "\n";
  out << "mode: quant\nmode_bits: 6\nnpu_unit: [16, 16]\ncompress_type: LINEAR\nquant_block_size: -1\n"
         "output_data_type: float32\noutput_ckpt: ckpt/weights.ckpt\n";
}

// ---------------------------------------------------------------- floors

// The model's bytes, read as the compiler reads a model: a file of 32 MiB or
// more mapped read-only (its bytes neither copied nor given fresh memory), a
// smaller one read once into memory of its size that is not cleared first.
// Held, as there, only until the graph is parsed.
class ModelFile {
 public:
  explicit ModelFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    constexpr off_t kMapFrom = off_t{32} << 20;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      size_ = static_cast<std::size_t>(st.st_size);
      if (st.st_size >= kMapFrom) {
        void* m = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (m != MAP_FAILED) map_ = m;
      } else {
        read_ = std::make_unique_for_overwrite<char[]>(size_);
        std::size_t got = 0;
        for (ssize_t n = 1; got < size_ && n > 0; got += n > 0 ? static_cast<std::size_t>(n) : 0)
          n = read(fd, read_.get() + got, size_ - got);
        if (got != size_) read_.reset();
      }
    }
    close(fd);
  }
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;
  ~ModelFile() {
    if (map_ != nullptr) munmap(map_, size_);
  }
  const char* data() const { return map_ != nullptr ? static_cast<const char*>(map_) : read_.get(); }
  std::size_t size() const { return data() != nullptr ? size_ : 0; }

 private:
  void* map_ = nullptr;
  std::unique_ptr<char[]> read_;
  std::size_t size_ = 0;
};

// Every byte of `bytes` read once, as fast as the machine reads memory:
// eight bytes at a time into sums the compiler vectorises, the last few
// bytes one by one.
uint64_t sum_bytes(const std::string& bytes) {
  const char* const p = bytes.data();
  const std::size_t n = bytes.size();
  uint64_t sum = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    sum += word;
  }
  for (; i < n; ++i) sum += static_cast<unsigned char>(p[i]);
  return sum;
}

constexpr char kHex[] = "0123456789abcdef";

// Each byte's C text "0xNN, " in a cell of eight characters.
struct HexCells {
  char cell[256][8];
  constexpr HexCells() : cell() {
    for (int b = 0; b < 256; ++b) {
      const char text[8] = {'0', 'x', kHex[b >> 4], kHex[b & 0xF], ',', ' ', ' ', ' '};
      for (int k = 0; k < 8; ++k) cell[b][k] = text[k];
    }
  }
};
constexpr HexCells kCells;

// Where a floor writes the serialised graph: to `fd` as it is, or as a C byte
// array's text ("\n\t", then "0xNN, " for each of ten bytes a line) made
// through a buffer, either from each byte's two nibbles (hex) or by copying
// each byte's text from a table of eight-character cells of which six are
// kept (table, as the compiler writes C source).
class FloorOut : public google::protobuf::io::CopyingOutputStream {
 public:
  FloorOut(int fd, const std::string& kind) : fd_(fd), hex_(kind == "hex"), table_(kind == "table") {
    if (hex_ || table_) text_.resize(kText + 2 + kPerLine * 6 + 2);
  }
  bool Write(const void* buffer, int size) override {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    const auto n = static_cast<std::size_t>(size);
    if (!hex_ && !table_) return put(reinterpret_cast<const char*>(bytes), n);
    // A line, or what of it these bytes hold, at a time.
    for (std::size_t i = 0; i < n;) {
      if (used_ > kText && !flush()) return false;
      char* p = text_.data() + used_;
      if (column_ == 0) {
        *p++ = '\n';
        *p++ = '\t';
      }
      const std::size_t k = std::min(kPerLine - column_, n - i);
      if (table_) {
        for (std::size_t j = 0; j < k; ++j, p += 6) std::memcpy(p, kCells.cell[bytes[i + j]], 8);
      } else {
        for (std::size_t j = 0; j < k; ++j, p += 6) {
          const unsigned char b = bytes[i + j];
          p[0] = '0';
          p[1] = 'x';
          p[2] = kHex[b >> 4];
          p[3] = kHex[b & 0xF];
          p[4] = ',';
          p[5] = ' ';
        }
      }
      i += k;
      column_ = (column_ + k) % kPerLine;
      used_ = static_cast<std::size_t>(p - text_.data());
    }
    return true;
  }
  bool flush() {
    const bool ok = put(text_.data(), used_);
    used_ = 0;
    return ok;
  }

 private:
  static constexpr std::size_t kText = 1 << 18, kPerLine = 10;

  bool put(const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  int fd_;
  bool hex_, table_;
  std::vector<char> text_;
  std::size_t used_ = 0;
  std::size_t column_ = 0;  // bytes on the current line
};

// The floor of one kind (see the top of the file), run in this process.
int floor_main(const std::string& kind, const std::string& model) {
  quarlix::heap::prepare_for_compile();
  google::protobuf::ArenaOptions options;
  options.start_block_size = 64 << 10;
  options.max_block_size = 64 << 10;
  google::protobuf::Arena arena(options);
  auto* g = google::protobuf::Arena::CreateMessage<GraphDef>(&arena);
  {
    const ModelFile bytes(model);
    if (bytes.data() == nullptr || !g->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      std::printf("not a GraphDef\n");
      return 1;
    }
  }
  std::size_t walked = 0;
  uint64_t sum = 0;
  std::vector<std::unique_ptr<char[]>> kept;  // the copy floor's weights
  for (const NodeDef& n : g->node()) {
    walked += n.name().size() + n.op().size();
    for (const std::string& input : n.input()) walked += input.size();
    for (const auto& [key, value] : n.attr()) {
      walked += key.size() + value.ByteSizeLong();
      if (!value.has_tensor()) continue;
      const std::string& content = value.tensor().tensor_content();
      sum += sum_bytes(content);
      walked += content.size();
      if (kind == "copy" && value.tensor().dtype() == tensorflow::DT_FLOAT) {
        kept.push_back(std::make_unique_for_overwrite<char[]>(content.size()));
        std::memcpy(kept.back().get(), content.data(), content.size());
      }
    }
  }
  // Serialised straight into the file through a buffer, never whole in memory.
  const int fd = open("floor.out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  FloorOut file(fd, kind);
  bool ok;
  {
    google::protobuf::io::CopyingOutputStreamAdaptor out(&file, 1 << 18);
    ok = g->SerializeToZeroCopyStream(&out) && out.Flush();
  }
  ok = file.flush() && ok;
  if (close(fd) != 0 || !ok) return 1;
  std::printf("%d nodes, %zu bytes walked, sum %llu, %zu tensors kept\n", g->node_size(), walked,
              static_cast<unsigned long long>(sum), kept.size());
  return 0;
}

// ---------------------------------------------------------------- harness

struct Run {
  bool ok = false;
  bool over_limit = false;
  double seconds = 0;  // user + system CPU
  double peak_mib = 0;
};

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

std::string g_self;     // this program
std::string g_quarlix;  // the quarlix program

// Starts `argv` as a new process in `dir`, its output into dir/<log>; the
// process may use `limit` CPU seconds.
Run start(const std::string& dir, const char* log, int limit, const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit cpu{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit) + 5};
    setrlimit(RLIMIT_CPU, &cpu);
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int fd = open(log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  Run r;
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return r;
  r.seconds = cpu_seconds(usage);
  r.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.over_limit = WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL);
  return r;
}

// Touches `mib` MiB (in huge pages where the kernel gives them, as the
// compiler's heap does) in a child process that then ends, giving them back.
void touch_and_give_back(double mib) {
  const std::size_t bytes = static_cast<std::size_t>(mib * 1024 * 1024);
  if (bytes == 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) _exit(1);
    madvise(m, bytes, MADV_HUGEPAGE);
    for (std::size_t at = 0; at < bytes; at += 4096) static_cast<volatile char*>(m)[at] = 1;
    _exit(0);
  }
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string item; std::getline(ss, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

std::string env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

struct Row {
  std::string family;
  int64_t size;  // nodes, or MB of weights
  std::string dir;
  std::string model;   // path the floors read
  Kind kind = Kind::Compile;
  std::string floors;  // the further floors, a comma list ("" for none)
};

// The medians of a row that was measured.
struct Measured {
  int64_t size = 0;
  double compile_s = 0, compile_mib = 0;
};

std::string tail_of(const std::string& path) {
  std::ifstream log(path);
  std::ostringstream text;
  text << log.rdbuf();
  const std::string t = text.str();
  return t.substr(t.size() > 300 ? t.size() - 300 : 0);
}

// Measures one row and prints it; nullopt when a run failed or hit the limit.
std::optional<Measured> measure(const Row& row, int reps, int limit, const std::optional<Measured>& prev = {}) {
  struct Series {
    std::vector<double> s;
    double peak = 0;
  } compile, floor;
  const std::vector<std::string> further = split(row.floors);
  std::vector<Series> more(further.size());
  const std::vector<std::string> compile_argv =
      row.kind == Kind::Rebuild ? std::vector<std::string>{g_quarlix, "rebuild", "rebuild.yaml"}
                                : std::vector<std::string>{g_quarlix, "compile", "net.yaml"};
  // The most any run of the row took so far, and a margin: what the process
  // before each run touches (see the top of this file).
  double most_mib = 0;
  auto warm = [&] { touch_and_give_back(most_mib * 1.25 + 64); };
  for (int i = -1; i < reps; ++i) {
    struct Job {
      Series* series;
      std::string log;
      std::vector<std::string> argv;
    };
    std::vector<Job> jobs = {{&floor, "floor.log", {g_self, "--floor", "tight", row.model}},
                             {&compile, "compile.log", compile_argv}};
    for (std::size_t k = 0; k < further.size(); ++k)
      jobs.push_back({&more[k], further[k] + ".log", {g_self, "--floor", further[k], row.model}});
    for (const Job& job : jobs) {
      warm();
      const Run r = start(row.dir, job.log.c_str(), limit, job.argv);
      if (!r.ok) {
        const std::string why = r.over_limit ? "over the limit of " + std::to_string(limit) + " CPU s"
                                             : job.log + ": " + tail_of(row.dir + "/" + job.log);
        std::printf("%-15s %8lld  failed: %s\n", row.family.c_str(), static_cast<long long>(row.size), why.c_str());
        std::fflush(stdout);
        return std::nullopt;
      }
      most_mib = std::max(most_mib, r.peak_mib);
      if (i < 0) continue;  // the warm-up run
      job.series->s.push_back(r.seconds);
      job.series->peak = std::max(job.series->peak, r.peak_mib);
    }
  }
  const double cs = median(compile.s), fs = median(floor.s);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("%-15s %8lld %9.3f %8.3f %6.2fx %8.1f %8.1f %6.2fx", row.family.c_str(),
              static_cast<long long>(row.size), cs, fs, ratio(cs, fs), compile.peak, floor.peak,
              ratio(compile.peak, floor.peak));
  if (prev && row.size > prev->size) {
    // Growth per doubling: the factor that, once per doubling, gives the
    // growth seen between the two sizes.
    const double doublings = std::log2(static_cast<double>(row.size) / static_cast<double>(prev->size));
    std::printf(" %6.2fx %6.2fx", std::pow(ratio(cs, prev->compile_s), 1 / doublings),
                std::pow(ratio(compile.peak, prev->compile_mib), 1 / doublings));
  } else {
    std::printf(" %7s %7s", "-", "-");
  }
  std::printf(" %2d", reps);
  for (std::size_t k = 0; k < further.size(); ++k) {
    const double f = median(more[k].s);
    std::printf("  %s floor %.3f s %.1f MiB: %.2fx %.2fx", further[k].c_str(), f, more[k].peak, ratio(cs, f),
                ratio(compile.peak, more[k].peak));
  }
  std::printf("\n");
  std::fflush(stdout);
  return Measured{row.size, cs, compile.peak};
}

std::string make_dir() {
  const std::string base = env("TMPDIR", "/tmp") + "/quarlix_bench_XXXXXX";
  std::vector<char> tmpl(base.begin(), base.end());
  tmpl.push_back('\0');
  const char* made = mkdtemp(tmpl.data());
  if (!made) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return made;
}

std::string self_path() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    std::perror("/proc/self/exe");
    std::exit(1);
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

// Writes the family's model of `size` into the working folder: model.pb,
// net.yaml (and rebuild.yaml for a rebuild family), and its node count.
int make_model(const Family& family, int64_t size) {
  const Model m = family.make(size);
  std::ofstream("model.pb", std::ios::binary) << m.graph.SerializeAsString();
  write_config(".", "model.pb", m.inputs, m.output, family.settings);
  if (family.kind == Kind::Rebuild) write_rebuild_settings(".", m.graph);
  std::ofstream("nodes") << m.graph.node_size();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--floor") return floor_main(argv[2], argv[3]);
  // --make FAMILY SIZE: the family's model and configuration into the working
  // folder, as the bench compiles them (for comparing outputs, profiling).
  if (argc == 4 && std::string(argv[1]) == "--make") {
    for (const Family& f : kFamilies)
      if (argv[2] == std::string(f.name)) return make_model(f, std::stoll(argv[3]));
    std::printf("%s: no such family\n", argv[2]);
    return 2;
  }
  g_self = self_path();
  const std::string here = g_self.substr(0, g_self.rfind('/'));
  g_quarlix = env("QUARLIX_BENCH_QUARLIX", here + "/../../bin/quarlix");
  if (access(g_quarlix.c_str(), X_OK) != 0) {
    std::printf("no quarlix program at %s (build the quarlix target, or give QUARLIX_BENCH_QUARLIX)\n",
                g_quarlix.c_str());
    return 1;
  }
  const bool quick = !env("QUARLIX_BENCH_QUICK", "").empty();
  std::string all;
  for (const Family& f : kFamilies) all += std::string(f.name) + ",";
  const std::vector<std::string> families = split(env("QUARLIX_BENCH_FAMILIES", all + "real"));
  std::vector<int64_t> sizes, mbs;
  const bool sizes_given = quick || !env("QUARLIX_BENCH_SIZES", "").empty();
  auto sizes_of = [](const std::string& text) {
    std::vector<int64_t> out;
    for (const std::string& s : split(text)) out.push_back(std::stoll(s));
    return out;
  };
  sizes = sizes_of(env("QUARLIX_BENCH_SIZES", quick ? "1000,10000" : "10000,100000,200000"));
  for (const std::string& s : split(env("QUARLIX_BENCH_MB", quick ? "8,16" : "25,50,100")))
    mbs.push_back(std::stoll(s));
  const std::string reps_text = env("QUARLIX_BENCH_REPS", quick ? "1" : "");
  const int limit = std::stoi(env("QUARLIX_BENCH_LIMIT", "300"));
  const std::string testdata = env("QUARLIX_TESTDATA_DIR", QUARLIX_BENCH_TESTDATA);
  const bool keep = !env("QUARLIX_BENCH_KEEP", "").empty();
  auto reps_for = [&](int64_t nodes) { return !reps_text.empty() ? std::stoi(reps_text) : nodes < 10000 ? 5 : 3; };

  std::printf("CPU seconds (user + system), medians; peak resident MiB, largest of the runs; each run a fresh "
              "process\nsize: nodes, or MB of weights for the _w_ and rebuild families; growth: per doubling of the "
              "size\n");
  std::printf("%-15s %8s %9s %8s %7s %8s %8s %7s %7s %7s %2s\n", "family", "size", "compile", "floor", "ratio",
              "c_MiB", "f_MiB", "mem", "t_grow", "m_grow", "n");
  std::fflush(stdout);
  for (const std::string& name : families) {
    if (name == "real") {
      if (testdata.empty() || !std::filesystem::exists(testdata)) {
        std::printf("real: test data folder absent, skipped\n");
        continue;
      }
      for (const RealModel& r : kRealModels) {
        const std::string model = testdata + "/" + r.file;
        GraphDef g;
        std::ifstream in(model, std::ios::binary);
        if (!g.ParseFromIstream(&in)) continue;
        const std::string dir = make_dir();
        write_config(dir, model, r.inputs, r.output);
        measure({r.name, g.node_size(), dir, model, Kind::Compile, ""}, reps_for(1000), limit);
        std::filesystem::remove_all(dir);
      }
      continue;
    }
    const Family* family = nullptr;
    for (const Family& f : kFamilies)
      if (name == f.name) family = &f;
    if (!family) {
      std::printf("%s: no such family\n", name.c_str());
      continue;
    }
    std::optional<Measured> prev;
    const std::vector<int64_t> own = family->sizes && !sizes_given ? sizes_of(family->sizes) : sizes;
    for (int64_t size : family->in_mb ? mbs : own) {
      const std::string dir = make_dir();
      // Generated in a child, so the measuring processes start from a small
      // parent heap.
      const pid_t pid = fork();
      if (pid == 0) _exit(chdir(dir.c_str()) == 0 ? make_model(*family, size) : 1);
      int status = 1;
      const bool made = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      int64_t nodes = size;
      if (!family->in_mb) std::ifstream(dir + "/nodes") >> nodes;
      if (made)
        prev = measure({name, nodes, dir, "model.pb", family->kind, family->floors},
                       reps_for(family->in_mb ? 10000 : nodes), limit, prev);
      const bool ok = made && prev;
      if (keep)
        std::printf("  kept in %s\n", dir.c_str());
      else
        std::filesystem::remove_all(dir);
      if (!ok) break;
    }
  }
  return 0;
}
