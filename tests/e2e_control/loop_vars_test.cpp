// While loops of several variables, built the way tf.while_loop builds
// them, compiled by the real quarlix program in the 32-bit and the 16-bit
// (ZRK) mode, for 0 to 3 passes (the loop bound n a constant input) and in
// other node orders: the back edges (NextIterations) and the head Merges
// with their Enters trade places, every node still after the nodes it reads.
// Each compile runs on the device model against the reference (every
// predicate value, the run_quarlix check), and each program is walked along
// its command links for every predicate value: the ops TensorFlow runs must
// run, and every head Merge must copy the value its variable's back edge had
// when the pass ended (the walk follows the data).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "control_walk.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "test_helper.h"

namespace {

const std::string kBase =
    "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nDEBUG_INFO_ENABLE: true\nPB_FILE: model.pb\n"
    "OUTPUT_FILE: out.bin\n";

// The ops TensorFlow runs, counted: those that must run and those that may
// (a loop's Switches on the pass that leaves it: the first whose port 0 is
// read leads out of the loop, the others only branch).
struct Ops {
  std::map<std::string, int> must, may;
  void run(const std::string& op) { ++must[op]; }
  void run(std::initializer_list<const char*> ops) {
    for (const char* op : ops) ++must[op];
  }
};

// A while loop `w` of `vars` variables (w/Merge, w/Merge_1, ...; its
// condition w/Less) that makes `passes` passes, `body` on each.
void loop(Ops& ops, const std::string& w, int vars, int passes, const std::function<void(Ops&)>& body) {
  auto numbered = [&](const char* base, int k) { return w + "/" + base + (k ? "_" + std::to_string(k) : ""); };
  for (int pass = 0; pass <= passes; ++pass) {
    for (int k = 0; k < vars; ++k) ops.run(numbered("Merge", k));
    ops.run(w + "/Less");
    for (int k = 0; k < vars; ++k) {
      if (pass < passes)
        ops.run(numbered("Switch", k));
      else
        ++ops.may[numbered("Switch", k)];
    }
    if (pass < passes) body(ops);
  }
}

// The nodes of one GraphDef, reordered.
using Reorder = std::function<void(tensorflow::GraphDef&)>;

// The nodes of type `type` whose names start with `prefix` and hold no
// further "/" after it (one loop's own nodes), in reverse order of their
// places; with `with_inputs`, each takes its input 0 along (an Enter with its
// head Merge). Every node still follows the nodes it reads.
Reorder reverse(const std::string& type, const std::string& prefix, bool with_inputs = false) {
  return [=](tensorflow::GraphDef& g) {
    auto& nodes = *g.mutable_node();
    std::vector<int> at;
    for (int i = 0; i < nodes.size(); ++i) {
      const std::string& name = nodes[i].name();
      if (nodes[i].op() == type && name.rfind(prefix, 0) == 0 && name.find('/', prefix.size()) == std::string::npos)
        at.push_back(i);
    }
    std::vector<tensorflow::NodeDef> moved;
    for (int i : at) moved.push_back(nodes[i]);
    std::reverse(moved.begin(), moved.end());
    for (std::size_t k = 0; k < at.size(); ++k) nodes[at[k]] = moved[k];
    if (!with_inputs) return;
    // Each one's input 0 moves to the place of the input 0 of the node that
    // stood there before.
    std::map<std::string, int> place;
    for (int i = 0; i < nodes.size(); ++i) place[nodes[i].name()] = i;
    std::vector<int> in_at;
    std::vector<tensorflow::NodeDef> ins;
    for (const tensorflow::NodeDef& m : moved) {
      const int i = place.at(m.input(0));
      in_at.push_back(i);
      ins.push_back(nodes[i]);
    }
    std::vector<int> sorted = in_at;
    std::sort(sorted.begin(), sorted.end());
    // The inputs in the order their readers now stand.
    for (std::size_t k = 0; k < sorted.size(); ++k) nodes[sorted[k]] = ins[k];
  };
}

struct Order {
  const char* what;
  Reorder reorder;  // null: the fixture's own (tf.while_loop's) order
};

struct Case {
  const char* fixture;
  std::string inputs;   // INPUT_OPS, n included
  std::string outputs;  // OUTPUT_OPS
  std::vector<Order> orders;
  std::vector<std::string> predicates;  // model inputs the conditionals decide by
  // Loops by the op their Switches decide by, and the passes each makes per
  // entry (the first: the outer loop, -1: the pass count n of the compile).
  std::map<std::string, int> loops;
  // What TensorFlow runs for n passes of the outer loop and predicate values.
  std::function<Ops(int n, const std::map<std::string, bool>& p)> tf_ops;
};

// Walks `prog` and compares what ran with `expected`.
void expect_walk(const qtest::Program& prog, const qtest::Decide& decide, const Ops& expected) {
  const qtest::Walk w = qtest::walk(prog, decide);
  EXPECT_EQ(w.error, "");
  std::map<std::string, int> ran;
  for (const std::string& node : w.nodes()) ++ran[node];
  std::set<std::string> names;
  const std::map<std::string, int>* counts[] = {&ran, &expected.must, &expected.may};
  for (const std::map<std::string, int>* m : counts)
    for (const auto& [name, count] : *m) names.insert(name);
  for (const std::string& name : names) {
    if (!prog.has_command(name)) continue;
    const int lo = expected.must.count(name) ? expected.must.at(name) : 0;
    const int hi = lo + (expected.may.count(name) ? expected.may.at(name) : 0);
    const int got = ran.count(name) ? ran.at(name) : 0;
    EXPECT_TRUE(got >= lo && got <= hi) << name << " ran " << got << " times, TensorFlow runs it " << lo
                                        << (hi > lo ? " to " + std::to_string(hi) : std::string()) << " times";
  }
}

// Compiles the fixture of `c` in each of its orders and walks it for 0 to 3
// passes of the outer loop and every predicate value. In TensorFlow's order
// it is compiled in both modes for each pass count n, each compile checked
// on the device model; in another order, in the 32-bit mode for 3 passes
// (the walk covers fewer: it decides the loop's predicate itself).
void check(const Case& c) {
  tensorflow::GraphDef graph;
  ASSERT_TRUE(graph.ParseFromString(qtest::read_file(qtest::fixture(c.fixture))));
  for (const Order& order : c.orders) {
    tensorflow::GraphDef g = graph;
    if (order.reorder) order.reorder(g);
    const bool own_order = !order.reorder;
    for (const char* mode : {"", "ZRK: true\n"}) {
      if (*mode && !own_order) continue;
      for (int compiled_n = own_order ? 0 : 3; compiled_n <= 3; ++compiled_n) {
        SCOPED_TRACE(std::string(c.fixture) + ", " + order.what + (*mode ? ", ZRK" : "") + ", " +
                     std::to_string(compiled_n) + " passes");
        qtest::TempDir dir;
        qtest::write_file(dir.file("model.pb"), g.SerializeAsString());
        qtest::write_config(dir, kBase + mode + "INPUT_OPS: " + c.inputs + "\nOUTPUT_OPS: " + c.outputs +
                                     "\nINPUT_DATA: {n: [" + std::to_string(compiled_n) + "]}\n");
        // The compile runs the program on the device model against the
        // reference for every predicate value.
        const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_NE(r.out.find("Compile OK."), std::string::npos) << r.out;
        const qtest::Program prog = qtest::read_program(dir.file("out.bin"));
        for (int n = own_order ? compiled_n : 0; n <= compiled_n; ++n)
        for (int mask = 0; mask < (1 << c.predicates.size()); ++mask) {
          std::map<std::string, bool> p;
          std::string values;
          for (std::size_t k = 0; k < c.predicates.size(); ++k) {
            p[c.predicates[k]] = ((mask >> k) & 1) != 0;
            values += c.predicates[k] + (p[c.predicates[k]] ? "=true " : "=false ");
          }
          SCOPED_TRACE(values + "walked for " + std::to_string(n) + " passes");
          std::map<std::string, int> passes = c.loops;
          for (auto& [pred, count] : passes)
            if (count < 0) count = n;
          const qtest::Decide decide = [&](const std::string& pred, int run) {
            if (const auto it = passes.find(pred); it != passes.end()) return run % (it->second + 1) < it->second;
            if (const auto it = p.find(pred); it != p.end()) return it->second;
            ADD_FAILURE() << "no value for predicate " << pred;
            return false;
          };
          expect_walk(prog, decide, c.tf_ops(n, p));
        }
      }
    }
  }
}

const std::vector<Order> kTwoWayOrders = {
    {"tf.while_loop's order", nullptr},
    {"NextIterations reversed", reverse("NextIteration", "while/")},
    {"Enters and Merges reversed", reverse("Merge", "while/", true)},
};

// A loop of `vars` variables over (i, ...) as tf.while_loop builds it: `before`
// at the top, `body` on each pass, `after`.
Case counted_loop(const char* fixture, const std::string& inputs, const std::string& outputs, int vars,
                  std::vector<std::string> before, std::vector<std::string> body, std::vector<std::string> after) {
  return {fixture, inputs, outputs, kTwoWayOrders, {}, {{"while/Less", -1}},
          [=](int n, const std::map<std::string, bool>&) {
            Ops ops;
            for (const std::string& op : before) ops.run(op);
            loop(ops, "while", vars, n, [&](Ops& o) {
              for (const std::string& op : body) o.run(op);
            });
            for (const std::string& op : after) ops.run(op);
            return ops;
          }};
}

// An outer loop o over (i, v) whose body holds an inner loop o/in over
// (j, u), started from i0 (a constant of the graph's top taken in through
// o's Enter; in the _neg fixture its negation) and v, that makes `inner`
// passes.
Case nested_loop(const char* fixture, int inner) {
  const std::vector<Order> orders = {
      {"tf.while_loop's order", nullptr},
      {"inner NextIterations reversed", reverse("NextIteration", "o/in/")},
      {"outer NextIterations reversed", reverse("NextIteration", "o/")},
  };
  return {fixture, "{x: [1, 4], n: [1]}", "[out]", orders, {}, {{"o/Less", -1}, {"o/in/Less", inner}},
          [inner](int n, const std::map<std::string, bool>&) {
            Ops ops;
            loop(ops, "o", 2, n, [inner](Ops& o) {
              o.run("o/add");
              loop(o, "o/in", 2, inner, [](Ops& i) { i.run({"o/in/add", "o/in/mul"}); });
              o.run("o/add_1");
            });
            ops.run("out");
            return ops;
          }};
}

const std::vector<Order> kOuterOrders = {
    {"tf.while_loop's order", nullptr},
    {"NextIterations reversed", reverse("NextIteration", "o/")},
};

// A loop o over (i, v) whose body holds a conditional on p returning the
// invariant c or relu(v), and o/unread reading its Merge; `in_true` an op of
// the true branch nobody reads (or null).
Case unread_in_cond(const char* fixture, const char* in_true) {
  return {fixture, "{x: [1, 4], n: [1], p: [1]}", "[out]", kOuterOrders, {"p"}, {{"o/Less", -1}},
          [in_true](int n, const std::map<std::string, bool>& p) {
            Ops ops;
            loop(ops, "o", 2, n, [&](Ops& o) {
              o.run({"o/add", "o/c/Switch", "o/c/Switch_c", "o/c/Merge", "o/unread"});
              if (!p.at("p"))
                o.run("o/c/f");
              else if (in_true)
                o.run(in_true);
            });
            ops.run("out");
            return ops;
          }};
}

// The loop c/w over (i, v, b) in port 1's branch of a conditional on p,
// where b starts from a constant outside the branch: its body `body`, then
// `after` in the branch; c/f in the other branch.
Case outside_branch(const char* fixture, std::vector<std::string> before, std::vector<std::string> body,
                    std::vector<std::string> after) {
  const std::vector<Order> orders = {
      {"tf.while_loop's order", nullptr},
      {"NextIterations reversed", reverse("NextIteration", "c/w/")},
      {"Enters and Merges reversed", reverse("Merge", "c/w/", true)},
  };
  return {fixture, "{x: [1, 4], n: [1], p: [1]}", "[out]", orders, {"p"}, {{"c/w/Less", -1}},
          [=](int n, const std::map<std::string, bool>& p) {
            Ops ops;
            for (const std::string& op : before) ops.run(op);
            if (p.at("p")) {
              loop(ops, "c/w", 3, n, [&](Ops& o) {
                for (const std::string& op : body) o.run(op);
              });
              for (const std::string& op : after) ops.run(op);
            } else {
              ops.run("c/f");
            }
            ops.run({"c/Merge", "out"});
            return ops;
          }};
}

// The layouts, by fixture.
const std::map<std::string, Case>& cases() {
  static const std::map<std::string, Case> all = {
      // while i < n: (i, v) = (i + 1, v * v), with the variables in either
      // order: every head Merge takes its own back edge, whatever the order
      // of the NextIterations and of the Merges.
      {"loop_vars_iv", counted_loop("loop_vars_iv", "{x: [1, 4], n: [1]}", "[out, out_i]", 2, {"neg_x"},
                                    {"while/add", "while/Square"}, {"out", "out_i"})},
      {"loop_vars_vi", counted_loop("loop_vars_vi", "{x: [1, 4], n: [1]}", "[out, out_i]", 2, {"neg_x"},
                                    {"while/add", "while/Square"}, {"out", "out_i"})},
      // (i, x, y) = (i + 1, x + y, x) and (i + 1, y, x): a variable's next
      // value is another variable's value of the pass; TensorFlow assigns
      // them all at once.
      {"loop_vars_shift", counted_loop("loop_vars_shift", "{x: [1, 4], y: [1, 4], n: [1]}", "[out]", 3,
                                       {"neg_x", "relu_y"}, {"while/add", "while/add_1"}, {"out"})},
      {"loop_vars_swap", counted_loop("loop_vars_swap", "{x: [1, 4], y: [1, 4], n: [1]}", "[out]", 3,
                                      {"neg_x", "relu_y"}, {"while/add"}, {"out"})},
      // The same with a fourth variable a whose next value is a view of x's
      // current value (a Transpose that moves no data).
      {"loop_vars_view", counted_loop("loop_vars_view", "{x: [1, 4], y: [1, 4], n: [1]}", "[out, out_a]", 4,
                                      {"neg_x", "relu_y", "sq_x"}, {"while/add", "while/transpose"},
                                      {"out", "out_a"})},
      // Next values that are views of x's current value, made by ops that
      // move no data one after another (Transposes, a Reshape, a Slice, a
      // StridedSlice, a part of a Split), while x's Merge takes its own next
      // value first.
      {"loop_vars_view_chain",
       counted_loop("loop_vars_view_chain", "{x: [1, 4], n: [1]}", "[out_a, out_b, out_c, out_d]", 6,
                    {"neg_x", "sq_x", "head_x", "col"},
                    {"while/add", "while/add_1", "while/transpose", "while/transpose_1", "while/Reshape",
                     "while/transpose_2", "while/Slice", "while/split", "while/transpose_3", "while/StridedSlice"},
                    {"out_a", "out_b", "out_c", "out_d"})},
      // A next value that is a row of another variable's current value, taken
      // by an Unpack along the first axis (a view of x's Merge buffer unless
      // copied), while x's Merge takes its own next value first.
      {"loop_vars_unpack_row",
       counted_loop("loop_vars_unpack_row", "{x: [2, 4], y: [4], n: [1]}", "[out]", 3, {"neg_x", "relu_y"},
                    {"while/add", "while/add_1", "while/unstack"}, {"out"})},
      // Six variables, the values rotated by one place each pass: four
      // next values are the current values of the Merges before theirs.
      {"loop_vars_rotate", counted_loop("loop_vars_rotate", "{x: [1, 4], n: [1]}", "[out]", 6,
                                        {"neg_x", "relu_x", "square_x", "twice_x"}, {"while/add", "while/relu"},
                                        {"out"})},
      // An inner loop started from a value from outside the outer loop.
      {"loop_nested_outside", nested_loop("loop_nested_outside", 2)},
      {"loop_nested_outside_neg", nested_loop("loop_nested_outside_neg", 4)},
      // The same with the control input from the outer loop's pivot that
      // tf.while_loop gives the negation (it reads only an invariant).
      {"loop_nested_outside_pivot", nested_loop("loop_nested_outside_pivot", 4)},
      // Body ops that read only invariants, each with the control input from
      // the loop's pivot: two-input ops of the MCU and of the NPU, a unary op
      // and the Switch of a conditional on an outside predicate p.
      {"loop_invariant_ops",
       {"loop_invariant_ops", "{x: [1, 4], y: [1, 4], n: [1], p: [1]}", "[out]", kTwoWayOrders, {"p"},
        {{"while/Less", -1}},
        [](int n, const std::map<std::string, bool>& p) {
          Ops ops;
          ops.run("neg_x");
          loop(ops, "while", 2, n, [&p](Ops& o) {
            o.run({"while/add", "while/div", "while/sqd", "while/neg", "while/mul", "while/c/Switch",
                   p.at("p") ? "while/c/t" : "while/c/f", "while/c/Merge", "while/sum", "while/sum_1",
                   "while/sum_2", "while/mul_1", "while/add_1"});
          });
          ops.run("out");
          return ops;
        }}},
      // A conditional on the loop's result holding, in its true branch, a
      // conditional on p0 again whose false branch never runs; that branch
      // holds a conditional on p1 and a second one that reads its Merge.
      {"loop_cond_dead_branch",
       {"loop_cond_dead_branch", "{x: [1, 4], n: [1], p0: [1], p1: [1]}", "[out]", kTwoWayOrders, {"p0", "p1"},
        {{"while/Less", -1}},
        [](int n, const std::map<std::string, bool>& p) {
          Ops ops;
          ops.run("neg_x");
          loop(ops, "while", 2, n, [](Ops& o) { o.run({"while/add", "while/Square"}); });
          ops.run({"c/pred", "c/x", "c/p1"});
          if (p.at("p0"))
            ops.run({"c/d/x", "c/d/p1", "c/d/relu", "c/d/Merge"});
          else
            ops.run("c/add");
          ops.run({"c/Merge", "out"});
          return ops;
        }}},
      // Next values that read only an invariant and constants of the body:
      // an op on it (carrying the pivot's control input), the entered value
      // itself, a division by a constant. The ops run in the body, on every
      // pass.
      {"loop_next_invariant", counted_loop("loop_next_invariant", "{x: [1, 4], y: [1, 4], n: [1]}", "[out]", 4,
                                           {"neg_x"}, {"while/add", "while/relu", "while/div"}, {"d", "out"})},
      // A conditional in the body on an entered predicate whose true branch
      // returns an invariant switched in (the Switch reads only entered
      // values and carries the pivot's control input).
      {"loop_cond_invariant",
       {"loop_cond_invariant", "{x: [1, 4], n: [1], p: [1]}", "[out]", kOuterOrders, {"p"}, {{"o/Less", -1}},
        [](int n, const std::map<std::string, bool>& p) {
          Ops ops;
          loop(ops, "o", 2, n, [&p](Ops& o) {
            o.run({"o/add", "o/c/Switch", "o/c/Switch_c", "o/c/Merge"});
            if (!p.at("p")) o.run("o/c/f");
          });
          ops.run("out");
          return ops;
        }}},
      // A loop in a branch of a conditional whose body reshapes a value
      // switched into that branch.
      {"loop_in_branch_invariant",
       {"loop_in_branch_invariant", "{x: [1, 4], y: [4], n: [1], p: [1]}", "[out]",
        {{"tf.while_loop's order", nullptr}, {"NextIterations reversed", reverse("NextIteration", "c/w/")}}, {"p"},
        {{"c/w/Less", -1}},
        [](int n, const std::map<std::string, bool>& p) {
          Ops ops;
          ops.run({"c/Switch_p", "c/Switch_x", "c/Switch_y", "c/Switch_n", "c/Switch_one"});
          if (p.at("p"))
            loop(ops, "c/w", 2, n, [](Ops& o) { o.run({"c/w/add", "c/w/r", "c/w/add_1"}); });
          else
            ops.run("c/f");
          ops.run({"c/Merge", "out"});
          return ops;
        }}},
      // Loops that never run: a condition that is constant false, and a loop
      // in the branch a constant predicate never takes; their bodies hold
      // conditionals (whose Merges no input ever reaches).
      {"loop_never_entered",
       {"loop_never_entered", "{x: [1, 4], n: [1], p: [1], q: [1]}", "[out]", kOuterOrders, {}, {},
        [](int, const std::map<std::string, bool>&) {
          Ops ops;
          ops.run({"o/Merge", "o/Merge_1", "out"});
          ops.may["o/Switch"] = ops.may["o/Switch_1"] = 1;
          return ops;
        }}},
      // The same with a body op that reads a loop variable and has a control
      // input from another variable's Identity.
      {"loop_never_entered_ordered",
       {"loop_never_entered_ordered",
        "{x: [1, 4]}",
        "[out]",
        {{"tf.while_loop's order", nullptr}, {"NextIterations reversed", reverse("NextIteration", "w/")}},
        {},
        {},
        [](int, const std::map<std::string, bool>&) {
          Ops ops;
          ops.run({"y", "w/Merge", "w/Merge_1", "out"});
          ops.may["w/Switch"] = ops.may["w/Switch_1"] = 1;
          return ops;
        }}},
      {"loop_in_dead_branch",
       {"loop_in_dead_branch", "{x: [1, 4], n: [1], p: [1], q: [1]}", "[out]", kOuterOrders, {}, {},
        [](int, const std::map<std::string, bool>&) {
          Ops ops;
          ops.run({"g/f", "g/Merge", "out"});
          return ops;
        }}},
      // A conditional in a loop's body on p, a model input taken in through
      // an Enter, whose true branch holds a conditional on another input q,
      // or a while loop.
      {"loop_cond_cond",
       {"loop_cond_cond", "{x: [1, 4], n: [1], p: [1], q: [1]}", "[out]", kOuterOrders, {"p", "q"}, {{"o/Less", -1}},
        [](int n, const std::map<std::string, bool>& p) {
          Ops ops;
          loop(ops, "o", 2, n, [&p](Ops& o) {
            o.run({"o/add", "o/c/Switch", "o/c/Switch_q", "o/c/Merge"});
            if (p.at("p"))
              o.run({"o/c/d/Switch", p.at("q") ? "o/c/d/t" : "o/c/d/f", "o/c/d/Merge"});
            else
              o.run("o/c/f");
          });
          ops.run("out");
          return ops;
        }}},
      // The same with tf.cond's pivots, which nothing reads, and in the
      // true branch an Identity nobody reads with a control input from its
      // branch's pivot: the Switches that take q into the nested
      // conditional and the pivots run in the body, on every pass.
      {"loop_cond_cond_pivots",
       {"loop_cond_cond_pivots", "{x: [1, 4], n: [1], p: [1], q: [1]}", "[out]", kOuterOrders, {"p", "q"},
        {{"o/Less", -1}},
        [](int n, const std::map<std::string, bool>& p) {
          Ops ops;
          loop(ops, "o", 2, n, [&p](Ops& o) {
            o.run({"o/add", "o/c/Switch_p", "o/c/Switch", "o/c/Switch_q", "o/c/Merge"});
            if (p.at("p"))
              o.run({"o/c/switch_t", "o/c/d/Switch_q", p.at("q") ? "o/c/d/switch_t" : "o/c/d/switch_f",
                     "o/c/d/Switch", p.at("q") ? "o/c/d/t" : "o/c/d/f", "o/c/d/Merge", "o/c/unread"});
            else
              o.run({"o/c/switch_f", "o/c/f"});
          });
          ops.run("out");
          return ops;
        }}},
      {"loop_cond_while",
       {"loop_cond_while", "{x: [1, 4], n: [1], p: [1]}", "[out]", kOuterOrders, {"p"},
        {{"o/Less", -1}, {"o/c/w/Less", 2}},
        [](int n, const std::map<std::string, bool>& p) {
          Ops ops;
          loop(ops, "o", 2, n, [&p](Ops& o) {
            o.run({"o/add", "o/c/Switch", "o/c/Switch_zero", "o/c/Switch_m", "o/c/Switch_one", "o/c/Switch_half",
                   "o/c/Merge"});
            if (p.at("p"))
              loop(o, "o/c/w", 2, 2, [](Ops& i) { i.run({"o/c/w/add", "o/c/w/mul"}); });
            else
              o.run("o/c/f");
          });
          ops.run("out");
          return ops;
        }}},
      // A conditional in the loop's condition on an entered predicate whose
      // true branch holds a while loop; that inner loop's second variable
      // feeds only its back edge (its Exit is read by nothing). The inner
      // loop stands in the outer loop's head, back edges included, and runs
      // on every test of the condition, the last one too.
      {"loop_cond_in_condition",
       {"loop_cond_in_condition", "{x: [1, 4], n: [1], p: [1]}", "[out]",
        {{"tf.while_loop's order", nullptr},
         {"NextIterations reversed", reverse("NextIteration", "o/")},
         {"inner NextIterations reversed", reverse("NextIteration", "o/c/w/")}},
        {"p"}, {{"o/Less", -1}, {"o/c/w/Less", 2}},
        [](int n, const std::map<std::string, bool>& p) {
          Ops ops;
          for (int pass = 0; pass <= n; ++pass) {
            ops.run({"o/Merge", "o/Merge_1", "o/c/Switch", "o/c/Switch_v", "o/c/Switch_m", "o/c/Switch_one"});
            if (p.at("p")) {
              ops.run("o/c/lim");
              loop(ops, "o/c/w", 2, 2, [](Ops& i) { i.run({"o/c/w/add", "o/c/w/Square"}); });
              ops.run("o/c/t");
            } else {
              ops.run("o/c/f");
            }
            ops.run({"o/c/Merge", "o/Less"});
            for (const char* sw : {"o/Switch", "o/Switch_1"}) ++(pass < n ? ops.must : ops.may)[sw];
            if (pass < n) ops.run({"o/add", "o/neg"});
          }
          ops.run("out");
          return ops;
        }}},
      // A loop whose condition works its limit out of entered values only
      // (lim = n * 1) and holds a conditional on an entered predicate: lim
      // and the conditional's Switch of p on itself have a control input from
      // the loop's first Merge, as TensorFlow writes them. Ops that read only
      // invariants give the same value on every test of the condition: they
      // run on the first, and may run again on the others.
      {"loop_head_invariant_ops",
       {"loop_head_invariant_ops", "{x: [1, 4], n: [1], p: [1]}", "[out]",
        {{"tf.while_loop's order", nullptr}, {"NextIterations reversed", reverse("NextIteration", "w/")}}, {"p"},
        {{"w/Less", -1}},
        [](int n, const std::map<std::string, bool>& p) {
          Ops ops;
          for (int pass = 0; pass <= n; ++pass) {
            for (const char* op : {"w/lim", "w/c/Switch", "w/c/Switch_lim", "w/c/Switch_n", "w/c/Switch_zero"})
              ++(pass == 0 ? ops.must : ops.may)[op];
            ops.run({"w/Merge", "w/Merge_1", p.at("p") ? "w/c/t" : "w/c/f", "w/c/Merge", "w/Less"});
            for (const char* sw : {"w/Switch", "w/Switch_1"}) ++(pass < n ? ops.must : ops.may)[sw];
            if (pass < n) ops.run({"w/add", "w/neg"});
          }
          ops.run("out");
          return ops;
        }}},
      // A conditional in the body on an entered predicate that nothing
      // reads, its false branch reading only entered values: it runs on
      // every pass, in the body.
      {"loop_unread_cond",
       {"loop_unread_cond", "{x: [1, 4], y: [1, 4], n: [1], p: [1]}", "[out]", kTwoWayOrders, {"p"},
        {{"while/Less", -1}},
        [](int n, const std::map<std::string, bool>& p) {
          Ops ops;
          ops.run("d");
          loop(ops, "while", 3, n, [&p](Ops& o) {
            o.run({"while/add", "while/add_1", "while/c/Switch", "while/c/Switch_a", "while/c/Switch_d",
                   p.at("p") ? "while/c/t" : "while/c/f", "while/c/Merge", "while/c/sq"});
          });
          ops.run("out");
          return ops;
        }}},
      // loop_cond_invariant with an op nobody reads reading the
      // conditional's Merge: it runs on every pass with the rest of the body;
      // in the _branch_ fixture also one in the true branch, reading only the
      // switched-in invariant.
      {"loop_cond_merge_unread", unread_in_cond("loop_cond_merge_unread", nullptr)},
      {"loop_cond_branch_unread", unread_in_cond("loop_cond_branch_unread", "o/c/t_unread")},
      // An inner loop that reads nothing of the outer loop's body but for an
      // op nobody reads: TensorFlow runs it on every pass of the outer loop.
      // A loop in a conditional's branch one of whose variables starts from
      // a constant outside the branch, with the counter (TensorFlow then runs
      // that variable where the branch is not taken): what reads its Exit
      // together with another variable's runs only in the branch; and the
      // same loop started from the branch's constant, whose condition
      // TensorFlow tests only in the branch.
      // A loop in a conditional's branch whose counter starts from a constant
      // of the top and whose limit is taken in from the branch.
      {"loop_limit_from_branch",
       {"loop_limit_from_branch", "{x: [2, 4], n: [1]}", "[out]", {{"tf.while_loop's order", nullptr}}, {"p"},
        {{"c/w/Less", -1}},
        [](int n, const std::map<std::string, bool>& p) {
          Ops ops;
          ops.run({"s", "p", "c/Switch_n", "c/Switch_x"});
          if (p.at("p")) {
            ops.run("c/t");
          } else {
            loop(ops, "c/w", 1, n, [](Ops& o) { o.run("c/w/add"); });
            ops.run({"c/r", "c/f"});
          }
          ops.run({"c/Merge", "out"});
          return ops;
        }}},
      {"loop_var_outside_branch_read",
       outside_branch("loop_var_outside_branch_read", {"c/Switch_x"}, {"c/w/add", "c/w/add_1"}, {"c/sum"})},
      {"loop_var_outside_branch_pred",
       outside_branch("loop_var_outside_branch_pred", {"c/Switch_p", "c/Switch_x", "c/Switch_n"},
                      {"c/w/add", "c/w/add_1"}, {})},
      {"loop_inner_unread",
       {"loop_inner_unread", "{x: [1, 4], n: [1]}", "[out]", kOuterOrders, {}, {{"o/Less", -1}, {"o/in/Less", 2}},
        [](int n, const std::map<std::string, bool>&) {
          Ops ops;
          loop(ops, "o", 2, n, [](Ops& o) {
            o.run({"o/add", "o/mul"});
            loop(o, "o/in", 1, 2, [](Ops& i) { i.run({"o/in/add", "o/in/unread"}); });
          });
          ops.run("out");
          return ops;
        }}},
      // An outer variable whose next value is the Exit of an inner loop
      // that reads only values from outside the outer loop (its second
      // variable starts from x entered twice): the inner loop runs on every
      // outer pass.
      {"loop_next_inner_exit", nested_loop("loop_next_inner_exit", 2)},
  };
  return all;
}

class LoopVariables : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(LoopVariables, RunTensorFlowsOpsAndValues) { check(cases().at(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Layouts, LoopVariables,
                         ::testing::Values("loop_vars_iv", "loop_vars_vi", "loop_vars_shift", "loop_vars_swap",
                                           "loop_vars_view", "loop_vars_view_chain", "loop_vars_unpack_row", "loop_vars_rotate",
                                           "loop_nested_outside",
                                           "loop_nested_outside_neg", "loop_nested_outside_pivot", "loop_invariant_ops",
                                           "loop_cond_cond", "loop_cond_cond_pivots", "loop_cond_while", "loop_never_entered", "loop_never_entered_ordered",
                                           "loop_in_dead_branch", "loop_next_invariant", "loop_cond_invariant",
                                           "loop_in_branch_invariant", "loop_cond_dead_branch",
                                           "loop_cond_in_condition", "loop_head_invariant_ops", "loop_unread_cond",
                                           "loop_next_inner_exit", "loop_cond_merge_unread", "loop_cond_branch_unread",
                                           "loop_inner_unread", "loop_limit_from_branch", "loop_var_outside_branch_read",
                                           "loop_var_outside_branch_pred"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });
