// Random layouts of conditionals and loops, built the way TensorFlow builds
// them (values enter a branch through a Switch on the branch's predicate and
// a loop through an Enter), nested up to three deep, side by side, now and
// then in a loop's condition, with ops that read the branches and ops that
// do not, in shuffled node order (every node after the nodes it reads). Each
// graph is compiled by the real quarlix program and walked for every
// predicate assignment and 0 to 3 iterations of every loop: the ops that run
// must be the ops TensorFlow runs, every Merge must take the value its
// input had when its branch (or pass) ended, and every op must read what the
// ops it reads wrote (control_walk.h). A graph may be refused, with one
// clear "[ERROR] ..." line; it may never compile into a program that runs
// other ops.
//
// With several variables (RandomLoopsOfSeveralVariablesRunTensorFlowsOps) a
// loop carries one to four variables: the first drives it, each other one
// starts from a value of the loop's block or of a block around it (taken in
// level by level through Switches and Enters) and goes on as another
// variable's current value (a shift), its own (an invariant), a value the
// body computes from it, or all of them rotated (a swap of two); some are
// read after the loop, some never. Conditionals nest three deep in a loop's
// body, their predicates taken in through the loop's Enters. Shuffled node
// orders cross the loops' back edges. The test prints how often it made each
// form (TheSeveralVariableGeneratorMakesTheFormsItNames keeps them made).
//
// Forms it never makes: loops of more than four variables or more than two
// loops in one graph; a loop whose first variable is not the one it tests
// (its condition reads only that one); a loop that runs a different number
// of passes on different entries; a loop's condition that reads a carried
// variable; Exits read in a loop's own body; conditionals whose branches
// return several values (each conditional ends in one Merge); tensor arrays,
// constant predicates, and predicates computed from the data (every
// predicate is a model input or a loop's Less); ops with more than two
// inputs; an inner loop whose first variable starts from a value from
// outside the block the loop stands in (only the carried ones do); constants
// in a body, ops that read only invariants, and control inputs ("^x") of any
// kind; views and aliases of values (Reshape, Slice, Transpose) other than
// the Identities and Enters TensorFlow itself makes.
//
// QUARLIX_LAYOUT_GRAPHS sets how many graphs (default 15),
// QUARLIX_LAYOUT_SEED the first seed (default 1); QUARLIX_LAYOUT_DUMP names a
// folder that keeps every graph as text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "control_walk.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "test_helper.h"

namespace {

constexpr int kPredicates = 3;

struct Stmt;
using Block = std::vector<std::unique_ptr<Stmt>>;

// What TensorFlow runs, as a tree: an op, a conditional or a loop.
struct Stmt {
  enum Kind { kOp, kCond, kLoop } kind = kOp;
  std::string name;                   // the op; the conditional's Merge; the loop's prefix
  std::vector<std::string> captures;  // Switches or Enters made for it in the enclosing block
  int pred = 0;                       // conditional: its predicate's number
  Block branch[2];                    // conditional: port 0's and port 1's ops
  Block head;                         // loop: ops of its condition, before its Less
  Block body;                         // loop
  int loop = 0;                       // loop: its number
  int vars = 1;                       // loop: its variables
};

struct Val {
  std::string name;
  struct Ctx* ctx;
};

// Where values live: the graph's top, a branch of a conditional, a loop.
struct Ctx {
  Ctx* parent = nullptr;
  Stmt* owner = nullptr;  // null at the top
  int port = 0;           // in a conditional's branch
  Block* block = nullptr;
  std::vector<Val> values;
  std::map<std::string, std::string> captured;  // outer value -> its name here
};

class Generator {
 public:
  // `several`: loops of one to four variables and conditionals nested
  // deeper (see the top); without it every loop has one variable and the
  // graphs of a seed are those the seed always gave.
  explicit Generator(uint32_t seed, bool several = false) : _rng(seed), _several(several) {}

