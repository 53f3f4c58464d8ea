// Graph import on small fixtures: links, ports, control inputs, repeated
// and duplicate names, companions of the multi-output types, bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "graph_test_util.h"
#include "op_links.h"
#include "quarlix/core/errors.h"

using namespace graphtest;
using namespace optest;
using quarlix::YKOpsGraph;
using Names = std::vector<std::string>;

namespace {

// The op of `ops` at `index` (fails the test when out of range).
OpPtr at(const OpList& ops, std::size_t index) {
  EXPECT_LT(index, ops.size());
  return ops.at(index);
}

}  // namespace

TEST(GraphImport, LinksPortsControlInputsAndRepeatedInputs) {
  YKOpsGraph graph(load_fixture("graph_links").node());
  const OpList& ops = graph.ops();
  EXPECT_EQ(names(ops), (Names{"a", "b", "c", "n", "twice", "fwd", "later", "x", "readx"}));
  const OpPtr a = at(ops, 0), b = at(ops, 1), c = at(ops, 2), n = at(ops, 3), twice = at(ops, 4);
  const OpPtr fwd = at(ops, 5), later = at(ops, 6), x = at(ops, 7), readx = at(ops, 8);

  // "a", "b:0" and "^c" are three ordinary inputs, in node order.
  EXPECT_EQ(n->input_ops(), (OpList{a, b, c}));
  EXPECT_EQ(b->output_ops(), (OpList{n}));
  EXPECT_EQ(c->output_ops(), (OpList{n}));
  // Consumers in node order, one entry per edge.
  EXPECT_EQ(a->output_ops(), (OpList{n, twice, twice}));
  EXPECT_EQ(twice->input_ops(), (OpList{a, a}));
  // A producer further down the node list links all the same.
  EXPECT_EQ(fwd->input_ops(), (OpList{later}));
  EXPECT_EQ(later->output_ops(), (OpList{fwd}));
  // "x", "x:0" and "^x" each read x.
  EXPECT_EQ(readx->input_ops(), (OpList{x, x, x}));
  EXPECT_EQ(x->output_ops(), (OpList{readx, readx, readx}));
  expect_links_symmetric(ops);
}

TEST(GraphImport, EmptyNodeListGivesNoOps) {
  YKOpsGraph graph(parse_graph("").node());
  EXPECT_TRUE(graph.ops().empty());
  EXPECT_EQ(&graph.ops(), &graph.ops());
}

