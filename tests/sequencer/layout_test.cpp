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
#include "quarlix/core/errors.h"

using namespace quarlix;
using namespace qtest;

namespace {

// Random graphs of conditionals, mostly in block form: shared and nested
// predicates, empty ports, Switches with a LoopWait, several Switches in one
// block, ops that read across blocks, and lists put out of order. With
// `loops`, while loops too, as TensorFlow lays them out (their Enters, head
// Merges, condition, Switches, body, back edges, Exits), in conditionals
// and in each other's bodies.
class RandomConditionals {
 public:
  explicit RandomConditionals(uint32_t seed, bool loops = false) : _rng(seed), _loops(loops) {}

  std::vector<OpDesc> make() {
    _ops.clear();
    _back.clear();
    _next = 0;
    _ops.push_back({"X", "Test", {}});
    const int preds = 1 + pick(3);
    _preds.clear();
    for (int p = 0; p < preds; ++p) {
      _preds.push_back("P" + std::to_string(p));
      _ops.push_back({_preds.back(), "Test", {}});
    }
    // A predicate carried through an Identity is the same predicate.
    if (chance(30)) _ops.push_back({"PI", "Identity", {_preds[0]}}), _preds.push_back("PI");
    std::vector<std::string> vals{"X"};
    seq(0, vals, 2 + pick(6));
    disturb();
    return _ops;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(_rng); }
  bool chance(int pct) { return pick(100) < pct; }
  std::string fresh(const char* prefix) { return prefix + std::to_string(_next++); }
  const std::string& any(const std::vector<std::string>& v) { return v[static_cast<std::size_t>(pick(static_cast<int>(v.size())))]; }

  // Ops in block form that may read `vals`; the last value made.
  std::string seq(int depth, std::vector<std::string>& vals, int len) {
    std::string last = vals.back();
    for (int k = 0; k < len; ++k) {
      if (_loops && depth < 2 && chance(depth == 0 ? 35 : 8)) {
        last = loop(depth, vals);
      } else if (depth < 3 && chance(depth == 0 ? 40 : 15)) {
        last = cond(depth, vals);
      } else {
        std::vector<std::string> in{any(vals)};
        if (chance(30)) in.push_back(any(vals));
        // A port of any block: an op on two predicates, or on both ports.
        // (Rarer with loops, whose graphs are larger.)
        const auto& ports = _ports_of[pick(2)];
        if (chance(_loops ? 1 : 8) && !ports.empty()) {
          auto it = ports.begin();
          std::advance(it, pick(static_cast<int>(ports.size())));
          if (!it->second.empty()) in.push_back(any(it->second));
        }
        if (!_ever.empty() && chance(_loops ? 1 : 5)) in.push_back(any(_ever));  // may read across blocks
        last = fresh("o");
        _ops.push_back({last, "Test", in});
      }
      vals.push_back(last);
      _ever.push_back(last);
    }
    return last;
  }

  std::string cond(int depth, std::vector<std::string>& vals) {
    const std::size_t first = _ops.size();
    const std::string merge = cond_ops(depth, vals);
    // Now and then a block in another order its producers allow.
    if (chance(_loops ? 8 : 25)) shuffle(first, _ops.size());
    return merge;
  }

  std::string cond_ops(int depth, std::vector<std::string>& vals) {
    // In a loop, a predicate worked out there.
    const std::string pred = _in_loop != 0 ? any(vals) : any(_preds);
    const int switches = chance(30) ? 2 : 1;
    std::vector<std::string> ports[2];
    for (int s = 0; s < switches; ++s) {
      const std::string sw = fresh("S");
      std::vector<std::string> in{any(vals), pred};
      if (chance(30)) {
        const std::string wait = fresh("W");
        _ops.push_back({wait, "LoopWait", {any(vals)}});
        in.push_back(wait);
      }
      _ops.push_back({sw, "Switch", in});
      for (int k = 0; k < 2; ++k) {
        if (chance(5)) continue;  // a port nothing made
        ports[k].push_back(fresh("T"));
        _ops.push_back({ports[k].back(), "Switch_1", {sw}});
      }
    }
    std::string ends[2];
    for (int k = 0; k < 2; ++k) {
      if (ports[k].empty()) {
        ends[k].clear();
        continue;
      }
      // A branch's ops read its port first; further in, outer values too.
      std::vector<std::string> in_branch{any(ports[k])};
      if (chance(20)) in_branch.insert(in_branch.begin(), any(vals));
      // The same port of an earlier block on the predicate: the two blocks
      // are one.
      std::vector<std::string>& earlier = _ports_of[k][pred];
      if (!earlier.empty() && chance(15)) in_branch.insert(in_branch.begin(), any(earlier));
      earlier.insert(earlier.end(), ports[k].begin(), ports[k].end());
      const int len = chance(20) ? 0 : 1 + pick(3);
      ends[k] = len == 0 ? in_branch.back() : seq(depth + 1, in_branch, len);
      if (len != 0 && chance(10)) seq(depth + 1, in_branch, 1);  // a value nothing reads on
    }
    if (ends[0].empty() && ends[1].empty()) return vals.back();
    const std::string merge = fresh("M");
    if (ends[0].empty() || ends[1].empty() || chance(5))
      _ops.push_back({merge, "Merge", {ends[0].empty() ? ends[1] : ends[0], any(vals)}});
    else
      _ops.push_back({merge, "Merge", {ends[0], ends[1]}});
    return merge;
  }

