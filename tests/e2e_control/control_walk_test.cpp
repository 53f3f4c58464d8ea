// Conditionals and loops compiled by the real quarlix program and then run
// the way the device follows them: from the group's start along the decoded
// command links, a run-time Switch branching by the predicate value the test
// gives. The ops whose commands run must be the ops TensorFlow executes for
// those values (listed here by hand), no more, no fewer, in order. In the
// 16-bit mode every Transpose that runs runs right after its own firmware
// command.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "control_walk.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "test_helper.h"

namespace {

const std::string kBase =
    "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nDEBUG_INFO_ENABLE: true\nPB_FILE: model.pb\n"
    "OUTPUT_FILE: out.bin\n";

// Compiles model.pb in `dir` with the configuration lines `yaml`.
qtest::RunResult compile_in(const qtest::TempDir& dir, const std::string& yaml) {
  qtest::write_config(dir, kBase + yaml);
  return qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
}

qtest::Program compiled(const std::string& fixture, const std::string& yaml) {
  qtest::TempDir dir;
  qtest::copy_fixture(dir, fixture, "model.pb");
  const qtest::RunResult r = compile_in(dir, yaml);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Compile OK."), std::string::npos) << r.out;
  return qtest::read_program(dir.file("out.bin"));
}

// Walks `p` and compares the nodes that ran with `tf_ops`, the ops
// TensorFlow executes (those without commands of their own drop out).
void expect_runs(const qtest::Program& p, const qtest::Decide& decide, const std::vector<std::string>& tf_ops) {
  const qtest::Walk w = qtest::walk(p, decide);
  EXPECT_EQ(w.error, "");
  EXPECT_EQ(w.nodes(), qtest::with_commands(p, tf_ops));
}

// The same where TensorFlow's order among independent ops is not the
// program's: the same ops, each as often; the walk itself checks that every
// op runs after the ops it reads.
void expect_runs_in_any_order(const qtest::Program& p, const qtest::Decide& decide,
                              const std::vector<std::string>& tf_ops) {
  const qtest::Walk w = qtest::walk(p, decide);
  EXPECT_EQ(w.error, "");
  std::vector<std::string> ran = w.nodes();
  std::vector<std::string> expected = qtest::with_commands(p, tf_ops);
  std::sort(ran.begin(), ran.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ran, expected);
}

// The branch flags of Merges that ran: which input each Merge took.
std::vector<std::string> flags_run(const qtest::Program& p, const qtest::Decide& decide) {
  return qtest::walk(p, decide).flags;
}

struct Walked {
  std::map<std::string, bool> predicates;  // by the op the Switches read
  std::vector<std::string> tf_ops;
};

struct CondCase {
  const char* fixture;
  std::string yaml;
  std::vector<Walked> runs;
};

void check(const CondCase& c) {
  SCOPED_TRACE(std::string(c.fixture) + "\n" + c.yaml);
  const qtest::Program p = compiled(c.fixture, c.yaml);
  for (const Walked& run : c.runs) {
    std::string values;
    for (const auto& [k, v] : run.predicates) values += k + "=" + (v ? "true " : "false ");
    SCOPED_TRACE(values);
    expect_runs(p, qtest::by_name(run.predicates), run.tf_ops);
  }
}

const std::string kIn = "INPUT_OPS: {x: [1, 4], p: [1]}\n";

// Compiling `fixture` with the configuration lines `yaml` fails with the one
// line `error` and writes nothing.
void expect_refused(const char* fixture, const std::string& yaml, const std::string& error) {
  SCOPED_TRACE(std::string(fixture) + "\n" + yaml);
  qtest::TempDir dir;
  qtest::copy_fixture(dir, fixture, "model.pb");
  const qtest::RunResult r = compile_in(dir, yaml);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(error + "Error! Now Exit...\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Compile OK."), std::string::npos) << r.out;
  EXPECT_FALSE(qtest::file_exists(dir.file("out.bin")));
}

}  // namespace

TEST(ControlWalk, ConditionalsRunTheTakenBranchOnly) {
  const std::vector<std::string> t = {"pre", "cond/Switch", "cond/t", "cond/Merge", "out"};
  const std::vector<std::string> f = {"pre", "cond/Switch", "cond/f", "cond/Merge", "out"};
  const std::string out = "OUTPUT_OPS: [out]\n";
  const std::vector<CondCase> cases = {
      // Run-time: true takes the branch first in program order, false the last.
      {"flow_cond", kIn + out, {{{{"p", true}}, t}, {{{"p", false}}, f}}},
      // Decided while compiling.
      {"flow_cond", kIn + out + "INPUT_DATA: {p: [true]}\n", {{{}, t}}},
      {"flow_cond", kIn + out + "INPUT_DATA: {p: [false]}\n", {{{}, f}}},
  };
  for (const CondCase& c : cases) check(c);
}

TEST(ControlWalk, ConditionalWithNoOpBeforeItsSwitch) {
  const std::vector<std::string> t = {"cond/Switch", "cond/rs", "cond/n", "cond/Merge", "out"};
  const std::vector<std::string> f = {"cond/Switch", "cond/r", "cond/Merge", "out"};
  const std::string out = "OUTPUT_OPS: [out]\n";
  const std::vector<CondCase> cases = {
      {"flow_cond_entry", kIn + out, {{{{"p", true}}, t}, {{{"p", false}}, f}}},
      // The program starts in the taken branch, not at the first command
      // written (the untaken Relu).
      {"flow_cond_entry", kIn + out + "INPUT_DATA: {p: [true]}\n", {{{}, t}}},
      {"flow_cond_entry", kIn + out + "INPUT_DATA: {p: [false]}\n", {{{}, f}}},
      // The same in the 16-bit mode, where a firmware command opens the group.
      {"flow_cond_entry", kIn + out + "INPUT_DATA: {p: [true]}\nZRK: true\n", {{{}, t}}},
  };
  for (const CondCase& c : cases) check(c);
}

TEST(ControlWalk, BothBranchesFoldedTheMergeTakesTheTakenOne) {
  // With x constant both branches fold: only the flags, the Merge and out
  // write commands, and the flag of the taken branch must be the one to run.
  for (bool p : {true, false}) {
    SCOPED_TRACE(p);
    const qtest::Program prog =
        compiled("flow_cond_entry", kIn + "OUTPUT_OPS: [out]\nINPUT_DATA: {x: [[1, 2, 3, 4]], p: [" +
                                        (p ? "true" : "false") + "]}\n");
    expect_runs(prog, qtest::always(p), {"cond/Merge", "out"});
    // Port 1's branch feeds the Merge's slot 0 (flag cond/MergeCond).
    EXPECT_EQ(flags_run(prog, qtest::always(p)),
              std::vector<std::string>{p ? "cond/MergeCond" : "cond/MergeCond:1"});
  }
}