TEST(GraphImport, CompanionsFollowTheirOpAndTakeOverTheirPorts) {
  YKOpsGraph graph(load_fixture("graph_companions").node(), &lookup);
  const OpList& ops = graph.ops();
  EXPECT_EQ(name_types(ops),
            (Names{"in/Placeholder", "sp/Split", "sp/Split_1", "sp:1/Split_1", "sp:2/Split_1", "sp:3/Split_1",
                   "c1/Identity", "c2/Identity", "s/Switch", "s/Switch_1", "s:1/Switch_1", "r/Identity",
                   "ta/TensorArrayV3", "ta:1/TensorArrayV3_1", "w/Identity", "rd/Identity", "lone/Switch",
                   "ta0/TensorArrayV3", "w0/Identity", "un/Unpack", "un/Unpack_1", "u/Identity"}));
  auto find = [&](const std::string& nt) {
    for (const OpPtr& o : ops)
      if (o->name() + "/" + o->type() == nt) return o;
    ADD_FAILURE() << nt;
    return OpPtr();
  };
  const OpPtr in = find("in/Placeholder"), sp = find("sp/Split"), sp0 = find("sp/Split_1");
  const OpPtr sp1 = find("sp:1/Split_1"), sp2 = find("sp:2/Split_1"), sp3 = find("sp:3/Split_1");
  const OpPtr c1 = find("c1/Identity"), c2 = find("c2/Identity");

  // Split read at ports 0, 1 and 3: a companion for every port up to 3.
  EXPECT_EQ(sp->output_ops(), (OpList{sp0, sp1, sp2, sp3}));
  for (const OpPtr& comp : {sp0, sp1, sp2, sp3}) EXPECT_EQ(comp->input_ops(), (OpList{sp}));
  EXPECT_EQ(c1->input_ops(), (OpList{sp0, sp1}));
  EXPECT_EQ(sp0->output_ops(), (OpList{c1}));
  EXPECT_EQ(sp1->output_ops(), (OpList{c1}));
  EXPECT_TRUE(sp2->output_ops().empty());
  // A port read twice by one consumer: both slots, and two entries.
  EXPECT_EQ(c2->input_ops(), (OpList{sp3, sp3}));
  EXPECT_EQ(sp3->output_ops(), (OpList{c2, c2}));

  // Switch read at port 1 and by a control input: both branch companions;
  // the control input stays with the Switch.
  const OpPtr s = find("s/Switch"), s0 = find("s/Switch_1"), s1 = find("s:1/Switch_1"), r = find("r/Identity");
  EXPECT_EQ(r->input_ops(), (OpList{s1, s}));
  EXPECT_EQ(s->output_ops(), (OpList{s0, r, s1}));
  EXPECT_TRUE(s0->output_ops().empty());
  EXPECT_EQ(s1->output_ops(), (OpList{r}));
  EXPECT_EQ(s->input_ops(), (OpList{in, in}));

  // TensorArrayV3: only the flow (port 1) gets a companion.
  const OpPtr ta = find("ta/TensorArrayV3"), ta1 = find("ta:1/TensorArrayV3_1");
  const OpPtr w = find("w/Identity"), rd = find("rd/Identity");
  EXPECT_EQ(ta->output_ops(), (OpList{w, ta1}));
  EXPECT_EQ(w->input_ops(), (OpList{ta}));
  EXPECT_EQ(rd->input_ops(), (OpList{ta1}));
  const OpPtr ta0 = find("ta0/TensorArrayV3"), w0 = find("w0/Identity");
  EXPECT_EQ(ta0->output_ops(), (OpList{w0}));

  // A Switch without consumers gets no companion.
  EXPECT_TRUE(find("lone/Switch")->output_ops().empty());

  // Port 0 written out as ":0" reads the port-0 companion.
  const OpPtr un0 = find("un/Unpack_1"), u = find("u/Identity");
  EXPECT_EQ(u->input_ops(), (OpList{un0}));
  EXPECT_EQ(find("un/Unpack")->output_ops(), (OpList{un0}));

  expect_links_symmetric(ops);
}

TEST(GraphImport, SwitchReadOnlyAtPortZeroGetsBothBranches) {
  YKOpsGraph graph(parse_graph(R"(
    node { name: "p" op: "Placeholder" }
    node { name: "s" op: "Switch" input: "p" input: "p" }
    node { name: "c" op: "Identity" input: "s" })")
                       .node(),
                   &lookup);
  const OpList& ops = graph.ops();
  EXPECT_EQ(name_types(ops), (Names{"p/Placeholder", "s/Switch", "s/Switch_1", "s:1/Switch_1", "c/Identity"}));
  EXPECT_EQ(ops[1]->output_ops(), (OpList{ops[2], ops[3]}));
  EXPECT_EQ(ops[4]->input_ops(), (OpList{ops[2]}));
  EXPECT_TRUE(ops[3]->output_ops().empty());
}