  // A while loop on values of `vals`; the value it hands out.
  std::string loop(int depth, std::vector<std::string>& vals) {
    const std::size_t first = _ops.size();
    const int vars = 1 + pick(2);
    std::vector<std::string> enters, merges, nexts, switches, ports[2], body;
    for (int v = 0; v < vars; ++v) {
      enters.push_back(fresh("E"));
      _ops.push_back({enters.back(), "Enter", {any(vals)}});
    }
    // A value taken in as it is, read by the body.
    std::string taken;
    if (chance(40)) {
      taken = fresh("E");
      _ops.push_back({taken, "Enter", {any(vals)}});
    }
    for (int v = 0; v < vars; ++v) {
      merges.push_back(fresh("M"));
      nexts.push_back(fresh("N"));
      _back.insert(nexts.back());
      _ops.push_back({merges.back(), "Merge", {enters[static_cast<std::size_t>(v)], nexts.back()}});
    }
    // The condition, now and then with a conditional of its own.
    std::vector<std::string> in_cond{any(merges)};
    std::string c = chance(15) ? cond(depth + 1, in_cond) : in_cond.back();
    if (chance(50) || c == in_cond.front()) {
      const std::string less = fresh("c");
      _ops.push_back({less, "Test", {c, any(merges)}});
      c = less;
    }
    const std::string loop_cond = fresh("L");
    _ops.push_back({loop_cond, "LoopCond", {c}});
    for (int v = 0; v < vars; ++v) {
      switches.push_back(fresh("S"));
      std::vector<std::string> in{merges[static_cast<std::size_t>(v)], loop_cond};
      if (chance(15)) {
        const std::string wait = fresh("W");
        _ops.push_back({wait, "LoopWait", {any(merges)}});
        in.push_back(wait);
      }
      _ops.push_back({switches.back(), "Switch", in});
      for (int k = 0; k < 2; ++k) {
        ports[k].push_back(fresh("T"));
        _ops.push_back({ports[k].back(), "Switch_1", {switches.back()}});
      }
    }
    for (int v = 0; v < vars; ++v) {
      body.push_back(fresh("I"));
      _ops.push_back({body.back(), "Identity", {ports[1][static_cast<std::size_t>(v)]}});
    }
    // The body: plain ops, conditionals, loops.
    ++_in_loop;
    if (!taken.empty()) {
      body.push_back(fresh("o"));
      _ops.push_back({body.back(), "Test", {body[static_cast<std::size_t>(pick(vars))], taken}});
    }
    seq(depth + 1, body, 1 + pick(4));
    --_in_loop;
    // Now and then an op on the port the loop is left by.
    if (chance(10)) _ops.push_back({fresh("o"), "Test", {any(ports[0])}});
    for (int v = 0; v < vars; ++v) {
      const std::string& from = v == 0 || chance(50) ? body.back() : any(body);
      _ops.push_back({nexts[static_cast<std::size_t>(v)], "NextIteration", {from}});
    }
    std::string out;
    for (int v = 0; v < vars; ++v) {
      if (v != 0 && chance(30)) continue;  // a variable the loop hands out nothing of
      const std::string exit = fresh("X");
      _ops.push_back({exit, "Exit", {ports[0][static_cast<std::size_t>(v)]}});
      if (out.empty()) out = exit;
    }
    // Now and then a loop in another order its producers allow.
    if (chance(5)) shuffle(first, _ops.size());
    return out;
  }

  // The ops from `first` to `end` in a random order their producers among
  // them allow (a loop's back edges aside).
  void shuffle(std::size_t first, std::size_t end) {
    std::set<std::string> inside;
    for (std::size_t i = first; i < end; ++i) inside.insert(_ops[i].name);
    std::vector<OpDesc> left(_ops.begin() + static_cast<std::ptrdiff_t>(first), _ops.begin() + static_cast<std::ptrdiff_t>(end));
    std::set<std::string> placed;
    for (std::size_t at = first; at < end; ++at) {
      std::vector<std::size_t> ready;
      for (std::size_t i = 0; i < left.size(); ++i)
        if (std::all_of(left[i].inputs.begin(), left[i].inputs.end(),
                        [&](const std::string& in) { return !inside.count(in) || placed.count(in) || _back.count(in); }))
          ready.push_back(i);
      const std::size_t i = ready[static_cast<std::size_t>(pick(static_cast<int>(ready.size())))];
      placed.insert(left[i].name);
      _ops[at] = left[i];
      left.erase(left.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  // Out of block form now and then: one op moved, two swapped, or the whole
  // list in another order its producers allow.
  void disturb() {
    const int how = pick(10);
    const auto n = static_cast<int>(_ops.size());
    if (how == 0) {
      const int from = pick(n);
      const int to = pick(n);
      OpDesc op = _ops[static_cast<std::size_t>(from)];
      _ops.erase(_ops.begin() + from);
      _ops.insert(_ops.begin() + to, op);
    } else if (how == 1) {
      std::swap(_ops[static_cast<std::size_t>(pick(n))], _ops[static_cast<std::size_t>(pick(n))]);
    } else if (how == 2) {
      shuffle(0, _ops.size());
    }
  }

  std::mt19937 _rng;
  bool _loops;
  int _in_loop = 0;  // loops whose body is being made
  std::vector<OpDesc> _ops;
  std::set<std::string> _back;  // the back edges (NextIterations)
  std::vector<std::string> _preds;
  std::vector<std::string> _ever;
  std::map<std::string, std::vector<std::string>> _ports_of[2];
  int _next = 0;
};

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
