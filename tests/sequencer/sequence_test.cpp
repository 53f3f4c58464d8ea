#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "graph.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/core/ops_ref_base.h"

using namespace quarlix;
using namespace qtest;

namespace {

void expect_nexts(const OpsConnectManager& m,
                  const std::vector<std::pair<std::string, std::string>>& expected) {
  for (const auto& [name, next] : expected) EXPECT_EQ(next_of(m, name), next) << name;
}

// A chain of `n` plain ops named o0, o1, ... with the given types at the
// given positions.
std::vector<OpDesc> chain(int n, const std::map<int, OpDesc>& special) {
  std::vector<OpDesc> descs;
  for (int i = 0; i < n; ++i) {
    auto it = special.find(i);
    descs.push_back(it != special.end() ? it->second
                                         : OpDesc{"o" + std::to_string(i), "Test", {}});
  }
  return descs;
}

}  // namespace

TEST(ExecSequence, StraightList) {
  Graph g = build_graph({{"a", "Test", {}}, {"b", "Test", {"a"}}, {"c", "Test", {"b"}}});
  OpsConnectManager m(g.ops);
  m._init_mutex_label();
  m._analyze_sequence();
  expect_nexts(m, {{"a", "b"}, {"b", "c"}, {"c", "None"}});
}

TEST(ExecSequence, Conditional) {
  Graph g = build_graph(conditional());
  OpsConnectManager m(g.ops);
  m._init_mutex_label();
  m._analyze_sequence();
  expect_nexts(m, {{"X", "P"}, {"P", "S"}, {"S", "S"}, {"T0", "A"}, {"T1", "B"}, {"A", "M"},
                   {"B", "M"}, {"M", "Y"}, {"Y", "None"}});
}

TEST(ExecSequence, WhileLoop) {
  Graph g = build_graph({{"E", "Enter", {}},
                         {"C0", "Merge_1", {"E"}},
                         {"W", "Test", {}},
                         {"H", "Merge", {"C0", "C1"}},
                         {"Q", "LoopCond", {}},
                         {"S", "Switch", {"H", "Q", "W"}},
                         {"F", "Switch_1", {"S"}},
                         {"G", "Switch_1", {"S"}},
                         {"X", "Exit", {"F"}},
                         {"I", "Identity", {"G"}},
                         {"K", "Test", {"I"}},
                         {"N", "NextIteration", {"K"}},
                         {"C1", "Merge_1", {"N"}},
                         {"Y", "Test", {"X"}}});
  OpsConnectManager m(g.ops);
  m._init_mutex_label();
  for (std::size_t i = 0; i < m.size(); ++i) EXPECT_TRUE(m.at(i).mutex_label().empty());
  EXPECT_EQ(m.get_jump_op_index(11), 12u);
  m._analyze_sequence();
  // The exit side (F, X) and the body side (G, I, K) depend on different
  // ports of Q: G passes over X into the body and X leaves the loop, rather
  // than falling into the body that stands after it.
  expect_nexts(m, {{"E", "C0"}, {"C0", "W"}, {"W", "H"}, {"H", "Q"}, {"Q", "S"}, {"S", "S"},
                   {"F", "X"}, {"G", "I"}, {"X", "Y"}, {"I", "K"}, {"K", "N"}, {"N", "C1"},
                   {"C1", "H"}, {"Y", "None"}});
}

TEST(ExecSequence, JumpOpOfANextIteration) {
  // Followed by its own Merge_1, by a Merge_1 that it does not feed, by
  // another type.
  Graph g = build_graph({{"H", "Merge", {"C"}},
                         {"N1", "NextIteration", {}}, {"C", "Merge_1", {"N1"}},
                         {"N2", "NextIteration", {}}, {"D", "Merge_1", {"N1"}},
                         {"N3", "NextIteration", {}}, {"Z", "Test", {"N3"}},
                         {"H2", "Merge", {"D"}}, {"Z2", "Test", {"N2"}}});
  OpsConnectManager m(g.ops);
  EXPECT_EQ(m.get_jump_op_index(1), 2u);
  EXPECT_EQ(m.get_jump_op_index(3), 3u);
  EXPECT_EQ(m.get_jump_op_index(5), 5u);
}

TEST(ExecSequence, NestedLoopFixUp) {
  // NextIterations at 8 and 11 with their Merge_1 jump ops at 9 and 12;
  // loop heads at 2 and 5. Which head each jump op feeds decides the case.
  struct Case {
    std::string head_of_j9, head_of_j12;
    std::vector<std::pair<std::string, std::string>> nexts;
  };
  const std::vector<Case> cases = {
      // The outer loop (head 2) jumps back first: the inner jump takes it
      // over and the outer jump op falls through to 10.
      {"h2", "h5", {{"n8", "j9"}, {"j9", "o10"}, {"n11", "j12"}, {"j12", "h2"}}},
      // The inner loop jumps back first: nothing changes.
      {"h5", "h2", {{"j9", "h5"}, {"j12", "h2"}}},
  };
  for (const auto& c : cases) {
    auto head_inputs = [&](const std::string& head) {
      return std::vector<std::string>{"o0", c.head_of_j9 == head ? "j9" : "j12"};
    };
    Graph g = build_graph(chain(14, {{2, {"h2", "Merge", head_inputs("h2")}},
                                     {5, {"h5", "Merge", head_inputs("h5")}},
                                     {8, {"n8", "NextIteration", {"o7"}}},
                                     {9, {"j9", "Merge_1", {"n8"}}},
                                     {11, {"n11", "NextIteration", {"o10"}}},
                                     {12, {"j12", "Merge_1", {"n11"}}}}));
    OpsConnectManager m(g.ops);
    m._init_mutex_label();
    m._analyze_sequence();
    for (const auto& [name, next] : c.nexts)
      EXPECT_EQ(next_of(m, name), next) << c.head_of_j9 << " " << name;
  }
}