  void build() {
    _root.block = &_top;
    for (int i = 0; i < kPredicates; ++i) node("p" + std::to_string(i), "Placeholder", {}, "DT_BOOL");
    node("x", "Placeholder", {}, "DT_FLOAT");
    konst("limit", 5.0f);
    konst("one", 1.0f);
    _root.values.push_back({"x", &_root});
    std::vector<std::string> loose;
    const int statements = 1 + pick(3);
    Val prev{"x", &_root};
    for (int s = 0; s < statements; ++s) {
      // An op of the top that reads none of the blocks.
      if (pick(2) == 0) loose.push_back(op(_root, {"x", &_root}).name);
      prev = statement(_root, prev, 0);
      if (pick(3) == 0) loose.push_back(op(_root, prev).name);
    }
    std::string out = prev.name;
    for (const std::string& l : loose) out = binary("Add", _root, {out, &_root}, {l, &_root}).name;
    node("out", "Neg", {out});
    push_op(_root, "out");
    count_unread_variables();
    shuffle();
  }

  // Puts the nodes in the order in which their ops first come in `ops`, the
  // op list of a compiled program (the compiler keeps such a list as it is,
  // where a shuffled one is laid out again); nodes without an op come first,
  // in the order they had.
  void order_as(const std::vector<std::string>& ops) {
    std::map<std::string, std::size_t> rank;
    for (const std::string& op : ops) rank.emplace(op.substr(0, op.find(':')), rank.size());
    auto& nodes = *_graph.mutable_node();
    std::vector<tensorflow::NodeDef> list(nodes.begin(), nodes.end());
    auto rank_of = [&](const tensorflow::NodeDef& n) {
      const auto it = rank.find(n.name());
      return it == rank.end() ? -1 : static_cast<long>(it->second);
    };
    std::stable_sort(list.begin(), list.end(),
                     [&](const tensorflow::NodeDef& a, const tensorflow::NodeDef& b) { return rank_of(a) < rank_of(b); });
    nodes.Clear();
    for (tensorflow::NodeDef& n : list) *nodes.Add() = std::move(n);
  }

  std::string serialized() const { return _graph.SerializeAsString(); }
  std::string text() const { return _graph.DebugString(); }
  const tensorflow::GraphDef& graph() const { return _graph; }
  int loops() const { return _loops; }
  // How often each form of the top's list was made in this graph.
  const std::map<std::string, int>& forms() const { return _forms; }

  // The ops TensorFlow runs for predicate values `p` and `iterations` per
  // loop entry.
  std::vector<std::string> tf_ops(const std::vector<bool>& p, int iterations) const {
    std::vector<std::string> out;
    run(_top, p, iterations, out);
    return out;
  }

 private:
  int pick(int n) { return static_cast<int>(_rng() % static_cast<uint32_t>(n)); }

  tensorflow::NodeDef& node(const std::string& name, const std::string& type, const std::vector<std::string>& inputs,
                            const char* dtype = nullptr) {
    tensorflow::NodeDef& n = *_graph.add_node();
    n.set_name(name);
    n.set_op(type);
    for (const std::string& in : inputs) n.add_input(in);
    auto set_type = [&](const char* key, tensorflow::DataType t) { (*n.mutable_attr())[key].set_type(t); };
    if (type == "Placeholder") {
      set_type("dtype", std::string(dtype) == "DT_BOOL" ? tensorflow::DT_BOOL : tensorflow::DT_FLOAT);
    } else if (type == "Merge") {
      (*n.mutable_attr())["N"].set_i(2);
      set_type("T", tensorflow::DT_FLOAT);
    } else if (type != "LoopCond" && type != "Const") {
      set_type("T", dtype && std::string(dtype) == "DT_BOOL" ? tensorflow::DT_BOOL : tensorflow::DT_FLOAT);
    }
    return n;
  }

  void konst(const std::string& name, float v) {
    tensorflow::NodeDef& n = node(name, "Const", {});
    (*n.mutable_attr())["dtype"].set_type(tensorflow::DT_FLOAT);
    tensorflow::TensorProto& t = *(*n.mutable_attr())["value"].mutable_tensor();
    t.set_dtype(tensorflow::DT_FLOAT);
    t.mutable_tensor_shape()->add_dim()->set_size(1);
    t.mutable_tensor_shape()->add_dim()->set_size(4);
    t.add_float_val(v);
  }

  void enter(const std::string& name, const std::string& input, const std::string& frame, bool constant,
             bool boolean = false) {
    tensorflow::NodeDef& n = node(name, "Enter", {input}, boolean ? "DT_BOOL" : nullptr);
    (*n.mutable_attr())["frame_name"].set_s(frame);
    (*n.mutable_attr())["is_constant"].set_b(constant);
    (*n.mutable_attr())["parallel_iterations"].set_i(10);
  }

  std::string fresh(const std::string& base) { return base + std::to_string(_count++); }

