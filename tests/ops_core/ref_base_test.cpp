// The reference op: what an alias answers from its target, and what stays
// its own. (Its MCU writer is tested with the emission frame.)
#include "op_links.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/ndarray.h"

using namespace optest;
using quarlix::CompileError;
using quarlix::NdArray;
using quarlix::Value;
using doubles = std::vector<double>;

namespace {

// Builds a "Const" op by setting its value array and stored shape directly, so later answers come
// from these fields and not from inference; the same shape goes into both so the two agree.
OpPtr constant(const std::string& name, std::vector<double> v, quarlix::Shape shape) {
  auto c = op(name, "Const");
  c->_value = NdArray(shape, std::move(v));
  c->_shape = shape;
  return c;
}

// Makes an alias that reads the target as an input and is registered as its reference. With
// use_ref true the alias answers value, shape and hard value from the target; with false it keeps
// its own, as a reshape does.
quarlix::OpRef<quarlix::OpsRefBase> linked(const std::string& name, const OpPtr& target, bool use_ref) {
  auto r = alias(name);
  feed(r, {target});
  r->reference_register(target);
  r->set_use_ref(use_ref);
  return r;
}

}  // namespace

// With use_ref, set_hard_value on the alias writes through to the target and leaves the alias's
// own rare()._hard_value empty. Both addresses are read from the target.
TEST(OpsCoreRefOp, IdentityAnswersWithItsTarget) {
  auto c = constant("c", {1.0, 2.0}, {2});
  auto id = linked("id", c, true);
  EXPECT_EQ(id->value(), c->value());
  EXPECT_EQ(id->shape(), c->shape());
  EXPECT_EQ(id->hard_value(), (doubles{1.0, 2.0}));
  id->set_hard_value({7.0});
  EXPECT_EQ(c->hard_value(), doubles{7.0});
  EXPECT_TRUE(id->rare()._hard_value.empty());
  c->_cpu_addr = 0x40;
  c->_cpu_start_addr = 0x20;
  EXPECT_EQ(id->cpu_addr(), 0x40);
  EXPECT_EQ(id->cpu_start_addr(), 0x20);
}

// Without use_ref, shape, value and hard value stay the alias's own, yet cpu_addr still comes from
// the target (0x80).
TEST(OpsCoreRefOp, ReshapeKeepsItsOwnShapeAndValue) {
  auto t = constant("t", {1, 2, 3, 4, 5, 6}, {2, 3});
  auto r = linked("r", t, false);
  r->_shape = quarlix::Shape{3, 2};
  r->_value = NdArray({3, 2}, doubles{1, 2, 3, 4, 5, 6});
  t->_cpu_addr = 0x80;
  EXPECT_EQ(r->shape(), (quarlix::Shape{3, 2}));
  EXPECT_EQ(r->value()->shape(), (quarlix::Shape{3, 2}));
  EXPECT_EQ(r->cpu_addr(), 0x80);
  r->set_hard_value({9.0});
  EXPECT_EQ(r->rare()._hard_value, doubles{9.0});
  EXPECT_TRUE(t->rare()._hard_value.empty());
}

// The addresses are set after the links are made, so answers are looked up when asked and not
// fixed at link time. id2 walks through id1 to c.
TEST(OpsCoreRefOp, ChainsFollowDownToTheFirstPlainOp) {
  auto c = constant("c", {3.0}, {1});
  auto id1 = linked("id1", c, true);
  auto id2 = linked("id2", id1, true);
  c->_cpu_addr = 0x10;
  EXPECT_EQ(id2->value(), c->value());
  EXPECT_EQ(id2->hard_value(), doubles{3.0});
  EXPECT_EQ(id2->cpu_addr(), 0x10);
  EXPECT_EQ(id1->cpu_addr(), 0x10);
}

TEST(OpsCoreRefOp, MovedTargetTakesEffectAtOnce) {
  auto i = op("I");
  i->_cpu_addr = 0x100;
  i->gen_op_id();
  auto r = linked("r", i, true);
  auto n = op("N");
  n->_cpu_addr = 0x200;
  n->init({i}, {}, i, "AFTER");
  EXPECT_EQ(r->cpu_addr(), 0x200);
}

