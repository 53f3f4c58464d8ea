// The gates carried over to another order of the same ops (take_gates)
// against the gates worked out anew for that order, over many orders: the
// control-flow fixtures (as the sequencer sees them: a Switch's two ports
// as ops of their own, with and without a LoopWait before each Switch), the
// random graphs of conditionals and loops, small graphs of the bench
// families' forms and loops as TensorFlow lists them (the Enter of the
// limit after the head Merges). From random orders their producers allow, each is
// carried to another such order and to the order block layout gives it;
// whenever take_gates takes the gates, they are those a new sequencer works
// out: every op's map as a set and in order, every map's number and
// whether it never runs, the loop bodies, the loops, the head Merges'
// groups and the Merges no map expresses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "graph.h"
#include "quarlix/core/errors.h"
#include "random_graphs.h"
#include "test_helper.h"

using namespace quarlix;
using namespace qtest;

namespace {

// A node of a graph as a model holds it: inputs "name", "name:k" (output
// k) or "^name" (runs after it).
struct Node {
  std::string name, op;
  std::vector<std::string> inputs;
};

// The nodes of a fixture's text (the fields name, op and input of each
// node; nested messages skipped).
std::vector<Node> read_nodes(const std::string& path) {
  std::ifstream in(path);
  std::string text, line;
  while (std::getline(in, line)) text += line.substr(0, line.find('#')) + "\n";
  std::vector<Node> nodes;
  std::size_t at = 0;
  int depth = 0;
  std::string key;
  auto token = [&]() -> std::string {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at >= text.size()) return "";
    if (text[at] == '{' || text[at] == '}') return std::string(1, text[at++]);
    if (text[at] == '"') {
      const std::size_t end = text.find('"', at + 1);
      std::string s = text.substr(at, end - at + 1);
      at = end + 1;
      return s;
    }
    const std::size_t from = at;
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at])) && text[at] != '{' &&
           text[at] != '}' && text[at] != '"')
      ++at;
    return text.substr(from, at - from);
  };
  for (std::string t = token(); !t.empty(); t = token()) {
    if (t == "{") {
      if (depth == 0 && key == "node") nodes.emplace_back();
      ++depth;
    } else if (t == "}") {
      --depth;
    } else if (t.front() == '"') {
      const std::string value = t.substr(1, t.size() - 2);
      if (depth == 1 && key == "name:") nodes.back().name = value;
      if (depth == 1 && key == "op:") nodes.back().op = value;
      if (depth == 1 && key == "input:") nodes.back().inputs.push_back(value);
    } else {
      key = t;
    }
  }
  return nodes;
}

// The sequencer's table of `nodes`, in an order their producers allow (a
// loop's back edges aside): a Switch's outputs are its two ports
// ("Switch_1"), with `waits` a LoopWait before it. False when a node reads
// one that is not there, or the nodes form a cycle.
bool sequencer_table(const std::vector<Node>& nodes, bool waits, std::vector<OpDesc>& out) {
  std::map<std::string, const Node*> by_name;
  for (const Node& n : nodes) by_name[n.name] = &n;
  auto source = [&](std::string in, std::string& name) {
    const bool control = !in.empty() && in[0] == '^';
    if (control) in = in.substr(1);
    const std::size_t colon = in.find(':');
    const std::string base = in.substr(0, colon);
    const auto it = by_name.find(base);
    if (it == by_name.end()) return false;
    if (it->second->op == "Switch" && !control)
      name = base + (colon != std::string::npos && in.substr(colon + 1) == "1" ? ":1" : ":0");
    else
      name = base;
    return true;
  };
  // The nodes in order (Kahn's, the text's order among those ready).
  std::map<std::string, std::vector<std::string>> inputs;
  for (const Node& n : nodes) {
    std::vector<std::string>& ins = inputs[n.name];
    for (const std::string& in : n.inputs) {
      std::string name;
      if (!source(in, name)) return false;
      ins.push_back(name);
    }
  }
  auto base_of = [](const std::string& name) { return name.substr(0, name.find(':')); };
  std::set<std::string> placed;
  std::vector<const Node*> order;
  while (order.size() < nodes.size()) {
    bool any = false;
    for (const Node& n : nodes) {
      if (placed.count(n.name)) continue;
      bool ready = true;
      for (const std::string& in : inputs[n.name]) {
        const Node& from = *by_name[base_of(in)];
        ready = ready && (placed.count(from.name) || (n.op == "Merge" && from.op == "NextIteration"));
      }
      if (!ready) continue;
      placed.insert(n.name);
      order.push_back(&n);
      any = true;
    }
    if (!any) return false;
  }
  out.clear();
  for (const Node* n : order) {
    std::vector<std::string> ins = inputs[n->name];
    if (n->op == "Switch" && waits) {
      out.push_back({n->name + "/wait", "LoopWait", {}});
      ins.push_back(n->name + "/wait");
    }
    out.push_back({n->name, n->op, ins});
    if (n->op == "Switch")
      for (const char* port : {":0", ":1"}) out.push_back({n->name + port, "Switch_1", {n->name}});
  }
  return true;
}