  void push_op(Ctx& ctx, const std::string& name) {
    auto s = std::make_unique<Stmt>();
    s->name = name;
    ctx.block->push_back(std::move(s));
  }

  // The prefix of names made in `ctx`: a loop's ops carry its frame.
  static std::string prefix(const Ctx& ctx) {
    for (const Ctx* c = &ctx; c; c = c->parent)
      if (c->owner && c->owner->kind == Stmt::kLoop) return c->owner->name + "/";
    return "";
  }

  // `v` as seen in `ctx`: through a Switch into a branch, through an Enter
  // into a loop, as TensorFlow takes a value into them.
  std::string in(Ctx& ctx, const Val& v, bool boolean = false) {
    if (v.ctx == &ctx) return v.name;
    auto it = ctx.captured.find(v.name);
    if (it != ctx.captured.end()) return it->second;
    const std::string outer = in(*ctx.parent, v, boolean);
    std::string here;
    Stmt& owner = *ctx.owner;
    if (owner.kind == Stmt::kCond) {
      // One Switch per value, shared by both branches, made outside them.
      std::string& sw = _switches[{&owner, v.name}];
      if (sw.empty()) {
        sw = fresh(prefix(*ctx.parent) + "s");
        const std::string pred = pred_in(*ctx.parent, owner.pred);
        node(sw, "Switch", {outer, pred}, boolean ? "DT_BOOL" : nullptr);
        owner.captures.push_back(sw);
      }
      here = ctx.port == 1 ? sw + ":1" : sw;
    } else {
      here = fresh(owner.name + "/Enter_c");
      enter(here, outer, owner.name, true, boolean);
      owner.captures.push_back(here);
    }
    ctx.captured[v.name] = here;
    return here;
  }

  // The predicate p<k> as a Switch in `ctx` reads it: straight, or taken in
  // the way any value is. Inside a loop it is always taken in: an op of a
  // loop's frame reads a value from outside only through an Enter.
  std::string pred_in(Ctx& ctx, int k) {
    const Val p{"p" + std::to_string(k), &_root};
    const bool straight = pick(2) == 0;
    return straight && prefix(ctx).empty() ? p.name : in(ctx, p, true);
  }

  Val op(Ctx& ctx, const Val& from) {
    static const char* const kUnary[] = {"Neg", "Relu", "Square"};
    return unary(kUnary[pick(3)], ctx, from);
  }

  Val unary(const std::string& type, Ctx& ctx, const Val& from) {
    const std::string name = fresh(prefix(ctx) + "u");
    node(name, type, {in(ctx, from)});
    push_op(ctx, name);
    Val v{name, &ctx};
    ctx.values.push_back(v);
    return v;
  }

  Val binary(const std::string& type, Ctx& ctx, const Val& a, const Val& b) {
    const std::string name = fresh(prefix(ctx) + "b");
    node(name, type, {in(ctx, a), in(ctx, b)});
    push_op(ctx, name);
    Val v{name, &ctx};
    ctx.values.push_back(v);
    return v;
  }

  // Any value `ctx` can read: its own or an enclosing block's.
  Val any_value(Ctx& ctx) {
    std::vector<Val> all;
    for (Ctx* c = &ctx; c; c = c->parent) all.insert(all.end(), c->values.begin(), c->values.end());
    return all[static_cast<std::size_t>(pick(static_cast<int>(all.size())))];
  }

  Val statement(Ctx& ctx, const Val& prev, int depth) {
    // Conditionals go one level deeper than loops in the graphs of several
    // variables (three deep in a loop's body).
    const int kind = depth >= (_several ? 4 : 3) ? 0 : depth == 3 ? pick(2) : pick(_loops >= 2 ? 2 : 3);
    if (kind == 0) return pick(2) == 0 ? op(ctx, prev) : binary("Add", ctx, prev, any_value(ctx));
    if (kind == 1) return conditional(ctx, prev, depth);
    return loop(ctx, prev, depth);
  }

