#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "graph.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/families/binary/binary_ops.h"
#include "quarlix/ops/families/control/control_ops.h"

using namespace quarlix;
using namespace qtest;

TEST(Decoration, MirroredLinksKeepLengthAndAbsentEntries) {
  auto outside = new_op("outside");
  Graph g = build_graph({{"a", "Test", {}}, {"b", "Test", {"a", "a"}}});
  connect(outside, g["b"]);
  OpsConnectManager m(g.ops);
  auto& b = dec(m, "b");
  ASSERT_EQ(b.input_ops().size(), 3u);
  EXPECT_EQ(b.input_ops()[0], &dec(m, "a"));
  EXPECT_EQ(b.input_ops()[1], &dec(m, "a"));
  EXPECT_EQ(b.input_ops()[2], nullptr);
  EXPECT_EQ(dec(m, "a").output_ops().size(), 2u);
  EXPECT_EQ(m._get_dec_op(outside.get()), nullptr);
  EXPECT_EQ(m._get_raw_op(&b), g["b"]);
  EXPECT_EQ(b.index(), 2);  // program-order place, not list position
}

TEST(Decoration, AnOpListedTwiceKeepsEveryLinkOnItsFirstDecoration) {
  // The list a, b, a: each entry gets a decoration, and the links of both
  // entries of a are mirrored, in turn, on the first.
  Graph g = build_graph({{"a", "Test", {}}, {"b", "Test", {"a"}}, {"c", "Test", {"b"}}});
  OpList list = {g["a"], g["b"], g["a"], g["c"]};
  OpsConnectManager m(list);
  ASSERT_EQ(m.size(), 4u);
  OpConnectDecoration& first = m.at(0);
  OpConnectDecoration& again = m.at(2);
  EXPECT_EQ(m._get_dec_op(g["a"].get()), &first);
  EXPECT_EQ(&again.raw_op(), &list[2]);
  ASSERT_EQ(first.output_ops().size(), 2u);
  EXPECT_EQ(first.output_ops()[0], &m.at(1));
  EXPECT_EQ(first.output_ops()[1], &m.at(1));
  EXPECT_TRUE(first.input_ops().empty());
  EXPECT_TRUE(again.input_ops().empty());
  EXPECT_TRUE(again.output_ops().empty());
  ASSERT_EQ(m.at(1).input_ops().size(), 1u);
  EXPECT_EQ(m.at(1).input_ops()[0], &first);
  ASSERT_EQ(m.at(1).output_ops().size(), 1u);
  EXPECT_EQ(m.at(1).output_ops()[0], &m.at(3));
  EXPECT_EQ(m.at(3).input_ops()[0], &m.at(1));
}

TEST(Decoration, ManagersOverOtherListsOfTheSameOpsFindTheirOwnPositions) {
  // Every manager notes positions in the ops themselves; one made later
  // overwrites them. The older managers must still find each op's first
  // entry in their own list, and nothing for an op their list lacks, even
  // where the newer note points at another entry of the same op (b in
  // `repeated` after `late` noted b at 2).
  Graph g = build_graph({{"a", "Test", {}}, {"b", "Test", {"a"}}, {"c", "Test", {"b"}}, {"x", "Test", {}}});
  const OpList plain = {g["a"], g["b"], g["c"]};
  const OpList repeated = {g["b"], g["a"], g["b"], g["x"]};
  const OpList late = {g["c"], g["a"], g["b"]};
  OpsConnectManager m1(plain);
  OpsConnectManager m2(repeated);
  OpsConnectManager m3(late);
  struct Case {
    const OpsConnectManager* m;
    const char* op;
    int pos;  // -1: not listed
  };
  const std::vector<Case> cases = {
      {&m1, "a", 0}, {&m1, "b", 1}, {&m1, "c", 2}, {&m1, "x", -1},
      {&m2, "b", 0}, {&m2, "a", 1}, {&m2, "c", -1}, {&m2, "x", 3},
      {&m3, "c", 0}, {&m3, "a", 1}, {&m3, "b", 2}, {&m3, "x", -1},
  };
  for (const Case& c : cases) {
    const OpDecorationBase* found = c.m->_get_dec_op(g[c.op].get());
    EXPECT_EQ(found, c.pos < 0 ? nullptr : &c.m->at(static_cast<std::size_t>(c.pos)))
        << c.op << " in the list of manager " << (c.m == &m1 ? 1 : c.m == &m2 ? 2 : 3);
  }
  // Links were mirrored while each manager's notes held.
  ASSERT_EQ(m1.at(1).input_ops().size(), 1u);
  EXPECT_EQ(m1.at(1).input_ops()[0], &m1.at(0));
  ASSERT_EQ(m2.at(0).input_ops().size(), 2u);
  EXPECT_EQ(m2.at(0).input_ops()[0], &m2.at(1));
  EXPECT_EQ(m2.at(0).output_ops()[0], nullptr);
  EXPECT_EQ(m3.at(2).output_ops()[0], &m3.at(0));
}