TEST(GraphImport, RefusesBadInputWithAClearMessage) {
  struct Case {
    const char* label;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing producer", R"(node { name: "c" op: "Identity" input: "nowhere" })",
       "[ERROR] node c: input 'nowhere' names no node of the graph"},
      {"missing control producer", R"(node { name: "c" op: "Identity" input: "^gone" })",
       "[ERROR] node c: input '^gone' names no node of the graph"},
      {"port not digits", R"(node { name: "a" op: "Placeholder" } node { name: "c" op: "Identity" input: "a:x" })",
       "[ERROR] input name 'a:x' has a malformed port (digits expected after ':')"},
      {"negative port", R"(node { name: "a" op: "Placeholder" } node { name: "c" op: "Identity" input: "a:-1" })",
       "[ERROR] input name 'a:-1' has a malformed port (digits expected after ':')"},
      {"empty port", R"(node { name: "a" op: "Placeholder" } node { name: "c" op: "Identity" input: "a:" })",
       "[ERROR] input name 'a:' has a malformed port (digits expected after ':')"},
      {"two colons", R"(node { name: "a" op: "Placeholder" } node { name: "c" op: "Identity" input: "a:1:2" })",
       "[ERROR] input name 'a:1:2' has a malformed port (digits expected after ':')"},
      {"huge port",
       R"(node { name: "a" op: "Placeholder" } node { name: "c" op: "Identity" input: "a:99999999999999999999" })",
       "[ERROR] input name 'a:99999999999999999999' has a port beyond 65535"},
      {"huge port ending in a letter",
       R"(node { name: "a" op: "Placeholder" } node { name: "c" op: "Identity" input: "^a:99999999x" })",
       "[ERROR] input name '^a:99999999x' has a malformed port (digits expected after ':')"},
      {"empty input name", R"(node { name: "c" op: "Identity" input: "" })",
       "[ERROR] node c has an empty input name"},
      {"unknown type", R"(node { name: "q" op: "NoSuchOp" })", "[ERROR] node q: op type NoSuchOp is not supported"},
      // With several faults, the first in node order, and within a node in
      // input order, is the one reported.
      {"an unsupported type after a node with a missing producer",
       R"(node { name: "c" op: "Identity" input: "nowhere" } node { name: "q" op: "NoSuchOp" })",
       "[ERROR] node q: op type NoSuchOp is not supported"},
      {"a missing producer before an empty name in one node",
       R"(node { name: "c" op: "Identity" input: "nowhere" input: "" })",
       "[ERROR] node c: input 'nowhere' names no node of the graph"},
      {"a port the producer lacks before a malformed port",
       R"(node { name: "a" op: "Placeholder" } node { name: "c" op: "Identity" input: "a:1" input: "a:x" })",
       "[ERROR] node c: input 'a:1' reads port 1 of Placeholder a, which has only port 0"},
      {"an earlier node's malformed port before a later node's missing producer",
       R"(node { name: "c" op: "Identity" input: "d" }
          node { name: "d" op: "Identity" input: "c:" }
          node { name: "e" op: "Identity" input: "gone" })",
       "[ERROR] input name 'c:' has a malformed port (digits expected after ':')"},
      {"an empty name before any other input of the node",
       R"(node { name: "a" op: "Placeholder" } node { name: "c" op: "Identity" input: "" input: "a:7" })",
       "[ERROR] node c has an empty input name"},
      // The node named is the one reading the input, past nodes that read
      // nothing, before and after it.
      {"a missing producer among nodes without inputs",
       R"(node { name: "a" op: "Placeholder" } node { name: "b" op: "Identity" input: "a" }
          node { name: "k" op: "Placeholder" } node { name: "l" op: "Placeholder" }
          node { name: "d" op: "Identity" input: "b" input: "gone" } node { name: "m" op: "Placeholder" })",
       "[ERROR] node d: input 'gone' names no node of the graph"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      YKOpsGraph graph(parse_graph(c.text).node());
      ADD_FAILURE() << "imported";
    } catch (const quarlix::CompileError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(GraphImport, RefusesAPortTheProducerDoesNotHave) {
  struct Case {
    const char* producer;  // node "p", reading the Placeholder "a"
    const char* input;     // read by the Identity "c"
    std::string message;   // empty: imported
  };
  const std::vector<Case> cases = {
      {R"(op: "Placeholder")", "p:1", "reads port 1 of Placeholder p, which has only port 0"},
      {R"(op: "Neg" input: "a")", "p:0", ""},
      {R"(op: "Split" input: "a" input: "a" attr { key: "num_split" value { i: 2 } })", "p:1", ""},
      {R"(op: "Split" input: "a" input: "a" attr { key: "num_split" value { i: 2 } })", "p:3",
       "reads port 3 of Split p, which has ports 0 to 1"},
      {R"(op: "Unpack" input: "a" attr { key: "axis" value { i: 0 } } attr { key: "num" value { i: 2 } })",
       "p:4",
       "reads port 4 of Unpack p, which has ports 0 to 1"},
      {R"(op: "Switch" input: "a" input: "a")", "p:1", ""},
      {R"(op: "Switch" input: "a" input: "a")", "p:2", "reads port 2 of Switch p, which has ports 0 to 1"},
      {R"(op: "TensorArrayV3" input: "a")", "p:1", ""},
      {R"(op: "TensorArrayV3" input: "a")", "p:2", "reads port 2 of TensorArrayV3 p, which has ports 0 to 1"},
      {R"(op: "Merge" input: "a" input: "a")", "p:1",
       "reads the value_index output (port 1) of Merge p, which is not supported"},
      // A control input reads no port.
      {R"(op: "Placeholder")", "^p", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.producer) + " read as " + c.input);
    const std::string text = std::string(R"(node { name: "a" op: "Placeholder" } node { name: "p" )") + c.producer +
                             R"( } node { name: "c" op: "Identity" input: ")" + c.input + R"(" })";
    std::string error;
    try {
      YKOpsGraph graph(parse_graph(text).node());
    } catch (const quarlix::CompileError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.message.empty() ? "" : "[ERROR] node c: input '" + std::string(c.input) + "' " + c.message);
  }
}

