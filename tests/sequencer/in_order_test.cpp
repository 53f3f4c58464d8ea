// Every op's next op in list order on deep nests of loops, where the scans
// from the ops that leave a loop step over whole stretches of the nest (a
// loop's body, the loops and conditionals nested in it included): each op
// takes the first later op that does not run apart from it, as a scan op
// by op finds it, wherever an op of no branch or of another loop's exit
// side breaks a stretch or the list stands out of order. Linking the
// commands of such nests (every chase checked against its general form in
// sanitizer builds) gives no "[BUG] ...".
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "graph.h"
#include "random_graphs.h"
#include "quarlix/core/errors.h"

using namespace quarlix;
using namespace qtest;

namespace {

// Random nests of while loops, 6 to 18 deep, laid out as TensorFlow lays
// them out: each loop of one variable, an invariant taken in, a chain in
// its body, the next loop in, then a conditional on a value of the body
// (twice now and then), its Merge feeding the back edge. Now and then an
// op that reads nothing stands in a body (it runs whatever the predicates
// are), an op reads an inner loop's Exit beside the nest, or ops are moved
// to other places of the list.
// Never made: loops of several variables, loops in a loop's condition,
// Switches with a LoopWait, conditionals nested in conditionals or on a
// value of an outer body.
class DeepNest : RandomPicks {
 public:
  explicit DeepNest(uint32_t seed) : RandomPicks(seed) {}

  std::vector<OpDesc> make() {
    _ops = {{"X", "Test", {}}, {"W", "Test", {}}};
    _next = 0;
    const std::string out = loop(6 + pick(13), "X", "W");
    _ops.push_back({"Y", "Test", {out}});
    for (int moves = chance(30) ? 1 + pick(3) : 0; moves > 0; --moves) {
      const auto from = static_cast<std::size_t>(pick(static_cast<int>(_ops.size())));
      const OpDesc op = _ops[from];
      _ops.erase(_ops.begin() + static_cast<std::ptrdiff_t>(from));
      _ops.insert(_ops.begin() + pick(static_cast<int>(_ops.size()) + 1), op);
    }
    return _ops;
  }

 private:
  std::string add(const char* prefix, const char* type, std::vector<std::string> inputs) {
    const std::string name = fresh(prefix);
    _ops.push_back({name, type, std::move(inputs)});
    return name;
  }

  // A loop `depth` deep on `value`, `w` taken in; its Exit.
  std::string loop(int depth, const std::string& value, const std::string& w) {
    const std::string enter = add("E", "Enter", {value});
    const std::string we = add("E", "Enter", {w});
    const std::string next = "N" + std::to_string(_next++);
    const std::string merge = add("M", "Merge", {enter, next});
    const std::string cond = add("L", "LoopCond", {add("c", "Test", {merge})});
    const std::string sw = add("S", "Switch", {merge, cond});
    const std::string port0 = add("T", "Switch_1", {sw});
    const std::string port1 = add("T", "Switch_1", {sw});
    std::string v = add("c", "Test", {add("I", "Identity", {port1}), we});
    if (chance(10)) add("u", "Test", {});
    const std::string pred = add("p", "Test", {v});
    if (depth > 1) {
      v = loop(depth - 1, v, we);
      if (chance(10)) add("r", "Test", {v});
    }
    v = branches(v, pred, we);
    if (chance(15)) v = branches(v, pred, we);
    _ops.push_back({next, "NextIteration", {add("c", "Test", {v})}});
    return add("Q", "Exit", {port0});
  }

  // A conditional on `pred` taking `value` in; its Merge.
  std::string branches(const std::string& value, const std::string& pred, const std::string& w) {
    const std::string sw = add("S", "Switch", {value, pred});
    const std::string f = add("F", "Switch_1", {sw});
    const std::string t = add("T", "Switch_1", {sw});
    const std::string neg = add("n", "Test", {f});
    std::string tv = add("c", "Test", {t, w});
    if (chance(10)) add("u", "Test", {});
    if (chance(50)) tv = add("c", "Test", {tv});
    return add("M", "Merge", {neg, tv});
  }

  std::vector<OpDesc> _ops;
};

}  // namespace

TEST(InOrderChoice, DeepNestsTakeTheFirstLaterOpThatRunsWithEachOp) {
  int chosen = 0, refused = 0;
  for (uint32_t seed = 0; seed < 60; ++seed) {
    SCOPED_TRACE(seed);
    const std::vector<OpDesc> descs = DeepNest(seed).make();
    Graph g = build_graph(descs);
    OpsConnectManager m(g.ops);
    try {
      m._init_gates();
    } catch (const CompileError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("[BUG]", 0), std::string::npos) << e.what();
      ++refused;
      continue;
    }
    m.choose_in_order();
    ++chosen;
    for (std::size_t i = 0; i < m.size(); ++i) {
      const OpConnectDecoration& op = m.item(i);
      std::size_t k = i + 1;
      if (op.kind() == OpConnectDecoration::Kind::Switch)
        k = i;
      else
        while (k < m.size() && op.runs_apart_from(m.item(k))) ++k;
      ASSERT_EQ(next_of(m, op.name()), k < m.size() ? m.item(k).name() : "None") << op.name();
    }
  }
  // Most nests get their gates; some moved lists are refused.
  EXPECT_GT(chosen, 40) << refused << " refused";
}

TEST(InOrderChoice, CommandsOfDeepNestsAreLinkedOrRefusedWithoutFault) {
  int linked = 0;
  for (uint32_t seed = 0; seed < 60; ++seed) {
    SCOPED_TRACE(seed);
    const std::vector<OpDesc> descs = DeepNest(seed).make();
    Graph g = build_graph(descs);
    // Switches and most other ops write a command; Enters, Identities and
    // the ops that read nothing do not, so chases pass them.
    std::mt19937 rng(seed);
    for (const OpDesc& d : descs)
      if (d.type == "Switch" ||
          (d.type != "Enter" && d.type != "Identity" && !d.name.starts_with("u") && rng() % 5 != 0))
        g[d.name]->_tail_cmd_offset = 8;
    // Laid out as a compile lays the list out, then linked.
    try {
      std::unique_ptr<OpsConnectManager> m = block_order(g.ops);
      if (!m || !m->keep_gates()) m = std::make_unique<OpsConnectManager>(g.ops);
      m->build_exec_sequence();
      ++linked;
    } catch (const CompileError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("[BUG]", 0), std::string::npos) << e.what();
    }
  }
  EXPECT_GT(linked, 40);
}