TEST(ControlWalk, NestedConditionals) {
  const std::string yaml = "INPUT_OPS: {x: [1, 4], p: [1], q: [1]}\nOUTPUT_OPS: [out]\n";
  struct Nested {
    const char* fixture;
    std::vector<std::string> before_inner;  // ops of port 1's branch before the inner Switch
    // Ops that run whatever p is: a Switch on p that takes q into port 1's
    // branch, in a block of its own after port 0's (it shares no op with it).
    std::vector<std::string> always;
  };
  const std::vector<Nested> nested = {
      {"flow_nested_companion", {}, {}},
      {"flow_nested_branch_op", {"outer/d"}, {}},
      {"flow_nested_input", {}, {"outer/Switch_q"}},
  };
  for (const Nested& n : nested) {
    auto ops = [&](std::vector<std::string> tail) {
      std::vector<std::string> v = {"outer/Switch"};
      v.insert(v.end(), n.always.begin(), n.always.end());
      v.insert(v.end(), tail.begin(), tail.end());
      return v;
    };
    std::vector<std::string> inner = n.before_inner;
    inner.push_back("inner/Switch");
    auto with = [&](std::vector<std::string> tail) {
      std::vector<std::string> v = inner;
      v.insert(v.end(), tail.begin(), tail.end());
      return ops(v);
    };
    std::vector<Walked> runs;
    for (bool q : {false, true}) {
      std::map<std::string, bool> values = {{"p", false}, {"q", q}};
      std::vector<std::string> f = {"outer/Switch", "outer/f"};
      f.insert(f.end(), n.always.begin(), n.always.end());
      f.insert(f.end(), {"outer/Merge", "out"});
      runs.push_back({values, f});
      values["p"] = true;
      runs.push_back({values, with({q ? "inner/t" : "inner/f", "inner/Merge", "outer/Merge", "out"})});
    }
    check({n.fixture, yaml, runs});
  }
}

TEST(ControlWalk, SwitchWithOnePortRead) {
  // s1's port 0 and s0's port 1 are read by nothing: with that port taken,
  // the device goes on with the first op that does not need the other one.
  const std::vector<std::string> t = {"pre", "s1", "n", "s0", "other"};
  const std::vector<std::string> f = {"pre", "s1", "s0", "m", "other"};
  // Decided while compiling: only the outputs that run can be asked for
  // (ControlFlowThatCannotBeSequencedIsRefused), and their values are
  // compared with the model's.
  check({"flow_one_port", kIn + "OUTPUT_OPS: [n, other]\nINPUT_DATA: {p: [true]}\n", {{{}, t}}});
  check({"flow_one_port", kIn + "OUTPUT_OPS: [m, other]\nINPUT_DATA: {p: [false]}\n", {{{}, f}}});
  // TensorFlow cannot fetch n and m together: the branch not taken leaves
  // one of them without a value (the device model stops on its unwritten
  // output bytes). Nothing to compare the outputs with.
  const qtest::WithoutNumericCheck skip("one of the outputs lies on the branch not taken");
  check({"flow_one_port", kIn + "OUTPUT_OPS: [n, m, other]\n", {{{{"p", true}}, t}, {{{"p", false}}, f}}});
}

namespace {

// A loop's ops: its condition (`head`) and body.
struct Loop {
  std::vector<std::string> before, head, body, tail;
  // The head on the pass that leaves the loop: the first Switch whose port 0
  // feeds an Exit leads straight to it, so the Switches after it on the same
  // predicate, which only branch, are passed over. Empty: all of the head.
  std::vector<std::string> last_head;
};

// The ops TensorFlow runs for a loop: `before`, the head, then (body, head)
// per iteration, then `tail`.
std::vector<std::string> loop_ops(const Loop& l, int iterations) {
  std::vector<std::string> v = l.before;
  for (int i = 0; i < iterations; ++i) {
    v.insert(v.end(), l.head.begin(), l.head.end());
    v.insert(v.end(), l.body.begin(), l.body.end());
  }
  const std::vector<std::string>& last = l.last_head.empty() ? l.head : l.last_head;
  v.insert(v.end(), last.begin(), last.end());
  v.insert(v.end(), l.tail.begin(), l.tail.end());
  return v;
}

void check_loop(const qtest::Program& p, const Loop& l) {
  for (int n : {0, 1, 2, 3}) {
    SCOPED_TRACE("iterations: " + std::to_string(n));
    expect_runs(p, qtest::iterations(n), loop_ops(l, n));
  }
}

}  // namespace

TEST(ControlWalk, WhileLoops) {
  {
    SCOPED_TRACE("one loop variable");
    const qtest::Program p = compiled("flow_while1", "INPUT_OPS: {x: [1, 4]}\nOUTPUT_OPS: [out]\n");
    check_loop(p, {{}, {"while/Merge", "while/Less", "while/Switch"}, {"while/add"}, {"out"}, {}});
  }
  {
    SCOPED_TRACE("two loop variables");
    const qtest::Program p = compiled("flow_while2", "INPUT_OPS: {x: [1, 4]}\nOUTPUT_OPS: [out]\n");
    check_loop(p, {{},
                   {"while/Merge", "while/Merge_1", "while/Less", "while/Switch", "while/Switch_1"},
                   {"while/add", "while/mul"},
                   {"out"},
                   {"while/Merge", "while/Merge_1", "while/Less", "while/Switch"}});
  }
}

TEST(ControlWalk, LoopInsideAConditional) {
  const qtest::Program p = compiled("flow_cond_loop", kIn + "OUTPUT_OPS: [out]\n");
  expect_runs(p, qtest::by_name({{"p", false}}), {"cond/Switch", "cond/f", "cond/Merge", "out"});
  const Loop loop = {{"cond/Switch"},
                     {"cond/while/Merge", "cond/while/Less", "cond/while/Switch"},
                     {"cond/while/add"},
                     {"cond/Merge", "out"},
                     {}};
  for (int n : {0, 1, 2, 3}) {
    SCOPED_TRACE("iterations: " + std::to_string(n));
    const qtest::Decide decide = [n](const std::string& predicate, int run) {
      return predicate == "p" || run < n;
    };
    expect_runs(p, decide, loop_ops(loop, n));
  }
}