// A producer whose port count is an attribute is read by several consumers:
// each read is checked against that producer's own count, whichever
// producers were read before it.
TEST(GraphImport, EachProducerReadAgainKeepsItsOwnPortCount) {
  const std::string nodes = R"(
    node { name: "a" op: "Placeholder" }
    node { name: "s3" op: "Split" input: "a" input: "a" attr { key: "num_split" value { i: 3 } } }
    node { name: "u2" op: "Unpack" input: "a" attr { key: "axis" value { i: 0 } } attr { key: "num" value { i: 2 } } }
    node { name: "s2" op: "Split" input: "a" input: "a" attr { key: "num_split" value { i: 2 } } }
    node { name: "c1" op: "AddN" input: "s3:2" input: "u2:1" input: "s2:1" input: "s3:1" }
    node { name: "c2" op: "AddN" input: "u2:0" input: "s3:2" input: "s2:0" })";
  EXPECT_NO_THROW(YKOpsGraph(parse_graph(nodes).node()));
  struct Case {
    const char* input;     // read by a last node "c3" besides "s3:2"
    std::string message;   // empty: imported
  };
  const std::vector<Case> cases = {
      {"s2:2", "reads port 2 of Split s2, which has ports 0 to 1"},
      {"u2:2", "reads port 2 of Unpack u2, which has ports 0 to 1"},
      {"s3:3", "reads port 3 of Split s3, which has ports 0 to 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string text =
        nodes + R"( node { name: "c3" op: "AddN" input: "s3:2" input: ")" + c.input + R"(" })";
    std::string error;
    try {
      YKOpsGraph graph(parse_graph(text).node());
    } catch (const quarlix::CompileError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "[ERROR] node c3: input '" + std::string(c.input) + "' " + c.message);
  }
}

// Enough nodes that names are looked up in a table of many slots, names
// of every length the name hash treats apart (some differing in one inner
// byte only), and names borne again far down the list: every input reads
// the last node of its name.
TEST(GraphImport, EveryInputReadsTheNodeOfItsNameAmongMany) {
  std::vector<std::string> node_names;
  for (int i = 0; i < 400; ++i) {
    const std::string k = std::to_string(i);
    switch (i % 5) {
      case 0: node_names.push_back(k); break;                                  // below four bytes
      case 1: node_names.push_back("n_" + k + "_x"); break;                    // four to seven
      case 2: node_names.push_back("scope/" + k + "/op"); break;               // eight and more
      case 3: node_names.push_back(std::string(24, 'q').replace(11, k.size(), k)); break;  // inner bytes only
      default: node_names.push_back("a/long/scope/of/the/model/block_" + k + "/BiasAdd"); break;
    }
  }
  std::string text;
  for (const std::string& name : node_names) text += "node { name: \"" + name + "\" op: \"Placeholder\" }\n";
  for (std::size_t i = 0; i < node_names.size(); ++i)
    text += "node { name: \"reader/" + std::to_string(i) + "\" op: \"Identity\" input: \"" + node_names[i] + "\" }\n";
  YKOpsGraph graph(parse_graph(text).node());
  const OpList& ops = graph.ops();
  const std::size_t readers = ops.size() - node_names.size();
  for (std::size_t i = 0; i < node_names.size(); ++i) {
    const OpPtr reader = at(ops, readers + i);
    ASSERT_EQ(reader->input_ops().size(), 1u) << node_names[i];
    EXPECT_EQ(reader->input_ops()[0], at(ops, i)) << node_names[i];
  }
  expect_links_symmetric(ops);
}

