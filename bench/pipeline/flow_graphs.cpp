// The bench's control flow families, built as TensorFlow 1 builds while
// loops and conditionals (see graphs.h, and the top of pipeline_bench.cpp).
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "graphs.h"

namespace bench {

using tensorflow::GraphDef;
using tensorflow::NodeDef;

namespace {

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

void add_int_scalar(GraphDef& g, const std::string& name, int value, const std::string& control = "") {
  add_int_const(g, name, {value}, true);
  if (!control.empty()) g.mutable_node(g.node_size() - 1)->add_input("^" + control);
}

// How a loop counts: on a float counter by values from outside (the limit
// and the step entered), or as tf.while_loop writes `i < 10` and `i + 1` on
// an int32 counter (10 a constant of the condition under the counter's
// Merge, 1 one of the body under the pivot).
enum class Count { Entered, Int32 };

struct Loop {
  std::string prefix, frame;
  std::vector<std::string> vars;  // the variables' values in the body; vars[0] the counter
  std::vector<std::string> exits;  // after close_loop
  const std::string& pivot() const { return vars[0]; }
  std::string limit, one;  // the limit and step of the counter
  Count count = Count::Entered;
};

// Opens a loop of the variables `inits` (inits[0] the counter's start, an
// int32 one for Count::Int32) while the counter is below `limit`, counting
// by `one` (both values from outside, unused for Count::Int32).
Loop open_loop(GraphDef& g, const std::string& prefix, const std::vector<std::string>& inits,
               const std::string& limit, const std::string& one, Count count = Count::Entered) {
  const bool entered = count == Count::Entered;
  Loop l{prefix, prefix + "/while_context", {}, {}, prefix + (entered ? "/Enter_limit" : "/Less/y"),
         prefix + (entered ? "/Enter_one" : "/add/y"), count};
  const auto type = [&](std::size_t k) { return k == 0 && !entered ? tensorflow::DT_INT32 : tensorflow::DT_FLOAT; };
  const std::size_t n = inits.size();
  for (std::size_t k = 0; k < n; ++k)
    add_enter(g, prefix + "/Enter_" + std::to_string(k), inits[k], l.frame, false, type(k));
  for (std::size_t k = 0; k < n; ++k) {
    const std::string s = std::to_string(k);
    NodeDef* merge = add_typed(g, prefix + "/Merge_" + s, "Merge",
                               {prefix + "/Enter_" + s, prefix + "/NextIteration_" + s}, type(k));
    (*merge->mutable_attr())["N"].set_i(2);
  }
  // As tf.while_loop lists them: the limit taken in where the condition
  // reads it, after the head Merges, and the step where the body does.
  if (entered)
    add_enter(g, l.limit, limit, l.frame, true);
  else
    add_int_scalar(g, l.limit, 10, prefix + "/Merge_0");
  add_typed(g, prefix + "/Less", "Less", {prefix + "/Merge_0", l.limit}, type(0));
  add_node(g, prefix + "/LoopCond", "LoopCond", {prefix + "/Less"})->mutable_attr()->erase("T");
  for (std::size_t k = 0; k < n; ++k) {
    const std::string s = std::to_string(k);
    add_typed(g, prefix + "/Switch_" + s, "Switch", {prefix + "/Merge_" + s, prefix + "/LoopCond"}, type(k));
    add_typed(g, prefix + "/Identity_" + s, "Identity", {prefix + "/Switch_" + s + ":1"}, type(k));
    l.vars.push_back(prefix + "/Identity_" + s);
  }
  if (entered) add_enter(g, l.one, one, l.frame, true);
  return l;
}

// Closes the loop: the counter steps by one, variable k > 0 takes
// next[k - 1].
void close_loop(GraphDef& g, Loop& l, const std::vector<std::string>& next) {
  const bool entered = l.count == Count::Entered;
  if (!entered) add_int_scalar(g, l.one, 1, l.pivot());
  const auto type = [&](std::size_t k) { return k == 0 && !entered ? tensorflow::DT_INT32 : tensorflow::DT_FLOAT; };
  add_typed(g, l.prefix + "/add", "Add", {l.pivot(), l.one}, type(0));
  for (std::size_t k = 0; k < l.vars.size(); ++k) {
    const std::string s = std::to_string(k);
    add_typed(g, l.prefix + "/NextIteration_" + s, "NextIteration", {k == 0 ? l.prefix + "/add" : next[k - 1]},
              type(k));
  }
  for (std::size_t k = 0; k < l.vars.size(); ++k) {
    const std::string s = std::to_string(k);
    add_typed(g, l.prefix + "/Exit_" + s, "Exit", {l.prefix + "/Switch_" + s}, type(k));
    l.exits.push_back(l.prefix + "/Exit_" + s);
  }
}

// Closes loop `l` of a counter and one value, which takes `value` next;
// the model's output "out" is the Neg of the value after the loop.
Model closed_with_value(Model m, Loop& l, const std::string& value) {
  close_loop(m.graph, l, {value});
  m.output = "out";
  add_node(m.graph, "out", "Neg", {l.exits[1]});
  return m;
}

// The sum of the loop's values after it (all but the counter): its name.
std::string sum_values(GraphDef& g, const Loop& l) {
  std::string sum = l.exits[1];
  for (std::size_t j = 2; j < l.exits.size(); ++j) {
    add_node(g, "sum_" + std::to_string(j), "Add", {sum, l.exits[j]});
    sum = "sum_" + std::to_string(j);
  }
  return sum;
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

}  // namespace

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

// While loops in sequence, each of a counter and two values (started from
// the loop before's values) whose body holds a conditional on the counter
// (below two, taken in) of a Relu of the first value: a chain of four ops
// on it and w (taken in) in the true branch, a Neg in the false one. The
// first value takes a Relu of the conditional's result next, the second
// the first. 39 nodes a loop.
Model while_seq_cond(int64_t nodes) {
  Model m = flow_model();
  add_scalar_const(m.graph, "two", 2);
  std::vector<std::string> values = {"x", "x"};
  for (int64_t i = 0; m.graph.node_size() + 40 <= nodes || i == 0; ++i) {
    const std::string p = "while_" + std::to_string(i);
    Loop l = open_loop(m.graph, p, {"zero", values[0], values[1]}, "n", "one");
    add_enter(m.graph, p + "/Enter_two", "two", l.frame, true);
    add_enter(m.graph, p + "/Enter_w", "w", l.frame, true);
    const std::string value = chain(m.graph, p + "/a", l.vars[1], 1, "");
    add_typed(m.graph, p + "/Less_1", "Less", {l.pivot(), p + "/Enter_two"}, tensorflow::DT_FLOAT);
    Cond c = open_cond(m.graph, p + "/cond", p + "/Less_1");
    const auto [f, t] = take(m.graph, c, value);
    const std::string tv = chain(m.graph, p + "/cond/t", t, 4, p + "/Enter_w");
    add_node(m.graph, p + "/cond/f", "Neg", {f});
    add_node(m.graph, p + "/relu", "Relu", {merge(m.graph, c, p + "/cond/f", tv)});
    close_loop(m.graph, l, {p + "/relu", l.vars[1]});
    values.assign(l.exits.begin() + 1, l.exits.end());
  }
  m.output = "out";
  add_node(m.graph, "out", "Add", {values[0], values[1]});
  return m;
}

namespace {

// A nest of `depth` while loops, each of a counter and a value: its body a
// chain of `chain_length` ops from the value, the next loop in, a
// conditional on the counter (below 2, taken in) of the inner loop's result
// (a chain of `branch` ops in the true branch, a Neg in the false one) and a
// chain of `chain_length` ops after it.
Model loop_nest(int64_t depth, int64_t chain_length, int64_t branch) {
  Model m = flow_model();
  add_scalar_const(m.graph, "two", 2);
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
    value = chain(m.graph, p + "/a", l.vars[1], chain_length, w);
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
    const std::string tv = chain(m.graph, p + "/cond/t", t, branch, ws[static_cast<std::size_t>(d)]);
    add_node(m.graph, p + "/cond/f", "Neg", {f});
    value =
        chain(m.graph, p + "/b", merge(m.graph, c, p + "/cond/f", tv), chain_length, ws[static_cast<std::size_t>(d)]);
    close_loop(m.graph, l, {value});
  }
  m.output = "out";
  add_node(m.graph, "out", "Neg", {loops[0].exits[1]});
  return m;
}

}  // namespace

// One nest of while loops with large bodies (chains of 880 ops, branches of
// 180), one loop per 2,000 nodes (at least one). So a doubling of the size
// doubles the depth: 6 loops deep at 12,000 nodes, 50 at 100,000, 200 at
// 400,000.
Model while_nest_cond(int64_t nodes) {
  constexpr int64_t kPerLoop = 2000;
  return loop_nest(std::max<int64_t>(1, (nodes + kPerLoop / 2) / kPerLoop), 880, 180);
}

// A nest of `depth` while loops with small bodies: about 31 nodes a level.
Model while_nest_depth(int64_t depth) { return loop_nest(std::max<int64_t>(1, depth), 1, 1); }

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
  return closed_with_value(std::move(m), l, value);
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
  m.output = sum_values(m.graph, l);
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
  return closed_with_value(std::move(m), l, value);
}

namespace {

// A nest of `depth` conditionals outside any loop: each takes the value in,
// its false branch a chain of `chain_length` ops, its true branch a chain of
// `chain_length` ops and then the next conditional, whose predicate p is
// taken into the branch by a Switch.
Model cond_nest_of(int64_t depth, int64_t chain_length) {
  Model m = flow_model(", p: [1]");
  add_bool_placeholder(m.graph, "p");
  std::vector<Cond> conds;
  std::vector<std::string> falses;
  std::string value = "x", pred = "p";
  for (int64_t d = 0; d < depth; ++d) {
    const std::string p = "cond_" + std::to_string(d);
    conds.push_back(open_cond(m.graph, p, pred));
    Cond& c = conds.back();
    const auto [f, t] = take(m.graph, c, value);
    falses.push_back(chain(m.graph, p + "/f", f, chain_length, ""));
    value = chain(m.graph, p + "/t", t, chain_length, "");
    if (d + 1 < depth) pred = take(m.graph, c, pred, tensorflow::DT_BOOL).second;
  }
  for (int64_t d = depth - 1; d >= 0; --d)
    value = merge(m.graph, conds[static_cast<std::size_t>(d)], falses[static_cast<std::size_t>(d)], value);
  m.output = "out";
  add_node(m.graph, "out", "Neg", {value});
  return m;
}

}  // namespace

