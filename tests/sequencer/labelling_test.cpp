#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "graph.h"
#include "quarlix/core/errors.h"

using namespace quarlix;
using namespace qtest;

namespace {

void expect_labels(const OpsConnectManager& m,
                   const std::vector<std::pair<std::string, std::string>>& expected) {
  for (const auto& [name, text] : expected) EXPECT_EQ(labels(m, name), text) << name;
}

}  // namespace

TEST(BranchLabels, PlainConditional) {
  Graph g = build_graph(conditional());
  OpsConnectManager m(g.ops);
  m._init_mutex_label();
  expect_labels(m, {{"A", "{'M': [-1]}"}, {"T0", "{'M': [-1]}"}, {"B", "{'M': [1]}"},
                    {"T1", "{'M': [1]}"}, {"S", "{'M': [-1, 1]}"}, {"P", "{'M': [-1, 1]}"},
                    {"X", "{}"}, {"M", "{}"}, {"Y", "{}"}});
}

TEST(BranchLabels, SwitchUsedInOneBranchGetsAntiLabel) {
  Graph g = build_graph({{"X", "Test", {}}, {"P", "Test", {}}, {"S", "Switch", {"X", "P"}},
                         {"T0", "Switch_1", {"S"}}, {"T1", "Switch_1", {"S"}}, {"Z", "Test", {}},
                         {"S2", "Switch", {"Z", "P"}}, {"U0", "Switch_1", {"S2"}},
                         {"U1", "Switch_1", {"S2"}}, {"A", "Test", {"T0"}},
                         {"B", "Test", {"T1", "U1"}}, {"M", "Merge", {"A", "B"}}});
  OpsConnectManager m(g.ops);
  m._init_mutex_label();
  expect_labels(m, {{"U1", "{'M': [1]}"}, {"S2", "{'M': [1]}"}, {"P", "{'M': [-1, 1]}"},
                    {"U0", "{'M': [-1]}"}, {"Z", "{}"}});
}

TEST(BranchLabels, RootPredicateWithOneLabelLeavesTheCompanionUnlabelled) {
  // The walk from M's input 0 never reaches a Switch on P, so the single
  // label P carries does not tell on which side of M the Switch S2 lies; U0
  // stays unlabelled (its dependency on P keeps it apart from U1's branch).
  Graph g = build_graph({{"X", "Test", {}}, {"Q", "Test", {}}, {"P", "Test", {}},
                         {"S", "Switch", {"X", "Q"}}, {"T0", "Switch_1", {"S"}},
                         {"T1", "Switch_1", {"S"}}, {"Z", "Test", {}},
                         {"S2", "Switch", {"Z", "P"}}, {"U0", "Switch_1", {"S2"}},
                         {"U1", "Switch_1", {"S2"}}, {"A", "Test", {"T0"}},
                         {"B", "Test", {"U1"}}, {"M", "Merge", {"A", "B"}}});
  OpsConnectManager m(g.ops);
  m._init_mutex_label();
  expect_labels(m, {{"P", "{'M': [1]}"}, {"U1", "{'M': [1]}"}, {"U0", "{}"}});
}

TEST(BranchLabels, AntiLabelRules) {
  struct Case {
    LabelMap root, sibling;
    std::string expected;  // label text, or "BUG"
  };
  // Labels for the Merges m, n and k, at positions 0, 1 and 2.
  constexpr uint32_t M = 0, N = 1, K = 2;
  Graph g = build_graph({{"m", "Merge", {}}, {"n", "Merge", {}}, {"k", "Merge", {}}});
  OpsConnectManager m(g.ops);
  const std::vector<Case> cases = {
      {{{M, {-1, 1}}}, {{M, {1}}}, "{'m': [-1]}"},
      {{{M, {-1, 1}}}, {{M, {-1}}}, "{'m': [1]}"},
      {{{M, {1}}}, {{M, {1}}}, "{}"},
      {{{M, {-1, 1}}}, {{M, {-1, 1}}}, "{'m': [-1, 1]}"},
      {{{M, {1}}, {N, {-1, 1}}}, {{N, {1}}, {K, {1}}}, "{'n': [-1]}"},
      {{}, {{M, {1}}}, "{}"},
      {{{M, {1}}}, {{M, {-1, 1}}}, "BUG"},
  };
  for (const auto& c : cases) {
    if (c.expected == "BUG") {
      try {
        OpsConnectManager::get_anti_label(c.root, c.sibling);
        ADD_FAILURE() << "no failure";
      } catch (const CompileError& e) {
        EXPECT_STREQ(e.what(), "[BUG] set lable error");
      }
    } else {
      EXPECT_EQ(label_map_text(OpsConnectManager::get_anti_label(c.root, c.sibling), m), c.expected);
    }
  }
}

