// Graph surgery: splicing a new op between producers and consumers, taking
// over aliases, and the alias registration. After every splice the links on
// both sides must agree.
#include "op_links.h"
#include "quarlix/core/errors.h"

using namespace optest;
using quarlix::CompileError;
using quarlix::OpsBase;
using strings = std::vector<std::string>;

// One input and no outputs: N is added after I's existing consumer O1, and O1's inputs are not
// touched.
TEST(OpsCoreInsert, OneInputNoOutputsJoinsTheConsumers) {
  auto i = op("I"), o1 = op("O1"), n = op("N");
  feed(o1, {i});
  n->insert({i}, {});
  EXPECT_EQ(names(n->input_ops()), (strings{"I"}));
  EXPECT_TRUE(n->output_ops().empty());
  EXPECT_EQ(names(i->output_ops()), (strings{"O1", "N"}));
  expect_links_consistent({i, o1, n});
}

TEST(OpsCoreInsert, NoOutputsTwiceTheSameInput) {
  auto a = op("A"), n = op("N");
  // Each input slot adds one consumer entry, so A lists N twice.
  n->insert({a, a}, {});
  EXPECT_EQ(names(a->output_ops()), (strings{"N", "N"}));
  expect_links_consistent({a, n});
}

TEST(OpsCoreInsert, OneInputTakesAllItsConsumers) {
  auto i = op("I"), o1 = op("O1"), o2 = op("O2"), n = op("N");
  feed(o1, {i});
  feed(o2, {i});
  n->insert({i}, i->output_ops());
  EXPECT_EQ(names(o1->input_ops()), (strings{"N"}));
  EXPECT_EQ(names(o2->input_ops()), (strings{"N"}));
  EXPECT_EQ(names(i->output_ops()), (strings{"N"}));
  EXPECT_EQ(names(n->output_ops()), (strings{"O1", "O2"}));
  expect_links_consistent({i, o1, o2, n});
}

// A consumer that reads the input in two slots reads the new op in both:
// no consumer is left half on the old op.
TEST(OpsCoreInsert, ConsumerReadingTheInputTwiceIsRepointedInEverySlot) {
  auto i = op("I"), o1 = op("O1"), o2 = op("O2"), n = op("N");
  feed(o1, {i, i});
  feed(o2, {i});
  n->insert({i}, {o1});
  EXPECT_EQ(names(o1->input_ops()), (strings{"N", "N"}));
  EXPECT_EQ(names(o2->input_ops()), (strings{"I"}));
  EXPECT_EQ(names(i->output_ops()), (strings{"N", "O2"}));
  EXPECT_EQ(names(n->output_ops()), (strings{"O1"}));
  expect_links_consistent({i, o1, o2, n});
}

TEST(OpsCoreInsert, OneInputKeepsOtherConsumersOnceInFirstOrder) {
  auto i = op("I"), a = op("A"), b = op("B"), n = op("N");
  // I's consumers: A, B, A (A reads I twice), then B is spliced away.
  feed(a, {i});
  feed(b, {i});
  feed(a, {i});
  // I's list is A, B, A. The repeated A collapses to its first place and N takes B's place, giving
  // A, N.
  n->insert({i}, {b});
  EXPECT_EQ(names(i->output_ops()), (strings{"A", "N"}));
  EXPECT_EQ(names(b->input_ops()), (strings{"N"}));
  expect_links_consistent({i, a, b, n});
}

TEST(OpsCoreInsert, OutputThatDoesNotReadTheInputIsLeftAlone) {
  auto i = op("I"), o = op("O"), other = op("X"), n = op("N");
  feed(o, {i});
  feed(other, {o});
  n->insert({i}, {o, other});
  EXPECT_EQ(names(o->input_ops()), (strings{"N"}));
  EXPECT_EQ(names(other->input_ops()), (strings{"O"}));
  EXPECT_EQ(names(i->output_ops()), (strings{"N"}));
}