// One nest of conditionals with branches of 96 ops, one per 200 nodes (at
// least one): 60 deep at 12,000 nodes, 500 at 100,000, 2,000 at 400,000.
Model cond_nest(int64_t nodes) {
  constexpr int64_t kPerCond = 200;
  return cond_nest_of(std::max<int64_t>(1, (nodes + kPerCond / 2) / kPerCond), 96);
}

// A nest of `depth` conditionals with branches of 2 ops: 11 nodes a level.
Model cond_nest_depth(int64_t depth) { return cond_nest_of(std::max<int64_t>(1, depth), 2); }

// While loops in sequence on int32 counters (Count::Int32), each of 3 to 6
// variables (the counter and 2 to 5 values, started from the loop before's
// values); its body swaps the first two values (one of them through a Mul
// by w, taken in), rotates the others by one place (the one that wraps round
// through a Relu) and holds two ops nothing reads. About 45 nodes a loop.
Model while_seq_swap_rotate(int64_t nodes) {
  Model m = flow_model();
  add_int_scalar(m.graph, "i0", 0);
  std::vector<std::string> values = {"x"};
  for (int64_t i = 0; m.graph.node_size() + 52 <= nodes || i == 0; ++i) {
    const std::string p = "while_" + std::to_string(i);
    const int64_t k = 2 + i % 4;
    std::vector<std::string> inits = {"i0"};
    for (int64_t j = 0; j < k; ++j) inits.push_back(values[static_cast<std::size_t>(j) % values.size()]);
    Loop l = open_loop(m.graph, p, inits, "", "", Count::Int32);
    add_enter(m.graph, p + "/Enter_w", "w", l.frame, true);
    const std::vector<std::string> v(l.vars.begin() + 1, l.vars.end());
    add_node(m.graph, p + "/unread", "Neg", {v[0]});
    add_node(m.graph, p + "/unread_1", "Mul", {v[0], v.back()});
    add_node(m.graph, p + "/swap", "Mul", {v[1], p + "/Enter_w"});
    std::vector<std::string> next = {p + "/swap", v[0]};
    if (v.size() > 2) {
      for (std::size_t j = 3; j < v.size(); ++j) next.push_back(v[j]);
      add_node(m.graph, p + "/relu", "Relu", {v[2]});
      next.push_back(p + "/relu");
    }
    close_loop(m.graph, l, next);
    values.assign(l.exits.begin() + 1, l.exits.end());
  }
  m.output = "out";
  add_node(m.graph, "out", "Neg", {values[0]});
  return m;
}

