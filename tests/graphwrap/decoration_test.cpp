// The decoration's own operations: registration on ports, text form,
// writing links, the splice-in check and the removal of pass-through ops.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "graph_test_util.h"
#include "op_links.h"
#include "quarlix/core/errors.h"
#include "decoration.h"
#include "quarlix/ops/core/ops_base.h"

using quarlix::OpList;
using quarlix::OpPtr;
using quarlix::YKOpsDecoration;
using Deco = YKOpsDecoration;
using DecoList = Deco::DecoList;

namespace {

// A decoration of a plain op; `device` "skip" makes it a pass-through.
std::unique_ptr<Deco> deco(const std::string& name, std::vector<std::string_view> inputs = {},
                           const std::string& device = "") {
  // The second argument of make_op is left null for every op built here.
  auto op = quarlix::make_op<quarlix::OpsBase>(name, nullptr);
  op->_device = device;
  // The input names are views of string literals in every call in this file, so they stay valid
  // for as long as the decoration does.
  return std::make_unique<Deco>(op, std::move(inputs));
}

}  // namespace

TEST(Decoration, RegistersConsumersPerPortAndPerEdge) {
  auto a = deco("a"), b = deco("b"), c = deco("c");
  auto n = deco("n", {"a", "b:3", "^c", "a"});
  // Each pair gives the producer and the exact input text it was read through. The pairs follow
  // the order of the names given to deco, and "a" comes twice so that it is registered twice.
  n->connect_ops({{a.get(), "a"}, {b.get(), "b:3"}, {c.get(), "^c"}, {a.get(), "a"}});
  EXPECT_EQ(n->input_ops(), (DecoList{a.get(), b.get(), c.get(), a.get()}));
  // Reading port 3 of b grows its port list to four entries, and ports 0 to 2 stay empty.
  ASSERT_EQ(b->output_ports().size(), 4u);
  for (std::size_t p = 0; p < 3; ++p) EXPECT_TRUE(b->output_ports()[p].empty());
  EXPECT_EQ(b->output_ports()[3], (DecoList{n.get()}));
  // One entry per edge: the repeated input "a" puts n twice on a's port 0.
  EXPECT_EQ(a->output_ports()[0], (DecoList{n.get(), n.get()}));
  // A control input still registers its reader with the producer.
  EXPECT_EQ(c->output_ops(), (DecoList{n.get()}));

  // Here n's raw op takes the raw ops of all four inputs, even though only a and n are given raw
  // links here.
  n->set_raw_op();
  a->set_raw_op();
  EXPECT_EQ(n->raw_op()->input_ops(), (OpList{a->raw_op(), b->raw_op(), c->raw_op(), a->raw_op()}));
  EXPECT_EQ(a->raw_op()->output_ops(), (OpList{n->raw_op(), n->raw_op()}));
  auto lone = deco("lone");
  // A link set on the raw op beforehand is dropped by set_raw_op, which writes the decoration's
  // empty lists over it rather than adding to it.
  lone->raw_op()->set_input_ops({a->raw_op()});
  lone->set_raw_op();
  EXPECT_TRUE(lone->raw_op()->input_ops().empty());
  EXPECT_TRUE(lone->raw_op()->output_ops().empty());
}

TEST(Decoration, TextForm) {
  auto a = deco("a"), b = deco("b"), n = deco("n", {"a", "b"}), c = deco("c", {"n"});
  n->connect_ops({{a.get(), "a"}, {b.get(), "b"}});
  c->connect_ops({{n.get(), "n"}});
  // Each heading is followed by one line where every name comes after a tab and is followed by a
  // space, then a blank line.
  EXPECT_EQ(n->str(), "name: n\ninput_op_name:\n\ta \tb \n\noutput_op_name:\n\tc \n\n");
  // With no links, both headings and both name lines are left out, and only the two pairs of
  // newlines remain after the name line.
  EXPECT_EQ(deco("z")->str(), "name: z\n\n\n\n\n");
}

