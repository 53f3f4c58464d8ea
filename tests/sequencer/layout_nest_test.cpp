// The block layout on nests of loops and conditionals whose bodies hold
// chains of plain ops: the layout takes such a chain as a whole wherever
// it can, and sanitizer builds lay every list out op by op as well and fail
// when the two differ. Random nests reach the chains that stay whole, that
// are taken apart (in no block, beside a conditional's Switches, with a
// choice of blocks) and that are refused. Every order laid out, in any
// build, runs each op after the ops it reads (back edges aside).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "graph.h"
#include "random_graphs.h"
#include "quarlix/core/errors.h"

using namespace quarlix;
using namespace qtest;

namespace {

// Random nests: a loop (one or two variables, an invariant taken in) whose
// body runs a chain on its variable, a conditional on a value of the body
// with a chain in one branch, a loop nested in it, and a chain on the
// conditional's result; now and then a chain reads an op from further out
// or another conditional on the same value, and parts of the list come in
// another order their producers allow.
// Never made: conditionals outside every loop beside the nest, loops in a
// loop's condition, Switches with a LoopWait.
class RandomNest : RandomPicks {
 public:
  explicit RandomNest(uint32_t seed) : RandomPicks(seed) {}

  std::vector<OpDesc> make() {
    _ops = {{"X", "Test", {}}, {"W", "Test", {}}};
    _back.clear();
    _next = 0;
    const std::string out = loop(1 + pick(4), "X", "W");
    _ops.push_back({"Y", "Test", {out}});
    if (chance(30)) shuffle(static_cast<std::size_t>(pick(static_cast<int>(_ops.size()))), _ops.size());
    return _ops;
  }

 private:

  // A chain of `len` plain ops from `from`, each reading the one before it
  // (and now and then `also`); its last value.
  std::string chain(std::string from, int len, const std::string& also) {
    for (int k = 0; k < len; ++k) {
      std::vector<std::string> in{from};
      if (!also.empty() && chance(40)) in.push_back(also);
      from = fresh("c");
      _ops.push_back({from, "Test", in});
    }
    return from;
  }

  // A conditional on `pred` taking `value` in, a chain on its true port;
  // its Merge.
  std::string cond(const std::string& value, const std::string& pred, const std::string& also) {
    const std::string sw = fresh("S");
    const std::string f = fresh("F"), t = fresh("T");
    _ops.push_back({sw, "Switch", {value, pred}});
    _ops.push_back({f, "Switch_1", {sw}});
    _ops.push_back({t, "Switch_1", {sw}});
    const std::string neg = fresh("n");
    _ops.push_back({neg, "Test", {f}});
    const std::string tv = chain(t, pick(4), also);
    const std::string merge = fresh("M");
    _ops.push_back({merge, "Merge", {neg, tv}});
    return merge;
  }

  // A loop `depth` deep on `value`, `w` taken in; its Exit.
  std::string loop(int depth, const std::string& value, const std::string& w) {
    const std::size_t first = _ops.size();
    const int vars = 1 + pick(2);
    std::vector<std::string> enters, merges, nexts, ports[2];
    for (int v = 0; v < vars; ++v) {
      enters.push_back(fresh("E"));
      _ops.push_back({enters.back(), "Enter", {value}});
    }
    const std::string we = fresh("E");
    _ops.push_back({we, "Enter", {w}});
    for (int v = 0; v < vars; ++v) {
      merges.push_back(fresh("M"));
      nexts.push_back(fresh("N"));
      _back.insert(nexts.back());
      _ops.push_back({merges.back(), "Merge", {enters[static_cast<std::size_t>(v)], nexts.back()}});
    }
    const std::string less = fresh("c"), lc = fresh("L");
    _ops.push_back({less, "Test", {merges[0]}});
    _ops.push_back({lc, "LoopCond", {less}});
    for (int v = 0; v < vars; ++v) {
      const std::string sw = fresh("S");
      _ops.push_back({sw, "Switch", {merges[static_cast<std::size_t>(v)], lc}});
      for (int k = 0; k < 2; ++k) {
        ports[k].push_back(fresh("T"));
        _ops.push_back({ports[k].back(), "Switch_1", {sw}});
      }
    }
    const std::string body = fresh("I");
    _ops.push_back({body, "Identity", {ports[1][0]}});
    // Now and then an op further out read straight, not taken in.
    const std::string also = chance(8) ? "X" : we;
    std::string value_in = chain(body, pick(5), also);
    const std::string pred = fresh("p");
    _ops.push_back({pred, "Test", {value_in}});
    if (depth > 1) value_in = loop(depth - 1, value_in, we);
    value_in = cond(value_in, pred, we);
    // Another conditional on the same value, now and then.
    if (chance(15)) value_in = cond(value_in, pred, we);
    value_in = chain(value_in, pick(5), we);
    for (int v = 0; v < vars; ++v)
      _ops.push_back({nexts[static_cast<std::size_t>(v)], "NextIteration",
                      {v == 0 ? value_in : ports[1][static_cast<std::size_t>(v)]}});
    const std::string exit = fresh("Q");
    _ops.push_back({exit, "Exit", {ports[0][0]}});
    if (chance(10)) shuffle(first, _ops.size());
    return exit;
  }

