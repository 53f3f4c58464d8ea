// The block layout on deep nests of while loops, each body holding a
// conditional on one of its values (and now and then a second one on the
// same value): an op deep in such a nest is placed by as many gates as the
// nest is deep, which the layout looks up rather than goes through at every
// level; sanitizer builds work each lookup out the general way as well and
// fail where the two differ. Each loop's Exit is listed right after its
// Switch, so every level of the nest is reordered. The same loops also
// stand in sequence, hundreds of them: the layout's tables, kept from level
// to level, hold the long top level first and then each small body, which
// must see only what stands in it.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "graph.h"
#include "quarlix/core/errors.h"

using namespace quarlix;
using namespace qtest;

namespace {

class DeepNest {
 public:
  // `in_sequence` nests one after the other, each on the one before's value.
  DeepNest(int depth, int second_cond_every, int in_sequence = 1)
      : _depth(depth), _every(second_cond_every), _in_sequence(in_sequence) {}

  std::vector<OpDesc> make() {
    _ops = {{"X", "Test", {}}, {"W", "Test", {}}};
    std::string out = "X";
    for (int k = 0; k < _in_sequence; ++k) out = loop(0, out, "W");
    _ops.push_back({"Y", "Test", {out}});
    return _ops;
  }

 private:
  std::string fresh(const char* prefix) { return prefix + std::to_string(_next++); }

  std::string cond(const std::string& value, const std::string& pred, const std::string& w) {
    const std::string sw = fresh("S"), f = fresh("F"), t = fresh("T"), a = fresh("a"), b = fresh("b");
    const std::string merge = fresh("M");
    _ops.push_back({sw, "Switch", {value, pred}});
    _ops.push_back({f, "Switch_1", {sw}});
    _ops.push_back({t, "Switch_1", {sw}});
    _ops.push_back({a, "Test", {f}});
    _ops.push_back({b, "Test", {t, w}});
    _ops.push_back({merge, "Merge", {a, b}});
    return merge;
  }

  // Loop `level` of the nest on `value`, `w` taken in; its Exit.
  std::string loop(int level, const std::string& value, const std::string& w) {
    const std::string enter = fresh("E"), we = fresh("E"), merge = fresh("M"), next = fresh("N");
    const std::string less = fresh("c"), lc = fresh("L"), sw = fresh("S"), t0 = fresh("T"), t1 = fresh("T");
    const std::string exit = fresh("Q");
    _ops.push_back({enter, "Enter", {value}});
    _ops.push_back({we, "Enter", {w}});
    _ops.push_back({merge, "Merge", {enter, next}});
    _ops.push_back({less, "Test", {merge}});
    _ops.push_back({lc, "LoopCond", {less}});
    _ops.push_back({sw, "Switch", {merge, lc}});
    _ops.push_back({t0, "Switch_1", {sw}});
    _ops.push_back({t1, "Switch_1", {sw}});
    // (Listed early: the layout puts it after its loop.)
    _ops.push_back({exit, "Exit", {t0}});
    const std::string body = fresh("I");
    _ops.push_back({body, "Identity", {t1}});
    std::string v = fresh("c");
    _ops.push_back({v, "Test", {body, we}});
    const std::string pred = fresh("p");
    _ops.push_back({pred, "Test", {v}});
    if (level + 1 < _depth) v = loop(level + 1, v, we);
    v = cond(v, pred, we);
    if (_every != 0 && level % _every == 0) v = cond(v, pred, we);
    _ops.push_back({next, "NextIteration", {v}});
    return exit;
  }

  int _depth, _every, _in_sequence, _next = 0;
  std::vector<OpDesc> _ops;
};

// Lays `descs` out and checks the order: each op after the ops it reads
// (back edges aside), each loop's Exit after its body, `loops` loops, the
// list reordered.
void expect_laid_out_by_blocks(const std::vector<OpDesc>& descs, int loops) {
  Graph g = build_graph(descs);
  OpsConnectManager m(g.ops);
  m._init_gates();
  std::vector<std::string> order;
  // (Sanitizer builds fail with "[BUG] ..." where a lookup differs from
  // the general way.)
  for (uint32_t i : block_layout(m)) order.push_back(m.item(i).name());
  ASSERT_EQ(order.size(), descs.size());
  std::map<std::string, std::size_t> at;
  for (std::size_t k = 0; k < order.size(); ++k) at[order[k]] = k;
  for (const OpDesc& d : descs)
    for (const std::string& in : d.inputs)
      if (in[0] != 'N') {
        EXPECT_LT(at.at(in), at.at(d.name)) << d.name << " reads " << in;
      }
  // Each loop's Exit after its body: after its NextIteration, which the
  // Merge its Switch reads takes (Exit <- port <- Switch <- Merge).
  std::map<std::string, const OpDesc*> by_name;
  for (const OpDesc& d : descs) by_name[d.name] = &d;
  int exits = 0;
  for (const OpDesc& d : descs) {
    if (d.type != "Exit") continue;
    ++exits;
    const OpDesc& merge = *by_name.at(by_name.at(by_name.at(d.inputs[0])->inputs[0])->inputs[0]);
    ASSERT_EQ(merge.type, "Merge");
    EXPECT_GT(at.at(d.name), at.at(merge.inputs[1])) << d.name;
  }
  EXPECT_EQ(exits, loops);
  EXPECT_NE(order, [&] {
    std::vector<std::string> listed;
    for (const OpDesc& d : descs) listed.push_back(d.name);
    return listed;
  }());
}

}  // namespace

TEST(BlockLayoutDeep, DeepNestsAreLaidOutWithEachLoopsExitAfterIt) {
  struct Case {
    int depth, second_cond_every;
  };
  for (const Case c : {Case{3, 0}, Case{12, 0}, Case{24, 0}, Case{16, 3}, Case{24, 1}}) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + ", second conditional every " +
                 std::to_string(c.second_cond_every));
    expect_laid_out_by_blocks(DeepNest(c.depth, c.second_cond_every).make(), c.depth);
  }
}

TEST(BlockLayoutDeep, LoopsInSequenceEachHoldingConditionalsAreLaidOutLoopByLoop) {
  struct Case {
    int depth, second_cond_every, in_sequence;
  };
  // Single loops, some with a second conditional; nests of two and three.
  for (const Case c : {Case{1, 0, 300}, Case{1, 1, 200}, Case{2, 2, 100}, Case{3, 1, 60}}) {
    SCOPED_TRACE(std::to_string(c.in_sequence) + " nests " + std::to_string(c.depth) +
                 " deep in sequence, second conditional every " + std::to_string(c.second_cond_every));
    expect_laid_out_by_blocks(DeepNest(c.depth, c.second_cond_every, c.in_sequence).make(),
                              c.depth * c.in_sequence);
  }
}