TEST(BranchLabels, PredicateChainPassesOnlyIdentity) {
  Graph g = build_graph({{"D", "Test", {}}, {"C", "Test", {"D"}}, {"I2", "Identity", {"C"}},
                         {"I1", "Identity", {"I2"}}, {"L0", "Test", {}}, {"LC", "LoopCond", {"L0"}},
                         {"X", "Test", {}}, {"S", "Switch", {"X", "I1"}}, {"T0", "Switch_1", {"S"}},
                         {"T1", "Switch_1", {"S"}}, {"S2", "Switch", {"X", "LC"}},
                         {"U0", "Switch_1", {"S2"}}, {"U1", "Switch_1", {"S2"}},
                         {"A", "Test", {"T0"}}, {"B", "Test", {"T1", "U1"}},
                         {"M", "Merge", {"A", "B"}}});
  OpsConnectManager m(g.ops);
  m._init_mutex_label();
  expect_labels(m, {{"I1", "{'M': [-1, 1]}"}, {"I2", "{'M': [-1, 1]}"}, {"C", "{'M': [-1, 1]}"},
                    {"D", "{}"}, {"LC", "{'M': [1]}"}, {"L0", "{}"}, {"X", "{}"}});
  EXPECT_EQ(&m.get_root_pred(dec(m, "I1")), &dec(m, "C"));
  EXPECT_EQ(&m.get_root_pred(dec(m, "C")), &dec(m, "C"));
}

TEST(BranchLabels, SwitchExtraInputs) {
  // Only a Switch with exactly three inputs labels its input 2 (and nothing
  // above it).
  for (int extra : {0, 1, 2}) {
    std::vector<OpDesc> descs = {{"V", "Test", {}}, {"W", "Test", {"V"}}, {"W2", "Test", {}},
                                 {"X", "Test", {}}, {"P", "Test", {}}};
    std::vector<std::string> sw_inputs = {"X", "P"};
    if (extra >= 1) sw_inputs.push_back("W");
    if (extra >= 2) sw_inputs.push_back("W2");
    descs.push_back({"S", "Switch", sw_inputs});
    descs.push_back({"T0", "Switch_1", {"S"}});
    descs.push_back({"T1", "Switch_1", {"S"}});
    descs.push_back({"M", "Merge", {"T0", "T1"}});
    Graph g = build_graph(descs);
    OpsConnectManager m(g.ops);
    m._init_mutex_label();
    EXPECT_EQ(labels(m, "W"), extra == 1 ? "{'M': [-1, 1]}" : "{}") << extra;
    EXPECT_EQ(labels(m, "V"), "{}");
    EXPECT_EQ(labels(m, "W2"), "{}");
    EXPECT_EQ(labels(m, "X"), "{}");
    EXPECT_EQ(labels(m, "P"), "{'M': [-1, 1]}");
  }
}

TEST(BranchLabels, NestedConditional) {
  Graph g = build_graph({{"X", "Test", {}}, {"P", "Test", {}}, {"S", "Switch", {"X", "P"}},
                         {"T0", "Switch_1", {"S"}}, {"T1", "Switch_1", {"S"}}, {"Q", "Test", {}},
                         {"S2", "Switch", {"T1", "Q"}}, {"U0", "Switch_1", {"S2"}},
                         {"U1", "Switch_1", {"S2"}}, {"C", "Test", {"U0"}}, {"D", "Test", {"U1"}},
                         {"M2", "Merge", {"C", "D"}}, {"B", "Test", {"M2"}}, {"A", "Test", {"T0"}},
                         {"M1", "Merge", {"A", "B"}}});
  OpsConnectManager m(g.ops);
  m._init_mutex_label();
  expect_labels(m, {{"C", "{'M2': [-1], 'M1': [1]}"}, {"D", "{'M2': [1], 'M1': [1]}"},
                    {"M2", "{'M1': [1]}"}, {"B", "{'M1': [1]}"},
                    {"S2", "{'M2': [-1, 1], 'M1': [1]}"}, {"A", "{'M1': [-1]}"}});
}

