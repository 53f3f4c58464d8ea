// The quick look at a list in block form against the full layout, over many
// random graphs of conditionals and loops: whenever the quick look says the
// list keeps its order, the layout returns that very order and refuses
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <map>
#include <random>
#include <set>

#include "graph.h"
#include "random_graphs.h"
#include "quarlix/core/errors.h"

using namespace quarlix;
using namespace qtest;

namespace {

// Both ways over the random graphs of `seeds` seeds: whenever the quick look
// takes a list, the layout keeps its order and refuses nothing.
struct Tally {
  int kept = 0;
  int kept_with_loops = 0;
  int moved_or_refused = 0;
};

Tally compare_both_ways(uint32_t seeds, bool loops) {
  Tally t;
  for (uint32_t seed = 0; seed < seeds; ++seed) {
    SCOPED_TRACE(seed);
    RandomConditionals gen(seed, loops);
    Graph g = build_graph(gen.make());
    OpsConnectManager m(g.ops);
    try {
      m._init_gates();
    } catch (const CompileError&) {
      continue;
    }
    const bool quick = block_form_at_once(m);
    std::optional<std::vector<uint32_t>> order;
    std::string refused;
    try {
      order = block_layout(m);
    } catch (const CompileError& e) {
      refused = e.what();
    }
    std::vector<uint32_t> same(m.size());
    for (uint32_t i = 0; i < same.size(); ++i) same[i] = i;
    if (quick) {
      ++t.kept;
      if (!m.loops().empty()) ++t.kept_with_loops;
      EXPECT_EQ(refused, "");
      EXPECT_TRUE(order && *order == same);
    } else if (!order || *order != same) {
      ++t.moved_or_refused;
    }
  }
  return t;
}

}  // namespace

TEST(BlockLayout, QuickLookAgreesWithTheFullLayout) {
  const Tally t = compare_both_ways(3000, false);
  // The graphs reach both sides.
  EXPECT_GT(t.kept, 500);
  EXPECT_GT(t.moved_or_refused, 200);
}

TEST(BlockLayout, QuickLookAgreesWithTheFullLayoutOnLoops) {
  const Tally t = compare_both_ways(3000, true);
  EXPECT_GT(t.kept_with_loops, 150);
  EXPECT_GT(t.moved_or_refused, 200);
}