TEST(ExecSequence, ThirdLoopSeesTheMovedTarget) {
  // Loops with heads 2 (jump 9), 5 (jump 12) and 4 (jump 15). The test at 12
  // moves head 2 to j12 and lets j9 fall through; the test at 15 then reads
  // A = j12 with its moved target 2 < 4 and 12 > 4: j15 takes head 2, j12
  // falls through to 13.
  Graph g = build_graph(chain(17, {{2, {"h2", "Merge", {"o0", "j9"}}},
                                   {4, {"h4", "Merge", {"o3", "j15"}}},
                                   {5, {"h5", "Merge", {"o3", "j12"}}},
                                   {8, {"n8", "NextIteration", {"o7"}}},
                                   {9, {"j9", "Merge_1", {"n8"}}},
                                   {11, {"n11", "NextIteration", {"o10"}}},
                                   {12, {"j12", "Merge_1", {"n11"}}},
                                   {14, {"n14", "NextIteration", {"o13"}}},
                                   {15, {"j15", "Merge_1", {"n14"}}}}));
  OpsConnectManager m(g.ops);
  m._init_mutex_label();
  m._analyze_sequence();
  expect_nexts(m, {{"j9", "o10"}, {"j12", "o13"}, {"j15", "h2"}});
}

TEST(ExecSequence, SwitchKeepsItselfCompanionsDoNotAndConflictsStayAbsent) {
  Graph g = build_graph(conditional());
  OpsConnectManager m(g.ops);
  m._init_mutex_label();
  ASSERT_EQ(labels(m, "S"), "{'M': [-1, 1]}");
  m._analyze_sequence();
  EXPECT_EQ(next_of(m, "S"), "S");
  EXPECT_EQ(next_of(m, "T0"), "A");

  // An op all of whose later ops conflict with it keeps no next op and is
  // linked to none.
  Graph h = build_graph({{"P", "Test", {}}, {"S", "Switch", {"P", "P"}}, {"T0", "Switch_1", {"S"}},
                         {"T1", "Switch_1", {"S"}}, {"B", "Test", {"T1"}}, {"A", "Test", {"T0"}},
                         {"M", "Merge", {"A", "B"}}});
  for (const auto& op : h.ops) op->_tail_cmd_offset = 0;
  OpsConnectManager n(h.ops);
  n.build_exec_sequence();
  EXPECT_EQ(next_of(n, "B"), "M");
  EXPECT_EQ(next_of(n, "A"), "M");
  EXPECT_EQ(h["A"]->link_calls, 1);
  EXPECT_EQ(h["A"]->linked_to, h["M"]);
}

TEST(ExecSequence, InOrderNextIsTheFirstLaterOpThatMayRunWithIt) {
  // Two predicates, P and Q. N reads both ports of S (it never runs); C
  // needs port 0 of both.
  Graph g = build_graph({{"X", "Test", {}},
                         {"P", "Test", {}},
                         {"S", "Switch", {"X", "P"}},
                         {"T0", "Switch_1", {"S"}},
                         {"T1", "Switch_1", {"S"}},
                         {"W", "Test", {}},
                         {"N", "Test", {"T0", "T1"}},
                         {"A", "Test", {"T0"}},
                         {"B", "Test", {"T1"}},
                         {"Q", "Test", {}},
                         {"R", "Switch", {"Q", "Q"}},
                         {"U0", "Switch_1", {"R"}},
                         {"U1", "Switch_1", {"R"}},
                         {"C", "Test", {"A", "U0"}},
                         {"D", "Test", {"U1"}},
                         {"E", "Test", {"B"}},
                         {"F", "Test", {"A"}},
                         {"Y", "Test", {}}});
  OpsConnectManager m(g.ops);
  m._analyze_sequence();
  ASSERT_TRUE(dec(m, "N").never_runs());
  expect_nexts(m, {
                      // An op without gates runs apart only from one that never runs.
                      {"X", "P"},
                      {"W", "A"},
                      // One port of a predicate passes over the other's ops and
                      // over an op that never runs, into an op without gates.
                      {"T0", "W"},
                      {"T1", "W"},
                      {"A", "Q"},
                      {"B", "Q"},
                      // An op that never runs runs apart from every later op.
                      {"N", "None"},
                      // Maps of two predicates: apart when one predicate's
                      // ports differ, whatever the other needs.
                      {"U0", "C"},
                      {"U1", "D"},
                      {"C", "F"},
                      {"D", "E"},
                      {"E", "Y"},
                      {"F", "Y"},
                      {"Y", "None"},
                  });
}