TEST(OpsCoreInsert, NoInputsBecomesAnExtraInputOfTheConsumer) {
  auto d = op("D"), p = op("P"), s = op("S"), l = op("L");
  feed(s, {d, p});
  // With no inputs, L is added as the last input of S, after D and P, whose own consumer lists are
  // unchanged.
  l->insert({}, {s});
  EXPECT_EQ(names(s->input_ops()), (strings{"D", "P", "L"}));
  EXPECT_TRUE(l->input_ops().empty());
  EXPECT_EQ(names(l->output_ops()), (strings{"S"}));
  EXPECT_EQ(names(d->output_ops()), (strings{"S"}));
  EXPECT_EQ(names(p->output_ops()), (strings{"S"}));
}

TEST(OpsCoreInsert, SeveralInputsFillEverySlotTheyHeld) {
  auto a = op("A"), b = op("B"), o = op("O"), n = op("N");
  feed(o, {a, b});
  // Every slot of O that held A or B now holds N. A and B each list N where O stood.
  n->insert({a, b}, {o});
  EXPECT_EQ(names(o->input_ops()), (strings{"N", "N"}));
  EXPECT_EQ(names(a->output_ops()), (strings{"N"}));
  EXPECT_EQ(names(b->output_ops()), (strings{"N"}));
  expect_links_consistent({a, b, o, n});
}

TEST(OpsCoreInsert, SeveralInputsWhenTheConsumerReadsOneTwice) {
  auto a = op("A"), b = op("B"), c = op("C"), o = op("O"), n = op("N");
  feed(o, {a, c, a, b});
  feed(c, {a});
  // O reads A twice, C once and B once. Only the A and B slots become N, and C stays. A lists N
  // once, because N reads A once, and keeps C after it.
  n->insert({a, b}, {o});
  EXPECT_EQ(names(o->input_ops()), (strings{"N", "C", "N", "N"}));
  EXPECT_EQ(names(a->output_ops()), (strings{"N", "C"}));
  EXPECT_EQ(names(b->output_ops()), (strings{"N"}));
  expect_links_consistent({a, b, c, o, n});
}

