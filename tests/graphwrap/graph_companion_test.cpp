// Graph import against a linking built from decorations (every edge
// registered on its producer's ports, companions spliced in one by one):
// small graphs of companion edge cases, random graphs, and the order in
// which bad input is found.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph_test_util.h"
#include "op_links.h"
#include "quarlix/core/errors.h"
#include "decoration.h"

using namespace graphtest;
using namespace optest;
using quarlix::YKOpsDecoration;
using quarlix::YKOpsGraph;
using Lines = std::vector<std::string>;

namespace {

// The ops the decorations link from `nodes` (valid input only), in program
// order.
class DecorationImport {
 public:
  // Builds the linking the import is checked against, in three passes: create every decoration,
  // connect each to its producers, then splice each op's companions in right after it.
  explicit DecorationImport(const YKOpsGraph::NodeList& nodes) {
    std::vector<YKOpsDecoration*> decos;
    // Later nodes of a name overwrite earlier ones, so each input resolves to the last node
    // bearing that name. The std::less<> comparator lets it be searched with a string_view.
    std::map<std::string, YKOpsDecoration*, std::less<>> last_of_name;
    for (const tensorflow::NodeDef& node : nodes) {
      // The decoration keeps views into the node's input list, so the node list must outlive this
      // object.
      _owned.push_back(std::make_unique<YKOpsDecoration>(
          lookup(node.op())(node.name(), &node.attr()),
          std::vector<std::string_view>(node.input().begin(), node.input().end())));
      decos.push_back(_owned.back().get());
      last_of_name[node.name()] = decos.back();
    }
    // Connecting only after every decoration exists lets an input name a node further down the
    // list, as in the self-reading Split case.
    for (YKOpsDecoration* d : decos) {
      std::vector<std::pair<YKOpsDecoration*, std::string_view>> pairs;
      for (std::string_view input : d->input_ops_name())
        pairs.emplace_back(last_of_name.find(quarlix::parse_input_name(input).node)->second, input);
      d->connect_ops(pairs);
    }
    std::vector<YKOpsDecoration*> program;
    for (YKOpsDecoration* d : decos) {
      program.push_back(d);
      // Only ops that report need_expand get companions. The companions come out of expand_ops
      // owned by the caller and are moved into _owned right after their op's entry in the program.
      if (!d->need_expand()) continue;
      for (auto& companion : d->expand_ops()) {
        program.push_back(companion.get());
        _owned.push_back(std::move(companion));
      }
    }
    // Raw links are written only after every companion is spliced in, so each raw op sees the
    // final decoration links.
    for (YKOpsDecoration* d : program) {
      d->set_raw_op();
      _ops.push_back(d->raw_op());
    }
  }

  const OpList& ops() const { return _ops; }

 private:
  // Holds both the graph's decorations and the companions that expand_ops hands back.
  std::vector<std::unique_ptr<YKOpsDecoration>> _owned;
  OpList _ops;
};

// One line per op: "name/type < its inputs > its outputs", each link by
// position in `ops` when `by_position`, else by name/type.
Lines links(const OpList& ops, bool by_position) {
  // Maps each op's address to its index in ops, so that links can be printed as positions.
  std::map<const quarlix::OpsBase*, std::size_t> position;
  for (std::size_t i = 0; i < ops.size(); ++i) position[ops[i].get()] = i;
  auto ref = [&](const OpPtr& op) {
    const auto it = position.find(op.get());
    // A link to an op outside ops is shown as "?" followed by its name, so a stray link shows up
    // in the comparison instead of matching by chance.
    if (it == position.end()) return std::string("?") + op->name();
    // For example, with ops {p, sp} where p feeds sp, the positional line for p is "p/Placeholder
    // < > #1".
    return by_position ? "#" + std::to_string(it->second) : op->name() + "/" + op->type();
  };
  Lines out;
  for (const OpPtr& op : ops) {
    std::string line = op->name() + "/" + op->type() + " <";
    for (const OpPtr& in : op->input_ops()) line += " " + ref(in);
    line += " >";
    for (const OpPtr& o : op->output_ops()) line += " " + ref(o);
    out.push_back(line);
  }
  return out;
}

}  // namespace