TEST(ExecSequence, LastOpConflictingWithAllLaterOps) {
  Graph g = build_graph({{"P", "Test", {}}, {"S", "Switch", {"P", "P"}}, {"T0", "Switch_1", {"S"}},
                         {"T1", "Switch_1", {"S"}}, {"A", "Test", {"T0"}}, {"B", "Test", {"T1"}}});
  OpsConnectManager m(g.ops);
  // Label by hand: A on one branch, B on the other, nothing after B.
  dec(m, "A").mutex_label().push_back({0, {-1}});
  dec(m, "B").mutex_label().push_back({0, {1}});
  m._analyze_sequence();
  EXPECT_EQ(next_of(m, "A"), "None");
  g["A"]->_tail_cmd_offset = 0;
  dec(m, "A").set_raw_op();
  EXPECT_EQ(g["A"]->link_calls, 1);
  EXPECT_EQ(g["A"]->linked_to, nullptr);
}

TEST(ExecSequence, BuildWritesLinksThroughConstantSwitch) {
  // Every op writes a command but the companions and a constant Switch
  // whose predicate selects port 1.
  Graph g = build_graph(conditional());
  for (const auto& op : g.ops) op->_tail_cmd_offset = 16;
  for (const char* n : {"S", "T0", "T1"}) g[n]->_tail_cmd_offset = -1;
  g["S"]->rare_made()._extra_attr["condition_branch"] = Value(true);
  OpsConnectManager m(g.ops);
  m.build_exec_sequence();
  const std::vector<std::pair<std::string, std::string>> links = {
      {"X", "P"}, {"P", "B"}, {"A", "M"}, {"B", "M"}, {"M", "Y"}, {"Y", ""}};
  for (const auto& [from, to] : links) {
    EXPECT_EQ(g[from]->link_calls, 1) << from;
    EXPECT_EQ(g[from]->linked_to, to.empty() ? nullptr : g[to]) << from;
  }
  for (const char* n : {"S", "T0", "T1"}) EXPECT_EQ(g[n]->link_calls, 0) << n;
}

TEST(ExecSequence, MalformedLoopsFailClearly) {
  // A NextIteration as the last op, an Exit without input, a NextIteration
  // without output: "[BUG] ..." rather than a crash.
  const std::vector<std::vector<OpDesc>> graphs = {
      {{"K", "Test", {}}, {"N", "NextIteration", {"K"}}},
      {{"X", "Exit", {}}, {"Y", "Test", {}}},
      {{"N", "NextIteration", {}}, {"Y", "Test", {}}},
  };
  for (const auto& descs : graphs) {
    Graph g = build_graph(descs);
    OpsConnectManager m(g.ops);
    try {
      m.build_exec_sequence();
      ADD_FAILURE() << "no failure";
    } catch (const CompileError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("[BUG] ", 0), 0u) << e.what();
    }
  }
}

namespace {

// The ports an op depends on, as "P:0 Q:1" (a predicate read on both ports
// shows "P:01"), predicates in the order the op lists them.
std::string gates_of(const OpsConnectManager& m, const std::string& name) {
  std::string out;
  for (const auto& [pred, bits] : dec(m, name).gates()) {
    if (!out.empty()) out += " ";
    out += pred->name() + ":" + ((bits & 1u) ? "0" : "") + ((bits & 2u) ? "1" : "");
  }
  return out;
}

}  // namespace

TEST(ExecSequence, SwitchPortsKeepTheirBranchesApart) {
  // No Merge, so no labels: T0 and its branch must still never run into T1's.
  Graph g = build_graph({{"X", "Test", {}}, {"P", "Test", {}}, {"S", "Switch", {"X", "P"}},
                         {"T0", "Switch_1", {"S"}}, {"T1", "Switch_1", {"S"}}, {"N", "Test", {"T1"}},
                         {"R", "Test", {"T0"}}, {"O", "Test", {"X"}}, {"S2", "Switch", {"O", "P"}},
                         {"U0", "Switch_1", {"S2"}}, {"U1", "Switch_1", {"S2"}}, {"K", "Test", {"U1", "N"}}});
  OpsConnectManager m(g.ops);
  m._init_mutex_label();
  m._analyze_sequence();
  const std::vector<std::pair<std::string, std::string>> gates = {
      {"X", ""}, {"T0", "P:0"}, {"T1", "P:1"}, {"N", "P:1"}, {"R", "P:0"}, {"O", ""}, {"U0", "P:0"},
      {"K", "P:1"}};
  for (const auto& [name, text] : gates) EXPECT_EQ(gates_of(m, name), text) << name;
  // Both Switches read P, so they decide alike: U0 never runs into K.
  expect_nexts(m, {{"T0", "R"}, {"T1", "N"}, {"N", "O"}, {"R", "O"}, {"U0", "None"}, {"U1", "K"}});
}