// Small graphs of the bench families' forms, as a model holds them.
class Families {
 public:
  // Loops one after another, each of `vars` variables; with `invariant`,
  // a chain in each body that reads only a value taken into the loop.
  std::vector<Node> loops_in_sequence(int loops, int vars, bool invariant) {
    start();
    std::vector<std::string> vals(static_cast<std::size_t>(vars), "x");
    for (int l = 0; l < loops; ++l) vals = loop("w" + std::to_string(l), vals, invariant, 0);
    return _nodes;
  }
  // Conditionals one after another, or side by side on one value.
  std::vector<Node> conditionals(int count, bool side_by_side) {
    start();
    std::string v = "x";
    std::vector<std::string> ends;
    for (int c = 0; c < count; ++c) {
      const std::string m = cond("c" + std::to_string(c), side_by_side ? "x" : v, "p");
      if (side_by_side)
        ends.push_back(m);
      else
        v = m;
    }
    if (side_by_side) add("sum", "AddN", ends);
    return _nodes;
  }
  // A loop whose condition reads values of two conditionals on other
  // predicates (its head runs where both run), its variable starting from a
  // constant.
  std::vector<Node> loop_on_two_branches() {
    start();
    add("q", "Placeholder", {});
    add("sa", "Switch", {"x", "p"});
    add("a", "Neg", {"sa:1"});
    add("sb", "Switch", {"x", "q"});
    add("b", "Neg", {"sb:0"});
    add("w/Enter_0", "Enter", {"one"});
    add("w/Enter_a", "Enter", {"a"});
    add("w/Enter_b", "Enter", {"b"});
    add("w/Enter_one", "Enter", {"one"});
    add("w/Merge_0", "Merge", {"w/Enter_0", "w/NextIteration_0"});
    add("w/Less", "Less", {"w/Merge_0", "w/Enter_a"});
    add("w/And", "LogicalAnd", {"w/Less", "w/Enter_b"});
    add("w/LoopCond", "LoopCond", {"w/And"});
    add("w/Switch_0", "Switch", {"w/Merge_0", "w/LoopCond"});
    add("w/Identity_0", "Identity", {"w/Switch_0:1"});
    add("w/add_0", "Add", {"w/Identity_0", "w/Enter_one"});
    add("w/NextIteration_0", "NextIteration", {"w/add_0"});
    add("w/Exit_0", "Exit", {"w/Switch_0"});
    add("out", "Neg", {"w/Exit_0"});
    return _nodes;
  }
  // Loops in sequence as TensorFlow lists them: the Enter of the limit
  // their condition reads comes after the head Merges (it is made with the
  // condition); the limit a constant, or the value of a conditional before
  // the loops.
  std::vector<Node> loops_as_listed(int loops, int vars, bool limit_from_cond) {
    start();
    if (limit_from_cond) _limit = cond("lc", "limit", "p");
    _limit_after_heads = true;
    std::vector<std::string> vals(static_cast<std::size_t>(vars), "x");
    for (int l = 0; l < loops; ++l) vals = loop("w" + std::to_string(l), vals, false, 0);
    return _nodes;
  }
  // A nest of loops `depth` deep, a conditional in every body.
  std::vector<Node> nest(int depth) {
    start();
    loop("n0", {"x"}, false, depth - 1);
    return _nodes;
  }
  // The same nest as TensorFlow lists it: each loop's limit Enter after
  // its head Merges, an inner loop's reading the outer loop's (so it stands
  // in the outer body); without divisions.
  std::vector<Node> nest_as_listed(int depth) {
    start();
    _limit_after_heads = true;
    _divisions = false;
    loop("n0", {"x"}, false, depth - 1);
    return _nodes;
  }