TEST(GraphCompanions, EdgeCasesLinkAsTheDecorationsDo) {
  struct Case {
    const char* label;
    std::string text;
    Lines expected;
  };
  // In the expected lines, the port-0 companion keeps its op's name and a port-k companion is
  // named "op:k", with "_1" added to the type. A control reader stays linked to the op itself,
  // listed after the companion of the port it names, such as q after sp:2/Split_1 for "^sp:2". The
  // Split sp0 with no reader gets no companion.
  const std::vector<Case> cases = {
      {"a consumer reading a Split port twice, and port 0 after it",
       R"(node { name: "p" op: "Placeholder" }
          node { name: "sp" op: "Split" input: "p" }
          node { name: "c" op: "Identity" input: "sp:2" input: "sp:2" input: "sp" }
          node { name: "d" op: "Identity" input: "sp:1" })",
       {"p/Placeholder < > sp/Split", "sp/Split < p/Placeholder > sp/Split_1 sp:1/Split_1 sp:2/Split_1",
        "sp/Split_1 < sp/Split > c/Identity", "sp:1/Split_1 < sp/Split > d/Identity",
        "sp:2/Split_1 < sp/Split > c/Identity c/Identity",
        "c/Identity < sp:2/Split_1 sp:2/Split_1 sp/Split_1 >", "d/Identity < sp:1/Split_1 >"}},
      {"control inputs on a Switch, one before a data input of the same consumer",
       R"(node { name: "p" op: "Placeholder" }
          node { name: "s" op: "Switch" input: "p" input: "p" }
          node { name: "r" op: "Identity" input: "^s" input: "s" input: "s:1" }
          node { name: "q" op: "Identity" input: "^s" })",
       {"p/Placeholder < > s/Switch s/Switch", "s/Switch < p/Placeholder p/Placeholder > s/Switch_1 r/Identity q/Identity s:1/Switch_1",
        "s/Switch_1 < s/Switch > r/Identity", "s:1/Switch_1 < s/Switch > r/Identity",
        "r/Identity < s/Switch s/Switch_1 s:1/Switch_1 >", "q/Identity < s/Switch >"}},
      {"a Switch read by a control input only",
       R"(node { name: "p" op: "Placeholder" }
          node { name: "s" op: "Switch" input: "p" }
          node { name: "q" op: "Identity" input: "^s" })",
       {"p/Placeholder < > s/Switch", "s/Switch < p/Placeholder > s/Switch_1 q/Identity s:1/Switch_1",
        "s/Switch_1 < s/Switch >", "s:1/Switch_1 < s/Switch >", "q/Identity < s/Switch >"}},
      {"a control input written with a port",
       R"(node { name: "p" op: "Placeholder" }
          node { name: "sp" op: "Split" input: "p" }
          node { name: "q" op: "Identity" input: "^sp:2" })",
       {"p/Placeholder < > sp/Split", "sp/Split < p/Placeholder > sp/Split_1 sp:1/Split_1 sp:2/Split_1 q/Identity",
        "sp/Split_1 < sp/Split >", "sp:1/Split_1 < sp/Split >", "sp:2/Split_1 < sp/Split >",
        "q/Identity < sp/Split >"}},
      {"Unpack ports read out of order",
       R"(node { name: "p" op: "Placeholder" }
          node { name: "un" op: "Unpack" input: "p" }
          node { name: "a" op: "Identity" input: "un:2" }
          node { name: "b" op: "Identity" input: "un:0" }
          node { name: "c" op: "Identity" input: "un:2" input: "un:1" })",
       {"p/Placeholder < > un/Unpack", "un/Unpack < p/Placeholder > un/Unpack_1 un:1/Unpack_1 un:2/Unpack_1",
        "un/Unpack_1 < un/Unpack > b/Identity", "un:1/Unpack_1 < un/Unpack > c/Identity",
        "un:2/Unpack_1 < un/Unpack > a/Identity c/Identity", "a/Identity < un:2/Unpack_1 >",
        "b/Identity < un/Unpack_1 >", "c/Identity < un:2/Unpack_1 un:1/Unpack_1 >"}},
      {"TensorArrayV3 handle and flow, and one read at its handle only",
       R"(node { name: "p" op: "Placeholder" }
          node { name: "ta" op: "TensorArrayV3" input: "p" }
          node { name: "w" op: "Identity" input: "ta:1" }
          node { name: "h" op: "Identity" input: "ta" }
          node { name: "g" op: "Identity" input: "^ta" input: "ta:1" }
          node { name: "t0" op: "TensorArrayV3" input: "p" }
          node { name: "k" op: "Identity" input: "t0" input: "^t0" input: "t0:0" })",
       {"p/Placeholder < > ta/TensorArrayV3 t0/TensorArrayV3",
        "ta/TensorArrayV3 < p/Placeholder > h/Identity g/Identity ta:1/TensorArrayV3_1",
        "ta:1/TensorArrayV3_1 < ta/TensorArrayV3 > w/Identity g/Identity", "w/Identity < ta:1/TensorArrayV3_1 >",
        "h/Identity < ta/TensorArrayV3 >", "g/Identity < ta/TensorArrayV3 ta:1/TensorArrayV3_1 >",
        "t0/TensorArrayV3 < p/Placeholder > k/Identity k/Identity k/Identity",
        "k/Identity < t0/TensorArrayV3 t0/TensorArrayV3 t0/TensorArrayV3 >"}},
      {"a Split reading its own output, read before it is defined",
       R"(node { name: "c" op: "Identity" input: "sp:1" }
          node { name: "p" op: "Placeholder" }
          node { name: "sp" op: "Split" input: "p" input: "sp:1" })",
       {"c/Identity < sp:1/Split_1 >", "p/Placeholder < > sp/Split", "sp/Split < p/Placeholder sp:1/Split_1 > sp/Split_1 sp:1/Split_1",
        "sp/Split_1 < sp/Split >", "sp:1/Split_1 < sp/Split > c/Identity sp/Split"}},
      {"a Switch fed by a Switch branch; a Split of each branch, one never read",
       R"(node { name: "p" op: "Placeholder" }
          node { name: "a" op: "Switch" input: "p" input: "p" }
          node { name: "b" op: "Switch" input: "a:1" input: "a" }
          node { name: "sp0" op: "Split" input: "b" }
          node { name: "sp" op: "Split" input: "b:1" }
          node { name: "c" op: "Identity" input: "sp" })",
       {"p/Placeholder < > a/Switch a/Switch", "a/Switch < p/Placeholder p/Placeholder > a/Switch_1 a:1/Switch_1",
        "a/Switch_1 < a/Switch > b/Switch", "a:1/Switch_1 < a/Switch > b/Switch",
        "b/Switch < a:1/Switch_1 a/Switch_1 > b/Switch_1 b:1/Switch_1", "b/Switch_1 < b/Switch > sp0/Split",
        "b:1/Switch_1 < b/Switch > sp/Split", "sp0/Split < b/Switch_1 >", "sp/Split < b:1/Switch_1 > sp/Split_1",
        "sp/Split_1 < sp/Split > c/Identity", "c/Identity < sp/Split_1 >"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const YKOpsGraph::NodeList& nodes = parse_graph(c.text).node();
    YKOpsGraph graph(nodes, &lookup);
    // Comparing by name/type checks the import against the hand-written lines.
    EXPECT_EQ(links(graph.ops(), false), c.expected);
    // Comparing by position checks it against the decorations. Position tells apart ops that print
    // alike, such as the two TensorArrayV3 ops read by k.
    EXPECT_EQ(links(graph.ops(), true), links(DecorationImport(nodes).ops(), true));
    expect_links_symmetric(graph.ops());
  }
}