TEST(BlockLayout, QuickLookLeavesWhatItCannotTellToTheLayout) {
  // Lists in block form it does not take (the layout keeps them) and lists
  // out of it: a Switch in a branch, an op on two predicates, an op between
  // a Switch and its port, a port's ops split, a block split; a conditional
  // in a loop's body, an op or a conditional between a loop and its Exit, a
  // back edge before the body's last op, a head Merge after the loop's
  // condition. And the
  // lists in block form it takes, which the layout keeps: the plain
  // conditional, a loop, a loop of two variables, a loop with an op on the
  // port it is left by and a conditional after it.
  struct Case {
    const char* what;
    std::vector<OpDesc> descs;
    bool kept = false;
  };
  auto with = [](std::vector<OpDesc> descs, std::size_t at, OpDesc op) {
    descs.insert(descs.begin() + static_cast<std::ptrdiff_t>(at), op);
    return descs;
  };
  std::vector<OpDesc> nested = conditional();
  nested.insert(nested.begin() + 6, {{"S2", "Switch", {"A", "P"}}, {"U0", "Switch_1", {"S2"}}});
  std::vector<OpDesc> two_preds = with(with(conditional(), 1, {"Q", "Test", {}}), 6,
                                       {"SQ", "Switch", {"X", "Q"}});
  two_preds.insert(two_preds.begin() + 7, {{"V0", "Switch_1", {"SQ"}}, {"V1", "Switch_1", {"SQ"}}});
  two_preds.insert(two_preds.begin() + 11, {"AB", "Test", {"A", "V0"}});
  // A while loop: X, E (X), M (E, N), C (M), L (C), S (M, L), T0, T1, B (T1),
  // N (B), Q (T0).
  const std::vector<OpDesc> loop = {
      {"X", "Test", {}},         {"E", "Enter", {"X"}},     {"M", "Merge", {"E", "N"}}, {"C", "Test", {"M"}},
      {"L", "LoopCond", {"C"}},  {"S", "Switch", {"M", "L"}}, {"T0", "Switch_1", {"S"}}, {"T1", "Switch_1", {"S"}},
      {"B", "Test", {"T1"}},     {"N", "NextIteration", {"B"}}, {"Q", "Exit", {"T0"}}};
  std::vector<OpDesc> cond_in_body = loop;
  cond_in_body.insert(cond_in_body.begin() + 9, {{"SB", "Switch", {"B", "B"}}, {"U0", "Switch_1", {"SB"}},
                                                {"U1", "Switch_1", {"SB"}}, {"D", "Test", {"U0"}},
                                                {"F", "Test", {"U1"}}, {"MB", "Merge", {"D", "F"}}});
  cond_in_body[15].inputs = {"MB"};
  std::vector<OpDesc> late_back_edge = with(loop, 10, {"B2", "Test", {"B"}});
  // The loop of two variables; the same with its second head Merge after
  // the condition.
  std::vector<OpDesc> two_vars = loop;
  two_vars.insert(two_vars.begin() + 2, {{"E2", "Enter", {"X"}}});
  two_vars.insert(two_vars.begin() + 4, {"M2", "Merge", {"E2", "N2"}});
  two_vars.insert(two_vars.begin() + 10,
                  {{"S2", "Switch", {"M2", "L"}}, {"U0", "Switch_1", {"S2"}}, {"U1", "Switch_1", {"S2"}}});
  two_vars.insert(two_vars.begin() + 15, {"N2", "NextIteration", {"U1"}});
  two_vars.push_back({"Q2", "Exit", {"U0"}});
  std::vector<OpDesc> late_head = two_vars;
  std::swap(late_head[4], late_head[5]);
  std::vector<OpDesc> then_cond = with(loop, 8, {"Z", "Test", {"T0"}});
  then_cond.insert(then_cond.end(), {{"P", "Test", {"Q"}}, {"SC", "Switch", {"Q", "P"}}, {"V0", "Switch_1", {"SC"}},
                                     {"V1", "Switch_1", {"SC"}}, {"MC", "Merge", {"V0", "V1"}}});
  std::vector<OpDesc> cond_before_exit = with(loop, 1, {"P", "Test", {}});
  cond_before_exit.insert(cond_before_exit.begin() + 11,
                          {{"SC", "Switch", {"X", "P"}}, {"V0", "Switch_1", {"SC"}}, {"V1", "Switch_1", {"SC"}},
                           {"MC", "Merge", {"V0", "V1"}}});
  const std::vector<Case> cases = {
      {"a Switch in a branch", nested},
      {"an op on two predicates", two_preds},
      {"an op between a Switch and its port", with(conditional(), 4, {"Z", "Test", {"X"}})},
      {"a port's ops split", with(with(conditional(), 6, {"B0", "Test", {"T1"}}), 8, {"A2", "Test", {"A"}})},
      {"a block split", with(conditional(), 6, {"Z", "Test", {"X"}})},
      {"a block split, going on with a Switch",
       {{"X", "Test", {}},          {"P", "Test", {}},           {"S", "Switch", {"X", "P"}},
        {"T0", "Switch_1", {"S"}},  {"T1", "Switch_1", {"S"}},   {"A", "Test", {"T0"}},
        {"Z", "Test", {"X"}},       {"S2", "Switch", {"X", "P"}}, {"U0", "Switch_1", {"S2"}},
        {"U1", "Switch_1", {"S2"}}, {"B", "Test", {"U0", "A"}},  {"C", "Test", {"U1"}},
        {"M", "Merge", {"B", "C"}}}},
      {"a conditional in a loop's body", cond_in_body},
      {"an op between a loop and its Exit", with(loop, 10, {"Z", "Test", {"X"}})},
      {"a conditional between a loop and its Exit", cond_before_exit},
      {"a back edge before the body's last op", late_back_edge},
      {"a head Merge after the loop's condition", late_head},
      {"the plain conditional", conditional(), true},
      {"a loop", loop, true},
      {"a loop of two variables", two_vars, true},
      {"a loop with an op on the port it is left by, then a conditional", then_cond, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g = build_graph(c.descs);
    OpsConnectManager m(g.ops);
    m._init_gates();
    EXPECT_EQ(block_form_at_once(m), c.kept);
    if (!c.kept) continue;
    std::vector<uint32_t> same(m.size());
    for (uint32_t i = 0; i < same.size(); ++i) same[i] = i;
    EXPECT_EQ(block_layout(m), same);
  }
}

TEST(BlockLayout, EachLoopsExitsComeRightAfterItInOrder) {
  // Loops in sequence of 1 to 5 variables (rotated each pass), each started
  // from the loop before's first Exit, with every Exit listed after all the
  // loops: the layout puts each loop's Exits right after it, in the order
  // they were listed, before the next loop (which waits for one of them).
  struct Case {
    const char* what;
    std::vector<int> vars;  // per loop
  };
  const Case cases[] = {
      {"one loop of five", {5}},
      {"three loops of three", {3, 3, 3}},
      {"loops of 1, 4, 2 and 5", {1, 4, 2, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<OpDesc> ops = {{"X", "Test", {}}}, exits;
    std::vector<std::string> expected = {"X"};
    std::vector<std::vector<std::string>> exits_of;
    std::string from = "X";
    for (std::size_t k = 0; k < c.vars.size(); ++k) {
      const int v = c.vars[k];
      auto n = [k](const char* what, int j) { return what + std::to_string(k) + "_" + std::to_string(j); };
      std::vector<OpDesc> loop;
      for (int j = 0; j < v; ++j) loop.push_back({n("E", j), "Enter", {from}});
      for (int j = 0; j < v; ++j) loop.push_back({n("M", j), "Merge", {n("E", j), n("N", j)}});
      loop.push_back({n("C", 0), "Test", {n("M", 0)}});
      loop.push_back({n("L", 0), "LoopCond", {n("C", 0)}});
      for (int j = 0; j < v; ++j) {
        loop.push_back({n("S", j), "Switch", {n("M", j), n("L", 0)}});
        loop.push_back({n("F", j), "Switch_1", {n("S", j)}});
        loop.push_back({n("T", j), "Switch_1", {n("S", j)}});
      }
      for (int j = 0; j < v; ++j) loop.push_back({n("B", j), "Test", {n("T", (j + 1) % v)}});
      for (int j = 0; j < v; ++j) loop.push_back({n("N", j), "NextIteration", {n("B", j)}});
      for (const OpDesc& d : loop) expected.push_back(d.name);
      for (int j = 0; j < v; ++j) {
        exits.push_back({n("Q", j), "Exit", {n("F", j)}});
        expected.push_back(n("Q", j));
      }
      ops.insert(ops.end(), loop.begin(), loop.end());
      from = n("Q", 0);
    }
    ops.insert(ops.end(), exits.begin(), exits.end());
    Graph g = build_graph(ops);
    OpsConnectManager m(g.ops);
    m._init_gates();
    std::vector<std::string> laid_out;
    for (uint32_t i : block_layout(m)) laid_out.push_back(m.item(i).name());
    EXPECT_EQ(laid_out, expected);
  }
}

TEST(BlockLayout, EachBlockTakesTheLeastKeyItsRulesAndProducersAllow) {
  // Lists out of block form: a block's ops are laid out its Switches
  // first, then the ops of one port, then those of the other, each time
  // the op of the least position among those whose producers stand; the
  // port first whose op comes so. Ops placed where their keys alone say
  // (Switches split by a port's ops) and ops that must wait for one of a
  // greater position (then another port comes first).
  struct Case {
    const char* what;
    std::vector<OpDesc> descs;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"two Switches with their ports' ops between them, the port of the least op first",
       {{"X", "Test", {}},
        {"P", "Test", {}},
        {"S", "Switch", {"X", "P"}},
        {"T0", "Switch_1", {"S"}},
        {"T1", "Switch_1", {"S"}},
        {"B", "Test", {"T1"}},
        {"Y", "Test", {}},
        {"S2", "Switch", {"Y", "P"}},
        {"U0", "Switch_1", {"S2"}},
        {"U1", "Switch_1", {"S2"}},
        {"A", "Test", {"T0", "U0"}},
        {"C", "Test", {"B", "U1"}},
        {"M", "Merge", {"A", "C"}}},
       {"X", "P", "Y", "S", "T0", "T1", "S2", "U0", "U1", "B", "C", "A", "M"}},
      {"the least op of a port waits for a later one: the other port first",
       {{"X", "Test", {}},
        {"P", "Test", {}},
        {"S", "Switch", {"X", "P"}},
        {"T0", "Switch_1", {"S"}},
        {"T1", "Switch_1", {"S"}},
        {"A", "Test", {"T0", "D"}},
        {"B", "Test", {"T1"}},
        {"D", "Test", {"T0"}},
        {"M", "Merge", {"A", "B"}}},
       {"X", "P", "S", "T0", "T1", "B", "D", "A", "M"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g = build_graph(c.descs);
    OpsConnectManager m(g.ops);
    m._init_gates();
    EXPECT_FALSE(block_form_at_once(m));
    std::vector<std::string> laid_out;
    for (uint32_t i : block_layout(m)) laid_out.push_back(m.item(i).name());
    EXPECT_EQ(laid_out, c.expected);
  }
}