// Long lists: the links of an op that stands far from the ops it links to,
// before or after it, in lists with and without repeats, after another
// manager noted other positions, with links to unlisted ops and empty links.
// Every link must lead to the first entry of its op (null: none), every
// entry of a repeated op on its first decoration.
TEST(Decoration, LinksOfLongListsLeadToTheFirstEntryOfTheirOps) {
  constexpr int kOps = 120;
  auto make_graph = [] {
    std::vector<OpDesc> descs;
    for (int k = 0; k < kOps; ++k) {
      std::vector<std::string> ins;
      if (k > 0) ins.push_back("o" + std::to_string(k - 1));
      if (k >= 60) ins.push_back("o" + std::to_string(k - 60));
      if (k == 7) ins.push_back("o" + std::to_string(kOps - 1));
      if (k == 30) ins.push_back("o35");
      descs.push_back({"o" + std::to_string(k), "Test", ins});
    }
    Graph g = build_graph(descs);
    connect(new_op("unlisted"), g["o50"]);
    g["o90"]->input_ops().push_back(quarlix::OpPtr());
    return g;
  };
  struct Case {
    const char* name;
    // The list, from the graph's ops in program order.
    std::function<OpList(const OpList&)> list;
    // Whether a manager over the reversed list is made first.
    bool noted_before;
  };
  auto reversed = [](const OpList& ops) { return OpList(ops.rbegin(), ops.rend()); };
  const std::vector<Case> cases = {
      {"in order", [](const OpList& ops) { return ops; }, false},
      {"in order, after other notes", [](const OpList& ops) { return ops; }, true},
      {"reversed", reversed, false},
      {"every other op left out", [](const OpList& ops) {
         OpList out;
         for (std::size_t k = 0; k < ops.size(); k += 2) out.push_back(ops[k]);
         return out;
       }, true},
      {"an op listed again far after its entry", [](const OpList& ops) {
         OpList out = ops;
         out.insert(out.begin() + 100, ops[3]);
         return out;
       }, false},
      {"an op listed again right after its entry, late in the list", [](const OpList& ops) {
         OpList out = ops;
         out.insert(out.begin() + 101, ops[100]);
         return out;
       }, true},
  };
  for (const Case& c : cases) {
    Graph g = make_graph();
    const OpList list = c.list(g.ops);
    const OpList other = reversed(list);
    std::optional<OpsConnectManager> before;
    if (c.noted_before) before.emplace(other);
    OpsConnectManager m(list);
    ASSERT_EQ(m.size(), list.size()) << c.name;
    auto first = [&](const quarlix::OpPtr& x) -> OpDecorationBase* {
      for (std::size_t k = 0; x && k < list.size(); ++k)
        if (list[k] == x) return &m.at(k);
      return nullptr;
    };
    for (std::size_t i = 0; i < list.size(); ++i) {
      const OpDecorationBase& d = m.at(i);
      const std::size_t entries = first(list[i]) == &d ? std::count(list.begin(), list.end(), list[i]) : 0;
      std::vector<OpDecorationBase*> ins, outs;
      for (std::size_t e = 0; e < entries; ++e) {
        for (const auto& x : list[i]->input_ops()) ins.push_back(first(x));
        for (const auto& x : list[i]->output_ops()) outs.push_back(first(x));
      }
      EXPECT_EQ(std::vector<OpDecorationBase*>(d.input_ops().begin(), d.input_ops().end()), ins)
          << c.name << ": inputs of entry " << i << " (" << list[i]->name() << ")";
      EXPECT_EQ(std::vector<OpDecorationBase*>(d.output_ops().begin(), d.output_ops().end()), outs)
          << c.name << ": outputs of entry " << i << " (" << list[i]->name() << ")";
    }
  }
}