TEST(ExecSequence, MergesAndLoopHeadsDependOnWhatTheirInputsShare) {
  // A loop in port 1's branch of a conditional; the loop head depends on its
  // entry only, not on its back edge.
  Graph g = build_graph({{"X", "Test", {}}, {"P", "Test", {}}, {"S", "Switch", {"X", "P"}},
                         {"T0", "Switch_1", {"S"}}, {"T1", "Switch_1", {"S"}}, {"E", "Enter", {"T1"}},
                         {"H", "Merge", {"E", "NI"}}, {"LC", "LoopCond", {"H"}}, {"L", "Switch", {"H", "LC"}},
                         {"L0", "Switch_1", {"L"}}, {"L1", "Switch_1", {"L"}}, {"K", "Test", {"L1"}},
                         {"NI", "NextIteration", {"K"}}, {"XT", "Exit", {"L0"}}, {"A", "Test", {"T0"}},
                         {"M", "Merge", {"A", "XT"}}});
  OpsConnectManager m(g.ops);
  m._init_mutex_label();
  m._analyze_sequence();
  // The loop's predicate is the value LC passes on, H's; what reads the
  // Exit runs whenever the loop was entered, whatever that value.
  const std::vector<std::pair<std::string, std::string>> gates = {
      {"H", "P:1"}, {"K", "P:1 H:1"}, {"XT", "P:1 H:0"}, {"A", "P:0"}, {"M", ""}};
  for (const auto& [name, text] : gates) EXPECT_EQ(gates_of(m, name), text) << name;
  // The loop body never falls out into the exit's side, nor the exit into
  // the other branch.
  EXPECT_NO_THROW(m.check_merges());
}

TEST(ExecSequence, GatesDoNotDependOnWhereTheirReadersStand) {
  // A LoopWait and a division's reciprocal step read the gates of an op
  // listed after them (their Switch, their division), which change as the
  // gates settle; listed backwards, every op reads ahead. Either way every
  // op ends with what its inputs give it.
  const std::vector<OpDesc> forwards = {
      {"X", "Test", {}},          {"P", "Test", {}},         {"S", "Switch", {"X", "P"}},
      {"T0", "Switch_1", {"S"}},  {"T1", "Switch_1", {"S"}}, {"D1", "Div_1", {"T0"}},
      {"Dv", "Test", {"T0", "D1"}}, {"A", "Test", {"T1"}},     {"W", "LoopWait", {"A"}},
      {"Q", "Test", {}},          {"S2", "Switch", {"A", "Q", "W"}}, {"U0", "Switch_1", {"S2"}},
      {"U1", "Switch_1", {"S2"}}, {"B", "Test", {"U1"}}};
  const std::vector<std::pair<std::string, std::string>> gates = {
      {"S", ""},     {"T0", "P:0"}, {"T1", "P:1"}, {"D1", "P:0"},      {"Dv", "P:0"},      {"A", "P:1"},
      {"W", "P:1"},  {"Q", ""},     {"S2", "P:1"}, {"U0", "P:1 Q:0"}, {"U1", "P:1 Q:1"}, {"B", "P:1 Q:1"}};
  for (bool backwards : {false, true}) {
    SCOPED_TRACE(backwards ? "backwards" : "forwards");
    // The links as built (a Switch's ports in table order), the list turned.
    Graph g = build_graph(forwards);
    if (backwards) std::reverse(g.ops.begin(), g.ops.end());
    OpsConnectManager m(g.ops);
    m._init_gates();
    for (const auto& [name, text] : gates) EXPECT_EQ(gates_of(m, name), text) << name;
  }
}

TEST(ExecSequence, PortsAndReadersOfSeveralMapsTakeTheirOwnGates) {
  // Switches on one predicate whose own gates differ, in turn: a port
  // depends on its Switch's gates too, never on those of the last Switch
  // on that predicate. An op reading ops of one map depends on that map;
  // one reading ops of different maps on all of them.
  Graph g = build_graph({{"X", "Test", {}},           {"P", "Test", {}},          {"Q", "Test", {}},
                         {"S1", "Switch", {"X", "P"}},  {"T0", "Switch_1", {"S1"}}, {"T1", "Switch_1", {"S1"}},
                         {"A", "Test", {"T1"}},         {"S2", "Switch", {"A", "Q"}}, {"U0", "Switch_1", {"S2"}},
                         {"U1", "Switch_1", {"S2"}},    {"S3", "Switch", {"X", "Q"}}, {"V0", "Switch_1", {"S3"}},
                         {"V1", "Switch_1", {"S3"}},    {"S4", "Switch", {"A", "Q"}}, {"W0", "Switch_1", {"S4"}},
                         {"W1", "Switch_1", {"S4"}},    {"C", "Test", {"U1", "W1"}}, {"D", "Test", {"T1", "V0"}},
                         {"F", "Test", {"X", "A", "A"}}, {"G", "Test", {"V1", "T0"}}});
  OpsConnectManager m(g.ops);
  m._init_gates();
  const std::vector<std::pair<std::string, std::string>> gates = {
      {"T0", "P:0"},     {"T1", "P:1"},     {"A", "P:1"},       {"S2", "P:1"},     {"U0", "P:1 Q:0"},
      {"U1", "P:1 Q:1"}, {"S3", ""},        {"V0", "Q:0"},      {"V1", "Q:1"},     {"S4", "P:1"},
      {"W0", "P:1 Q:0"}, {"W1", "P:1 Q:1"}, {"C", "P:1 Q:1"},   {"D", "P:1 Q:0"},  {"F", "P:1"},
      {"G", "Q:1 P:0"}};
  for (const auto& [name, text] : gates) EXPECT_EQ(gates_of(m, name), text) << name;
}

