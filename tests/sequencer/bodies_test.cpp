// The loop bodies ops join for what they feed: chains of ops that read only
// a value from outside the loop (an invariant) and feed the body join it
// whole, however long, whichever of an op's readers joins last, and an op
// one of whose readers stays outside stays outside with everything that
// feeds only it. Sanitizer builds also check each answer against the rule
// tried on every loop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph.h"
#include "test_helper.h"

using namespace quarlix;
using namespace qtest;

namespace {

// The ports of the loop's predicate (C, the value its LoopCond passes on)
// an op depends on: "" (none), "1" (the body) or "0".
std::string loop_ports(const OpsConnectManager& m, const std::string& name) {
  std::string out;
  for (const auto& [pred, bits] : dec(m, name).gates())
    if (pred->name() == "C") out += std::string((bits & 1u) ? "0" : "") + ((bits & 2u) ? "1" : "");
  return out;
}

// A loop of one variable whose body B reads its value and the ops `ends`;
// `invariant` are listed after the Enter EY of the invariant Y and before
// B. A is Exit Q's reader after the loop (reading `after` too).
std::vector<OpDesc> loop_with(const std::vector<OpDesc>& invariant, const std::vector<std::string>& ends,
                              const std::vector<std::string>& after = {}) {
  std::vector<OpDesc> g = {{"X", "Test", {}},          {"Y", "Test", {}},           {"E", "Enter", {"X"}},
                           {"EY", "Enter", {"Y"}},      {"M", "Merge", {"E", "N"}},  {"C", "Test", {"M"}},
                           {"L", "LoopCond", {"C"}},    {"S", "Switch", {"M", "L"}}, {"T0", "Switch_1", {"S"}},
                           {"T1", "Switch_1", {"S"}}};
  g.insert(g.end(), invariant.begin(), invariant.end());
  std::vector<std::string> b_inputs = {"T1"};
  b_inputs.insert(b_inputs.end(), ends.begin(), ends.end());
  g.push_back({"B", "Test", b_inputs});
  g.push_back({"N", "NextIteration", {"B"}});
  g.push_back({"Q", "Exit", {"T0"}});
  std::vector<std::string> a_inputs = {"Q"};
  a_inputs.insert(a_inputs.end(), after.begin(), after.end());
  g.push_back({"A", "Test", a_inputs});
  return g;
}

// A chain of `length` ops named PREFIX0.. reading `from` first, each the one
// before and EY.
std::vector<OpDesc> chain(const std::string& prefix, const std::string& from, int length) {
  std::vector<OpDesc> ops;
  std::string last = from;
  for (int k = 0; k < length; ++k) {
    const std::string name = prefix + std::to_string(k);
    ops.push_back({name, "Test", {last, "EY"}});
    last = name;
  }
  return ops;
}

std::vector<OpDesc> joined(std::vector<std::vector<OpDesc>> parts) {
  std::vector<OpDesc> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(LoopBodies, OpsFeedingOnlyTheBodyJoinItWhateverTheirChainsLength) {
  struct Case {
    const char* what;
    std::vector<OpDesc> graph;
    std::vector<std::string> in_body, outside;
  };
  // F reads only EY and feeds two chains; R reads F and is read after the
  // loop.
  const std::vector<OpDesc> fan = {{"F", "Test", {"EY"}}};
  const OpDesc r = {"R", "Test", {"F"}};
  const std::vector<Case> cases = {
      {"one long chain", loop_with(chain("c", "EY", 40), {"c39"}), {"c0", "c20", "c39"}, {"EY"}},
      {"chains of different lengths on one invariant", loop_with(joined({chain("c", "EY", 1), chain("d", "EY", 30)}), {"c0", "d29"}),
       {"c0", "d0", "d29"}, {"EY"}},
      {"an op whose readers join in different rounds",
       loop_with(joined({fan, chain("c", "F", 25), chain("d", "F", 2)}), {"c24", "d1"}), {"F", "c0", "d0", "d1"}, {"EY"}},
      {"the same, its readers listed the other way",
       loop_with(joined({fan, chain("d", "F", 2), chain("c", "F", 25)}), {"c24", "d1"}), {"F", "c0", "d0", "d1"}, {"EY"}},
      {"an op one of whose readers is read after the loop, listed last",
       loop_with(joined({fan, chain("c", "F", 25), {r}}), {"c24"}, {"R"}), {"c0", "c24"}, {"F", "R", "EY"}},
      {"the same, that reader listed first",
       loop_with(joined({fan, {r}, chain("c", "F", 25)}), {"c24"}, {"R"}), {"c0", "c24"}, {"F", "R", "EY"}},
      {"the same, that reader listed between two chains joining rounds apart",
       loop_with(joined({fan, chain("c", "F", 10), {r}, chain("d", "F", 30)}), {"c9", "d29"}, {"R"}),
       {"c0", "d0", "d29"}, {"F", "R", "EY"}},
      {"a chain whose first op is also read after the loop",
       loop_with(chain("c", "EY", 20), {"c19"}, {"c0"}), {"c1", "c19"}, {"c0", "EY"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g = build_graph(c.graph);
    OpsConnectManager m(g.ops);
    m._init_gates();
    for (const std::string& name : c.in_body) EXPECT_EQ(loop_ports(m, name), "1") << name;
    for (const std::string& name : c.outside) EXPECT_EQ(loop_ports(m, name), "") << name;
  }
}