// A name borne by a second node is refused, as TensorFlow refuses such a
// graph, wherever the second node is: a few nodes on, far on, or among the
// very last nodes (the index is filled behind the walk that makes the ops),
// and before a later node of an unsupported type.
TEST(GraphImport, ANameBorneByTwoNodesIsRefused) {
  for (const int distance : {1, 2, 15, 16, 17, 33}) {
    for (const bool at_end : {false, true}) {
      for (const bool unsupported_after : {false, true}) {
        // The reader first, then 60 other nodes; "dup" among them twice.
        std::vector<std::string> names(61);
        names[0] = "reader";
        for (std::size_t i = 1; i < names.size(); ++i) names[i] = "f" + std::to_string(i);
        const std::size_t second = at_end ? names.size() - 1 : 40;
        const std::size_t first = second - static_cast<std::size_t>(distance);
        names[first] = names[second] = "dup";
        std::string text;
        for (const std::string& name : names)
          text += name == "reader" ? "node { name: \"reader\" op: \"Identity\" input: \"dup\" }\n"
                                   : "node { name: \"" + name + "\" op: \"Placeholder\" }\n";
        if (unsupported_after) text += "node { name: \"q\" op: \"NoSuchOp\" }\n";
        SCOPED_TRACE("distance " + std::to_string(distance) + (at_end ? " at the end" : "") +
                     (unsupported_after ? ", then an unsupported type" : ""));
        try {
          YKOpsGraph graph(parse_graph(text).node());
          ADD_FAILURE() << "imported";
        } catch (const quarlix::CompileError& e) {
          EXPECT_EQ(std::string(e.what()), "[ERROR] node dup: the graph has more than one node of this name");
        }
      }
    }
  }
}

namespace {
int g_lookups = 0;
quarlix::OpMaker counted_lookup(std::string_view type) {
  ++g_lookups;
  return lookup(type);
}
}  // namespace

// The memo answers as the lookup does, also for more types than its first
// table holds (it grows), for types of one length that differ in one byte,
// for an unknown type and for an empty one; a type it keeps is not looked up
// again.
TEST(GraphImport, OpMakerMemoAnswersAsTheLookup) {
  std::vector<std::string> types = {"Add",  "Relu", "Identity", "Const", "Switch",   "Split",      "Mul",
                                    "Sub",  "Log",  "Reshape",  "",      "NoSuchOp", "ExpandDims", "Merge",
                                    "Enter", "Exit", "NextIteration", "LoopCond", "Less", "Neg", "Placeholder"};
  // Unknown types alike but for one byte, at each place of a long name.
  for (std::size_t at = 0; at < 20; ++at) {
    std::string t(20, 'x');
    t[at] = 'y';
    types.push_back(t);
  }
  quarlix::OpMakerMemo memo(&counted_lookup);
  for (int round = 0; round < 2; ++round)
    for (const std::string& t : types) EXPECT_EQ(memo(t), lookup(t)) << '"' << t << '"';
  EXPECT_EQ(memo(""), nullptr);
  EXPECT_EQ(memo("NoSuchOp"), nullptr);
  g_lookups = 0;
  for (const std::string& t : types) EXPECT_EQ(memo(t), lookup(t)) << '"' << t << '"';
  EXPECT_EQ(g_lookups, 0);
  quarlix::OpMakerMemo fresh(&counted_lookup);
  for (int i = 0; i < 5; ++i)
    for (const char* t : {"Relu", "Add", "Relu", "Identity"}) EXPECT_EQ(fresh(t), lookup(t)) << t;
  EXPECT_EQ(g_lookups, 3);
}

// A port or control mark anywhere in an input name is taken apart, whatever
// the length of the producer's name: each producer below is read at port 0,
// under the control mark and without either by one consumer, and a read of
// its port 1 is refused.
TEST(GraphImport, PortsAndControlMarksAreSeenAtEveryPlaceInTheName) {
  for (std::size_t length = 1; length <= 20; ++length) {
    const std::string p = std::string(length - 1, 'p') + "z";
    SCOPED_TRACE(p);
    struct Case {
      std::string input;
      std::string message;  // empty: imported, reading p
    };
    const std::vector<Case> cases = {
        {p, ""},
        {p + ":0", ""},
        {"^" + p, ""},
        {p + ":00", ""},
        {p + ":1", "[ERROR] node c: input '" + p + ":1' reads port 1 of Placeholder " + p + ", which has only port 0"},
        {p + ":", "[ERROR] input name '" + p + ":' has a malformed port (digits expected after ':')"},
        // A port after part of the name: the part names no node.
        {p.substr(0, length / 2) + ":0",
         "[ERROR] node c: input '" + p.substr(0, length / 2) + ":0' names no node of the graph"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.input);
      const std::string text = R"(node { name: ")" + p +
                               R"(" op: "Placeholder" } node { name: "c" op: "Identity" input: ")" + c.input +
                               R"(" })";
      try {
        YKOpsGraph graph(parse_graph(text).node());
        EXPECT_EQ(c.message, "");
        const OpList& ops = graph.ops();
        ASSERT_EQ(ops.size(), 2u);
        EXPECT_EQ(ops[1]->input_ops(), (OpList{ops[0]}));
        EXPECT_EQ(ops[0]->output_ops(), (OpList{ops[1]}));
      } catch (const quarlix::CompileError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
}