TEST(ExecSequence, MergeOfInputsNoSwitchKeepsApartIsRefused) {
  struct Case {
    std::vector<OpDesc> graph;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{{"A", "Test", {}}, {"B", "Test", {}}, {"M", "Merge", {"A", "B"}}},
       "[ERROR] Merge M joins two inputs that may both run: no Switch chooses between them"},
      // S decides A's side only; B depends on another predicate.
      {{{"X", "Test", {}}, {"Q", "Test", {}}, {"P", "Test", {}}, {"S", "Switch", {"X", "Q"}},
        {"T0", "Switch_1", {"S"}}, {"T1", "Switch_1", {"S"}}, {"S2", "Switch", {"X", "P"}},
        {"U0", "Switch_1", {"S2"}}, {"U1", "Switch_1", {"S2"}}, {"A", "Test", {"T0"}}, {"B", "Test", {"U1"}},
        {"M", "Merge", {"A", "B"}}},
       "[ERROR] Merge M joins two inputs that may both run: Switch S does not choose between them"},
      // One producer in both slots: whichever runs, the value is the same.
      {{{"A", "Test", {}}, {"M", "Merge", {"A", "A"}}}, ""},
      {conditional(), ""},
  };
  for (const Case& c : cases) {
    Graph g = build_graph(c.graph);
    OpsConnectManager m(g.ops);
    try {
      m.build_exec_sequence();
      EXPECT_EQ(c.error, "");
    } catch (const CompileError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(ExecSequence, EntryIsTheFirstOpThatRuns) {
  // Nothing before the Switch writes a command and the untaken branch (A)
  // comes first: the program starts at B.
  Graph g = build_graph(conditional());
  for (const auto& op : g.ops) op->_tail_cmd_offset = 16;
  for (const char* n : {"X", "P", "S", "T0", "T1"}) g[n]->_tail_cmd_offset = -1;
  g["S"]->rare_made()._extra_attr["condition_branch"] = Value(true);
  {
    OpsConnectManager m(g.ops);
    m.build_exec_sequence();
    EXPECT_EQ(m.entry_op(), g["B"]);
  }
  g["S"]->rare_made()._extra_attr["condition_branch"] = Value(false);
  {
    OpsConnectManager m(g.ops);
    m.build_exec_sequence();
    EXPECT_EQ(m.entry_op(), g["A"]);
  }
  g["X"]->_tail_cmd_offset = 0;
  OpsConnectManager m(g.ops);
  m.build_exec_sequence();
  EXPECT_EQ(m.entry_op(), g["X"]);
}

TEST(ExecSequence, OpWithoutCommandPassesOnInTheContextOfTheOpsBeforeIt) {
  // C writes nothing and depends on no branch; A must not run through it
  // into B, the other branch.
  Graph g = build_graph({{"X", "Test", {}}, {"P", "Test", {}}, {"S", "Switch", {"X", "P"}},
                         {"T0", "Switch_1", {"S"}}, {"T1", "Switch_1", {"S"}}, {"A", "Test", {"T0"}},
                         {"C", "Test", {}}, {"B", "Test", {"T1"}}, {"M", "Merge", {"A", "B"}}});
  for (const char* n : {"A", "B", "M"}) g[n]->_tail_cmd_offset = 16;
  OpsConnectManager m(g.ops);
  m.build_exec_sequence();
  EXPECT_EQ(next_of(m, "A"), "C");
  EXPECT_EQ(g["A"]->linked_to, g["M"]);
  EXPECT_EQ(g["B"]->linked_to, g["M"]);
}

TEST(ExecSequence, LayoutSequencerIsTakenOverOnlyWhileWhatItsGatesFollowFromHolds) {
  // Y reads A after the change: it then runs only on port 0, which gates
  // kept from before would not say.
  // Y also feeds Z, an op outside the list, before the layout.
  auto outside = [](Graph& g) { connect(g["Y"], new_op("Z")); };
  auto nothing = [](Graph&) {};
  struct Case {
    std::string what;
    std::function<void(Graph&)> before_layout;
    std::function<void(Graph&)> change;
    bool unchanged;
  };
  const std::vector<Case> cases = {
      {"nothing changed", nothing, nothing, true},
      {"a link leads outside the list, as it did", outside, nothing, true},
      {"a link added", nothing, [](Graph& g) { connect(g["A"], g["Y"]); }, false},
      {"a type changed", nothing, [](Graph& g) { g["M"]->set_type("Test"); }, false},
      {"the list changed", nothing, [](Graph& g) { g.ops.pop_back(); }, false},
      // (Its gates are then worked out again, not taken.)
      {"another sequencer made since", nothing, [](Graph& g) { OpsConnectManager other(g.ops); }, false},
      // The same number of links, leading elsewhere.
      {"a link leads to another listed op", nothing, [](Graph& g) { g["Y"]->input_ops()[0] = g["A"]; }, false},
      {"a link leads outside the list", nothing, [](Graph& g) { g["Y"]->input_ops()[0] = new_op("Z"); }, false},
      {"a link that led outside the list leads into it", outside,
       [](Graph& g) { g["Y"]->output_ops()[0] = g["X"]; }, false},
      {"a listed op replaced by an unlisted one", nothing, [](Graph& g) { g.ops[8] = new_op("Y"); }, false},
      {"two ops swapped in the list", nothing, [](Graph& g) { std::swap(g.ops[5], g.ops[6]); }, false},
  };
  for (const auto& [what, before_layout, change, unchanged] : cases) {
    SCOPED_TRACE(what);
    Graph g = build_graph(conditional());
    before_layout(g);
    const OpList before = g.ops;
    std::unique_ptr<OpsConnectManager> kept = block_order(g.ops);
    ASSERT_TRUE(kept) << "the list already has block form";
    EXPECT_EQ(g.ops, before);
    change(g);
    EXPECT_EQ(kept->keep_gates(), unchanged);
    if (!unchanged) continue;
    kept->_init_mutex_label();
    kept->_analyze_sequence();
    OpsConnectManager fresh(g.ops);
    fresh._init_mutex_label();
    fresh._analyze_sequence();
    for (std::size_t i = 0; i < g.ops.size(); ++i) {
      const std::string& name = g.ops[i]->name();
      EXPECT_EQ(gates_of(*kept, name), gates_of(fresh, name)) << name;
      EXPECT_EQ(next_of(*kept, name), next_of(fresh, name)) << name;
    }
  }
  // The changed cases: what a new sequencer works out.
  Graph g = build_graph(conditional());
  connect(g["A"], g["Y"]);
  OpsConnectManager m(g.ops);
  m._init_gates();
  EXPECT_EQ(gates_of(m, "Y"), "P:0");
}

TEST(ExecSequence, ListInBlockFormStaysAndOneOutOfPlaceIsMoved) {
  // A list already in block form comes back as it is, with the sequencer;
  // an op that breaks a rule of the blocks, though every producer stands
  // before it, is moved: a port's ops stand together (A2 after B), a
  // branch's ops after the conditional's Switches (A before the second
  // Switch S2 on P).
  struct Case {
    const char* what;
    std::vector<OpDesc> descs;
    std::vector<std::string> order;
  };
  auto with = [](std::vector<OpDesc> descs, std::size_t at, OpDesc op, const char* merge_of) {
    descs.insert(descs.begin() + static_cast<std::ptrdiff_t>(at), op);
    for (OpDesc& d : descs)
      if (d.name == "M") d.inputs = {merge_of, "B"};
    return descs;
  };
  const std::vector<Case> cases = {
      {"block form", conditional(), {"X", "P", "S", "T0", "T1", "A", "B", "M", "Y"}},
      {"a port's ops split", with(conditional(), 7, {"A2", "Test", {"A"}}, "A2"),
       {"X", "P", "S", "T0", "T1", "A", "A2", "B", "M", "Y"}},
      {"an op before a Switch of its block",
       with(with(conditional(), 6, {"S2", "Switch", {"X", "P"}}, "A2"), 7, {"A2", "Test", {"A", "S2"}}, "A2"),
       {"X", "P", "S", "T0", "T1", "S2", "A", "A2", "B", "M", "Y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g = build_graph(c.descs);
    const std::unique_ptr<OpsConnectManager> kept = block_order(g.ops);
    std::vector<std::string> names;
    for (const OpPtr& op : g.ops) names.push_back(op->name());
    EXPECT_EQ(names, c.order);
    // Moved or not, the sequencer comes with it.
    EXPECT_TRUE(kept);
  }
}

TEST(ExecSequence, ListThatBlockOrderMovesHandsBackASequencerWithTheGatesMoved) {
  // Z reads X only: it goes after the conditional, not inside it. The
  // sequencer handed back is one for the new order that took over the
  // gates worked out for the old one: they, and the links chosen from
  // them, are those a new sequencer works out.
  std::vector<OpDesc> descs = conditional();
  descs.insert(descs.begin() + 6, OpDesc{"Z", "Test", {"X"}});
  // A loop too, after the conditional and read from it.
  for (const OpDesc& d : std::vector<OpDesc>{{"E", "Enter", {"Y"}},
                                             {"LM", "Merge", {"E", "NI"}},
                                             {"LP", "Test", {"LM"}},
                                             {"LC", "LoopCond", {"LP"}},
                                             {"LS", "Switch", {"LM", "LC"}},
                                             {"LF", "Switch_1", {"LS"}},
                                             {"LT", "Switch_1", {"LS"}},
                                             {"LX", "Exit", {"LF"}},
                                             {"LB", "Test", {"LT"}},
                                             {"NI", "NextIteration", {"LB"}}})
    descs.push_back(d);
  Graph g = build_graph(descs);
  for (const OpPtr& op : g.ops) op->_tail_cmd_offset = 16;
  std::unique_ptr<OpsConnectManager> kept = block_order(g.ops);
  std::vector<std::string> names;
  for (const OpPtr& op : g.ops) names.push_back(op->name());
  ASSERT_NE(names.size(), 0u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 10),
            (std::vector<std::string>{"X", "P", "S", "T0", "T1", "A", "B", "Z", "M", "Y"}));
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->keep_gates());
  kept->_init_mutex_label();
  kept->_analyze_sequence();
  OpsConnectManager fresh(g.ops);
  fresh._init_mutex_label();
  fresh._analyze_sequence();
  ASSERT_EQ(kept->loops().size(), 1u);
  EXPECT_EQ(kept->loops()[0].head, fresh.loops()[0].head);
  EXPECT_EQ(kept->gate_map_count(), fresh.gate_map_count());
  for (const std::string& name : names) {
    EXPECT_EQ(gates_of(*kept, name), gates_of(fresh, name)) << name;
    EXPECT_EQ(next_of(*kept, name), next_of(fresh, name)) << name;
  }
}

TEST(ExecSequence, LoopWaitThatReadsAPortOfItsOwnSwitchIsRefused) {
  // The LoopWait stands right before its Switch, in a list that keeps its
  // order otherwise: it would run before the port it reads. The message
  // names the Switch, the graph node the LoopWait was made for.
  for (const char* port : {"T0", "T1"}) {
    SCOPED_TRACE(port);
    Graph g = build_graph({{"X", "Test", {}}, {"P", "Test", {}}, {"W", "LoopWait", {port}},
                           {"S", "Switch", {"X", "P", "W"}}, {"T0", "Switch_1", {"S"}}, {"T1", "Switch_1", {"S"}},
                           {"A", "Test", {"T0"}}, {"B", "Test", {"T1"}}, {"M", "Merge", {"A", "B"}}});
    try {
      block_order(g.ops);
      ADD_FAILURE() << "no failure";
    } catch (const CompileError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("[ERROR] op S would run before op ") + port +
                                           ", which it reads: the graph's control flow cannot be laid out in order");
    }
  }
}

TEST(ExecSequence, ChasesOverOpsWithoutCommandStopAtTheFirstCommandOrAreRefused) {
  // The ops named in `commands` write one; every other op passes control
  // on. `links`: where each op with a command ends up linked ("" for none),
  // or `error`: the refusal.
  struct Case {
    const char* what;
    std::vector<OpDesc> descs;
    std::vector<std::string> commands;
    std::vector<std::pair<std::string, std::string>> links;
    const char* error = nullptr;
  };
  const std::vector<Case> cases = {
      {"a run without gates",
       chain(6, {}),
       {"o0", "o3", "o4"},
       {{"o0", "o3"}, {"o3", "o4"}, {"o4", ""}}},
      {"a run to the end", chain(4, {}), {"o0"}, {{"o0", ""}}},
      {"a run into a Switch with a command",
       {{"X", "Test", {}}, {"P", "Test", {}}, {"S", "Switch", {"X", "P"}}, {"T0", "Switch_1", {"S"}},
        {"T1", "Switch_1", {"S"}}, {"A", "Test", {"T0"}}, {"B", "Test", {"T1"}}, {"M", "Merge", {"A", "B"}},
        {"Y", "Test", {"M"}}},
       {"X", "S", "A", "B", "Y"},
       {{"X", "S"}, {"A", "Y"}, {"B", "Y"}, {"Y", ""}}},
      {"a run into an op of one port",
       {{"X", "Test", {}}, {"P", "Test", {}}, {"S", "Switch", {"X", "P"}}, {"V", "Test", {}}, {"W", "Test", {}},
        {"T0", "Switch_1", {"S"}}, {"T1", "Switch_1", {"S"}}, {"A", "Test", {"T0"}}, {"B", "Test", {"T1"}},
        {"M", "Merge", {"A", "B"}}},
       {"X", "S", "V", "T0", "A", "B"},
       {},
       "[ERROR] control flow cannot be sequenced: after op W the program would run op T0, which runs only when "
       "Switch S takes port 0"},
      {"a run within one port",
       {{"X", "Test", {}}, {"P", "Test", {}}, {"S", "Switch", {"X", "P"}}, {"T0", "Switch_1", {"S"}},
        {"T1", "Switch_1", {"S"}}, {"A", "Test", {"T0"}}, {"B", "Test", {"T1"}}, {"A2", "Test", {"A"}},
        {"C", "Test", {"B"}}, {"D", "Test", {"C"}}, {"M", "Merge", {"A2", "D"}}, {"Y", "Test", {"M"}}},
       {"X", "S", "T0", "T1", "A", "A2", "D", "Y"},
       {{"T1", "D"}, {"T0", "A"}, {"A2", "Y"}, {"D", "Y"}}},
      {"a run within one port to the end",
       {{"X", "Test", {}}, {"P", "Test", {}}, {"S", "Switch", {"X", "P"}}, {"T0", "Switch_1", {"S"}},
        {"T1", "Switch_1", {"S"}}, {"B", "Test", {"T1"}}, {"A", "Test", {"T0"}}, {"C", "Test", {"B"}}},
       {"X", "S", "T0", "T1", "A"},
       {{"T1", ""}, {"T0", "A"}, {"A", ""}}},
      {"a run within one port over an op that runs whatever the predicate is",
       {{"X", "Test", {}}, {"P", "Test", {}}, {"S", "Switch", {"X", "P"}}, {"T0", "Switch_1", {"S"}},
        {"T1", "Switch_1", {"S"}}, {"B", "Test", {"T1"}}, {"V", "Test", {}}, {"A", "Test", {"T0"}},
        {"M", "Merge", {"A", "B"}}, {"Y", "Test", {"M"}}},
       {"X", "S", "T0", "T1", "A", "Y"},
       {{"T1", "Y"}, {"T0", "A"}, {"A", "Y"}}},
      {"a run within one port into a nested conditional",
       {{"X", "Test", {}}, {"P", "Test", {}}, {"Q", "Test", {}}, {"S", "Switch", {"X", "P"}},
        {"T0", "Switch_1", {"S"}}, {"T1", "Switch_1", {"S"}}, {"A", "Test", {"T0"}}, {"B", "Test", {"T1"}},
        {"U0", "Switch_1", {"S2"}}, {"U1", "Switch_1", {"S2"}}, {"S2", "Switch", {"B", "Q"}}, {"C", "Test", {"U0"}},
        {"D", "Test", {"U1"}}, {"M2", "Merge", {"C", "D"}}, {"M", "Merge", {"A", "M2"}}},
       {"X", "S", "T0", "T1", "A", "U0", "S2", "C", "D"},
       {},
       "[ERROR] control flow cannot be sequenced: after op B the program would run op U0, which runs only when "
       "Switch S2 takes port 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g = build_graph(c.descs);
    for (const std::string& n : c.commands) g[n]->_tail_cmd_offset = 8;
    OpsConnectManager m(g.ops);
    try {
      m.build_exec_sequence();
      EXPECT_EQ(c.error, nullptr);
    } catch (const CompileError& e) {
      EXPECT_EQ(std::string(e.what()), c.error ? c.error : "");
      continue;
    }
    for (const auto& [from, to] : c.links) EXPECT_EQ(g[from]->linked_to, to.empty() ? nullptr : g[to]) << from;
  }
}

namespace {

// An op that stands in another op's buffer (an alias registered on it).
class AliasOp : public OpsRefBase {
 public:
  AliasOp(std::string name, std::string type) : OpsRefBase(std::move(name), nullptr) { set_type(std::move(type)); }
};

}  // namespace

TEST(ExecSequence, HeadMergeTakingAnEarlierHeadMergesBufferIsRefused) {
  // A loop of two variables (H0, H1). H1's back edge N1 is an alias of the
  // buffer of `target`. The head Merges take their next values in list order:
  // H0's buffer is overwritten before H1 reads it. (A Merge's expansion
  // copies such a next value into a buffer of its own, so no compiled graph
  // reaches this; the check stands behind it.)
  struct Case {
    const char* target;  // null: N1 has a buffer of its own
    std::string error;   // empty: accepted
  };
  const std::vector<Case> cases = {
      {"H0",
       "[ERROR] Merge H1 of a while loop takes the value of Merge H0 of the same loop as its next value, after that "
       "Merge took its own: the loop's variables cannot all take their next values"},
      // Its own variable's buffer, or a head Merge that takes its value later.
      {"H1", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target ? c.target : "own buffer");
    Graph g = build_graph({{"X", "Test", {}},
                           {"E0", "Enter", {"X"}},
                           {"E1", "Enter", {"X"}},
                           {"H0", "Merge", {"E0", "N0"}},
                           {"H1", "Merge", {"E1", "N1"}},
                           {"Q", "LoopCond", {"H0"}},
                           {"S0", "Switch", {"H0", "Q"}},
                           {"F0", "Switch_1", {"S0"}},
                           {"G0", "Switch_1", {"S0"}},
                           {"S1", "Switch", {"H1", "Q"}},
                           {"F1", "Switch_1", {"S1"}},
                           {"G1", "Switch_1", {"S1"}},
                           {"K", "Test", {"G0"}},
                           {"K1", "Test", {"G1"}},
                           {"N0", "NextIteration", {"K"}},
                           {"N1", "NextIteration", {"K1"}},
                           {"X0", "Exit", {"F0"}},
                           {"X1", "Exit", {"F1"}},
                           {"Y", "Test", {"X1"}}});
    if (c.target) {
      // N1 made again as an alias, in its place and with its links.
      const OpPtr old = g["N1"];
      auto n1 = make_op<AliasOp>("N1", "NextIteration");
      n1->gen_op_id(old, opvocab::AFTER);
      for (OpList* links : {&g["K1"]->output_ops(), &g["H1"]->input_ops()})
        std::replace(links->begin(), links->end(), old, OpPtr(n1));
      n1->input_ops() = old->input_ops();
      n1->output_ops() = old->output_ops();
      std::replace(g.ops.begin(), g.ops.end(), old, OpPtr(n1));
      n1->reference_register(g[c.target]);
    }
    OpsConnectManager m(g.ops);
    try {
      m.build_exec_sequence();
      EXPECT_EQ(c.error, "");
    } catch (const CompileError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}