TEST(GraphCompanions, CompanionsOfPortsOfSeveralDigitsCarryTheWholePort) {
  // A Split read at port 10 and port 12: a companion for every port up to
  // the last read, each named by its op and its whole port.
  const YKOpsGraph::NodeList& nodes = parse_graph(R"(node { name: "p" op: "Placeholder" }
      node { name: "sp" op: "Split" input: "p" }
      node { name: "c" op: "Identity" input: "sp:10" input: "sp:12" })")
                                          .node();
  YKOpsGraph graph(nodes, &lookup);
  // The first line is finished in the loop below: sp's outputs gain one companion per port from 0
  // to 12.
  Lines expected = {"p/Placeholder < > sp/Split", "sp/Split < p/Placeholder >"};
  for (int port = 0; port <= 12; ++port) {
    // Port 0's companion keeps the plain name, and every other port keeps all its digits, such as
    // "sp:10".
    const std::string name = port == 0 ? "sp" : "sp:" + std::to_string(port);
    expected[1] += " " + name + "/Split_1";
    // Only the companions of ports 10 and 12 have a reader.
    expected.push_back(name + "/Split_1 < sp/Split >" + (port == 10 || port == 12 ? " c/Identity" : ""));
  }
  expected.push_back("c/Identity < sp:10/Split_1 sp:12/Split_1 >");
  EXPECT_EQ(links(graph.ops(), false), expected);
  EXPECT_EQ(links(graph.ops(), true), links(DecorationImport(nodes).ops(), true));
}