 private:
  void start() {
    _nodes.clear();
    _limit = "limit";
    _limit_after_heads = false;
    _divisions = true;
    add("x", "Placeholder", {});
    add("p", "Placeholder", {});
    add("one", "Const", {});
    add("limit", "Const", {});
  }
  void add(const std::string& name, const std::string& op, std::vector<std::string> in) {
    _nodes.push_back({name, op, std::move(in)});
  }
  std::string cond(const std::string& c, const std::string& v, const std::string& pred) {
    add(c + "/Switch", "Switch", {v, pred});
    add(c + "/a", "Neg", {c + "/Switch:0"});
    add(c + "/b", "Relu", {c + "/Switch:1"});
    add(c + "/b2", "Neg", {c + "/b"});
    add(c + "/Merge", "Merge", {c + "/a", c + "/b2"});
    return c + "/Merge";
  }
  std::vector<std::string> loop(const std::string& w, const std::vector<std::string>& in, bool invariant, int inner) {
    const std::size_t vars = in.size();
    auto at = [&](const char* what, std::size_t v) { return w + "/" + what + "_" + std::to_string(v); };
    for (std::size_t v = 0; v < vars; ++v) add(at("Enter", v), "Enter", {in[v]});
    if (!_limit_after_heads) add(w + "/Enter_l", "Enter", {_limit});
    add(w + "/Enter_one", "Enter", {"one"});
    add(w + "/Enter_p", "Enter", {"p"});
    for (std::size_t v = 0; v < vars; ++v) add(at("Merge", v), "Merge", {at("Enter", v), at("NextIteration", v)});
    if (_limit_after_heads) add(w + "/Enter_l", "Enter", {_limit});
    add(w + "/Less", "Less", {at("Merge", 0), w + "/Enter_l"});
    add(w + "/LoopCond", "LoopCond", {w + "/Less"});
    std::vector<std::string> out;
    for (std::size_t v = 0; v < vars; ++v) {
      add(at("Switch", v), "Switch", {at("Merge", v), w + "/LoopCond"});
      add(at("Identity", v), "Identity", {at("Switch", v) + ":1"});
      std::string body = at("Identity", v);
      if (invariant) {
        add(at("inv", v), "Neg", {w + "/Enter_one"});
        add(at("inv2", v), "Relu", {at("inv", v)});
        add(at("add", v), "Add", {body, at("inv2", v)});
        body = at("add", v);
      } else {
        add(at("add", v), "Add", {body, w + "/Enter_one"});
        body = at("add", v);
      }
      // A division, with the step that works out its divisor's reciprocal
      // and hands over into it.
      if (_divisions) {
        add(at("recip", v), "Div_1", {w + "/Enter_one"});
        add(at("div", v), "Div", {body, at("recip", v)});
        body = at("div", v);
      }
      if (v == 0) body = cond(w + "/c", body, w + "/Enter_p");
      if (v == 0 && inner > 0) {
        const std::string limit = _limit;
        if (_limit_after_heads) _limit = w + "/Enter_l";
        body = loop(w + "/n", {body}, false, inner - 1).front();
        _limit = limit;
      }
      add(at("NextIteration", v), "NextIteration", {body});
      add(at("Exit", v), "Exit", {at("Switch", v)});
      out.push_back(at("Exit", v));
    }
    return out;
  }
  std::vector<Node> _nodes;
  std::string _limit;
  bool _limit_after_heads = false;
  bool _divisions = true;
};