  // `at_least_prev`: each branch ends in max(its value, prev).
  Val conditional(Ctx& ctx, const Val& prev, int depth, bool at_least_prev = false) {
    auto s = std::make_unique<Stmt>();
    s->kind = Stmt::kCond;
    s->pred = pick(kPredicates);
    // Conditionals nested in a loop's body, their predicates entered.
    int nest = 1;
    const Ctx* around = &ctx;
    for (; around && around->owner && around->owner->kind == Stmt::kCond; around = around->parent) ++nest;
    if (around && around->owner && around->block == &around->owner->body)
      ++_forms["a conditional " + std::to_string(nest) + " deep in a loop's body, on an entered predicate"];
    Stmt& c = *s;
    ctx.block->push_back(std::move(s));
    std::string result[2];
    std::vector<std::unique_ptr<Ctx>> branches;
    for (int port : {1, 0}) {
      auto b = std::make_unique<Ctx>();
      b->parent = &ctx;
      b->owner = &c;
      b->port = port;
      b->block = &c.branch[port];
      Val v{in(*b, prev), b.get()};
      b->values.push_back(v);
      const int ops = pick(3);
      for (int k = 0; k < ops; ++k) v = statement(*b, v, depth + 1);
      if (at_least_prev) {
        const Val from{prev.name, prev.ctx};
        v = binary("Add", *b, unary("Relu", *b, binary("Sub", *b, v, from)), from);
      }
      result[port] = v.name;
      branches.push_back(std::move(b));
    }
    c.name = fresh(prefix(ctx) + "m");
    node(c.name, "Merge", {result[0], result[1]});
    _contexts.insert(_contexts.end(), std::make_move_iterator(branches.begin()), std::make_move_iterator(branches.end()));
    Val v{c.name, &ctx};
    ctx.values.push_back(v);
    return v;
  }

  Val loop(Ctx& ctx, const Val& prev, int depth) {
    auto s = std::make_unique<Stmt>();
    s->kind = Stmt::kLoop;
    s->loop = _loops++;
    s->name = prefix(ctx) + "w" + std::to_string(s->loop);
    // Variable 0 drives the loop; the others are carried along.
    s->vars = _several && pick(3) != 0 ? 2 + pick(3) : 1;
    Stmt& l = *s;
    ctx.block->push_back(std::move(s));
    const std::string w = l.name + "/";
    auto nth = [&w](const char* base, int k) { return w + base + (k ? "_" + std::to_string(k) : std::string()); };
    auto b = std::make_unique<Ctx>();
    b->parent = &ctx;
    b->owner = &l;
    b->block = &l.body;
    // The carried variables start from values of this block or of blocks
    // around it, taken in level by level.
    std::vector<std::string> init{in(ctx, prev)};
    std::vector<Val> starts{prev};
    for (int k = 1; k < l.vars; ++k) {
      starts.push_back(pick(2) == 0 ? prev : any_value(ctx));
      init.push_back(in(ctx, starts.back()));
    }
    if (const Ctx* outer = enclosing_loop(ctx)) {
      ++_forms["a loop nested in a loop"];
      for (const Val& from : starts)
        if (!inside(*from.ctx, *outer)) {
          ++_forms["a nested loop started from a value from outside its outer loop"];
          break;
        }
    }
    for (int k = 0; k < l.vars; ++k) enter(nth("Enter", k), init[static_cast<std::size_t>(k)], l.name, false);
    for (int k = 0; k < l.vars; ++k) node(nth("Merge", k), "Merge", {nth("Enter", k), nth("NextIteration", k)});
    const std::string limit = in(*b, {"limit", &_root});
    // Now and then a conditional in the condition: the loop goes on while
    // max(c, m) < limit, c the conditional's value and m the Merge's (so it
    // still ends for any input), the maximum taken after the conditional or
    // in each of its branches.
    std::string tested = w + "Merge";
    if (depth < 3 && pick(3) == 0) {
      auto h = std::make_unique<Ctx>();
      h->parent = &ctx;
      h->owner = &l;
      h->block = &l.head;
      const Val m{w + "Merge", h.get()};
      h->values.push_back(m);
      if (pick(2) == 0) {
        const Val c = conditional(*h, m, depth + 1);
        tested = binary("Add", *h, unary("Relu", *h, binary("Sub", *h, c, m)), m).name;
      } else {
        tested = conditional(*h, m, depth + 1, /*at_least_prev=*/true).name;
      }
      _contexts.push_back(std::move(h));
    }
    node(w + "Less", "Less", {tested, limit});
    node(w + "LoopCond", "LoopCond", {w + "Less"});
    for (int k = 0; k < l.vars; ++k) node(nth("Switch", k), "Switch", {nth("Merge", k), w + "LoopCond"});
    for (int k = 0; k < l.vars; ++k) {
      node(nth("Identity", k), "Identity", {nth("Switch", k) + ":1"});
      b->values.push_back({nth("Identity", k), b.get()});
    }
    Val v{w + "Identity", b.get()};
    const int ops = pick(3);
    for (int k = 0; k < ops; ++k) v = statement(*b, v, depth + 1);
    // The next pass starts from max(v, m) + 1, m this pass's value (the
    // maximum as m + Relu(v - m)): whatever the body makes of m, the loop
    // ends, in TensorFlow and on the device, for any input.
    const Val m{w + "Identity", b.get()};
    const Val above = unary("Relu", *b, binary("Sub", *b, v, m));
    const Val step = binary("Add", *b, binary("Add", *b, above, m), {"one", &_root});
    std::vector<std::string> next{step.name};
    // The carried variables: all of them rotated (the next value of each
    // the current value of the one after it: a swap of two), or each one
    // another variable's current value (a shift), its own (an invariant),
    // or a value computed from it in the body.
    const bool rotate = l.vars > 2 && pick(3) == 0;
    ++_forms["loop of " + std::to_string(l.vars) + " variable" + (l.vars > 1 ? "s" : "")];
    if (rotate) ++_forms["variables rotated (a swap of two)"];
    for (int k = 1; k < l.vars; ++k) {
      const Val own{nth("Identity", k), b.get()};
      const int form = rotate ? -1 : pick(4);
      if (rotate) {
        next.push_back(nth("Identity", k + 1 < l.vars ? k + 1 : 1));
      } else if (form == 0) {
        const int other = pick(l.vars - 1);
        next.push_back(nth("Identity", other >= k ? other + 1 : other));
        ++_forms["a variable shifted (another one's current value)"];
      } else if (form == 1) {
        next.push_back(own.name);
        ++_forms["an invariant variable"];
      } else if (form == 2) {
        next.push_back(op(*b, own).name);
        ++_forms["a variable computed in the body"];
      } else {
        next.push_back(binary("Add", *b, own, pick(2) == 0 ? v : any_value(*b)).name);
        ++_forms["a variable computed in the body"];
      }
    }
    for (int k = 0; k < l.vars; ++k) node(nth("NextIteration", k), "NextIteration", {next[static_cast<std::size_t>(k)]});
    for (int k = 0; k < l.vars; ++k) node(nth("Exit", k), "Exit", {nth("Switch", k)});
    _contexts.push_back(std::move(b));
    Val out{w + "Exit", &ctx};
    ctx.values.push_back(out);
    // The carried variables' values after the loop: later ops may read
    // them, or none does.
    for (int k = 1; k < l.vars; ++k) ctx.values.push_back({nth("Exit", k), &ctx});
    return out;
  }