// With several inputs, each input's consumer list keeps its other
// consumers in their order and lists the new op where the consumer first
// stood, as often as the new op reads that input.
TEST(OpsCoreInsert, SeveralInputsRewriteEachConsumerListInPlaceOfTheConsumer) {
  // a_consumers is A's list before the splice and a_after the expected result. In "read twice", N
  // reads A twice, so X, O, Y becomes X, N, N, Y. In "listed twice", the second O is dropped
  // rather than turned into N.
  struct Case {
    std::string name;
    strings a_consumers;  // of A before, "O" the consumer spliced off
    strings inserted;     // the new op's inputs
    strings a_after;
  };
  const std::vector<Case> cases = {
      {"first", {"O", "X", "Y"}, {"A", "B"}, {"N", "X", "Y"}},
      {"middle", {"X", "O", "Y"}, {"A", "B"}, {"X", "N", "Y"}},
      {"last", {"X", "Y", "O"}, {"B", "A"}, {"X", "Y", "N"}},
      {"listed twice", {"X", "O", "Y", "O"}, {"A", "B"}, {"X", "N", "Y"}},
      {"read twice", {"X", "O", "Y"}, {"A", "B", "A"}, {"X", "N", "N", "Y"}},
      {"both twice", {"O", "X", "O", "O"}, {"A", "A", "B"}, {"N", "N", "X"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = op("A"), b = op("B"), o = op("O"), x = op("X"), y = op("Y"), n = op("N");
    auto named = [&](const std::string& s) { return s == "A" ? a : s == "B" ? b : s == "O" ? o : s == "X" ? x : y; };
    OpList consumers;
    for (const std::string& s : c.a_consumers) consumers.push_back(named(s));
    // The lists are set directly, not fed, so A can list O any number of times whatever slots O
    // holds.
    a->set_output_ops(consumers);
    b->set_output_ops({o});
    o->set_input_ops({a, b});
    OpList inputs;
    for (const std::string& s : c.inserted) inputs.push_back(named(s));
    n->insert(inputs, {o});
    EXPECT_EQ(names(a->output_ops()), c.a_after);
    EXPECT_EQ(names(b->output_ops()), (strings{"N"}));
    EXPECT_EQ(names(o->input_ops()), (strings{"N", "N"}));
    EXPECT_EQ(names(n->input_ops()), c.inserted);
  }
}

TEST(OpsCoreInsert, SeveralInputsAndSeveralOutputsFailBeforeAnyChange) {
  auto a = op("A"), b = op("B"), o1 = op("O1"), o2 = op("O2"), n = op("N");
  feed(o1, {a});
  feed(o2, {b});
  // Several inputs with several outputs, and no inputs with several outputs, both fail with the
  // same message.
  for (const OpList& inputs : {OpList{a, b}, OpList{}}) {
    try {
      n->insert(inputs, {o1, o2});
      FAIL() << "no failure";
    } catch (const CompileError& e) {
      EXPECT_STREQ(e.what(), "[BUG] insert op error!");
    }
  }
  // After both failures, N is unlinked and O1 and A keep their original links.
  EXPECT_TRUE(n->input_ops().empty());
  EXPECT_TRUE(n->output_ops().empty());
  EXPECT_EQ(names(o1->input_ops()), (strings{"A"}));
  EXPECT_EQ(names(a->output_ops()), (strings{"O1"}));
}

TEST(OpsCoreInsert, TheGivenListsAreCopied) {
  auto i = op("I"), o = op("O"), n = op("N");
  feed(o, {i});
  OpList outs{o};
  n->insert({i}, outs);
  outs.clear();
  EXPECT_EQ(names(n->output_ops()), (strings{"O"}));
}

// The input's consumer list is replaced, so a holder of the old list keeps it.
TEST(OpsCoreInsert, OldConsumerListObjectIsNotChanged) {
  auto i = op("I"), o = op("O"), n = op("N");
  feed(o, {i});
  const OpList before = i->output_ops();
  n->insert({i}, {o});
  EXPECT_EQ(names(before), (strings{"O"}));
}

// Init: alias takeover, numbering, splicing, shape and value, in this order.
TEST(OpsCoreInit, AfterTakesOverTheAliasesOfItsInput) {
  auto i = op("I"), o = op("O"), n = op("N");
  auto r1 = alias("R1"), r2 = alias("R2");
  i->gen_op_id();
  o->gen_op_id();
  feed(o, {i});
  r1->reference_register(i);
  r2->reference_register(i);
  n->init({i}, i->output_ops(), i, "AFTER");
  EXPECT_EQ(sequence_names(), (strings{"I", "N", "O"}));
  EXPECT_EQ(r1->ref_op().get(), n.get());
  EXPECT_EQ(r2->ref_op().get(), n.get());
  EXPECT_TRUE(i->ops_ref_self().empty());
  EXPECT_EQ(names(n->ops_ref_self()), (strings{"R1", "R2"}));
  EXPECT_EQ(names(o->input_ops()), (strings{"N"}));
  expect_links_consistent({i, o, n});
}

// "BEFORE" puts N in front of I, leaves R on I, and makes N I's only input, since no inputs were
// given.
TEST(OpsCoreInit, BeforeKeepsAliasesAndPlacesInFront) {
  auto i = op("I"), n = op("N");
  auto r = alias("R");
  i->gen_op_id();
  r->reference_register(i);
  n->init({}, {i}, i, "BEFORE");
  EXPECT_EQ(sequence_names(), (strings{"N", "I"}));
  EXPECT_EQ(r->ref_op().get(), i.get());
  EXPECT_EQ(names(i->input_ops()), (strings{"N"}));
}

// "AFTER" needs exactly one input. The error comes before numbering or linking, so the sequence
// keeps two ops and A gains no consumer.
TEST(OpsCoreInit, AfterWithoutExactlyOneInputFailsBeforeNumbering) {
  auto a = op("A"), b = op("B"), n = op("N");
  a->gen_op_id();
  b->gen_op_id();
  try {
    n->init({a, b}, {}, a, "AFTER");
    FAIL() << "no failure";
  } catch (const CompileError& e) {
    EXPECT_STREQ(e.what(), "[BUG] ref_op error");
  }
  EXPECT_EQ(quarlix::OpsBase::OPS_SEQUENCE.size(), 2u);
  EXPECT_TRUE(a->output_ops().empty());
}

// init runs the class's own shape inference and folding, once each.
TEST(OpsCoreInit, RunsShapeThenFolding) {
  struct Step : quarlix::OpsBase {
    using OpsBase::OpsBase;
    std::vector<std::string> calls;
    // Returning false here still lets prepare_content run afterwards, as the expected calls show.
    bool gen_shape() override {
      calls.push_back("gen_shape");
      _shape = quarlix::Shape{2};
      return false;
    }
    void prepare_content() override { calls.push_back("prepare_content"); }
  };
  auto i = op("I");
  i->gen_op_id();
  auto n = quarlix::make_op<Step>("N", nullptr);
  n->init({i}, {}, i, "AFTER");
  EXPECT_EQ(n->calls, (strings{"gen_shape", "prepare_content"}));
  EXPECT_EQ(i->op_id(), 0);
  EXPECT_EQ(n->op_id(), 1);
}

// Registering twice lists R twice. The first deregister removes one entry and already clears
// ref_op, the second removes the other, and a third, with nothing left, throws.
TEST(OpsCoreAliases, RegisterTwiceListsTwiceAndDeregisterRemovesOne) {
  auto t = op("T");
  auto r = alias("R");
  r->reference_register(t);
  r->reference_register(t);
  EXPECT_EQ(names(t->ops_ref_self()), (strings{"R", "R"}));
  EXPECT_EQ(r->ref_op().get(), t.get());
  r->reference_deregister(t);
  EXPECT_EQ(names(t->ops_ref_self()), (strings{"R"}));
  EXPECT_EQ(r->ref_op(), nullptr);
  r->reference_deregister(t);
  EXPECT_THROW(r->reference_deregister(t), CompileError);
}

TEST(OpsCoreAliases, ReplaceRefTargetMovesEveryAlias) {
  auto old_target = op("Old"), n = op("N"), stale = op("Stale");
  auto r1 = alias("R1"), r2 = alias("R2");
  // N's earlier alias list is replaced, not merged, so Stale is gone after the takeover.
  n->set_ops_ref_self({stale});  // dropped by the takeover
  r1->reference_register(old_target);
  r2->reference_register(old_target);
  const OpList& old_list = old_target->ops_ref_self();
  n->replace_ref_target_op(old_target);
  EXPECT_EQ(names(n->ops_ref_self()), (strings{"R1", "R2"}));
  EXPECT_TRUE(old_target->ops_ref_self().empty());
  // The old target's list is emptied in place: the reference taken before still names the same
  // object.
  EXPECT_EQ(&old_list, &old_target->ops_ref_self());
  EXPECT_EQ(r1->ref_op().get(), n.get());
}

// Properties hand out the stored lists themselves.
TEST(OpsCoreProperties, ListsAreLive) {
  auto a = op("A"), b = op("B");
  // input_ops() hands out the stored list, so this push changes _input_ops directly and does not
  // add A to B's consumers.
  a->input_ops().push_back(b);
  EXPECT_EQ(names(a->_input_ops), (strings{"B"}));
  a->output_ops().push_back(b);
  EXPECT_EQ(a->_output_ops.size(), 1u);
  a->set_input_ops({});
  EXPECT_TRUE(a->input_ops().empty());
}