// An order of `ops` their producers allow (a loop's back edges aside),
// picked at random.
OpList random_order(const OpList& ops, std::mt19937& rng) {
  std::map<const OpsBase*, std::size_t> index;
  for (std::size_t i = 0; i < ops.size(); ++i) index[ops[i].get()] = i;
  std::vector<std::size_t> waiting(ops.size(), 0);
  std::vector<std::vector<std::size_t>> readers(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i)
    for (const OpPtr& in : ops[i]->input_ops()) {
      if (!in || !index.count(in.get())) continue;
      if (ops[i]->type() == "Merge" && in->type() == "NextIteration") continue;
      ++waiting[i];
      readers[index[in.get()]].push_back(i);
    }
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (waiting[i] == 0) ready.push_back(i);
  OpList out;
  while (!ready.empty()) {
    const std::size_t k = std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(rng);
    const std::size_t i = ready[k];
    ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(k));
    out.push_back(ops[i]);
    for (std::size_t r : readers[i])
      if (--waiting[r] == 0) ready.push_back(r);
  }
  return out;
}

// Per target order: how often take_gates took the gates, and refused them.
struct Tally {
  int taken = 0, refused = 0, laid_out_taken = 0;
};

// Carries the gates of `ops` as given and of random orders of them (`trials`
// orders in all) to another random order and to the order block layout
// gives, and compares what take_gates took with a new sequencer's gates;
// block_order itself too.
void carry_over(const OpList& ops, uint32_t seed, int trials, const std::string& what, Tally& t) {
  std::mt19937 rng(seed);
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE(what + ", order " + std::to_string(trial));
    // (The first from the order given.)
    const OpList a = trial == 0 ? ops : random_order(ops, rng);
    if (a.size() != ops.size()) return;  // (a cycle)
    auto first = std::make_unique<OpsConnectManager>(a);
    try {
      first->_init_gates();
    } catch (const CompileError&) {
      return;  // (refused in any order)
    }
    std::map<const OpsBase*, uint32_t> pos_in_a;
    for (uint32_t i = 0; i < a.size(); ++i) pos_in_a[a[i].get()] = i;
    auto check = [&](const OpList& b, bool laid_out) {
      std::vector<uint32_t> order;
      for (const OpPtr& op : b) order.push_back(pos_in_a.at(op.get()));
      OpsConnectManager taken(b);
      if (!taken.take_gates(*first, order)) {
        ++t.refused;
        return;
      }
      ++t.taken;
      if (laid_out) ++t.laid_out_taken;
      OpsConnectManager fresh(b);
      fresh._init_gates();
      EXPECT_EQ(taken.gates_differ(fresh), "") << (laid_out ? "to the laid out order" : "to another order");
    };
    check(random_order(ops, rng), false);
    std::vector<uint32_t> laid;
    try {
      laid = block_layout(*first);
    } catch (const CompileError&) {
      continue;
    }
    OpList b;
    for (uint32_t i : laid) b.push_back(a[i]);
    check(b, true);
    // And as the pipeline has it.
    OpList list = a;
    std::unique_ptr<OpsConnectManager> kept = block_order(list);
    if (kept && list != a) {
      OpsConnectManager fresh(list);
      fresh._init_gates();
      EXPECT_EQ(kept->gates_differ(fresh), "") << "block_order";
    }
  }
}

}  // namespace

TEST(GatesCarriedOver, FixturesWithControlFlowInManyOrders) {
  const std::filesystem::path dir = std::filesystem::path(fixture_source("minimal")).parent_path();
  Tally t;
  int graphs = 0;
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() == ".pbtxt") paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    const std::vector<Node> nodes = read_nodes(path.string());
    const bool control = std::any_of(nodes.begin(), nodes.end(), [](const Node& n) {
      return n.op == "Switch" || n.op == "Merge" || n.op == "Enter" || n.op == "Exit" || n.op == "NextIteration";
    });
    if (!control) continue;
    for (bool waits : {false, true}) {
      std::vector<OpDesc> descs;
      if (!sequencer_table(nodes, waits, descs)) continue;
      ++graphs;
      const Graph g = build_graph(descs);
      carry_over(g.ops, static_cast<uint32_t>(graphs), 2, path.stem().string() + (waits ? " with waits" : ""), t);
    }
  }
  EXPECT_GT(graphs, 100);
  EXPECT_GT(t.laid_out_taken, 50);
}