  // The context of the innermost loop around `ctx` (its body or its
  // condition), or null.
  static const Ctx* enclosing_loop(const Ctx& ctx) {
    for (const Ctx* c = &ctx; c; c = c->parent)
      if (c->owner && c->owner->kind == Stmt::kLoop) return c;
    return nullptr;
  }

  // Whether `ctx` is `outer` or lies within it.
  static bool inside(const Ctx& ctx, const Ctx& outer) {
    for (const Ctx* c = &ctx; c; c = c->parent)
      if (c == &outer) return true;
    return false;
  }

  // Counts the carried variables whose Exit no node reads.
  void count_unread_variables() {
    std::set<std::string> read;
    for (const tensorflow::NodeDef& n : _graph.node())
      for (const std::string& in : n.input()) read.insert(in.substr(0, in.find(':')));
    for (const tensorflow::NodeDef& n : _graph.node())
      if (n.op() == "Exit" && n.name().find("/Exit_") != std::string::npos && !read.count(n.name()))
        ++_forms["a variable never read after its loop"];
  }

  // Node order: as made, or another order in which every node still comes
  // after the nodes it reads (but for a loop's back edge), picked at random
  // (the compiler reads a model in such an order).
  void shuffle() {
    auto& nodes = *_graph.mutable_node();
    if (pick(3) == 0) return;
    if (_loops > 0) ++_forms["loops in a shuffled node order"];
    std::vector<tensorflow::NodeDef> list(nodes.begin(), nodes.end());
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < list.size(); ++i) index[list[i].name()] = i;
    std::vector<std::vector<std::size_t>> readers(list.size());
    std::vector<std::size_t> waiting(list.size(), 0);
    for (std::size_t i = 0; i < list.size(); ++i)
      for (const std::string& in : list[i].input()) {
        const std::size_t from = index.at(in.substr(0, in.find(':')));
        if (list[from].op() == "NextIteration") continue;
        readers[from].push_back(i);
        ++waiting[i];
      }
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < list.size(); ++i)
      if (waiting[i] == 0) ready.push_back(i);
    nodes.Clear();
    while (!ready.empty()) {
      const std::size_t k = static_cast<std::size_t>(pick(static_cast<int>(ready.size())));
      const std::size_t i = ready[k];
      ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(k));
      *nodes.Add() = list[i];
      for (std::size_t r : readers[i])
        if (--waiting[r] == 0) ready.push_back(r);
    }
  }

  void run(const Block& block, const std::vector<bool>& p, int iterations, std::vector<std::string>& out) const {
    for (const auto& s : block) {
      out.insert(out.end(), s->captures.begin(), s->captures.end());
      switch (s->kind) {
        case Stmt::kOp:
          out.push_back(s->name);
          break;
        case Stmt::kCond:
          run(s->branch[p[static_cast<std::size_t>(s->pred)] ? 1 : 0], p, iterations, out);
          out.push_back(s->name);
          break;
        case Stmt::kLoop: {
          auto nth = [&s](const char* base, int k) {
            return s->name + "/" + base + (k ? "_" + std::to_string(k) : std::string());
          };
          for (int i = 0; i <= iterations; ++i) {
            for (int k = 0; k < s->vars; ++k) out.push_back(nth("Merge", k));
            run(s->head, p, iterations, out);
            out.push_back(s->name + "/Less");
            // On the pass that leaves the loop, the first Switch whose port
            // 0 is read leads out of it: the others may not run.
            for (int k = 0; k < s->vars; ++k)
              out.push_back(i < iterations || s->vars == 1 ? nth("Switch", k) : "?" + nth("Switch", k));
            if (i < iterations) run(s->body, p, iterations, out);
          }
          break;
        }
      }
    }
  }

  std::mt19937 _rng;
  bool _several = false;
  tensorflow::GraphDef _graph;
  Ctx _root;
  Block _top;
  std::vector<std::unique_ptr<Ctx>> _contexts;
  std::map<std::pair<const Stmt*, std::string>, std::string> _switches;
  int _count = 0;
  int _loops = 0;
  std::map<std::string, int> _forms;
};

