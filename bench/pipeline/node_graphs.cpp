// The bench's families of plain graphs (no control flow) and of large
// weights, and the GraphDef builders all families share (see graphs.h).
#include <string>
#include <vector>

#include "graphs.h"

namespace bench {

using tensorflow::GraphDef;
using tensorflow::NodeDef;

// Each dim is appended, so dims already in `shape` stay; an empty `dims` leaves a shape of no
// dims, which is a scalar.
void set_shape(tensorflow::TensorShapeProto* shape, const std::vector<int64_t>& dims) {
  for (int64_t d : dims) shape->add_dim()->set_size(d);
}

NodeDef* add_node(GraphDef& g, const std::string& name, const std::string& op,
                  const std::vector<std::string>& inputs) {
  NodeDef* n = g.add_node();
  n->set_name(name);
  n->set_op(op);
  for (const std::string& in : inputs) n->add_input(in);
  // Every op but Const and Placeholder gets T = float here; a generator whose op takes no T erases
  // it afterwards, as the LoopCond in while_body does.
  if (op != "Const" && op != "Placeholder") (*n->mutable_attr())["T"].set_type(tensorflow::DT_FLOAT);
  return n;
}

void add_placeholder(GraphDef& g, const std::string& name, const std::vector<int64_t>& dims) {
  // The Placeholder gets no T from add_node, so its dtype and shape are set here.
  NodeDef* n = add_node(g, name, "Placeholder");
  (*n->mutable_attr())["dtype"].set_type(tensorflow::DT_FLOAT);
  set_shape((*n->mutable_attr())["shape"].mutable_shape(), dims);
}

void add_float_const(GraphDef& g, const std::string& name, const std::vector<int64_t>& dims, uint32_t seed) {
  NodeDef* n = add_node(g, name, "Const");
  (*n->mutable_attr())["dtype"].set_type(tensorflow::DT_FLOAT);
  auto* t = (*n->mutable_attr())["value"].mutable_tensor();
  t->set_dtype(tensorflow::DT_FLOAT);
  set_shape(t->mutable_tensor_shape(), dims);
  // The element count is the product of the dims; an empty `dims` gives 1, a single scalar value.
  int64_t count = 1;
  for (int64_t d : dims) count *= d;
  std::vector<float> values(static_cast<std::size_t>(count));
  // The seed is scrambled first so that neighbouring seeds (0, 1, 2 of consecutive layers) do not
  // start their sequences side by side.
  uint32_t x = seed * 2654435761u + 1;
  for (float& v : values) {
    // A linear congruential step; the 32-bit multiply wraps by unsigned arithmetic.
    x = x * 1664525u + 1013904223u;
    // The top 24 bits over 2^24 lie in [0, 1), exact in a float's 24-bit mantissa; minus 0.5 gives
    // [-0.5, 0.5). For example x >> 8 = 2^23 gives 0.
    v = static_cast<float>(x >> 8) / static_cast<float>(1 << 24) - 0.5f;
  }
  // The floats go in as raw bytes in the host's byte order, 4 bytes per value: a [16, 16] constant
  // is 1,024 bytes.
  t->set_tensor_content(std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
}

void add_int_const(GraphDef& g, const std::string& name, const std::vector<int>& values, bool scalar) {
  NodeDef* n = add_node(g, name, "Const");
  (*n->mutable_attr())["dtype"].set_type(tensorflow::DT_INT32);
  auto* t = (*n->mutable_attr())["value"].mutable_tensor();
  t->set_dtype(tensorflow::DT_INT32);
  // With `scalar` no dims are set, so the tensor is a scalar and `values` should hold one number,
  // as the "axis" constants do.
  if (!scalar) set_shape(t->mutable_tensor_shape(), {static_cast<int64_t>(values.size())});
  // Integers go to int_val, not tensor_content.
  for (int v : values) t->add_int_val(v);
}

void set_list(NodeDef* n, const char* key, const std::vector<int64_t>& values) {
  auto* list = (*n->mutable_attr())[key].mutable_list();
  for (int64_t v : values) list->add_i(v);
}

void set_text(NodeDef* n, const char* key, const char* text) { (*n->mutable_attr())[key].set_s(text); }

// The Placeholder plus two nodes (Const, Add) per step fit within `nodes`: nodes = 10 gives four
// steps and 9 nodes. Below 3 there are no steps and the output is "x".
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

// Five nodes come before the loop and "out" after it, so the loop adds nodes - 6 and the total is
// exactly `nodes` from 6 on.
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
    // The shape cycles [4, 8], [1, 4, 8] after ExpandDims on axis 0, then back to [4, 8] through
    // the Reshape to "shape", so every third node starts the pattern again.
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

// Every branch reads x; only the last branch's Relu is the output, and below 4 nodes no branch is
// made and the output stays empty.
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
  // Six nodes per block after the Placeholder. SAME padding with stride 1 keeps [1, 8, 8, 4], so
  // each block's output fits the next [3, 3, 4, 4] filter; seeds 2i and 2i + 1 never repeat
  // between filters and biases.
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
  // The predicate is a bool Placeholder with no shape attribute.
  NodeDef* pred = add_node(m.graph, "pred", "Placeholder");
  (*pred->mutable_attr())["dtype"].set_type(tensorflow::DT_BOOL);
  std::string prev = "x";
  for (int64_t i = 0; 2 + 4 * (i + 1) <= nodes; ++i) {
    const std::string b = "cond" + std::to_string(i);
    // Port 0 (false) of the Switch feeds the Relu and port 1 (true) the Identity; the Merge takes
    // whichever arrives.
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
  // Fourteen fixed nodes (x, limit, step, three Enters, Merge, Less, LoopCond, Switch, Identity,
  // NextIteration, Exit, out), so the body adds nodes - 14.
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
  // The limit and step are loop invariants, so their Enters are constant; x's Enter is not, as it
  // changes each pass.
  enter("while/Enter_limit", "limit", true);
  enter("while/Enter_step", "step", true);
  (*add_node(m.graph, "while/Merge", "Merge", {"while/Enter", "while/NextIteration"})->mutable_attr())["N"].set_i(2);
  add_node(m.graph, "while/Less", "Less", {"while/Merge", "while/Enter_limit"});
  // LoopCond takes the bool of Less, so the T that add_node set is removed.
  add_node(m.graph, "while/LoopCond", "LoopCond", {"while/Less"})->mutable_attr()->erase("T");
  add_node(m.graph, "while/Switch", "Switch", {"while/Merge", "while/LoopCond"});
  // Port 1 of the Switch carries the value into the body while the condition holds; port 0 goes to
  // the Exit below.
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
  // [1, 16] times [16, 16] stays [1, 16], so the MatMuls chain; two nodes per layer after the
  // Placeholder.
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
  // Five fixed nodes, then four per block. Split on axis 1 gives two [4, 8] halves; the
  // StridedSlice from [0, 0] to [4, 8] in steps of 1 keeps all of the first; ConcatV2 of it and
  // the second half on axis 1 restores [4, 16].
  for (int64_t i = 0; 5 + 4 * (i + 1) <= nodes; ++i) {
    const std::string b = "blk" + std::to_string(i);
    // Split takes the axis as its first input and the value second.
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

// Weight families: `mb` MB of float weights in layers of a fixed size.
Model conv_weights(int64_t mb) {
  // A layer is 3 * 3 * 256 * 256 floats, 2,359,296 bytes.
  constexpr int64_t kC = 256, kLayerBytes = 3 * 3 * kC * kC * 4;
  Model m{{}, "{x: [1, 4, 4, 256]}", ""};
  add_placeholder(m.graph, "x", {1, 4, 4, kC});
  std::string prev = "x";
  // MB here are 10^6 bytes and the division truncates: 25 MB gives 10 layers (23.6 MB). At least
  // one layer is always made, even for 0 MB.
  const int64_t layers = std::max<int64_t>(1, mb * 1000000 / kLayerBytes);
  for (int64_t i = 0; i < layers; ++i) {
    const std::string b = "conv" + std::to_string(i);
    add_float_const(m.graph, b + "/filter", {3, 3, kC, kC}, static_cast<uint32_t>(i));
    // SAME padding and stride 1 keep [1, 4, 4, 256], which fits every next filter.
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
  // A layer is 1024 * 1024 floats, 4,194,304 bytes.
  constexpr int64_t kN = 1024, kLayerBytes = kN * kN * 4;
  Model m{{}, "{x: [1, 1024]}", ""};
  add_placeholder(m.graph, "x", {1, kN});
  std::string prev = "x";
  // As in conv_weights: 25 MB gives 5 layers (21 MB), 100 MB gives 23, and never fewer than one.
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

}  // namespace bench