TEST(Decoration, InsertNeedsExactlyOneProducer) {
  auto a = deco("a"), b = deco("b"), comp = deco("comp");
  a->add_output_op(b.get(), 0);
  // An empty list and a list with the same producer twice are both refused, so a repeated producer
  // counts as two.
  for (DecoList bad : {DecoList{}, DecoList{a.get(), a.get()}}) {
    try {
      comp->_insert(bad, 0);
      ADD_FAILURE() << "inserted";
    } catch (const quarlix::CompileError& e) {
      EXPECT_EQ(std::string(e.what()), "[BUG] comp insert error, input_ops must be length 1");
    }
  }
  // The refused inserts leave a's consumers as they were.
  EXPECT_EQ(a->output_ops(), (DecoList{b.get()}));
}

TEST(Decoration, SimplifySkipOpJoinsItsInputToItsConsumers) {
  auto a = deco("a"), other = deco("other");
  auto id = deco("id", {"a"}, "skip");
  auto c1 = deco("c1", {"id", "other"}), c2 = deco("c2", {"id"});
  id->connect_ops({{a.get(), "a"}});
  // The op other has no inputs, so it connects with an empty list.
  other->connect_ops({});
  c1->connect_ops({{id.get(), "id"}, {other.get(), "other"}});
  c2->connect_ops({{id.get(), "id"}});
  a->add_output_op(other.get(), 0);  // a has another consumer after id

  // The true result reports that id was taken out of the links.
  EXPECT_TRUE(id->simplify_skip_op());
  EXPECT_EQ(c1->input_ops(), (DecoList{a.get(), other.get()}));
  EXPECT_EQ(c2->input_ops(), (DecoList{a.get()}));
  // c1 and c2 take id's place at the head of a's list, in id's own order, ahead of other, which
  // was added after id.
  EXPECT_EQ(a->output_ops(), (DecoList{c1.get(), c2.get(), other.get()}));
  // The removed decoration keeps its own lists.
  EXPECT_EQ(id->output_ops(), (DecoList{c1.get(), c2.get()}));
}

TEST(Decoration, SimplifySkipOpLeavesOtherOpsAlone) {
  auto a = deco("a");
  auto idle = deco("idle", {"a"}, "skip");  // pass-through without consumers
  auto plain = deco("plain", {"a"});
  auto c = deco("c", {"plain"});
  idle->connect_ops({{a.get(), "a"}});
  plain->connect_ops({{a.get(), "a"}});
  c->connect_ops({{plain.get(), "plain"}});
  // A pass-through with no consumers is not removed, and neither is an op that is not a
  // pass-through; both calls return false.
  EXPECT_FALSE(idle->simplify_skip_op());
  EXPECT_FALSE(plain->simplify_skip_op());
  EXPECT_EQ(a->output_ops(), (DecoList{idle.get(), plain.get()}));
  EXPECT_EQ(c->input_ops(), (DecoList{plain.get()}));
}

TEST(Decoration, RemoveNeedsExactlyOneInput) {
  auto a = deco("a"), b = deco("b"), two = deco("two", {"a", "b"}, "skip"), c = deco("c", {"two"});
  two->connect_ops({{a.get(), "a"}, {b.get(), "b"}});
  c->connect_ops({{two.get(), "two"}});
  try {
    two->_remove();
    ADD_FAILURE() << "removed";
  } catch (const quarlix::CompileError& e) {
    EXPECT_EQ(std::string(e.what()), "[BUG] two remove error, input_ops must be length 1");
  }
  // The refused removal leaves both c's inputs and a's outputs unchanged.
  EXPECT_EQ(c->input_ops(), (DecoList{two.get()}));
  EXPECT_EQ(a->output_ops(), (DecoList{two.get()}));
}

TEST(Decoration, ParsesInputNames) {
  struct Case {
    std::string text, node;
    int64_t port;
    bool control;
  };
  for (const Case& c : std::vector<Case>{{"a", "a", 0, false},
                                         {"a:0", "a", 0, false},
                                         {"scope/a:12", "scope/a", 12, false},
                                         {"^a", "a", 0, true}}) {
    SCOPED_TRACE(c.text);
    // The result holds the name without the control mark or the port, and a missing port reads as
    // 0. For example, "^a" gives node a, port 0, control true.
    const quarlix::InputName in = quarlix::parse_input_name(c.text);
    EXPECT_EQ(in.node, c.node);
    EXPECT_EQ(in.port, c.port);
    EXPECT_EQ(in.control, c.control);
  }
}