// The ops that ran more often than TensorFlow runs them ("+name") and less
// often ("-name"), for a failure message.
std::string differences(const std::vector<std::string>& ran, const std::vector<std::string>& expected) {
  std::map<std::string, int> count;
  for (const std::string& op : ran) ++count[op];
  for (const std::string& op : expected) --count[op];
  std::string out;
  for (const auto& [op, c] : count)
    if (c != 0) out += (c > 0 ? " +" : " -") + op + (c > 1 || c < -1 ? " x" + std::to_string(c > 0 ? c : -c) : "");
  return out;
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Compiles the graphs of `seeds`; each must be refused with one "[ERROR] "
// line or run, on every choice of predicates and iterations, the ops
// TensorFlow runs. With `program_order`, each graph that compiles is
// compiled again with its nodes in the order of the program it gave, and
// that second program is walked.
// How many compiled, into `compiled_out` when given.
void check_layouts(const std::vector<int>& seeds, bool program_order = false, bool several = false,
                   int* compiled_out = nullptr) {
  const int graphs = static_cast<int>(seeds.size());
  int compiled = 0;
  std::map<std::string, int> refusals;
  std::map<std::string, int> forms;
  std::vector<int> wrong_seeds;
  for (int seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Generator gen(static_cast<uint32_t>(seed), several);
    gen.build();
    for (const auto& [form, count] : gen.forms()) forms[form] += count;
    qtest::TempDir dir;
    qtest::write_file(dir.file("model.pb"), gen.serialized());
    if (const char* keep = std::getenv("QUARLIX_LAYOUT_DUMP"))
      qtest::write_file(std::string(keep) + "/layout_" + std::to_string(seed) + ".pbtxt", gen.text());
    qtest::write_config(dir,
                        "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nDEBUG_INFO_ENABLE: true\nPB_FILE: model.pb\n"
                        "OUTPUT_FILE: out.bin\nINPUT_OPS: {x: [1, 4], p0: [1], p1: [1], p2: [1]}\nOUTPUT_OPS: [out]\n");
    // Running and comparing every graph's numbers would take most of the
    // suite's time: every fifth graph is run, the rest are walked.
    std::optional<qtest::WithoutNumericCheck> walk_only;
    if (seed % 5 != 0) walk_only.emplace("the walk checks the ops this graph runs");
    qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
    if (r.status == 0 && program_order) {
      std::vector<std::string> ops;
      for (const auto& [id, name] : qtest::read_program(dir.file("out.bin")).names) ops.push_back(name);
      gen.order_as(ops);
      qtest::write_file(dir.file("model.pb"), gen.serialized());
      r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
      EXPECT_EQ(r.status, 0) << "the graph in its program's order is refused: " << r.out << r.err;
    }
    if (r.status != 0) {
      // A refusal: one "[ERROR] " line that names what cannot be laid out.
      const std::size_t at = r.out.find("[ERROR] ");
      ASSERT_NE(at, std::string::npos) << r.out << r.err;
      EXPECT_EQ(r.out.find("[BUG]"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("Compile OK."), std::string::npos) << r.out;
      // Counted by their text with the node names taken out.
      static const std::regex kNode("[A-Za-z_][A-Za-z0-9_]*(/[A-Za-z0-9_:]+)+|\\b[a-z]+[0-9]+(:[0-9]+)?\\b");
      const std::string line = std::regex_replace(r.out.substr(at, r.out.find('\n', at) - at), kNode, "<node>");
      ++refusals[line.substr(0, std::min<std::size_t>(line.size(), 110))];
      continue;
    }
    ++compiled;
    qtest::Program prog = qtest::read_program(dir.file("out.bin"));
    qtest::mark_control_inputs(prog, gen.graph());
    // A graph that runs other ops fails the test on its first wrong walk;
    // the seeds after it still run.
    bool wrong = false;
    for (int mask = 0; mask < (1 << kPredicates) && !wrong; ++mask) {
      std::vector<bool> p;
      for (int k = 0; k < kPredicates; ++k) p.push_back(((mask >> k) & 1) != 0);
      for (int n = 0; n <= (gen.loops() ? 3 : 0) && !wrong; ++n) {
        const qtest::Decide decide = [p, n](const std::string& pred, int run) {
          if (pred.size() == 2 && pred[0] == 'p') return static_cast<bool>(p[static_cast<std::size_t>(pred[1] - '0')]);
          return run % (n + 1) < n;
        };
        const qtest::Walk w = qtest::walk(prog, decide);
        std::vector<std::string> ran = w.nodes();
        // The ops that must run, and those that may ("?name").
        std::vector<std::string> must, may;
        for (const std::string& op : gen.tf_ops(p, n)) {
          if (op[0] != '?')
            must.push_back(op);
          else if (prog.has_command(op.substr(1)))
            may.push_back(op.substr(1));
        }
        std::vector<std::string> expected = qtest::with_commands(prog, must);
        std::sort(ran.begin(), ran.end());
        std::sort(expected.begin(), expected.end());
        std::sort(may.begin(), may.end());
        // Those of `may` that ran count as expected.
        std::vector<std::string> extra, taken;
        std::set_difference(ran.begin(), ran.end(), expected.begin(), expected.end(), std::back_inserter(extra));
        std::set_intersection(extra.begin(), extra.end(), may.begin(), may.end(), std::back_inserter(taken));
        std::vector<std::string> allowed;
        std::merge(expected.begin(), expected.end(), taken.begin(), taken.end(), std::back_inserter(allowed));
        EXPECT_EQ(w.error, "") << "predicates " << mask << ", iterations " << n;
        EXPECT_EQ(ran, allowed) << "predicates " << mask << ", iterations " << n << ": "
                                << differences(ran, allowed);
        wrong = !w.error.empty() || ran != allowed;
      }
    }
    if (wrong) wrong_seeds.push_back(seed);
  }
  std::printf("layouts: %d graphs, %d compiled (%zu of them walked wrong), %d refused\n", graphs, compiled,
              wrong_seeds.size(), graphs - compiled);
  for (int seed : wrong_seeds) std::printf("  walked wrong: seed %d\n", seed);
  for (const auto& [line, count] : refusals) std::printf("  %4d x %s\n", count, line.c_str());
  std::printf("forms made:\n");
  for (const auto& [form, count] : forms) std::printf("  %5d x %s\n", count, form.c_str());
  if (compiled_out) *compiled_out = compiled;
}

// The graphs the environment asks for (see the top), of one variable per
// loop or `several`.
void check_random_layouts(bool several) {
  const int graphs = env_int("QUARLIX_LAYOUT_GRAPHS", 15);
  const int first_seed = env_int("QUARLIX_LAYOUT_SEED", 1);
  const char* order = std::getenv("QUARLIX_LAYOUT_ORDER");
  std::vector<int> seeds;
  for (int seed = first_seed; seed < first_seed + graphs; ++seed) seeds.push_back(seed);
  check_layouts(seeds, order && std::string(order) == "program", several);
}

}  // namespace

// QUARLIX_LAYOUT_ORDER=program compiles each graph again in its program's
// order, as GraphsInTheirProgramsOrderRunTensorFlowsOps does.
TEST(ControlLayout, RandomConditionalsAndLoopsRunTensorFlowsOps) { check_random_layouts(false); }

// The same with loops of one to four variables (see the top). With
// QUARLIX_LAYOUT_GRAPHS, QUARLIX_LAYOUT_SEED and QUARLIX_LAYOUT_ORDER as
// above.
TEST(ControlLayout, RandomLoopsOfSeveralVariablesRunTensorFlowsOps) { check_random_layouts(true); }

// A graph whose nodes already come in the order of its program is compiled
// on another path: the layout finds nothing to move and the sequencer it
// built for the layout goes on to link the commands. Graphs put in that order
// must run TensorFlow's ops as well (seeds 1, 7 and 16 took that path when
// this test was written, as a debugger on keep_gates showed).
TEST(ControlLayout, GraphsInTheirProgramsOrderRunTensorFlowsOps) {
  check_layouts({1, 2, 3, 4, 5, 6, 7, 8, 16}, true);
}

// Layouts that once compiled to wrong programs: 19, a loop that never runs
// with its back edge inside another loop's head; 20003 to 21504, loops whose
// condition holds a conditional on values from outside the loop (its Switch
// ran once, before the loop); 30910 and 31003, an op outside a loop listed
// among the ops of a conditional in the loop's condition (it ran on every
// pass; also 51043, 51528 and 52045); 40063 and 40064, a Switch of values
// from outside a loop, in its condition, laid out in the loop's block before
// its head Merge (it ran once).
TEST(ControlLayout, LayoutsOnceWrongRunTensorFlowsOpsOrAreRefused) {
  check_layouts({19, 20003, 20054, 20155, 20338, 21504, 30910, 31003, 40063, 40064, 51043, 51528, 52045});
}

// Several-variable layouts that once failed: 2245, whose loop squares a value
// until it is infinite and passes it through a Relu, gave NaN on the device
// (the device model's series started from 0 · x); 10040 and 11157, an inner
// loop in a conditional in the outer loop's condition, whose back edges were
// put in the outer loop's body (refused); 10305 and 10332, a head Merge listed
// after its back edge, once taken for a conditional's Merge (refused). All
// of them compile.
TEST(ControlLayout, SeveralVariableLayoutsOnceWrongRunTensorFlowsOps) {
  int compiled = 0;
  check_layouts({2245, 10040, 11157, 10305, 10332}, false, true, &compiled);
  EXPECT_EQ(compiled, 5);
}

// The generator of several variables makes every form the top names, in the
// first 400 graphs (built only, not compiled). A change that stops it making
// one would leave the compiler's handling of that form untested.
TEST(ControlLayout, TheSeveralVariableGeneratorMakesTheFormsItNames) {
  std::map<std::string, int> forms;
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    Generator gen(seed, true);
    gen.build();
    for (const auto& [form, count] : gen.forms()) forms[form] += count;
  }
  for (const char* form : {"loop of 2 variables", "loop of 3 variables", "loop of 4 variables",
                           "variables rotated (a swap of two)", "a variable shifted (another one's current value)",
                           "an invariant variable", "a variable computed in the body",
                           "a variable never read after its loop", "a loop nested in a loop",
                           "a nested loop started from a value from outside its outer loop",
                           "a conditional 1 deep in a loop's body, on an entered predicate",
                           "a conditional 2 deep in a loop's body, on an entered predicate",
                           "a conditional 3 deep in a loop's body, on an entered predicate",
                           "loops in a shuffled node order"})
    EXPECT_GE(forms[form], 5) << form;
}