// A manager made for another order of the ops of an earlier manager's list
// takes the links and kinds from that manager: it must hold what a manager
// made anew for the order holds (every link by position, null where the op
// is not listed, every kind), find each op at its position, and fall back
// to reading the ops when the earlier list held an op twice or the order is
// no reordering of it.
TEST(Decoration, AManagerForAnotherOrderMirrorsWhatANewOneDoes) {
  auto outside = new_op("outside");
  Graph g = build_graph({{"p", "Test", {}},
                         {"x", "Test", {}},
                         {"sw", "Switch", {"x", "p"}},
                         {"t", "Identity", {"sw"}},
                         {"f", "Test", {"sw", "sw"}},
                         {"m", "Merge", {"t", "f"}},
                         {"e", "Exit", {"m"}},
                         {"z", "Test", {"e", "x"}}});
  connect(outside, g["f"]);
  g["z"]->input_ops().push_back(quarlix::OpPtr());
  struct Case {
    const char* name;
    OpList first;                 // the earlier manager's list
    std::vector<uint32_t> order;  // position there of the op now at each position
  };
  const OpList& ops = g.ops;
  const std::vector<Case> cases = {
      {"the same order", ops, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"reversed", ops, {7, 6, 5, 4, 3, 2, 1, 0}},
      {"the branches swapped", ops, {1, 0, 2, 4, 3, 5, 7, 6}},
      {"an op listed twice before", {ops[0], ops[1], ops[2], ops[3], ops[4], ops[5], ops[6], ops[2]},
       {7, 1, 0, 3, 4, 5, 6, 2}},
      {"an order that repeats a position", ops, {0, 1, 2, 3, 4, 5, 6, 6}},
      {"an order past the list", ops, {0, 1, 2, 3, 4, 5, 6, 8}},
      {"an order of another length", ops, {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    // The new list: the ops of the earlier one in the order given (a
    // position the order does not name takes the op there).
    OpList list;
    for (std::size_t k = 0; k < ops.size(); ++k)
      list.push_back(k < c.order.size() && c.order[k] < c.first.size() ? c.first[c.order[k]] : ops[k]);
    const OpsConnectManager first(c.first);
    const OpsConnectManager anew(list);
    const OpsConnectManager m(list, first, c.order);
    ASSERT_EQ(m.size(), anew.size()) << c.name;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const OpConnectDecoration& mine = m.at(i);
      const OpConnectDecoration& theirs = anew.at(i);
      EXPECT_EQ(mine.kind(), theirs.kind()) << c.name << ": entry " << i;
      std::vector<std::size_t> mine_links, their_links;
      for (const auto* side : {&mine, &theirs}) {
        auto& out = side == &mine ? mine_links : their_links;
        for (OpDecorationBase* d : side->input_ops()) out.push_back(d ? d->pos() : SIZE_MAX);
        out.push_back(SIZE_MAX - 1);
        for (OpDecorationBase* d : side->output_ops()) out.push_back(d ? d->pos() : SIZE_MAX);
      }
      EXPECT_EQ(mine_links, their_links) << c.name << ": links of entry " << i << " (" << list[i]->name() << ")";
      EXPECT_EQ(m._get_dec_op(list[i].get()), &m.at(std::find(list.begin(), list.end(), list[i]) - list.begin()))
          << c.name << ": " << list[i]->name();
    }
    EXPECT_TRUE(m.positions_noted()) << c.name;
    EXPECT_EQ(m.switches(), anew.switches()) << c.name;
    EXPECT_EQ(m._get_dec_op(outside.get()), nullptr) << c.name;
  }
}

TEST(Decoration, LabelConflicts) {
  struct Case {
    LabelMap a, b;
    bool conflict;
  };
  // Labels for the Merges m and n, at positions 2 and 3.
  constexpr uint32_t M = 2, N = 3;
  const std::vector<Case> cases = {
      {{{M, {-1}}}, {{M, {1}}}, true},
      {{{M, {-1}}}, {{M, {-1, 1}}}, false},
      {{{M, {-1}}}, {{M, {-1}}}, false},
      {{{M, {-1}}}, {{N, {1}}}, false},
      {{{M, {-1}}, {N, {1}}}, {{M, {-1}}, {N, {-1}}}, true},
      {{{M, {-1}}, {N, {1}}}, {{N, {-1}}}, true},
      {{}, {{M, {1}}}, false},
  };
  Graph g = build_graph({{"a", "Test", {}}, {"b", "Test", {}}, {"m", "Merge", {}}, {"n", "Merge", {}}});
  OpsConnectManager m(g.ops);
  auto& a = dec(m, "a");
  auto& b = dec(m, "b");
  for (const auto& c : cases) {
    a.set_mutex_label(c.a);
    b.set_mutex_label(c.b);
    EXPECT_EQ(a.is_label_conflicted(b), c.conflict) << label_map_text(c.a, m) << label_map_text(c.b, m);
    EXPECT_EQ(b.is_label_conflicted(a), c.conflict);
  }
}

TEST(Decoration, WriteBackChase) {
  // a (command) -> b (none) -> c (command); d (none) is never called; e
  // (command) -> switch s (none, branch 1) -> its second output u1 (none)
  // -> v (command); f -> absent; s2, a Switch with a command, is its own next.
  Graph g = build_graph({{"a", "Test", {}}, {"b", "Test", {}}, {"c", "Test", {}},
                         {"d", "Test", {}}, {"e", "Test", {}}, {"s", "Switch", {}},
                         {"u0", "Switch_1", {"s"}}, {"u1", "Switch_1", {"s"}}, {"v", "Test", {}},
                         {"f", "Test", {}}, {"s2", "Switch", {}}});
  for (const char* n : {"a", "c", "e", "v", "f", "s2"}) g[n]->_tail_cmd_offset = 8;
  g["s"]->rare_made()._extra_attr["condition_branch"] = Value(1);
  OpsConnectManager m(g.ops);
  auto link = [&](const char* from, const char* to) {
    dec(m, from).set_next_exec_op(to ? &dec(m, to) : nullptr);
  };
  link("a", "b");
  link("b", "c");
  link("d", "c");
  link("e", "s");
  link("u1", "v");
  link("f", nullptr);
  link("s2", "s2");
  for (std::size_t i = 0; i < m.size(); ++i) m.at(i).set_raw_op();
  EXPECT_EQ(g["a"]->linked_to, g["c"]);
  EXPECT_EQ(g["d"]->link_calls, 0);
  EXPECT_EQ(g["e"]->linked_to, g["v"]);
  EXPECT_EQ(g["f"]->link_calls, 1);
  EXPECT_EQ(g["f"]->linked_to, nullptr);
  EXPECT_EQ(g["s2"]->linked_to, g["s2"]);

  // A chase that reaches a decoration without a next op, or an output
  // outside the op list, ends with none.
  link("e", "b");
  link("b", nullptr);
  dec(m, "e").set_raw_op();
  EXPECT_EQ(g["e"]->link_calls, 2);
  EXPECT_EQ(g["e"]->linked_to, nullptr);
  dec(m, "s").output_ops()[1] = nullptr;
  link("e", "s");
  dec(m, "e").set_raw_op();
  EXPECT_EQ(g["e"]->linked_to, nullptr);
}

TEST(Decoration, ChaseThatLoopsFails) {
  Graph g = build_graph({{"a", "Test", {}}, {"b", "Test", {}}, {"c", "Test", {}}});
  g["a"]->_tail_cmd_offset = 0;
  OpsConnectManager m(g.ops);
  dec(m, "a").set_next_exec_op(&dec(m, "b"));
  dec(m, "b").set_next_exec_op(&dec(m, "c"));
  dec(m, "c").set_next_exec_op(&dec(m, "b"));
  try {
    dec(m, "a").set_raw_op();
    FAIL();
  } catch (const CompileError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("[BUG] next exec op chase loops", 0), 0u) << e.what();
  }
  EXPECT_EQ(g["a"]->link_calls, 0);
}