TEST(BranchLabels, WalksPastEarlierMergesCarryTheirLabelsUpstream) {
  // Each outer walk comes to a Merge whose own walks are done; the ops
  // upstream of it carry every label that reached it, and nothing that only
  // labelled it from a predicate chain.
  struct Case {
    const char* what;
    std::vector<OpDesc> ops;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const std::vector<Case> cases = {
      {"a nest of three conditionals",
       {{"X", "Test", {}}, {"P", "Test", {}}, {"S1", "Switch", {"X", "P"}}, {"T10", "Switch_1", {"S1"}},
        {"T11", "Switch_1", {"S1"}}, {"S2", "Switch", {"T11", "P"}}, {"T20", "Switch_1", {"S2"}},
        {"T21", "Switch_1", {"S2"}}, {"S3", "Switch", {"T21", "P"}}, {"T30", "Switch_1", {"S3"}},
        {"T31", "Switch_1", {"S3"}}, {"A3", "Test", {"T30"}}, {"B3", "Test", {"T31"}}, {"M3", "Merge", {"A3", "B3"}},
        {"A2", "Test", {"T20"}}, {"M2", "Merge", {"A2", "M3"}}, {"A1", "Test", {"T10"}}, {"M1", "Merge", {"A1", "M2"}}},
       {{"B3", "{'M3': [1], 'M2': [1], 'M1': [1]}"},
        {"A3", "{'M3': [-1], 'M2': [1], 'M1': [1]}"},
        {"M3", "{'M2': [1], 'M1': [1]}"},
        {"A2", "{'M2': [-1], 'M1': [1]}"},
        {"S3", "{'M3': [-1, 1], 'M2': [1], 'M1': [1]}"},
        {"P", "{'M3': [-1, 1], 'M2': [-1, 1], 'M1': [-1, 1]}"},
        {"A1", "{'M1': [-1]}"}}},
      {"a Merge both inputs of a later Merge read",
       {{"X", "Test", {}}, {"P", "Test", {}}, {"S", "Switch", {"X", "P"}}, {"T0", "Switch_1", {"S"}},
        {"T1", "Switch_1", {"S"}}, {"A", "Test", {"T0"}}, {"B", "Test", {"T1"}}, {"M", "Merge", {"A", "B"}},
        {"C", "Test", {"M"}}, {"D", "Test", {"M"}}, {"N", "Merge", {"C", "D"}}},
       {{"A", "{'M': [-1], 'N': [-1, 1]}"}, {"M", "{'N': [-1, 1]}"}, {"P", "{'M': [-1, 1], 'N': [-1, 1]}"}}},
      {"a nest whose inner predicate is taken in by a Switch",
       {{"X", "Test", {}}, {"P", "Test", {}}, {"S1", "Switch", {"X", "P"}}, {"T10", "Switch_1", {"S1"}},
        {"T11", "Switch_1", {"S1"}}, {"SP", "Switch", {"P", "P"}}, {"SP0", "Switch_1", {"SP"}},
        {"SP1", "Switch_1", {"SP"}}, {"S2", "Switch", {"T11", "SP1"}}, {"T20", "Switch_1", {"S2"}},
        {"T21", "Switch_1", {"S2"}}, {"A2", "Test", {"T20"}}, {"B2", "Test", {"T21"}}, {"M2", "Merge", {"A2", "B2"}},
        {"A1", "Test", {"T10"}}, {"M1", "Merge", {"A1", "M2"}}},
       {{"B2", "{'M2': [1], 'M1': [1]}"}, {"SP1", "{'M2': [-1, 1], 'M1': [1]}"}, {"T10", "{'M1': [-1]}"},
        {"P", "{'M1': [-1]}"}, {"T11", "{}"}}},
      {"a Merge at the root of a later Switch's predicate",
       {{"X", "Test", {}}, {"P", "Test", {}}, {"S", "Switch", {"X", "P"}}, {"T0", "Switch_1", {"S"}},
        {"T1", "Switch_1", {"S"}}, {"A", "Test", {"T0"}}, {"B", "Test", {"T1"}}, {"M", "Merge", {"A", "B"}},
        {"Q", "Identity", {"M"}}, {"Y", "Test", {}}, {"S2", "Switch", {"Y", "Q"}}, {"U0", "Switch_1", {"S2"}},
        {"U1", "Switch_1", {"S2"}}, {"C", "Test", {"U0"}}, {"D", "Test", {"U1"}}, {"N", "Merge", {"C", "D"}}},
       {{"M", "{'N': [-1, 1]}"}, {"Q", "{'N': [-1, 1]}"}, {"A", "{'M': [-1]}"}, {"P", "{'M': [-1, 1]}"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g = build_graph(c.ops);
    OpsConnectManager m(g.ops);
    m._init_mutex_label();
    expect_labels(m, c.expected);
  }
}

TEST(BranchLabels, InnerSwitchReadingTheOuterCompanion) {
  // Only the walks of M1's input 0 reach S, so P carries one label; T1, read
  // only by the inner Switch, must not be put on T0's side.
  Graph g = build_graph({{"X", "Test", {}}, {"P", "Test", {}}, {"S", "Switch", {"X", "P"}},
                         {"T0", "Switch_1", {"S"}}, {"T1", "Switch_1", {"S"}}, {"Q", "Test", {}},
                         {"S2", "Switch", {"T1", "Q"}}, {"U0", "Switch_1", {"S2"}},
                         {"U1", "Switch_1", {"S2"}}, {"A", "Test", {"T0"}}, {"C", "Test", {"U0"}},
                         {"D", "Test", {"U1"}}, {"M2", "Merge", {"C", "D"}}, {"M1", "Merge", {"A", "M2"}}});
  OpsConnectManager m(g.ops);
  m._init_mutex_label();
  expect_labels(m, {{"P", "{'M1': [-1]}"}, {"T0", "{'M1': [-1]}"}, {"T1", "{}"}});
}

TEST(BranchLabels, MergeInputCounts) {
  {
    Graph g = build_graph({{"A", "Test", {}}, {"B", "Test", {}}, {"C", "Test", {}},
                           {"M", "Merge", {"A", "B", "C"}}});
    OpsConnectManager m(g.ops);
    try {
      m._init_mutex_label();
      FAIL();
    } catch (const CompileError& e) {
      EXPECT_STREQ(e.what(), "[ERROR] Merge input op num must be 2");
    }
    expect_labels(m, {{"A", "{'M': [-1]}"}, {"B", "{'M': [1]}"}, {"C", "{}"}});
  }
  {
    Graph g = build_graph({{"A0", "Test", {}}, {"A", "Test", {"A0"}}, {"M", "Merge", {"A"}}});
    OpsConnectManager m(g.ops);
    m._init_mutex_label();
    expect_labels(m, {{"A0", "{'M': [-1]}"}, {"A", "{'M': [-1]}"}});
  }
}

TEST(BranchLabels, LoopHeadGivesNoLabelsAndSelfInputTerminates) {
  {
    Graph g = build_graph({{"E", "Enter", {}}, {"H", "Merge", {"E", "N"}}, {"K", "Test", {"H"}},
                           {"N", "NextIteration", {"K"}}});
    OpsConnectManager m(g.ops);
    EXPECT_FALSE(m.is_acyclic_merge(dec(m, "H")));
    m._init_mutex_label();
    for (const char* n : {"E", "H", "K", "N"}) EXPECT_EQ(labels(m, n), "{}") << n;
  }
  {
    // An input with the Merge's own index still counts as acyclic; the walk
    // comes back to the Merge and must end.
    Graph g = build_graph({{"A", "Test", {}}, {"M", "Merge", {"A", "M"}}});
    OpsConnectManager m(g.ops);
    EXPECT_TRUE(m.is_acyclic_merge(dec(m, "M")));
    m._init_mutex_label();
    expect_labels(m, {{"A", "{'M': [-1, 1]}"}, {"M", "{'M': [1]}"}});
  }
}

TEST(BranchLabels, ManyConvergingPathsStayFast) {
  // A ladder of 60 diamonds has 2^60 paths from the Merge to the bottom.
  std::vector<OpDesc> descs = {{"d0", "Test", {}}};
  for (int i = 1; i <= 60; ++i) {
    const std::string prev = "d" + std::to_string(i - 1);
    descs.push_back({"l" + std::to_string(i), "Test", {prev}});
    descs.push_back({"r" + std::to_string(i), "Test", {prev}});
    descs.push_back({"d" + std::to_string(i), "Test", {"l" + std::to_string(i), "r" + std::to_string(i)}});
  }
  descs.push_back({"B", "Test", {}});
  descs.push_back({"M", "Merge", {"d60", "B"}});
  Graph g = build_graph(descs);
  OpsConnectManager m(g.ops);
  m._init_mutex_label();
  EXPECT_EQ(labels(m, "d0"), "{'M': [-1]}");
  EXPECT_EQ(labels(m, "l30"), "{'M': [-1]}");
  EXPECT_EQ(labels(m, "B"), "{'M': [1]}");
}

TEST(BranchLabels, NoMergesNoLabels) {
  Graph g = build_graph({{"X", "Test", {}}, {"P", "Test", {}}, {"S", "Switch", {"X", "P"}},
                         {"T0", "Switch_1", {"S"}}, {"T1", "Switch_1", {"S"}}});
  OpsConnectManager m(g.ops);
  m._init_mutex_label();
  for (std::size_t i = 0; i < m.size(); ++i) EXPECT_TRUE(m.at(i).mutex_label().empty());
}

TEST(BranchLabels, LabelsArrivingOutOfOrderKeepOneEntryPerMerge) {
  Graph g = build_graph({{"A", "Test", {}}, {"m0", "Merge", {}}, {"m1", "Merge", {}}, {"m2", "Merge", {}}});
  OpsConnectManager m(g.ops);
  OpConnectDecoration& a = dec(m, "A");
  for (const auto& [merge, branch] : std::vector<std::pair<uint32_t, int>>{{3, 1}, {1, -1}, {3, -1}, {2, 1}, {1, -1}, {3, 1}})
    OpsConnectManager::set_label(a, merge, branch);
  EXPECT_EQ(labels(m, "A"), "{'m0': [-1], 'm1': [1], 'm2': [1, -1]}");
}

TEST(BranchLabels, AThirdLabelForOneMergeFails) {
  // Each case labels A for the Merges in turn (a read in between turns the
  // labels into a map first); the last label is a third one for its Merge.
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, int>> before;
    bool read_first;
    std::pair<uint32_t, int> last;
  };
  const std::vector<Case> cases = {
      {"chained, last Merge", {{1, -1}, {1, 1}}, false, {1, 2}},
      {"map, last Merge", {{1, -1}, {1, 1}}, true, {1, 2}},
      {"map, earlier Merge", {{1, -1}, {1, 1}, {2, 1}}, true, {1, 2}},
  };
  for (const Case& c : cases) {
    Graph g = build_graph({{"A", "Test", {}}, {"m0", "Merge", {}}, {"m1", "Merge", {}}});
    OpsConnectManager m(g.ops);
    OpConnectDecoration& a = dec(m, "A");
    for (const auto& [merge, branch] : c.before) OpsConnectManager::set_label(a, merge, branch);
    if (c.read_first) (void)labels(m, "A");
    const std::string kept = labels(m, "A");
    try {
      OpsConnectManager::set_label(a, c.last.first, c.last.second);
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const CompileError& e) {
      EXPECT_STREQ(e.what(), "[BUG] sequencer: a third label for one Merge") << c.what;
    }
    EXPECT_EQ(labels(m, "A"), kept) << c.what;
  }
  MergeLabels two{-1, 1};
  EXPECT_THROW(two.push_back(-1), CompileError);
  EXPECT_EQ(two, (MergeLabels{-1, 1}));
}

TEST(BranchLabels, PredicateChainsThatLoopFail) {
  // The Switch's predicate is read through two Identity ops that read each
  // other: every walk along that chain fails instead of going round.
  Graph g = build_graph({{"X", "Test", {}}, {"I1", "Identity", {"I2"}}, {"I2", "Identity", {"I1"}},
                         {"S", "Switch", {"X", "I1"}}, {"T0", "Switch_1", {"S"}}, {"T1", "Switch_1", {"S"}},
                         {"A", "Test", {"T0"}}, {"B", "Test", {"T1"}}, {"M", "Merge", {"A", "B"}}});
  OpsConnectManager m(g.ops);
  const std::vector<std::pair<std::string, std::function<void()>>> walks = {
      {"labels", [&] { m._init_mutex_label(); }},
      {"root predicate", [&] { m.get_root_pred(dec(m, "I1")); }},
      {"predicate value", [&] { m.predicate_value(dec(m, "I1")); }},
  };
  for (const auto& [what, walk] : walks) {
    try {
      walk();
      ADD_FAILURE() << what << ": no failure";
    } catch (const CompileError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("[BUG] ", 0), 0u) << what << ": " << e.what();
    }
  }
}

TEST(BranchLabels, LabelsAddedReadAndReplacedInAnyOrderKeepOneSortedEntryPerMerge) {
  // A's labels as the steps leave them: 'l' labels A for the Merge at
  // `merge` (m0 to m3 stand at positions 2 to 5), 'r' reads them, 's'
  // replaces them with {'m1': [-1]}.
  struct Step {
    char what;
    uint32_t merge = 0;
    int branch = 0;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"in list order", {{'l', 2, -1}, {'l', 3, 1}, {'l', 3, -1}, {'l', 5, 1}}, "{'m0': [-1], 'm1': [1, -1], 'm3': [1]}"},
      {"one label twice", {{'l', 3, 1}, {'l', 3, 1}, {'l', 4, -1}, {'l', 4, -1}}, "{'m1': [1], 'm2': [-1]}"},
      {"read in between", {{'l', 2, -1}, {'r'}, {'l', 3, 1}, {'r'}, {'l', 2, 1}, {'l', 5, -1}},
       "{'m0': [-1, 1], 'm1': [1], 'm3': [-1]}"},
      {"an earlier Merge after a later one", {{'l', 4, 1}, {'l', 2, -1}, {'l', 5, -1}, {'l', 4, -1}},
       "{'m0': [-1], 'm2': [1, -1], 'm3': [-1]}"},
      {"back to the last Merge after an earlier one", {{'l', 3, 1}, {'l', 5, 1}, {'l', 2, 1}, {'l', 5, -1}},
       "{'m0': [1], 'm1': [1], 'm3': [1, -1]}"},
      {"replaced, then labelled", {{'l', 2, 1}, {'l', 4, 1}, {'s'}, {'l', 5, -1}, {'l', 3, 1}},
       "{'m1': [-1, 1], 'm3': [-1]}"},
      {"replaced before any label", {{'s'}, {'l', 2, 1}}, "{'m0': [1], 'm1': [-1]}"},
      {"only read", {{'r'}}, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g = build_graph({{"A", "Test", {}}, {"B", "Test", {}}, {"m0", "Merge", {}}, {"m1", "Merge", {}},
                           {"m2", "Merge", {}}, {"m3", "Merge", {}}});
    OpsConnectManager m(g.ops);
    OpConnectDecoration& a = dec(m, "A");
    // B is labelled alongside A, so the two ops' labels interleave.
    for (const Step& s : c.steps) {
      if (s.what == 'l') {
        OpsConnectManager::set_label(a, s.merge, s.branch);
        OpsConnectManager::set_label(dec(m, "B"), s.merge, -s.branch);
      } else if (s.what == 'r') {
        labels(m, "A");
      } else {
        a.set_mutex_label(LabelMap{{3, MergeLabels{-1}}});
      }
    }
    EXPECT_EQ(labels(m, "A"), c.expected);
  }
}

TEST(BranchLabels, ALabelMapStaysWhereItIsWhileOtherOpsAreLabelledAndRead) {
  // o0 to o39, then the Merges M and N: every op is labelled for M, o0's
  // labels are read, then every op is labelled for N and read.
  std::vector<OpDesc> descs;
  for (int i = 0; i < 40; ++i) descs.push_back({"o" + std::to_string(i), "Test", {}});
  descs.push_back({"M", "Merge", {}});
  descs.push_back({"N", "Merge", {}});
  Graph g = build_graph(descs);
  OpsConnectManager m(g.ops);
  for (std::size_t i = 0; i < 40; ++i) OpsConnectManager::set_label(m.at(i), 40, i % 2 == 0 ? -1 : 1);
  const LabelMap& first = std::as_const(m.at(0)).mutex_label();
  for (std::size_t i = 0; i < 40; ++i) {
    OpsConnectManager::set_label(m.at(i), 41, -1);
    labels(m, "o" + std::to_string(i));
  }
  EXPECT_EQ(label_map_text(first, m), "{'M': [-1], 'N': [-1]}");
  EXPECT_EQ(labels(m, "o39"), "{'M': [1], 'N': [-1]}");
  EXPECT_TRUE(m.at(0).is_label_conflicted(m.at(1)));
  EXPECT_FALSE(m.at(0).is_label_conflicted(m.at(2)));
}

TEST(BranchLabels, OpsLabelledAlikeKeepTheirOwnLabelsWhenOneOfThemChanges) {
  // A, B and C start alike; each later label falls on some of them only.
  // Each step: the op, the Merge's position (m0 to m2 stand at 3 to 5) and
  // the branch.
  struct Step {
    const char* op;
    uint32_t merge;
    int branch;
  };
  const std::vector<Step> steps = {{"A", 3, -1}, {"B", 3, -1}, {"C", 3, -1}, {"A", 3, 1}, {"B", 4, 1},
                                   {"C", 3, 1},  {"C", 4, 1},  {"A", 4, 1},  {"A", 3, 1}, {"B", 5, -1}};
  Graph g = build_graph({{"A", "Test", {}}, {"B", "Test", {}}, {"C", "Test", {}}, {"m0", "Merge", {}},
                         {"m1", "Merge", {}}, {"m2", "Merge", {}}});
  OpsConnectManager m(g.ops);
  const std::vector<std::vector<std::pair<std::string, std::string>>> after = {
      {{"A", "{'m0': [-1]}"}, {"B", "{}"}},
      {{"A", "{'m0': [-1]}"}, {"B", "{'m0': [-1]}"}},
      {{"C", "{'m0': [-1]}"}},
      {{"A", "{'m0': [-1, 1]}"}, {"B", "{'m0': [-1]}"}, {"C", "{'m0': [-1]}"}},
      {{"A", "{'m0': [-1, 1]}"}, {"B", "{'m0': [-1], 'm1': [1]}"}, {"C", "{'m0': [-1]}"}},
      {{"A", "{'m0': [-1, 1]}"}, {"C", "{'m0': [-1, 1]}"}},
      {{"A", "{'m0': [-1, 1]}"}, {"C", "{'m0': [-1, 1], 'm1': [1]}"}},
      {{"A", "{'m0': [-1, 1], 'm1': [1]}"}, {"B", "{'m0': [-1], 'm1': [1]}"}},
      {{"A", "{'m0': [-1, 1], 'm1': [1]}"}},
      {{"A", "{'m0': [-1, 1], 'm1': [1]}"}, {"B", "{'m0': [-1], 'm1': [1], 'm2': [-1]}"},
       {"C", "{'m0': [-1, 1], 'm1': [1]}"}},
  };
  // The labels are read only at the end (a read makes a map of them): the
  // steps are replayed on a new manager up to each point.
  for (std::size_t n = 1; n <= steps.size(); ++n) {
    SCOPED_TRACE(n);
    OpsConnectManager fresh(g.ops);
    for (std::size_t k = 0; k < n; ++k) OpsConnectManager::set_label(dec(fresh, steps[k].op), steps[k].merge, steps[k].branch);
    expect_labels(fresh, after[n - 1]);
  }
}

namespace {

// The labels ", 'M<d-1>': [1], ..., 'M0': [1]" of an op inside the true
// branches of the conditionals M0 to M<d-1>.
std::string outer_labels(int d) {
  std::string out;
  for (int i = d - 1; i >= 0; --i) out += ", 'M" + std::to_string(i) + "': [1]";
  return out;
}

}  // namespace

TEST(BranchLabels, DeepNestOfConditionals) {
  // Conditional d (of 40) switches the value on pred_d (P, then the port QT
  // of the Switch Q that takes the predicate into the branch before): S
  // into F and T, and a second Switch R on pred_d whose port RT joins the
  // false branch A (RF is unused, so it takes the anti label). The true
  // branch C reads T and the next conditional's Merge; T is the next
  // conditional's value. Each op at depth d carries a label for every
  // conditional around it, and ops alike share them.
  constexpr int kDepth = 40;
  std::vector<OpDesc> descs = {{"X", "Test", {}}, {"P", "Test", {}}};
  auto n = [](const char* what, int d) { return what + std::to_string(d); };
  std::string value = "X", pred = "P";
  std::vector<std::string> preds;
  for (int d = 0; d < kDepth; ++d) {
    preds.push_back(pred);
    descs.push_back({n("S", d), "Switch", {value, pred}});
    descs.push_back({n("F", d), "Switch_1", {n("S", d)}});
    descs.push_back({n("T", d), "Switch_1", {n("S", d)}});
    descs.push_back({n("R", d), "Switch", {"X", pred}});
    descs.push_back({n("RF", d), "Switch_1", {n("R", d)}});
    descs.push_back({n("RT", d), "Switch_1", {n("R", d)}});
    descs.push_back({n("A", d), "Test", {n("F", d), n("RT", d)}});
    std::vector<std::string> c_inputs = {n("T", d)};
    if (d + 1 < kDepth) c_inputs.push_back(n("M", d + 1));
    descs.push_back({n("C", d), "Test", c_inputs});
    if (d + 1 < kDepth) {
      descs.push_back({n("Q", d), "Switch", {pred, pred}});
      descs.push_back({n("QF", d), "Switch_1", {n("Q", d)}});
      descs.push_back({n("QT", d), "Switch_1", {n("Q", d)}});
      pred = n("QT", d);
    }
    value = n("T", d);
  }
  for (int d = kDepth - 1; d >= 0; --d) descs.push_back({n("M", d), "Merge", {n("A", d), n("C", d)}});
  descs.push_back({"Y", "Test", {"M0"}});
  Graph g = build_graph(descs);
  OpsConnectManager m(g.ops);
  m._init_mutex_label();
  for (int d = 0; d < kDepth; ++d) {
    SCOPED_TRACE(d);
    const std::string own = "'M" + std::to_string(d) + "': ";
    const std::string outer = outer_labels(d);
    for (const char* what : {"F", "R", "RT", "A"}) EXPECT_EQ(labels(m, n(what, d)), "{" + own + "[-1]" + outer + "}") << what;
    for (const char* what : {"T", "C"}) EXPECT_EQ(labels(m, n(what, d)), "{" + own + "[1]" + outer + "}") << what;
    EXPECT_EQ(labels(m, n("S", d)), "{" + own + "[-1, 1]" + outer + "}");
    EXPECT_EQ(labels(m, preds[static_cast<std::size_t>(d)]), "{" + own + "[-1, 1]" + outer + "}");
    EXPECT_EQ(labels(m, n("RF", d)), "{" + own + "[1]}");
    EXPECT_EQ(labels(m, n("M", d)), d == 0 ? "{}" : "{" + outer.substr(2) + "}");
    if (d + 1 < kDepth) {
      EXPECT_EQ(labels(m, n("Q", d)), "{}");
      EXPECT_EQ(labels(m, n("QF", d)), "{}");
    }
  }
  EXPECT_EQ(labels(m, "X"), "{}");
  EXPECT_EQ(labels(m, "Y"), "{}");
  // A39 lies in the true branch of M38, A38 in its false one.
  EXPECT_TRUE(dec(m, "A39").is_label_conflicted(dec(m, "C39")));
  EXPECT_TRUE(dec(m, "A39").is_label_conflicted(dec(m, "A38")));
  EXPECT_FALSE(dec(m, "A39").is_label_conflicted(dec(m, "C38")));
}

TEST(BranchLabels, ManyConditionalsOnOnePredicateTakeTheirAntiLabels) {
  // 100 conditionals in sequence on P, each with a second Switch R on P
  // whose port RT joins the false branch: P carries a label for every one,
  // and each RF takes the branch RT does not.
  constexpr int kCount = 100;
  std::vector<OpDesc> descs = {{"X", "Test", {}}, {"P", "Test", {}}};
  auto n = [](const char* what, int i) { return what + std::to_string(i); };
  std::string value = "X";
  for (int i = 0; i < kCount; ++i) {
    descs.push_back({n("S", i), "Switch", {value, "P"}});
    descs.push_back({n("F", i), "Switch_1", {n("S", i)}});
    descs.push_back({n("T", i), "Switch_1", {n("S", i)}});
    descs.push_back({n("R", i), "Switch", {"X", "P"}});
    descs.push_back({n("RF", i), "Switch_1", {n("R", i)}});
    descs.push_back({n("RT", i), "Switch_1", {n("R", i)}});
    descs.push_back({n("A", i), "Test", {n("F", i), n("RT", i)}});
    descs.push_back({n("C", i), "Test", {n("T", i)}});
    descs.push_back({n("M", i), "Merge", {n("A", i), n("C", i)}});
    value = n("M", i);
  }
  Graph g = build_graph(descs);
  OpsConnectManager m(g.ops);
  m._init_mutex_label();
  std::string all;
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const std::string own = "'M" + std::to_string(i) + "': ";
    EXPECT_EQ(labels(m, n("RF", i)), "{" + own + "[1]}");
    EXPECT_EQ(labels(m, n("RT", i)), "{" + own + "[-1]}");
    EXPECT_EQ(labels(m, n("T", i)), "{" + own + "[1]}");
    all += (i ? ", " : "") + own + "[-1, 1]";
  }
  EXPECT_EQ(labels(m, "P"), "{" + all + "}");
}