namespace {

// A graph of 40 Placeholders p0..p39 and readers r0..r29, each reading
// "p<j>", "^p<j+1>" and "p<j+2>:0"; `replace` sets input k of the whole
// list (counted over all readers in order) to another text.
std::string readers_graph(const std::map<int, std::string>& replace) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "node { name: \"p" + std::to_string(i) + "\" op: \"Placeholder\" }\n";
  int k = 0;
  for (int j = 0; j < 30; ++j) {
    text += "node { name: \"r" + std::to_string(j) + "\" op: \"AddN\"";
    for (const std::string& input :
         {"p" + std::to_string(j), "^p" + std::to_string(j + 1), "p" + std::to_string(j + 2) + ":0"}) {
      auto it = replace.find(k++);
      text += " input: \"" + (it != replace.end() ? it->second : input) + "\"";
    }
    text += " }\n";
  }
  return text;
}

}  // namespace

// Many readers with plain, control and port inputs: every input links to
// its producer, and with two faults among the inputs, near each other or
// far apart, the earlier one is reported, whatever the kinds.
TEST(GraphImport, AmongManyInputsTheFirstFaultIsReported) {
  {
    YKOpsGraph graph(parse_graph(readers_graph({})).node());
    const OpList& ops = graph.ops();
    ASSERT_EQ(ops.size(), 70u);
    for (std::size_t j = 0; j < 30; ++j)
      EXPECT_EQ(ops[40 + j]->input_ops(), (OpList{ops[j], ops[j + 1], ops[j + 2]})) << j;
    expect_links_symmetric(ops);
  }
  // A fault: the input text, and the message for reader r<j>.
  struct Fault {
    const char* text;
    std::string (*message)(const std::string& reader);
  };
  const std::vector<Fault> faults = {
      {"gone", [](const std::string& r) { return "[ERROR] node " + r + ": input 'gone' names no node of the graph"; }},
      {"p1:x",
       [](const std::string&) {
         return std::string("[ERROR] input name 'p1:x' has a malformed port (digits expected after ':')");
       }},
      {"", [](const std::string& r) { return "[ERROR] node " + r + " has an empty input name"; }},
      {"p1:1",
       [](const std::string& r) {
         return "[ERROR] node " + r + ": input 'p1:1' reads port 1 of Placeholder p1, which has only port 0";
       }},
      {"^gone:3", [](const std::string& r) { return "[ERROR] node " + r + ": input '^gone:3' names no node of the graph"; }},
  };
  for (int first : {0, 1, 7, 30, 88})
    for (int gap : {1, 2, 7, 8, 9, 15, 16, 17, 24, 25, 40})
      for (std::size_t a = 0; a < faults.size(); ++a) {
        const std::size_t b = (a + 1 + static_cast<std::size_t>(gap)) % faults.size();
        if (first + gap >= 90) continue;
        SCOPED_TRACE(std::to_string(first) + " + " + std::to_string(gap) + ": '" + faults[a].text + "' then '" +
                     faults[b].text + "'");
        try {
          YKOpsGraph graph(parse_graph(readers_graph({{first, faults[a].text}, {first + gap, faults[b].text}})).node());
          ADD_FAILURE() << "imported";
        } catch (const quarlix::CompileError& e) {
          EXPECT_EQ(std::string(e.what()), faults[a].message("r" + std::to_string(first / 3)));
        }
      }
}

