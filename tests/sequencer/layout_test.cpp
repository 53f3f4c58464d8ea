// The quick look at a list in block form against the full layout, over many
// random graphs of conditionals: whenever the quick look says the list keeps
// its order, the layout returns that very order and refuses nothing.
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
// block, ops that read across blocks, and lists put out of order.
class RandomConditionals {
 public:
  explicit RandomConditionals(uint32_t seed) : _rng(seed) {}

  std::vector<OpDesc> make() {
    _ops.clear();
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
      if (depth < 3 && chance(depth == 0 ? 40 : 15)) {
        last = cond(depth, vals);
      } else {
        std::vector<std::string> in{any(vals)};
        if (chance(30)) in.push_back(any(vals));
        // A port of any block: an op on two predicates, or on both ports.
        const auto& ports = _ports_of[pick(2)];
        if (chance(8) && !ports.empty()) {
          auto it = ports.begin();
          std::advance(it, pick(static_cast<int>(ports.size())));
          if (!it->second.empty()) in.push_back(any(it->second));
        }
        if (!_ever.empty() && chance(5)) in.push_back(any(_ever));  // may read across blocks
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
    if (chance(25)) shuffle(first, _ops.size());
    return merge;
  }

  std::string cond_ops(int depth, std::vector<std::string>& vals) {
    const std::string pred = any(_preds);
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

  // The ops from `first` to `end` in a random order their producers among
  // them allow.
  void shuffle(std::size_t first, std::size_t end) {
    std::set<std::string> inside;
    for (std::size_t i = first; i < end; ++i) inside.insert(_ops[i].name);
    std::vector<OpDesc> left(_ops.begin() + static_cast<std::ptrdiff_t>(first), _ops.begin() + static_cast<std::ptrdiff_t>(end));
    std::set<std::string> placed;
    for (std::size_t at = first; at < end; ++at) {
      std::vector<std::size_t> ready;
      for (std::size_t i = 0; i < left.size(); ++i)
        if (std::all_of(left[i].inputs.begin(), left[i].inputs.end(),
                        [&](const std::string& in) { return !inside.count(in) || placed.count(in); }))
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
  std::vector<OpDesc> _ops;
  std::vector<std::string> _preds;
  std::vector<std::string> _ever;
  std::map<std::string, std::vector<std::string>> _ports_of[2];
  int _next = 0;
};

}  // namespace

TEST(BlockLayout, QuickLookAgreesWithTheFullLayout) {
  int kept = 0;
  int moved_or_refused = 0;
  for (uint32_t seed = 0; seed < 3000; ++seed) {
    SCOPED_TRACE(seed);
    RandomConditionals gen(seed);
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
      ++kept;
      EXPECT_EQ(refused, "");
      EXPECT_TRUE(order && *order == same);
    } else if (!order || *order != same) {
      ++moved_or_refused;
    }
  }
  // The graphs reach both sides.
  EXPECT_GT(kept, 500);
  EXPECT_GT(moved_or_refused, 200);
}

TEST(BlockLayout, QuickLookLeavesWhatItCannotTellToTheLayout) {
  // Lists in block form it does not take (the layout keeps them) and lists
  // out of it: a Switch in a branch, an op on two predicates, a loop, an op
  // between a Switch and its port, a port's ops split, a block split.
  struct Case {
    const char* what;
    std::vector<OpDesc> descs;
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
  const std::vector<Case> cases = {
      {"a Switch in a branch", nested},
      {"an op on two predicates", two_preds},
      {"a loop",
       {{"X", "Test", {}}, {"E", "Enter", {"X"}}, {"M", "Merge", {"E", "N"}}, {"C", "Test", {"M"}},
        {"L", "LoopCond", {"C"}}, {"S", "Switch", {"M", "L"}}, {"T0", "Switch_1", {"S"}},
        {"T1", "Switch_1", {"S"}}, {"B", "Test", {"T1"}}, {"N", "NextIteration", {"B"}}, {"Q", "Exit", {"T0"}}}},
      {"an op between a Switch and its port", with(conditional(), 4, {"Z", "Test", {"X"}})},
      {"a port's ops split", with(with(conditional(), 6, {"B0", "Test", {"T1"}}), 8, {"A2", "Test", {"A"}})},
      {"a block split", with(conditional(), 6, {"Z", "Test", {"X"}})},
      {"a block split, going on with a Switch",
       {{"X", "Test", {}},          {"P", "Test", {}},           {"S", "Switch", {"X", "P"}},
        {"T0", "Switch_1", {"S"}},  {"T1", "Switch_1", {"S"}},   {"A", "Test", {"T0"}},
        {"Z", "Test", {"X"}},       {"S2", "Switch", {"X", "P"}}, {"U0", "Switch_1", {"S2"}},
        {"U1", "Switch_1", {"S2"}}, {"B", "Test", {"U0", "A"}},  {"C", "Test", {"U1"}},
        {"M", "Merge", {"B", "C"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g = build_graph(c.descs);
    OpsConnectManager m(g.ops);
    m._init_gates();
    EXPECT_FALSE(block_form_at_once(m));
  }
  // The plain conditional it takes.
  Graph g = build_graph(conditional());
  OpsConnectManager m(g.ops);
  m._init_gates();
  EXPECT_TRUE(block_form_at_once(m));
}