  // The ops from `first` to `end` in a random order their producers among
  // them allow (a loop's back edges aside).
  void shuffle(std::size_t first, std::size_t end) {
    std::set<std::string> inside;
    for (std::size_t i = first; i < end; ++i) inside.insert(_ops[i].name);
    std::vector<OpDesc> left(_ops.begin() + static_cast<std::ptrdiff_t>(first),
                             _ops.begin() + static_cast<std::ptrdiff_t>(end));
    std::set<std::string> placed;
    for (std::size_t at = first; at < end; ++at) {
      std::vector<std::size_t> ready;
      for (std::size_t i = 0; i < left.size(); ++i) {
        bool ok = true;
        for (const std::string& in : left[i].inputs)
          ok = ok && (!inside.count(in) || placed.count(in) || _back.count(in));
        if (ok) ready.push_back(i);
      }
      const std::size_t i = ready[static_cast<std::size_t>(pick(static_cast<int>(ready.size())))];
      placed.insert(left[i].name);
      _ops[at] = left[i];
      left.erase(left.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  std::vector<OpDesc> _ops;
  std::set<std::string> _back;
};

// The layout of `descs` by name, or its refusal.
struct Laid {
  std::vector<std::string> order;
  std::string refused;
};
std::optional<Laid> lay_out(const std::vector<OpDesc>& descs) {
  Graph g = build_graph(descs);
  OpsConnectManager m(g.ops);
  try {
    m._init_gates();
  } catch (const CompileError&) {
    return std::nullopt;
  }
  Laid laid;
  try {
    for (uint32_t i : block_layout(m)) laid.order.push_back(m.item(i).name());
  } catch (const CompileError& e) {
    laid.refused = e.what();
  }
  return laid;
}

}  // namespace

TEST(BlockLayoutNest, RandomNestsOfChainsAreLaidOutAsTheirOpsOneByOne) {
  int kept = 0, moved = 0, refused = 0;
  for (uint32_t seed = 0; seed < 1500; ++seed) {
    SCOPED_TRACE(seed);
    const std::vector<OpDesc> descs = RandomNest(seed).make();
    const std::optional<Laid> laid = lay_out(descs);
    if (!laid) continue;
    // (Sanitizer builds fail with "[BUG] ..." where the chains taken whole
    // give another order or refusal than the ops one by one.)
    EXPECT_EQ(laid->refused.rfind("[BUG]", 0), std::string::npos) << laid->refused;
    if (!laid->refused.empty()) {
      ++refused;
      continue;
    }
    ASSERT_EQ(laid->order.size(), descs.size());
    std::map<std::string, std::size_t> at;
    for (std::size_t k = 0; k < laid->order.size(); ++k) at[laid->order[k]] = k;
    std::set<std::string> back_edges;
    for (const OpDesc& d : descs)
      if (d.type == "NextIteration") back_edges.insert(d.name);
    for (const OpDesc& d : descs)
      for (const std::string& in : d.inputs)
        if (!back_edges.count(in)) {
          ASSERT_LT(at.at(in), at.at(d.name)) << d.name << " reads " << in;
        }
    bool same = true;
    for (std::size_t k = 0; k < descs.size(); ++k) same = same && laid->order[k] == descs[k].name;
    ++(same ? kept : moved);
  }
  // The nests reach every side.
  EXPECT_GT(kept, 100);
  EXPECT_GT(moved, 100);
  EXPECT_GT(refused, 20);
}