// A control input that only orders ops is unlinked, so that no op reads it
// as data (a Merge took it for one more value, a Conv2D's filter looked read
// by a Const); Consts and control-flow ops keep those from after a Switch,
// Identities all theirs; one from an op a Switch leads to is refused on a
// data op, naming both.
TEST(GraphImport, ControlInputsOfDataOpsAreUnlinkedOrRefused) {
  const std::string head = R"(
      node { name: "x" op: "Placeholder" } node { name: "p" op: "Placeholder" }
      node { name: "c" op: "Neg" input: "x" }
      node { name: "sw" op: "Switch" input: "x" input: "p" }
      node { name: "t" op: "Identity" input: "sw:1" })";
  {
    YKOpsGraph graph(parse_graph(head + R"(
        node { name: "n" op: "AddN" input: "x" input: "c" input: "^c" input: "^x" }
        node { name: "k" op: "Const" input: "^c" attr { key: "value" value { tensor { dtype: DT_FLOAT float_val: 1 } } } }
        node { name: "tk" op: "Const" input: "^t" attr { key: "value" value { tensor { dtype: DT_FLOAT float_val: 1 } } } }
        node { name: "i" op: "Identity" input: "x" input: "^k" }
        node { name: "ti" op: "Identity" input: "x" input: "^t" }
        node { name: "m" op: "Merge" input: "t" input: "sw" input: "^c" }
        node { name: "e" op: "Enter" input: "x" input: "^t" })")
                         .node());
    quarlix::unlink_control_inputs(graph);
    const OpList& ops = graph.ops();
    auto named = [&ops](const std::string& name) {
      const auto it = std::find_if(ops.begin(), ops.end(), [&](const OpPtr& op) { return op->name() == name; });
      EXPECT_NE(it, ops.end()) << name;
      return it == ops.end() ? OpPtr() : *it;
    };
    const OpPtr x = named("x"), c = named("c"), n = named("n"), t = named("t");
    EXPECT_EQ(n->input_ops(), (OpList{x, c}));
    EXPECT_EQ(named("k")->input_ops(), OpList{});
    EXPECT_EQ(named("tk")->input_ops(), (OpList{t}));
    EXPECT_EQ(named("i")->input_ops(), (OpList{x, named("k")}));
    EXPECT_EQ(named("ti")->input_ops(), (OpList{x, t}));
    EXPECT_EQ(named("m")->input_ops().size(), 2u);
    EXPECT_EQ(named("e")->input_ops(), (OpList{x, t}));
    expect_links_symmetric(ops);
  }
  for (const char* reader : {R"(node { name: "r" op: "Relu" input: "x" input: "^t" })",
                             R"(node { name: "after" op: "Neg" input: "t" }
                                node { name: "r" op: "AddN" input: "x" input: "x" input: "^after" })"}) {
    SCOPED_TRACE(reader);
    YKOpsGraph graph(parse_graph(head + reader).node());
    const std::string from = std::string(reader).find("after") != std::string::npos ? "after" : "t";
    try {
      quarlix::unlink_control_inputs(graph);
      ADD_FAILURE() << "not refused";
    } catch (const quarlix::CompileError& e) {
      EXPECT_EQ(std::string(e.what()),
                "[ERROR] op r has a control input from " + from +
                    ", which a Switch leads to: after a Switch only constants, Identities, control-flow ops and "
                    "the loop-invariant ops of a while loop's body may have control inputs");
    }
  }
}

// Whether a Switch leads to a control input's producer is read from the links
// as they are when the unlinking asks, also when they changed after the
// import: a reader added to an op after a Switch, or a control input that
// now reads another op. Const k's control input is kept exactly when its
// producer is after the Switch.
TEST(GraphImport, ControlInputsAreJudgedByTheLinksAsTheyAreWhenUnlinked) {
  const std::string text = R"(
      node { name: "x" op: "Placeholder" } node { name: "p" op: "Placeholder" }
      node { name: "sw" op: "Switch" input: "x" input: "p" }
      node { name: "t" op: "Identity" input: "sw:1" }
      node { name: "y" op: "Identity" input: "x" }
      node { name: "k" op: "Const" input: "^y" attr { key: "value" value { tensor { dtype: DT_FLOAT float_val: 1 } } } })";
  enum Change { kNone, kReaderAdded, kProducerReplaced };
  for (const Change change : {kNone, kReaderAdded, kProducerReplaced}) {
    SCOPED_TRACE(change);
    YKOpsGraph graph(parse_graph(text).node());
    OpList& ops = graph.ops();
    auto named = [&ops](const std::string& name) {
      const auto it = std::find_if(ops.begin(), ops.end(), [&](const OpPtr& op) { return op->name() == name; });
      EXPECT_NE(it, ops.end()) << name;
      return it == ops.end() ? OpPtr() : *it;
    };
    const OpPtr t = named("t"), y = named("y"), k = named("k");
    if (change == kReaderAdded) t->output_ops().push_back(y);
    if (change == kProducerReplaced) {
      k->set_input_ops(OpList{t});
      t->output_ops().push_back(k);
      std::erase(y->output_ops(), k);
    }
    quarlix::unlink_control_inputs(graph);
    EXPECT_EQ(k->input_ops(), change == kNone ? OpList{} : change == kReaderAdded ? OpList{y} : OpList{t});
  }
}