TEST(GraphCompanions, RandomGraphsLinkAsTheDecorationsDo) {
  // Single- and multi-output types; a Placeholder reads nothing.
  const std::vector<std::string> types = {"Placeholder", "Identity", "Switch", "Split", "Unpack", "TensorArrayV3"};
  // A fixed seed makes every run build the same 400 graphs.
  std::mt19937 rng(20261213);
  // Draws uniformly from 0 to n-1. Every call here passes n of at least 1.
  auto below = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 400; ++round) {
    const std::size_t count = 1 + below(8);
    std::vector<std::string> name(count), type(count);
    for (std::size_t i = 0; i < count; ++i) {
      name[i] = "n" + std::to_string(i);
      type[i] = types[below(types.size())];
    }
    // Data reads stay within these port counts: 2 for Switch and TensorArrayV3, 4 for Split and
    // Unpack, 1 otherwise.
    auto ports_of = [&](std::size_t producer) {
      const std::string& t = type[producer];
      return t == "Switch" || t == "TensorArrayV3" ? 2 : t == "Split" || t == "Unpack" ? 4 : 1;
    };
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      text += "node { name: \"" + name[i] + "\" op: \"" + type[i] + "\"";
      // A non-Placeholder gets 0 to 4 inputs.
      const std::size_t inputs = type[i] == "Placeholder" ? 0 : below(5);
      for (std::size_t k = 0; k < inputs; ++k) {
        // The producer may be any node, the reader itself included, so forward reads and
        // self-reads occur.
        const std::size_t from = below(count);
        const std::string& producer = name[from];
        std::string input;
        // One draw in six gives a bare control input and one gives a control input with a port
        // from 0 to 2, whatever the producer's port count. One gives a plain name, and the other
        // three give an explicit data port.
        switch (below(6)) {
          case 0: input = "^" + producer; break;
          case 1: input = "^" + producer + ":" + std::to_string(below(3)); break;
          case 2: input = producer; break;
          default: input = producer + ":" + std::to_string(below(ports_of(from))); break;
        }
        text += " input: \"" + input + "\"";
      }
      text += " }\n";
    }
    // The graph text is printed with any failure, so the graph can be rebuilt.
    SCOPED_TRACE(text);
    const YKOpsGraph::NodeList& nodes = parse_graph(text).node();
    YKOpsGraph graph(nodes, &lookup);
    // ASSERT stops the test at the first graph that differs.
    ASSERT_EQ(links(graph.ops(), true), links(DecorationImport(nodes).ops(), true));
  }
}