// Conditionals and loops whose ops do not stand together in node order: an
// op that reads none of a conditional between its Switch and its Merge, two
// conditionals side by side, a loop in a branch, a conditional nested on its
// own predicate, a conditional in a loop on a predicate from outside it, a
// conditional nested in another after one on its predicate has closed.
// Every predicate value (and loop count) runs exactly TensorFlow's ops.
TEST(ControlWalk, ConditionalsNotContiguousInNodeOrder) {
  const std::string in2 = "INPUT_OPS: {x: [1, 4], p: [1], q: [1]}\nOUTPUT_OPS: [out]\n";
  const std::string in1 = kIn + "OUTPUT_OPS: [out]\n";
  struct Case {
    const char* fixture;
    std::string yaml;
    // The ops TensorFlow runs for the predicate values, in any order.
    std::function<std::vector<std::string>(bool p, bool q)> tf_ops;
  };
  const std::vector<Case> cases = {
      {"flow_op_inside", in1,
       [](bool p, bool) {
         return p ? std::vector<std::string>{"pre", "u", "c/S", "c/t", "c/t2", "c/M", "out"}
                  : std::vector<std::string>{"pre", "u", "c/S", "c/f", "c/M", "out"};
       }},
      {"flow_op_between", in1,
       [](bool p, bool) {
         return p ? std::vector<std::string>{"pre", "u", "c/S", "c/t", "c/t2", "c/M", "out"}
                  : std::vector<std::string>{"pre", "u", "c/S", "c/f", "c/M", "out"};
       }},
      {"flow_side_by_side", in2,
       [](bool p, bool q) {
         return std::vector<std::string>{"a/S", "b/S", p ? "a/t" : "a/f", "a/M", q ? "b/t" : "b/f", "b/M", "out"};
       }},
      {"flow_side_by_side_mixed", in2,
       [](bool p, bool q) {
         return std::vector<std::string>{"a/S", "b/S", p ? "a/t" : "a/f", "a/M", q ? "b/t" : "b/f", "b/M", "out"};
       }},
      {"flow_same_pred", in1,
       [](bool p, bool) {
         return p ? std::vector<std::string>{"pre", "o/S", "o/i/S", "o/i/t", "o/i/M", "o/M", "out"}
                  : std::vector<std::string>{"pre", "o/S", "o/f", "o/M", "out"};
       }},
      // A conditional on p nested in the port of q of a second conditional,
      // after the first conditional on p has closed.
      {"flow_read_through", in2,
       [](bool, bool q) {
         std::vector<std::string> v = {"s1", "m37", "s39", "m42", "out"};
         if (q) v.insert(v.end(), {"s40", "m41"});
         return v;
       }},
      {"flow_same_pred_open", in1,
       [](bool p, bool) {
         return p ? std::vector<std::string>{"pre", "o/S", "o/i/S", "o/i/t", "o/M", "out"}
                  : std::vector<std::string>{"pre", "o/S", "o/f", "o/M", "out"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const qtest::Program prog = compiled(c.fixture, c.yaml);
    for (bool p : {false, true})
      for (bool q : {false, true}) {
        SCOPED_TRACE(std::string("p=") + (p ? "true" : "false") + " q=" + (q ? "true" : "false"));
        expect_runs_in_any_order(prog, qtest::by_name({{"p", p}, {"q", q}}), c.tf_ops(p, q));
      }
  }
}

TEST(ControlWalk, LoopsAndConditionalsInsideEachOther) {
  {
    SCOPED_TRACE("a loop in a branch, its constants through Switches of their own");
    const qtest::Program prog = compiled("flow_loop_in_branch", kIn + "OUTPUT_OPS: [out]\n");
    const std::vector<std::string> always = {"pre", "c/S", "c/S_limit", "c/S_one", "c/M", "out"};
    std::vector<std::string> f = always;
    f.push_back("c/f");
    expect_runs_in_any_order(prog, qtest::by_name({{"p", false}, {"c/while/Less", true}}), f);
    for (int n : {0, 1, 3}) {
      SCOPED_TRACE("iterations: " + std::to_string(n));
      std::vector<std::string> t = always;
      for (int i = 0; i <= n; ++i) {
        t.insert(t.end(), {"c/while/Merge", "c/while/Less", "c/while/Switch"});
        if (i < n) t.push_back("c/while/add");
      }
      expect_runs_in_any_order(
          prog, [n](const std::string& pred, int run) { return pred == "p" || run < n; }, t);
    }
  }
  {
    SCOPED_TRACE("a conditional in a loop, its predicate read with and without an Enter");
    const qtest::Program prog = compiled("flow_cond_in_loop", kIn + "OUTPUT_OPS: [out]\n");
    for (bool p : {false, true})
      for (int n : {0, 1, 3}) {
        SCOPED_TRACE(std::string("p=") + (p ? "true" : "false") + " iterations: " + std::to_string(n));
        std::vector<std::string> tf = {"out"};
        for (int i = 0; i <= n; ++i) tf.insert(tf.end(), {"while/Merge", "while/Less", "while/Switch"});
        for (int i = 0; i < n; ++i) {
          tf.insert(tf.end(), {"while/c/S", "while/c/S_one", "while/c/M"});
          if (p)
            tf.push_back("while/c/t");
          else
            tf.insert(tf.end(), {"while/c/r", "while/c/f"});
        }
        expect_runs_in_any_order(
            prog, [p, n](const std::string& pred, int run) { return pred == "p" ? p : run < n; }, tf);
      }
  }
}

// Ops of a loop's body that read nothing of the loop's Switches: a Switch of
// a conditional in the body that reads only Enters (it stands in the body,
// not before the loop), a conditional that reads only Enters and feeds the
// body (it runs on every pass, as in TensorFlow), and an op listed before the loop's Switch that reads
// only an Enter (it waits for the Switch, so the pass that leaves the loop
// does not run it). Every predicate value and 0 to 3 iterations run exactly
// TensorFlow's ops.
TEST(ControlWalk, BodyOpsThatReadNothingOfTheLoop) {
  struct Case {
    const char* fixture;
    std::string yaml;
    // The body's ops on one pass, by the conditional's predicate.
    std::function<std::vector<std::string>(bool p)> body;
  };
  const std::vector<Case> cases = {
      {"flow_switch_of_enters", kIn + "OUTPUT_OPS: [out]\n",
       [](bool p) {
         std::vector<std::string> v = {"while/c/S", "while/c/S_one", "while/c/M"};
         if (p)
           v.push_back("while/c/t");
         else
           v.insert(v.end(), {"while/c/r", "while/c/f"});
         return v;
       }},
      // A whole conditional of values from outside the loop, feeding it.
      {"flow_cond_invariant", kIn + "OUTPUT_OPS: [out]\n",
       [](bool p) {
         return std::vector<std::string>{"while/c/S", p ? "while/c/t" : "while/c/f", "while/c/M", "while/add"};
       }},
      {"flow_body_before_switch", "INPUT_OPS: {x: [1, 4]}\nOUTPUT_OPS: [out]\n",
       [](bool) { return std::vector<std::string>{"while/r", "while/add"}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const qtest::Program prog = compiled(c.fixture, c.yaml);
    for (bool p : {false, true})
      for (int n : {0, 1, 2, 3}) {
        SCOPED_TRACE(std::string("p=") + (p ? "true" : "false") + " iterations: " + std::to_string(n));
        std::vector<std::string> tf = {"out"};
        for (int i = 0; i <= n; ++i) {
          tf.insert(tf.end(), {"while/Merge", "while/Less", "while/Switch"});
          if (i < n)
            for (const std::string& op : c.body(p)) tf.push_back(op);
        }
        expect_runs_in_any_order(
            prog, [p, n](const std::string& pred, int run) { return pred == "p" ? p : run < n; }, tf);
      }
  }
}

TEST(ControlWalk, ALoopsExitFollowsItsBlock) {
  // An op that reads nothing of the loop does not come between the loop and
  // its Exit, where control leaves the loop.
  const qtest::Program prog = compiled("flow_exit_after_loop", "INPUT_OPS: {x: [1, 4]}\nOUTPUT_OPS: [out]\n");
  for (int n : {0, 1, 2, 3}) {
    SCOPED_TRACE("iterations: " + std::to_string(n));
    std::vector<std::string> tf = {"u19", "b34", "out"};
    for (int i = 0; i <= n; ++i) {
      tf.insert(tf.end(), {"w1/Merge", "w1/Less", "w1/Switch"});
      if (i < n) tf.push_back("w1/add");
    }
    expect_runs_in_any_order(prog, qtest::iterations(n), tf);
  }
}

TEST(ControlWalk, AConditionalInALoopsCondition) {
  // The conditional runs on every pass through the head, the one that
  // leaves the loop included; ops of the graph's top run once.
  struct Head {
    const char* fixture;
    std::string yaml;
    const char* predicate;  // of the conditional
    std::vector<std::string> before;
    std::vector<std::string> taken[2];  // the branch's ops for false and true
    std::vector<std::string> after;     // between the conditional's Merge and the Less
    std::vector<std::string> once;      // outside the loop
  };
  const std::vector<Head> heads = {
      // while (p ? v * v : relu(v)) < 5: v = v + 1, p from outside the loop.
      {"flow_cond_in_head", kIn + "OUTPUT_OPS: [out]\n", "p", {}, {{"while/c/f"}, {"while/c/t"}}, {}, {}},
      // while (v < 0 ? -v : v) < 5: v = v + 1, the predicate from the head.
      {"flow_cond_in_head_pred", "INPUT_OPS: {x: [1, 4]}\nOUTPUT_OPS: [out]\n", "while/c/neg", {"while/c/neg"},
       {{"while/c/f"}, {"while/c/t"}}, {}, {}},
      // while v < (p ? limit * limit : relu(limit)): the Switch reads only
      // Enters, yet runs on every pass.
      {"flow_cond_in_head_invariant", kIn + "OUTPUT_OPS: [out]\n", "p", {}, {{"while/c/f"}, {"while/c/t"}}, {}, {}},
      // The same listed before the head Merge: the back edge jumps to the
      // Merge, which comes first.
      {"flow_cond_in_head_first", kIn + "OUTPUT_OPS: [out]\n", "p", {}, {{"while/c/f"}, {"while/c/t"}}, {}, {}},
      // while (p ? v : relu(v)) + v < 5: the head Merge feeds the Switch and
      // the op that reads the conditional's Merge.
      {"flow_cond_in_head_read_after", kIn + "OUTPUT_OPS: [out]\n", "p", {}, {{"while/c/f"}, {}}, {"while/g"}, {}},
      // u = -x, listed among the conditional's ops, runs once.
      {"flow_cond_in_head_beside", kIn + "OUTPUT_OPS: [out]\n", "p", {}, {{"while/c/f"}, {"while/c/t"}}, {},
       {"u"}},
  };
  for (const Head& h : heads) {
    SCOPED_TRACE(h.fixture);
    const qtest::Program prog = compiled(h.fixture, h.yaml);
    for (bool p : {false, true})
      for (int n : {0, 1, 2, 3}) {
        SCOPED_TRACE(std::string("predicate ") + (p ? "true" : "false") + ", iterations: " + std::to_string(n));
        std::vector<std::string> tf = h.once;
        tf.push_back("out");
        for (int i = 0; i <= n; ++i) {
          tf.push_back("while/Merge");
          tf.insert(tf.end(), h.before.begin(), h.before.end());
          tf.push_back("while/c/S");
          tf.insert(tf.end(), h.taken[p ? 1 : 0].begin(), h.taken[p ? 1 : 0].end());
          tf.push_back("while/c/M");
          tf.insert(tf.end(), h.after.begin(), h.after.end());
          tf.insert(tf.end(), {"while/Less", "while/Switch"});
          if (i < n) tf.push_back("while/add");
        }
        const std::string pred = h.predicate;
        expect_runs_in_any_order(
            prog, [pred, p, n](const std::string& name, int run) { return name == pred ? p : run < n; }, tf);
      }
  }
}

TEST(ControlWalk, ExistingControlFixtures) {
  {
    SCOPED_TRACE("control_cond");
    const qtest::Program p =
        compiled("control_cond", "INPUT_OPS: {x: [2, 2], pred: [1]}\nOUTPUT_OPS: [cond/Merge]\n");
    expect_runs(p, qtest::always(false), {"pre", "cond/Switch", "cond/t0", "cond/Merge"});
    expect_runs(p, qtest::always(true), {"pre", "cond/Switch", "cond/id1", "cond/Merge"});
  }
  {
    SCOPED_TRACE("control_while");
    // TensorFlow cannot run this graph: its gather reads tensor-array
    // elements the loop never writes.
    const qtest::WithoutNumericCheck skip("the gather reads tensor-array elements never written");
    // The loop's predicate is a model input, the same on every pass: false
    // leaves the loop at once; true, as in TensorFlow, never leaves it.
    const qtest::Program p = compiled("control_while", "INPUT_OPS: {x: [1, 4], keep: [1]}\nOUTPUT_OPS: [out]\n");
    expect_runs(p, qtest::always(false), {"while/Merge", "while/Merge_1", "while/Switch", "out"});
    const qtest::Walk w = qtest::walk(p, qtest::always(true), 2000);
    EXPECT_EQ(w.error, "no end after 2000 commands");
  }
}

// The keyword-spotting LSTM as TensorFlow froze it, its audio front end cut
// off: the input is the Mfcc features [1, 25, 10].
namespace {

tensorflow::GraphDef keyword_spotting_lstm() {
  tensorflow::GraphDef graph;
  EXPECT_TRUE(graph.ParseFromString(qtest::read_file(qtest::testdata("kws_lstm/LSTM_S.pb"))));
  tensorflow::GraphDef cut;
  for (const tensorflow::NodeDef& node : graph.node()) {
    if (node.name() == "wav_data" || node.name() == "decoded_sample_data" || node.name() == "AudioSpectrogram")
      continue;
    tensorflow::NodeDef* n = cut.add_node();
    if (node.name() == "Mfcc") {
      n->set_name("Mfcc");
      n->set_op("Placeholder");
      (*n->mutable_attr())["dtype"].set_type(tensorflow::DT_FLOAT);
    } else {
      *n = node;
    }
  }
  return cut;
}

const std::string kLstmLoop = "LSTM-Layer/lstm/rnn/while/";

// The nodes of the LSTM's loop of type `type`, their places given round to
// the next of them (the last one's to the first): back edges or head Merges
// in another order, every node still after the nodes it reads.
void rotate_loop_nodes(tensorflow::GraphDef& g, const std::string& type) {
  auto& nodes = *g.mutable_node();
  std::vector<int> at;
  for (int i = 0; i < nodes.size(); ++i)
    if (nodes[i].op() == type && nodes[i].name().rfind(kLstmLoop, 0) == 0 &&
        nodes[i].name().find('/', kLstmLoop.size()) == std::string::npos)
      at.push_back(i);
  ASSERT_GE(at.size(), 2u);
  std::vector<tensorflow::NodeDef> moved;
  for (int i : at) moved.push_back(nodes[i]);
  std::rotate(moved.begin(), moved.begin() + 1, moved.end());
  for (std::size_t k = 0; k < at.size(); ++k) nodes[at[k]] = moved[k];
}

// The LSTM's loop bound replaced by the constant `steps` (the tensor array
// still holds all 25 steps of the input).
void bound_loop(tensorflow::GraphDef& g, int steps) {
  for (tensorflow::NodeDef& n : *g.mutable_node())
    if (n.name() == kLstmLoop + "Less/Enter") n.set_input(0, "loop_steps");
  tensorflow::NodeDef* c = g.add_node();
  c->set_name("loop_steps");
  c->set_op("Const");
  (*c->mutable_attr())["dtype"].set_type(tensorflow::DT_INT32);
  tensorflow::TensorProto& t = *(*c->mutable_attr())["value"].mutable_tensor();
  t.set_dtype(tensorflow::DT_INT32);
  t.add_int_val(steps);
  // The first node.
  for (int i = g.node_size() - 1; i > 0; --i) g.mutable_node()->SwapElements(i, i - 1);
}

// The ops of the LSTM's loop, as TensorFlow runs them.
Loop lstm_loop() {
  const std::string& w = kLstmLoop;
  const std::string c = w + "rnn/lstm_cell/";
  Loop l;
  l.before = {
      "Reshape", "Reshape_1", "LSTM-Layer/lstm/transpose",
      "LSTM-Layer/lstm/rnn/TensorArrayUnstack/TensorArrayScatter/TensorArrayScatterV3"};
  // Only Switch_3's port 0 is read (by Exit_3): the exit pass runs all three
  // Switches.
  l.head = {w + "Merge", w + "Merge_2", w + "Merge_3", w + "Less", w + "Switch", w + "Switch_2", w + "Switch_3"};
  l.body = {w + "TensorArrayReadV3"};
  for (const char* op : {"concat", "MatMul", "BiasAdd", "split", "add", "mul", "add_1", "Sigmoid", "mul_1",
                         "mul_2", "add_2", "Sigmoid_1", "Tanh", "mul_3", "add_3", "mul_4", "add_4", "Sigmoid_2",
                         "Tanh_1", "mul_5", "MatMul_1"})
    l.body.push_back(c + op);
  l.body.push_back(w + "add");
  l.tail = {"Output-Layer/MatMul", "Output-Layer/add", "labels_softmax"};
  return l;
}

}  // namespace

TEST(ControlWalk, KeywordSpottingLstmLoop) {
  QUARLIX_REQUIRE_TESTDATA();
  qtest::TempDir dir;
  qtest::write_file(dir.file("model.pb"), keyword_spotting_lstm().SerializeAsString());
  const qtest::RunResult r = compile_in(dir, "INPUT_OPS: {Mfcc: [1, 25, 10]}\nOUTPUT_OPS: [labels_softmax]\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const qtest::Program p = qtest::read_program(dir.file("out.bin"));
  const Loop l = lstm_loop();
  check_loop(p, l);
  // Twenty-five steps, the length of the input.
  expect_runs(p, qtest::iterations(25), loop_ops(l, 25));
}

// The LSTM with its back edges, and separately its head Merges, in other
// orders: each head Merge still takes its own variable's next value (the
// head Merges run in the order they stand in). Each
// is compiled for 0, 1, 3 and 25 steps (its loop bound a constant), run on
// the device model against the reference and walked.
TEST(ControlWalk, KeywordSpottingLstmLoopInOtherNodeOrders) {
  QUARLIX_REQUIRE_TESTDATA();
  const Loop l = lstm_loop();
  for (const char* type : {"NextIteration", "Merge"}) {
    for (int steps : {0, 1, 3, 25}) {
      SCOPED_TRACE(std::string(type) + " nodes rotated, " + std::to_string(steps) + " steps");
      tensorflow::GraphDef g = keyword_spotting_lstm();
      rotate_loop_nodes(g, type);
      bound_loop(g, steps);
      qtest::TempDir dir;
      qtest::write_file(dir.file("model.pb"), g.SerializeAsString());
      const qtest::RunResult r = compile_in(dir, "INPUT_OPS: {Mfcc: [1, 25, 10]}\nOUTPUT_OPS: [labels_softmax]\n");
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      ASSERT_NE(r.out.find("Compile OK."), std::string::npos) << r.out;
      const qtest::Program p = qtest::read_program(dir.file("out.bin"));
      expect_runs_in_any_order(p, qtest::iterations(steps), loop_ops(l, steps));
    }
  }
}

// A division by one element in a branch runs as three steps: the reciprocal
// of the divisor (handed to the command right after it), the multiplication
// and the step after it. The reciprocal step runs with its division only,
// in its branch, right before the multiplication, wherever the divisor is
// computed: before the Switch, or a constant nothing ties to the branch.
TEST(ControlWalk, ADivisionsReciprocalStepRunsInItsBranchOnly) {
  struct Division {
    const char* fixture;
    std::string inputs;
    bool divides_on;  // the predicate value that takes the division's branch
    std::vector<std::string> always, taken, other;
  };
  const std::vector<Division> cases = {
      {"binary_div_outside", "{x: [2, 6, 8], y: [1], p: []}", true, {"sq", "d", "c/S", "c/M"}, {"c/q"}, {"c/f"}},
      {"binary_div_branch", "{x: [2, 6, 8], p: []}", false, {"c/S", "c/M"}, {"c/q"}, {"c/t"}},
  };
  for (const Division& c : cases) {
    SCOPED_TRACE(c.fixture);
    const qtest::Program prog = compiled(c.fixture, "INPUT_OPS: " + c.inputs + "\nOUTPUT_OPS: [c/M]\n");
    for (bool p : {false, true}) {
      SCOPED_TRACE(p ? "p=true" : "p=false");
      const bool divides = p == c.divides_on;
      std::vector<std::string> tf = c.always;
      for (const std::string& op : divides ? c.taken : c.other) tf.push_back(op);
      expect_runs_in_any_order(prog, qtest::by_name({{"p", p}}), tf);
      const qtest::Walk w = qtest::walk(prog, qtest::by_name({{"p", p}}));
      int reciprocals = 0;
      for (std::size_t k = 0; k < w.steps.size(); ++k) {
        if (prog.types.at(w.steps[k].op_id) != "Div_1") continue;
        ++reciprocals;
        ASSERT_LT(k + 1, w.steps.size());
        EXPECT_EQ(w.steps[k + 1].name, "c/q");
        EXPECT_EQ(prog.types.at(w.steps[k + 1].op_id), "RealDiv");
      }
      EXPECT_EQ(reciprocals, divides ? 1 : 0);
    }
  }
}

TEST(ControlWalk, ControlFlowThatCannotBeSequencedIsRefused) {
  const std::string kDeadBranch = "INPUT_OPS: {x: [1, 4], n: [1], p: [1]}\nINPUT_DATA: {p: [false]}\n";
  struct Refused {
    const char* fixture;
    std::string yaml;
    std::string error;
  };
  const std::vector<Refused> cases = {
      {"flow_unjoined", "INPUT_OPS: {x: [1, 4], p: [1], q: [1]}\nOUTPUT_OPS: [out]\n",
       "[ERROR] Merge outer/Merge joins two inputs that may both run: Switch outer/Switch does not choose "
       "between them\n"},
      // The output lies on the branch a constant predicate never takes.
      {"flow_dead_output", kIn + "OUTPUT_OPS: [n]\nINPUT_DATA: {p: [false]}\n",
       "[ERROR] no op that runs writes a command: Switch s never takes the branch that writes them\n"},
      // A loop whose predicate reads no loop variable, with a body op that
      // reads only an invariant: only the pivot's control input keeps the op
      // in the body (without it the loop ran for ever).
      {"loop_never_entered_invariant", "INPUT_OPS: {x: [1, 4], y: [1, 4], q: []}\nOUTPUT_OPS: [out]\n"
                                       "INPUT_DATA: {q: [false]}\n",
       "[ERROR] op w/sq reads only loop invariants in a while loop whose predicate w/LoopCond reads no loop "
       "variable: it cannot be kept in the loop's body\n"},
      // A loop outside a conditional (its head reads nothing switched into a
      // branch) whose body reads a value of one of the branches.
      {"loop_beside_branch_value", "INPUT_OPS: {x: [1, 4], y: [4], n: [1], p: [1]}\nOUTPUT_OPS: [out]\n",
       "[ERROR] op c/w/r in the body of the while loop of Switch c/w/Switch depends on port 1 of Switch c/Switch_p, "
       "whose conditional does not hold the loop: the loop runs whichever port that Switch takes, and its body "
       "holds no Switch on its predicate\n"},
      // A loop in a conditional's branch whose variable b starts from a
      // constant outside the branch, as its counter does: TensorFlow runs b
      // where the branch is not taken, and b's Exit reaches the
      // conditional's Merge, or is an output.
      {"loop_var_outside_branch", "INPUT_OPS: {x: [1, 4], n: [1], p: [1]}\nOUTPUT_OPS: [out]\n",
       "[ERROR] Merge c/Merge joins two inputs that may both run: while loop variable c/w/Merge_2 starts outside the "
       "branch of Switch c/Switch_x that holds the rest of its loop, and TensorFlow runs it either way\n"},
      // v starts in the branch but takes b's value on each pass: b is named.
      {"loop_var_outside_branch_swap", "INPUT_OPS: {x: [1, 4], n: [1], p: [1]}\nOUTPUT_OPS: [out]\n",
       "[ERROR] Merge c/Merge joins two inputs that may both run: while loop variable c/w/Merge_2 starts outside the "
       "branch of Switch c/Switch_x that holds the rest of its loop, and TensorFlow runs it either way\n"},
      {"loop_var_outside_branch_read", "INPUT_OPS: {x: [1, 4], n: [1], p: [1]}\nOUTPUT_OPS: [c/w/Exit_2]\n",
       "[ERROR] output op c/w/Exit_2 runs in TensorFlow where the program does not: while loop variable c/w/Merge_2 "
       "starts outside the branch of Switch c/Switch_x that holds the rest of its loop, and TensorFlow runs it either "
       "way\n"},
      // The same loop with p fixed to false and v's Enter, which reads the
      // branch never taken, listed last: the program runs none of the
      // loop's Exits, TensorFlow runs b's.
      {"loop_var_outside_dead_branch", kDeadBranch + "OUTPUT_OPS: [out]\n",
       "[ERROR] Merge c/Merge joins two inputs that may both run: while loop variable c/w/Merge_2 starts outside the "
       "branch of Switch c/Switch_x that holds the rest of its loop, and TensorFlow runs it either way\n"},
      {"loop_var_outside_dead_branch", kDeadBranch + "OUTPUT_OPS: [c/w/Exit_2]\n",
       "[ERROR] output op c/w/Exit_2 runs in TensorFlow where the program does not: while loop variable c/w/Merge_2 "
       "starts outside the branch of Switch c/Switch_x that holds the rest of its loop, and TensorFlow runs it either "
       "way\n"},
      // An output on a branch a constant predicate never takes, beside one
      // that runs: its place in the output region would stay unwritten.
      {"flow_one_port", kIn + "OUTPUT_OPS: [n, m, other]\nINPUT_DATA: {p: [true]}\n",
       "[ERROR] output op m never runs: Switch s0 never takes the branch it lies on\n"},
      // The same for an output an expansion's step carries.
      {"flow_dead_softmax", kIn + "OUTPUT_OPS: [sm, other]\nINPUT_DATA: {p: [false]}\n",
       "[ERROR] output op sm never runs: Switch s never takes the branch it lies on\n"},
      // v's Exit, whose variable starts in that branch, though the loop's
      // last Enter (of a constant) runs.
      {"loop_var_outside_branch", kDeadBranch + "OUTPUT_OPS: [c/w/Exit_1, neg_x]\n",
       "[ERROR] output op c/w/Exit_1 never runs: Switch c/Switch_x never takes the branch it lies on\n"},
      // A refusal of the layout names graph nodes, never an op the compiler
      // made for one (a Switch's LoopWait, a Merge's branch flags).
      {"layout_refusal_node_name", "INPUT_OPS: {x: [1, 4], p: []}\nOUTPUT_OPS: [b/Merge]\n",
       "[ERROR] op a/Switch cannot be placed in nested blocks of conditionals and loops around Switch a/Switch\n"},
  };
  for (const Refused& c : cases) expect_refused(c.fixture, c.yaml, c.error);
  // The same output with the predicate taking its branch compiles and runs it.
  const qtest::Program p = compiled("flow_dead_output", kIn + "OUTPUT_OPS: [n]\nINPUT_DATA: {p: [true]}\n");
  expect_runs(p, qtest::always(true), {"s", "n"});
  // A Merge that gets two values in TensorFlow but that no output reads:
  // whichever TensorFlow passes on, nobody sees it.
  const qtest::Program q = compiled("loop_var_outside_branch", "INPUT_OPS: {x: [1, 4], n: [1], p: [1]}\n"
                                                               "OUTPUT_OPS: [neg_x]\n");
  EXPECT_TRUE(q.has_command("c/Merge"));
}

TEST(ControlWalk, AMergeHasOneShape) {
  // A conditional whose branches give [1, 1] and [1, 4]. With p decided on
  // the device the Merge's shape is known only when the program runs: the
  // model is refused, whether the Merge is an output, read by one or read by
  // nothing. With p fixed only the taken branch gives the Merge a value, and
  // the Merge takes its shape (the values are compared with the model's).
  struct Form {
    const char* fixture;
    std::string shapes;  // in input order
    const char* on_true;
    const char* on_false;
  };
  const std::vector<Form> forms = {
      {"cond_branch_shapes", "a/neg [1, 4] and a/mean [1, 1]", "a/mean", "a/neg"},
      {"cond_branch_shapes_swapped", "a/mean [1, 1] and a/neg [1, 4]", "a/neg", "a/mean"},
  };
  for (const Form& f : forms) {
    for (const std::string mode : {"", "ZRK: true\n"}) {
      for (const char* outputs : {"[a/Merge]", "[out, other]", "[other]"})
        expect_refused(f.fixture, mode + kIn + "OUTPUT_OPS: " + outputs + "\n",
                       "[ERROR] Merge a/Merge joins inputs of different shapes that may both run: " + f.shapes + "\n");
      for (bool p : {true, false}) {
        const qtest::Program prog = compiled(f.fixture, mode + kIn + "OUTPUT_OPS: [a/Merge, out]\nINPUT_DATA: {p: [" +
                                                            (p ? "true" : "false") + "]}\n");
        expect_runs(prog, qtest::always(p), {p ? f.on_true : f.on_false, "a/Merge", "out", "other"});
      }
    }
  }
  // A loop variable whose next value has another shape than its start.
  expect_refused("flow_while_shape", "INPUT_OPS: {x: [1, 4]}\nOUTPUT_OPS: [out]\n",
                 "[ERROR] Merge while/Merge heads a while loop whose variable changes shape: while/Enter [1, 4] and "
                 "while/NextIteration [1, 1]\n");
  const qtest::Program loop = compiled("flow_while_shape", "INPUT_OPS: {x: [1, 1]}\nOUTPUT_OPS: [out]\n");
  expect_runs(loop, qtest::iterations(1), {"while/Merge", "while/Less", "while/Switch", "while/mean", "while/add",
                                           "while/Merge", "while/Less", "while/Switch", "out"});
}

TEST(ControlWalk, AFixedFlagTakenIntoABranchDecidesItsSwitch) {
  // tf.cond(p, lambda: tf.cond(flag, relu, square), lambda: -x) with the flag
  // fixed while compiling (true): an input fixed by INPUT_DATA and a root
  // constant, both taken into p's branch through a Switch on p, and a
  // constant made in the branch. The inner Switch is decided while
  // compiling, as it is when it reads the flag directly: its square never
  // runs, as an output it is refused, and p decides the rest on the device
  // (all three conditionals run, whichever output is asked for).
  const std::string yaml = "INPUT_OPS: {x: [1, 4], p: [1], q: [1]}\nINPUT_DATA: {q: [true]}\n";
  struct Flag {
    const char* prefix;
    const char* flag_switch;  // the Switch on p that the flag passes, run whatever p is
  };
  const std::vector<Flag> flags = {{"q", "q/Switch_flag"}, {"k", "k/Switch_flag"}, {"c", "c/P"}};
  std::vector<std::string> on_true, on_false;
  for (const Flag& f : flags) {
    const std::string at = std::string(f.prefix) + "/";
    for (const std::string& op : {at + "Switch", std::string(f.flag_switch), at + "Merge"}) {
      on_true.push_back(op);
      on_false.push_back(op);
    }
    on_true.insert(on_true.end(), {at + "inner/relu", at + "inner/Merge"});
    on_false.push_back(at + "neg");
  }
  for (const Flag& f : flags) {
    const std::string at = std::string(f.prefix) + "/";
    expect_refused("flow_nested_fixed_flag", yaml + "OUTPUT_OPS: [" + at + "Merge, " + at + "inner/sq]\n",
                   "[ERROR] output op " + at + "inner/sq never runs: Switch " + at +
                       "inner/Switch never takes the branch it lies on\n");
    const qtest::Program prog = compiled("flow_nested_fixed_flag", yaml + "OUTPUT_OPS: [" + at + "Merge]\n");
    expect_runs_in_any_order(prog, qtest::by_name({{"p", true}}), on_true);
    expect_runs_in_any_order(prog, qtest::by_name({{"p", false}}), on_false);
  }
}

TEST(ControlWalk, AFlagTakenThroughTwoSwitchesDecidesTheInnermostSwitch) {
  // tf.cond(p, lambda: tf.cond(r, lambda: tf.cond(q, relu, square), neg), neg)
  // with q taken in through a Switch on p and then one on r: fixed by
  // INPUT_DATA (either way) it decides the innermost Switch while compiling,
  // the branch it never takes is refused as an output; left open, the
  // device decides it.
  const std::string in = "INPUT_OPS: {x: [1, 4], p: [1], r: [1], q: [1]}\n";
  const std::vector<std::string> outer = {"a/Switch", "a/Switch_r", "a/Switch_q"};
  const std::vector<std::string> middle = {"a/b/Switch", "a/b/Switch_q"};
  auto ops = [&](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const std::vector<std::string> on_p_false = ops({outer, {"a/neg", "a/Merge"}});
  const std::vector<std::string> on_r_false = ops({outer, middle, {"a/b/neg", "a/b/Merge", "a/Merge"}});
  auto innermost = [&](const char* op, bool decided) {
    // (Decided while compiling, the innermost Switch writes no command.)
    std::vector<std::string> inner;
    if (!decided) inner.push_back("a/b/c/Switch");
    return ops({outer, middle, inner, {op, "a/b/c/Merge", "a/b/Merge", "a/Merge"}});
  };
  struct Case {
    const char* data;        // q's INPUT_DATA, or empty where the device decides
    const char* never_runs;  // the innermost branch refused as an output
  };
  const std::vector<Case> cases = {{"[true]", "a/b/c/sq"}, {"[false]", "a/b/c/relu"}, {"", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const std::string yaml = in + (*c.data ? std::string("INPUT_DATA: {q: ") + c.data + "}\n" : "");
    if (c.never_runs)
      expect_refused("flow_deep_fixed_flag", yaml + "OUTPUT_OPS: [a/Merge, " + c.never_runs + "]\n",
                     "[ERROR] output op " + std::string(c.never_runs) +
                         " never runs: Switch a/b/c/Switch never takes the branch it lies on\n");
    const qtest::Program prog = compiled("flow_deep_fixed_flag", yaml + "OUTPUT_OPS: [a/Merge]\n");
    const bool decided = c.never_runs != nullptr;
    EXPECT_EQ(prog.has_command("a/b/c/Switch"), !decided);
    for (const bool q : {true, false}) {
      if (decided && q != (std::string(c.data) == "[true]")) continue;
      const std::map<std::string, bool> pr = {{"p", true}, {"r", true}, {"q", q}};
      expect_runs_in_any_order(prog, qtest::by_name(pr), innermost(q ? "a/b/c/relu" : "a/b/c/sq", decided));
    }
    expect_runs_in_any_order(prog, qtest::by_name({{"p", true}, {"r", false}}), on_r_false);
    expect_runs_in_any_order(prog, qtest::by_name({{"p", false}}), on_p_false);
  }
}

TEST(ControlWalk, TransposeRunsRightAfterItsFirmwareCommand) {
  // In the 16-bit mode a Transpose's own firmware command comes first: at
  // the program's start, after the op before it, and behind a branch.
  struct ZrkCase {
    const char* fixture;
    std::string yaml;
    bool predicate;
    int transposes;  // Transposes that run
  };
  const std::string cond = "ZRK: true\nINPUT_OPS: {x: [2, 2], pred: [1]}\nOUTPUT_OPS: [cond/Merge]\n";
  const std::vector<ZrkCase> cases = {
      {"zrk_transposes", "ZRK: true\nINPUT_OPS: {x: [3, 4]}\nOUTPUT_OPS: [t2]\n", true, 2},
      {"control_cond", cond, false, 2},  // "pre", then "cond/t0" behind the Switch
      {"control_cond", cond, true, 1},   // "pre" only
  };
  constexpr uint32_t kTransposeType = 10016;
  for (const ZrkCase& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + (c.predicate ? " true" : " false"));
    const qtest::Program p = compiled(c.fixture, c.yaml);
    const qtest::Walk w = qtest::walk(p, qtest::always(c.predicate));
    ASSERT_EQ(w.error, "");
    ASSERT_FALSE(w.commands.empty());
    auto at = [&p](int32_t offset) { return *p.command_at(offset); };
    auto is_firmware = [](const qxfile::Command& cmd, uint32_t type) {
      return cmd.name == "Firmware" && cmd.aux == type;
    };
    EXPECT_TRUE(is_firmware(at(w.commands[0]), 0)) << "the group's firmware command runs first";
    int transposes = 0;
    for (std::size_t i = 0; i < w.commands.size(); ++i) {
      const qxfile::Command& cmd = at(w.commands[i]);
      if (is_firmware(cmd, kTransposeType)) {
        ASSERT_LT(i + 1, w.commands.size()) << "the walk ends on a Transpose's firmware command";
        const qxfile::Command& next = at(w.commands[i + 1]);
        EXPECT_TRUE(next.name == "Transpose" || (next.name == "Mcu" && next.aux == kTransposeType))
            << "firmware command at " << cmd.offset << " leads to " << next.name;
      }
      if (cmd.name == "Transpose" || (cmd.name == "Mcu" && cmd.aux == kTransposeType)) {
        ++transposes;
        ASSERT_GT(i, 0u);
        EXPECT_TRUE(is_firmware(at(w.commands[i - 1]), kTransposeType))
            << "the Transpose command at " << cmd.offset << " runs right after " << at(w.commands[i - 1]).name;
      }
    }
    EXPECT_EQ(transposes, c.transposes);
  }
}

// The walk follows the data: a program whose loop has two variables, y's
// next value the x of the pass (y's back edge an alias of x's head Merge
// buffer). Written by hand: x's head Merge runs first on the way back and
// overwrites what y's head Merge then copies, which the walk reports; with
// y's head Merge first both take their own values, and the walk goes round
// until it stops counting.
TEST(ControlWalk, AMergeReadsTheValueItsInputHadWhenItsFlagRan) {
  enum : int32_t { kMx = 1, kMy, kFx1, kFy1, kNext, kNy, kFx0, kFy0, kEx, kEy };
  auto program = [](bool x_first) {
    qtest::Program p;
    struct Op {
      int32_t id;
      const char* name;
      const char* type;
      int32_t type_id;
      uint32_t buffer;
      std::vector<int32_t> inputs;
    };
    const std::vector<Op> ops = {
        {kMx, "w/Merge", "Merge", 61, 100, {kFx0, kFx1}},
        {kMy, "w/Merge_1", "Merge", 61, 200, {kFy0, kFy1}},
        {kFx1, "w/MergeCond:1", "Merge_1", 5012, 10, {kNext}},
        {kFy1, "w/Merge_1Cond:1", "Merge_1", 5012, 11, {kNy}},
        {kNext, "w/add", "Add", 27, 300, {kMx, kMy}},
        {kNy, "w/NextIteration_1", "NextIteration", 65, 100, {kMx}},  // x's buffer
        {kFx0, "w/MergeCond", "Merge_1", 5012, 12, {kEx}},
        {kFy0, "w/Merge_1Cond", "Merge_1", 5012, 13, {kEy}},
        {kEx, "w/Enter", "Enter", 62, 400, {}},
        {kEy, "w/Enter_1", "Enter", 62, 500, {}},
    };
    // Commands in the order they run, the last one leading back to the
    // first head Merge.
    const std::vector<int32_t> first = {kFx0, kFy0};
    const std::vector<int32_t> loop = x_first ? std::vector<int32_t>{kMx, kMy, kNext, kFy1, kFx1}
                                              : std::vector<int32_t>{kMy, kMx, kNext, kFy1, kFx1};
    std::vector<int32_t> order = first;
    order.insert(order.end(), loop.begin(), loop.end());
    std::map<int32_t, int32_t> offset;
    for (std::size_t k = 0; k < order.size(); ++k) offset[order[k]] = static_cast<int32_t>(16 * k);
    std::map<int32_t, int32_t> type_id;
    for (const Op& op : ops) type_id[op.id] = op.type_id;
    for (std::size_t k = 0; k < order.size(); ++k) {
      qxfile::Command c;
      c.offset = offset[order[k]];
      c.name = "Mcu";
      c.aux = static_cast<uint32_t>(type_id[order[k]]);
      c.next = k + 1 < order.size() ? offset[order[k + 1]] : offset[loop.front()];
      p.npu.push_back(c);
    }
    for (const Op& op : ops) {
      qxfile::OpRecord r;
      r.op_id = op.id;
      r.op_type_id = op.type_id;
      r.output_addr = op.buffer;
      r.addr_type = 1;
      r.cmd_addr = offset.count(op.id) ? static_cast<uint32_t>(offset[op.id]) : 0xFFFFFFFFu;
      p.ops.records.push_back(r);
      p.names[op.id] = op.name;
      p.types[op.id] = op.type;
      p.inputs[op.id] = op.inputs;
    }
    p.entry = 0;
    return p;
  };
  const qtest::Walk wrong = qtest::walk(program(true), qtest::always(true), 40);
  EXPECT_EQ(wrong.error,
            "Merge w/Merge_1 reads run 2 of op w/Merge where TensorFlow's Merge takes run 1 of op w/Merge (from op "
            "w/NextIteration_1)");
  const qtest::Walk right = qtest::walk(program(false), qtest::always(true), 40);
  EXPECT_EQ(right.error, "no end after 40 commands");
}