TEST(Decoration, TextForm) {
  std::vector<OpDesc> descs;
  for (int i = 0; i < 10; ++i) descs.push_back({"o" + std::to_string(i), "Test", {}});
  descs[3].name = "cond/Merge";
  descs[4].name = "a";
  descs[5].name = "it's";
  descs[7].name = "add_1";
  descs[9].name = "mul";
  Graph g = build_graph(descs);
  OpsConnectManager m(g.ops);
  // The ids are program positions, which ops made by earlier tests in the
  // same process push along: the text is checked against the ops' own ids.
  auto id = [&g](const std::string& name) { return std::to_string(g[name]->op_id()); };
  EXPECT_EQ(g["add_1"]->op_id() - g["o0"]->op_id(), 7);
  auto& add = dec(m, "add_1");
  add.set_next_exec_op(&dec(m, "mul"));
  add.mutex_label().push_back({3, {-1}});
  EXPECT_EQ(add.str(), "add_1 " + id("add_1") + " -> mul " + id("mul") + "\n{'cond/Merge': [-1]}\n");
  auto& o0 = dec(m, "o0");
  EXPECT_EQ(o0.str(), "o0 " + id("o0") + " -> None\n{}\n");
  o0.mutex_label().push_back({4, {-1, 1}});
  o0.mutex_label().push_back({5, {1}});
  EXPECT_EQ(o0.str(), "o0 " + id("o0") + " -> None\n{'a': [-1, 1], \"it's\": [1]}\n");
}