TEST(OpsCoreRefOp, AnswersFollowEveryLinkChangeAfterTheyWereAsked) {
  auto i = op("I");
  i->_cpu_addr = 0x100;
  i->_cpu_addr_type = 3;
  i->_shape = quarlix::Shape{4};
  i->gen_op_id();
  auto a1 = linked("a1", i, true);
  auto a2 = linked("a2", a1, true);
  auto a3 = linked("a3", a2, false);
  // a3 has use_ref false and an address type of its own (1), yet cpu_addr_type still answers 3
  // from the end of the chain: address answers ignore use_ref.
  a3->_cpu_addr_type = 1;
  EXPECT_EQ(a3->cpu_addr(), 0x100);
  EXPECT_EQ(a3->cpu_addr_type(), 3);
  EXPECT_EQ(a2->shape(), i->shape());

  // An op inserted after the target takes over its aliases.
  auto n = op("N");
  n->_cpu_addr = 0x200;
  n->_cpu_addr_type = 4;
  n->_shape = quarlix::Shape{2, 2};
  // After the takeover a1 points at N, so every alias above it answers with N's address (0x200),
  // type (4) and shape {2, 2}, even though they were asked before.
  n->init({i}, {}, i, "AFTER");
  EXPECT_EQ(a3->cpu_addr(), 0x200);
  EXPECT_EQ(a3->cpu_addr_type(), 4);
  EXPECT_EQ(a2->shape(), n->shape());

  // A link taken away and made again, in the middle of the chain.
  auto c = op("C");
  c->_cpu_addr = 0x300;
  // With a1 taken away, a2 has no target, and an address asked anywhere above it throws.
  // Registering C mends the chain while a1 stays on N.
  a2->reference_deregister(a1);
  EXPECT_THROW(a3->cpu_addr(), CompileError);
  a2->reference_register(c);
  EXPECT_EQ(a3->cpu_addr(), 0x300);
  EXPECT_EQ(a1->cpu_addr(), 0x200);
}

TEST(OpsCoreRefOp, DeepChainsAnswerAtAnyDepth) {
  auto c = constant("c", {1.0}, {1});
  c->_cpu_addr = 0x40;
  std::vector<quarlix::OpRef<quarlix::OpsRefBase>> chain{linked("a0", c, true)};
  // 100000 levels check that an answer does not depend on how deep the chain is. Index 1000 checks
  // a value from the middle.
  for (int k = 1; k < 100000; ++k) chain.push_back(linked("a" + std::to_string(k), chain.back(), true));
  EXPECT_EQ(chain.back()->cpu_addr(), 0x40);
  EXPECT_EQ(chain.back()->shape(), c->shape());
  EXPECT_EQ(chain[1000]->value(), c->value());

  // A chain that comes back to itself is a fault, not an endless walk.
  auto x = alias("x");
  auto y = linked("y", x, true);
  // x and y now point at each other; both an address and a shape must throw CompileError instead
  // of walking forever.
  x->reference_register(y);
  x->set_use_ref(true);
  EXPECT_THROW(x->cpu_addr(), CompileError);
  EXPECT_THROW(y->shape(), CompileError);
}

TEST(OpsCoreRefOp, UnlinkedAnswersForItself) {
  auto r = alias("r");
  // An alias with no target answers value and shape from its own fields, and hard_value converts
  // _value to doubles.
  r->_value = NdArray::from_list({1.0, 2.0});
  r->_shape = quarlix::Shape{2};
  EXPECT_EQ(r->value(), r->_value);
  EXPECT_EQ(r->shape(), r->_shape);
  EXPECT_EQ(r->hard_value(), (doubles{1.0, 2.0}));
  // The conversion is cached: a later value does not reach it.
  r->_value = NdArray::from_list({5.0});
  EXPECT_EQ(r->hard_value(), (doubles{1.0, 2.0}));
  // Addresses and absent extra attributes need a target.
  EXPECT_THROW(r->cpu_addr(), CompileError);
  EXPECT_THROW(r->cpu_start_addr(), CompileError);
  EXPECT_THROW(r->extra_attr("condition_branch"), CompileError);
}