// Unlinking control inputs takes each reader's entry out of its producer's
// list and keeps the rest in order: a producer read by hundreds of ops, as
// data, as control or both (a reader listed once per input), and a
// producer after a Switch whose readers keep theirs (a Const, an Identity).
// A refusal in the middle of the walk leaves no emptied entry behind.
TEST(GraphImport, UnlinkingControlInputsKeepsTheOtherReadersInOrder) {
  std::string text = R"(
      node { name: "x" op: "Placeholder" } node { name: "p" op: "Placeholder" }
      node { name: "hub" op: "Neg" input: "x" }
      node { name: "sw" op: "Switch" input: "x" input: "p" }
      node { name: "t" op: "Identity" input: "sw:1" })";
  // Reader k: its inputs from hub (data, then control) and, where it keeps
  // its control input, one from t.
  struct Reader {
    const char* op;
    int data;
    bool control;
    bool from_t;
  };
  const Reader kinds[] = {{"Relu", 0, true, false},  {"AddN", 2, true, false}, {"Neg", 1, false, false},
                          {"AddN", 1, true, false},  {"Relu", 0, true, false}, {"Identity", 1, true, true},
                          {"Const", 0, true, true}};
  std::vector<std::string> expected_hub, expected_t;  // the readers listed after the walk
  constexpr int kReaders = 350;
  for (int k = 0; k < kReaders; ++k) {
    const Reader& r = kinds[k % std::size(kinds)];
    const std::string name = "r" + std::to_string(k);
    text += " node { name: \"" + name + "\" op: \"" + r.op + "\"";
    if (std::string(r.op) == "Relu") text += " input: \"x\"";
    for (int d = 0; d < r.data; ++d) text += " input: \"hub\"", expected_hub.push_back(name);
    if (r.control) text += " input: \"^hub\"";
    // A Const keeps none from hub (no Switch leads to it), an Identity all.
    if (r.control && std::string(r.op) == "Identity") expected_hub.push_back(name);
    if (r.from_t) text += " input: \"^t\"", expected_t.push_back(name);
    if (std::string(r.op) == "Const")
      text += R"( attr { key: "value" value { tensor { dtype: DT_FLOAT float_val: 1 } } })";
    text += " }";
  }
  auto names_of = [](const OpList& ops) {
    std::vector<std::string> out;
    for (const OpPtr& o : ops) out.push_back(o ? o->name() : "(empty)");
    return out;
  };
  auto named = [](const OpList& ops, const std::string& name) {
    const auto it = std::find_if(ops.begin(), ops.end(), [&](const OpPtr& op) { return op->name() == name; });
    EXPECT_NE(it, ops.end()) << name;
    return it == ops.end() ? OpPtr() : *it;
  };
  {
    YKOpsGraph graph(parse_graph(text).node());
    quarlix::unlink_control_inputs(graph);
    const OpList& ops = graph.ops();
    EXPECT_EQ(names_of(named(ops, "hub")->output_ops()), expected_hub);
    EXPECT_EQ(names_of(named(ops, "t")->output_ops()), expected_t);
    expect_links_symmetric(ops);
  }
  // The last reader refused: every reader after it in the walk (none) and
  // those before it in the node list keep what they had, and the lists hold
  // no emptied entry.
  YKOpsGraph graph(
      parse_graph(text + R"( node { name: "last" op: "Relu" input: "x" input: "^t" } node { name: "u" op: "Relu" input: "hub" input: "^hub" })")
          .node());
  EXPECT_THROW(quarlix::unlink_control_inputs(graph), quarlix::CompileError);
  for (const OpPtr& op : graph.ops())
    for (const OpPtr& reader : op->output_ops()) EXPECT_TRUE(reader) << op->name() << " lists an emptied entry";
  expect_links_symmetric(graph.ops());
  std::vector<std::string> with_u = names_of(named(graph.ops(), "hub")->output_ops());
  EXPECT_EQ(with_u.back(), "u");  // its data input's entry; its control input's taken
  with_u.pop_back();
  // Nothing before the refused reader was walked yet: every reader's
  // control input is still there.
  EXPECT_GT(with_u.size(), expected_hub.size());
}
