// Merges that take a value owning no buffer of its own (a tensor-array read)
// or sharing one (an alias, a view, a Switch port, an Enter), at the end of
// a conditional and at the head of a while loop. A Merge copies the data of
// the input whose branch flag ran from that input's place; a read has none,
// and a conditional returning one used to compile into a Merge reading
// address -1 (the device stopped there). Each form is compiled alone (the
// nodes its Merge needs, cut from one fixture per kind of Merge) in both
// modes; every compile runs on the device model against the reference for
// both predicate values (the run_quarlix check), and its program is walked
// for each predicate value, following the data.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "control_walk.h"
#include "graph_cuts.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "test_helper.h"

namespace {

const std::string kBase =
    "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nDEBUG_INFO_ENABLE: true\nPB_FILE: model.pb\n"
    "OUTPUT_FILE: out.bin\n";
const char* const kModes[] = {"", "ZRK: true\n"};

using qtest::needed_by;
using qtest::shuffled;

tensorflow::GraphDef load(const std::string& fixture) { return qtest::load_graph(fixture); }

// Compiles `g` with the configuration lines `yaml` (the run_quarlix check
// runs it on the device model) and decodes the result.
qtest::Program compiled(const tensorflow::GraphDef& g, const std::string& yaml) {
  qtest::TempDir dir;
  qtest::write_file(dir.file("model.pb"), g.SerializeAsString());
  qtest::write_config(dir, kBase + yaml);
  const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Compile OK."), std::string::npos) << r.out;
  if (r.status != 0) return {};
  qtest::Program p = qtest::read_program(dir.file("out.bin"));
  qtest::mark_control_inputs(p, g);
  return p;
}

// Walks a compiled conditional for both values of p: no fault, and `merge`
// ran once.
void walk_both_ways(const qtest::Program& p, const std::string& merge) {
  for (const bool value : {false, true}) {
    SCOPED_TRACE(value ? "p true" : "p false");
    const qtest::Walk w = qtest::walk(p, [value](const std::string& pred, int) {
      EXPECT_EQ(pred, "p");
      return value;
    });
    EXPECT_EQ(w.error, "");
    const std::vector<std::string> ran = w.nodes();
    EXPECT_EQ(std::count(ran.begin(), ran.end(), merge), 1);
  }
}

// The forms, by the name their nodes carry in both fixtures.
const std::vector<std::string> kForms = {
    "read",           // the read itself
    "identity",       // Identity of a read
    "reshape",        // Reshape of a read
    "expand_dims",    // ExpandDims of a read
    "squeeze",        // Squeeze of ExpandDims of a read
    "transpose",      // a Transpose that moves no data, of ExpandDims of a read
    "transpose_read", // a Transpose of a read (one that moves no data)
    "strided_slice",  // a slice of a read
    "unpack",         // an unstacked part of a Reshape of a read
    "gather",         // a gather of the array
    "x_identity",     // Identity of the model input (passed in through a Switch or an Enter)
    "x_row",          // a row of the model input: a view of its buffer
};

}  // namespace

// The model: an array filled by unstacking x, and tf.cond(p,
// lambda: ta.read(1), lambda: ta.read(0)); in TensorFlow's order and in
// other orders.
TEST(MergeTakesViews, AConditionalReturningATensorArrayReadGivesTheElement) {
  const tensorflow::GraphDef graph = load("cond_returns_ta_read");
  const std::string yaml = "INPUT_OPS: {x: [3, 4], p: [1]}\nOUTPUT_OPS: [cond/Merge]\n";
  for (unsigned order = 0; order < 3; ++order) {
    const tensorflow::GraphDef g = order == 0 ? graph : shuffled(graph, order);
    for (const char* mode : kModes) {
      SCOPED_TRACE("order " + std::to_string(order) + (*mode ? ", ZRK" : ""));
      const qtest::Program p = compiled(g, yaml + mode);
      if (p.npu.empty()) continue;
      walk_both_ways(p, "cond/Merge");
    }
  }
}

// The forms as the values one conditional returns: the true branch takes
// elements 1 or 2, the false branch element 0 (c/m_<form>); the model input
// passed through the Switch ports alone is a form of its own.
TEST(MergeTakesViews, AConditionalMergeTakesEachForm) {
  const tensorflow::GraphDef graph = load("cond_returns_views");
  std::vector<std::string> forms = kForms;
  forms.push_back("switch");
  for (const std::string& form : forms) {
    const std::string merge = "c/m_" + form;
    const tensorflow::GraphDef g = needed_by(graph, {merge});
    for (const char* mode : kModes) {
      SCOPED_TRACE(form + (*mode ? ", ZRK" : ""));
      const qtest::Program p = compiled(g, "INPUT_OPS: {x: [3, 4], p: [1]}\nOUTPUT_OPS: [" + merge + "]\n" + mode);
      if (p.npu.empty()) continue;
      walk_both_ways(p, merge);
    }
  }
}

// The forms as a loop variable's next value: variable k (while/Merge_k)
// takes form k - 1 on each of the loop's three passes. Each form alone in
// the 32-bit mode, and all of them in one loop in both modes, with the
// variable that keeps its own current value ("self", the last).
TEST(MergeTakesViews, ALoopHeadMergeTakesEachForm) {
  const tensorflow::GraphDef graph = load("loop_takes_views");
  const std::size_t vars = kForms.size() + 1;
  auto walk_loop = [](const qtest::Program& p, const std::string& merge) {
    const qtest::Walk w = qtest::walk(p, [](const std::string& pred, int run) {
      EXPECT_EQ(pred, "while/Less");
      return run % 4 < 3;
    });
    EXPECT_EQ(w.error, "");
    const std::vector<std::string> ran = w.nodes();
    EXPECT_EQ(std::count(ran.begin(), ran.end(), merge), 4);
  };
  for (std::size_t k = 1; k < vars; ++k) {
    SCOPED_TRACE(kForms[k - 1]);
    const std::string exit = "while/Exit_" + std::to_string(k);
    const qtest::Program p = compiled(needed_by(graph, {"while/Exit", exit}),
                                      "INPUT_OPS: {x: [3, 4]}\nOUTPUT_OPS: [while/Exit, " + exit + "]\n");
    if (!p.npu.empty()) walk_loop(p, "while/Merge_" + std::to_string(k));
  }
  std::string exits = "while/Exit";
  for (std::size_t k = 1; k <= vars; ++k) exits += ", while/Exit_" + std::to_string(k);
  for (const char* mode : kModes) {
    SCOPED_TRACE(std::string("every form") + (*mode ? ", ZRK" : ""));
    const qtest::Program p = compiled(graph, "INPUT_OPS: {x: [3, 4]}\nOUTPUT_OPS: [" + exits + "]\n" + mode);
    if (!p.npu.empty())
      for (std::size_t k = 1; k <= vars; ++k) walk_loop(p, "while/Merge_" + std::to_string(k));
  }
}