TEST(OpsCoreRefOp, DeviceValueAnswersAsHardValueWithoutKeepingWhatItMakes) {
  auto c = constant("c", {1.0, 2.0}, {2});
  auto id = linked("id", c, true);
  auto own = linked("own", c, false);
  own->_value = NdArray::from_list({3.0});
  auto b = op("b");
  b->_value = NdArray::from_list({1.5});
  for (const auto& [o, expected] : std::vector<std::pair<OpPtr, doubles>>{
           {c, {1.0, 2.0}}, {id, {1.0, 2.0}}, {own, {3.0}}, {b, {1.5}}}) {
    doubles scratch;
    EXPECT_EQ(o->device_value(scratch), expected) << o->name();
  }
  for (const OpPtr& o : std::vector<OpPtr>{c, id, own, b}) EXPECT_TRUE(o->rare()._hard_value.empty()) << o->name();
  // A kept device value is the answer, through the reference too.
  c->set_hard_value({7.0});
  own->set_hard_value({8.0});
  doubles scratch;
  EXPECT_EQ(id->device_value(scratch), doubles{7.0});
  EXPECT_EQ(own->device_value(scratch), doubles{8.0});
  EXPECT_TRUE(scratch.empty());
}

// An empty conversion is not cached, so a later non-empty _value is converted. The plain op b
// caches 1.5 and ignores the new 2.5 until set_hard_value replaces it.
TEST(OpsCoreRefOp, EmptyConversionIsRetried) {
  auto r = alias("r");
  r->_value = NdArray::from_list({});
  EXPECT_TRUE(r->hard_value().empty());
  r->_value = NdArray::from_list({4.0});
  EXPECT_EQ(r->hard_value(), doubles{4.0});

  auto b = op("b");
  b->_value = NdArray::from_list({1.5});
  EXPECT_EQ(b->hard_value(), doubles{1.5});
  b->_value = NdArray::from_list({2.5});
  EXPECT_EQ(b->hard_value(), doubles{1.5});
  b->set_hard_value({8.0});
  EXPECT_EQ(b->hard_value(), doubles{8.0});
}

TEST(OpsCoreRefOp, ExtraAttributesFallBackToTheTarget) {
  auto data = op("data", "Switch");
  data->rare_made()._extra_attr["condition_branch"] = Value(1);
  auto sw = linked("sw", data, true);
  sw->rare_made()._extra_attr["condition_prepared"] = Value(false);
  // A null Value in the alias's own table counts as absent and falls back to the target's 1. The
  // alias's own false is kept as a bool.
  sw->rare_made()._extra_attr["condition_branch"] = Value();
  EXPECT_EQ(sw->extra_attr("condition_branch").as_int(), 1);
  const Value prepared = sw->extra_attr("condition_prepared");
  ASSERT_TRUE(prepared.is_bool());
  EXPECT_FALSE(prepared.as_bool());
  EXPECT_TRUE(sw->extra_attr("absent").is_null());
}

// own has use_ref false and uses its own function; follows has none and takes the target's. A
// second argument that is not a list throws, and an alias with no target and no function throws.
TEST(OpsCoreRefOp, ExtraFunctionsFollowTheTargetOnlyWithUseRef) {
  auto t = op("t");
  t->rare_made()._extra_func["who"] = [](const Value&) { return Value("target"); };
  auto own = linked("own", t, false);
  own->rare_made()._extra_func["who"] = [](const Value&) { return Value("own"); };
  auto follows = linked("follows", t, true);
  EXPECT_EQ(own->do_extra_func("who").as_str(), "own");
  EXPECT_EQ(follows->do_extra_func("who").as_str(), "target");
  try {
    own->do_extra_func("who", Value(5));
    FAIL() << "no failure";
  } catch (const CompileError& e) {
    EXPECT_STREQ(e.what(), "[BUG] do_extra_func type of second argument must be list");
  }
  auto lone = alias("lone");
  EXPECT_THROW(lone->do_extra_func("who"), CompileError);
}