TEST(Decoration, KindIsReadFromTheWholeType) {
  using Kind = OpConnectDecoration::Kind;
  const std::vector<std::pair<std::string, Kind>> cases = {
      {"Switch", Kind::Switch},
      {"Switch_1", Kind::SwitchPort},
      {"Merge", Kind::Merge},
      {"Merge_1", Kind::MergePort},
      {"Identity", Kind::Identity},
      {"NextIteration", Kind::NextIteration},
      {"Exit", Kind::Exit},
      {"LoopWait", Kind::LoopWait},
      {"Enter", Kind::Enter},
      {"LoopCond", Kind::LoopCond},
      {"StopGradient", Kind::StopGradient},
      {"Div_1", Kind::DivReciprocal},
      // Types that share a length or a beginning with one of them.
      {"Switch_2", Kind::Other},
      {"Switch_", Kind::Other},
      {"Merge_2", Kind::Other},
      {"Exit_1", Kind::Other},
      {"Exi", Kind::Other},
      {"Div_2", Kind::Other},
      {"Enters", Kind::Other},
      {"LoopCone", Kind::Other},
      {"LoopWai", Kind::Other},
      {"Identit", Kind::Other},
      {"identity", Kind::Other},
      {"StopGradients", Kind::Other},
      {"NextIteratio", Kind::Other},
      {"Test", Kind::Other},
      {"", Kind::Other},
  };
  for (const auto& [type, kind] : cases) {
    Graph g = build_graph({{"a", type, {}}});
    OpsConnectManager m(g.ops);
    EXPECT_EQ(m.at(0).kind(), kind) << '"' << type << '"';
  }
}

// The ops the op families make are told apart by the types their classes
// set: a class whose type strayed from the name the sequencer reads would
// be of kind Other, and its loops and conditionals sequenced wrongly.
TEST(Decoration, KindOfTheOpsOfEachClass) {
  using Kind = OpConnectDecoration::Kind;
  AttrMap attrs;
  // (An Exit belongs to the Enter of its frame made before it.)
  const std::vector<std::pair<OpPtr, Kind>> cases = {
      {make_op_of<OpsSwitch>("kinds/sw", &attrs), Kind::Switch},
      {make_op_of<OpsSwitch_1>("kinds/sw:1", &attrs), Kind::SwitchPort},
      {make_op_of<OpsMerge>("kinds/m", &attrs), Kind::Merge},
      {make_op_of<OpsMerge_1>("kinds/m_flag", &attrs), Kind::MergePort},
      {make_op_of<OpsIdentity>("kinds/id", &attrs), Kind::Identity},
      {make_op_of<OpsEnter>("kinds/enter", &attrs), Kind::Enter},
      {make_op_of<OpsExit>("kinds/exit", &attrs), Kind::Exit},
      {make_op_of<OpsNextIteration>("kinds/next", &attrs), Kind::NextIteration},
      {make_op_of<OpsLoopCond>("kinds/cond", &attrs), Kind::LoopCond},
      {make_op_of<OpsLoopWait>("kinds/wait", &attrs), Kind::LoopWait},
      {make_op_of<OpsStopGradient>("kinds/stop", &attrs), Kind::StopGradient},
      {make_op_of<OpsDiv_1>("kinds/div_1", &attrs), Kind::DivReciprocal},
      // Their neighbours are none of them.
      {make_op_of<OpsDiv_2>("kinds/div_2", &attrs), Kind::Other},
      {make_op_of<OpsTensorArrayV3_1>("kinds/ta:1", &attrs), Kind::Other},
  };
  OpList list;
  for (const auto& [op, kind] : cases) list.push_back(op);
  OpsConnectManager m(list);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(m.at(i).kind(), cases[i].second) << list[i]->type();
}