// One loop of an int32 counter (Count::Int32) and thousands of values (all
// from x), rotated by one place each pass, each value through an Add of w
// (taken in) on its way round; the sum of the values after the loop is the
// output. 8 nodes a value.
Model many_vars_ops(int64_t nodes) {
  Model m = flow_model();
  add_int_scalar(m.graph, "i0", 0);
  const int64_t values = std::max<int64_t>(2, (nodes - 20) / 8);
  std::vector<std::string> inits = {"i0"};
  for (int64_t j = 0; j < values; ++j) inits.push_back("x");
  Loop l = open_loop(m.graph, "while", inits, "", "", Count::Int32);
  add_enter(m.graph, "while/Enter_w", "w", l.frame, true);
  std::vector<std::string> next;
  for (std::size_t j = 1; j < l.vars.size(); ++j) {
    const std::string name = "while/add_" + std::to_string(j);
    add_node(m.graph, name, "Add", {l.vars[j % (l.vars.size() - 1) + 1], "while/Enter_w"});
    next.push_back(name);
  }
  close_loop(m.graph, l, next);
  m.output = sum_values(m.graph, l);
  return m;
}

// One loop of a counter and a value whose body holds chains of 100 ops that
// read only the invariant y (taken in): each chain's first op, a Relu of y,
// holds the control input from the pivot, the others add y to the op
// before; each chain's end is added to the value.
Model invariant_long(int64_t nodes) {
  constexpr int64_t kLength = 100;
  Model m = flow_model(", y: [4]");
  add_placeholder(m.graph, "y", {4});
  Loop l = open_loop(m.graph, "while", {"zero", "x"}, "n", "one");
  add_enter(m.graph, "while/Enter_y", "y", l.frame, true);
  std::string value = l.vars[1];
  for (int64_t i = 0; m.graph.node_size() + kLength + 1 + 5 <= nodes || i == 0; ++i) {
    const std::string p = "while/inv_" + std::to_string(i);
    add_node(m.graph, p + "/head", "Relu", {"while/Enter_y", "^" + l.pivot()});
    std::string end = p + "/head";
    for (int64_t j = 1; j < kLength; ++j) {
      add_node(m.graph, p + "/op" + std::to_string(j), "Add", {end, "while/Enter_y"});
      end = p + "/op" + std::to_string(j);
    }
    add_node(m.graph, p + "/sum", "Add", {value, end});
    value = p + "/sum";
  }
  return closed_with_value(std::move(m), l, value);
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

}  // namespace bench