TEST(GatesCarriedOver, RandomGraphsInManyOrders) {
  Tally t;
  for (uint32_t seed = 0; seed < 150; ++seed) {
    RandomConditionals gen(seed, seed % 3 != 0);
    const Graph g = build_graph(gen.make());
    carry_over(g.ops, seed, 2, "random graph " + std::to_string(seed), t);
  }
  EXPECT_GT(t.taken, 100);
}

TEST(GatesCarriedOver, BenchFormsInManyOrders) {
  struct Case {
    const char* what;
    std::vector<Node> nodes;
  };
  Families f;
  const std::vector<Case> cases{
      {"loops in sequence", f.loops_in_sequence(6, 1, false)},
      {"invariant chains", f.loops_in_sequence(4, 2, true)},
      {"many variables", f.loops_in_sequence(2, 12, false)},
      {"conditionals in sequence", f.conditionals(12, false)},
      {"conditionals side by side", f.conditionals(12, true)},
      {"a nest of loops with conditionals", f.nest(4)},
      {"a nest of loops deeper than a map's short lookup", f.nest(12)},
      {"a loop whose condition reads two branches", f.loop_on_two_branches()},
  };
  for (const Case& c : cases) {
    for (bool waits : {false, true}) {
      Tally t;
      std::vector<OpDesc> descs;
      ASSERT_TRUE(sequencer_table(c.nodes, waits, descs)) << c.what;
      const Graph g = build_graph(descs);
      carry_over(g.ops, 7, 6, std::string(c.what) + (waits ? " with waits" : ""), t);
      EXPECT_GT(t.taken, 0) << c.what;
    }
  }
}

TEST(GatesCarriedOver, LoopsAsTensorFlowListsThem) {
  // The layout moves the Enter of a loop's limit before the head Merges,
  // which read it: it carries no gates, before the loop or after it, and
  // the gates are taken over to the order laid out.
  Families f;
  for (bool from_cond : {false, true})
    for (int vars : {1, 3})
      for (bool waits : {false, true}) {
        const std::string what = std::to_string(vars) + " variables, the limit " +
                                 (from_cond ? "from a conditional" : "a constant") + (waits ? ", with waits" : "");
        Tally t;
        std::vector<OpDesc> descs;
        ASSERT_TRUE(sequencer_table(f.loops_as_listed(2, vars, from_cond), waits, descs)) << what;
        const Graph g = build_graph(descs);
        carry_over(g.ops, 11, 4, what, t);
        EXPECT_GT(t.laid_out_taken, 0) << what;
      }
}

TEST(GatesCarriedOver, NestsAsTensorFlowListsThem) {
  // An inner loop's limit Enter stands in the outer body, after the inner
  // head Merges that read it, and joins the outer body: the layout moves it
  // before them all the same, and the gates are taken over.
  Families f;
  for (int depth : {2, 3, 10})
    for (bool waits : {false, true}) {
      const std::string what = std::to_string(depth) + " deep" + (waits ? ", with waits" : "");
      Tally t;
      std::vector<OpDesc> descs;
      ASSERT_TRUE(sequencer_table(f.nest_as_listed(depth), waits, descs)) << what;
      const Graph g = build_graph(descs);
      // As listed, to the order laid out ...
      OpList list = g.ops;
      std::unique_ptr<OpsConnectManager> kept = block_order(list);
      ASSERT_TRUE(kept) << what;
      EXPECT_NE(list, g.ops) << what;
      OpsConnectManager fresh(list);
      fresh._init_gates();
      EXPECT_EQ(kept->gates_differ(fresh), "") << what;
      // ... and from and to other orders.
      carry_over(g.ops, 13, 4, what, t);
      EXPECT_GT(t.laid_out_taken, 0) << what;
    }
}
