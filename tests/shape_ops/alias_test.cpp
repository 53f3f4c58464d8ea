// The aliases of input 0: Identity (pass-through) and the reshaping ops
// Reshape, ExpandDims and Squeeze: shapes, checks, folding and the alias
// address rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "op_test_util.h"

using namespace optest;
using namespace quarlix;

namespace {

// An op of class T named `name` reading `inputs`.
template <class T>
OpRef<T> op_of(const std::string& name, const OpList& inputs, const AttrMap* a = nullptr) {
  // Builds the op first and then wires `inputs` into it, so the op has no inputs while its
  // attributes are parsed.
  auto op = make_op<T>(name, a);
  feed(op, inputs);
  return op;
}

// One table row shared by the Reshape, ExpandDims and Squeeze tests; `result` is only compared
// when `error` is empty.
struct ShapeCase {
  const char* label;
  std::vector<int64_t> param;  // input 1's value (Reshape, ExpandDims) or squeeze_dims
  Shape result;                // expected shape, when error is ""
  // The exact message that shape inference must throw, or empty when inference must succeed.
  std::string error;
};

// Runs shape inference of `op` over `ops` and checks the case.
void check_case(const ShapeCase& c, const OpList& ops, const OpPtr& op) {
  SCOPED_TRACE(c.label);
  // Inference runs over the whole list, so upstream ops get their shapes before `op` does;
  // error_of returns the thrown message, or an empty string when nothing is thrown.
  const std::string err = error_of([&] { infer(ops); });
  EXPECT_EQ(err, c.error);
  if (c.error.empty()) {
    EXPECT_EQ(op->shape(), c.result);
    // A successful alias op books no storage of its own, so every passing case also checks that
    // its size is zero.
    EXPECT_EQ(op->size(), 0);
  }
}

std::string list_attr(const std::string& key, const std::vector<int64_t>& v) {
  // Produces text-format attribute syntax, e.g. key "squeeze_dims" with {0, 2} gives `attr { key:
  // "squeeze_dims" value { list { i: 0 i: 2 } } }`.
  std::string s = "attr { key: \"" + key + "\" value { list { ";
  for (int64_t x : v) s += "i: " + std::to_string(x) + " ";
  return s + "} } }";
}

}  // namespace

TEST(Identity, ChainReportsTheTargetAndTakesItsAddresses) {
  Session session;
  auto k = konst("k", floats_tensor({2}, {1.0, 2.0}));
  auto id1 = op_of<OpsIdentity>("id1", {k});
  auto id2 = op_of<OpsIdentity>("id2", {id1});
  auto add = device_op("add", {2}, "Add");
  feed(add, {id2});
  // Before inference the Identity has no content, even though its input is a constant.
  EXPECT_FALSE(id1->content_prepared());
  const OpList ops{k, id1, id2, add};
  infer(ops);
  for (const auto& id : {id1, id2}) {
    EXPECT_EQ(id->type_id(), 18);
    EXPECT_EQ(id->device(), "skip");
    EXPECT_TRUE(id->content_prepared());
    EXPECT_EQ(id->shape(), Shape{2});
    EXPECT_EQ(values(id), (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(id->size(), 0);
  }
  // Each Identity refers to its direct input rather than to the end of the chain, so k lists only
  // id1 among the ops referring to it.
  EXPECT_EQ(id1->ref_op(), k);
  EXPECT_EQ(id2->ref_op(), id1);
  EXPECT_EQ(k->ops_ref_self(), (OpList{id1}));
  emit(ops);
  // Emission books only k; both Identities end up with k's address 0 in their own field as well as
  // in what cpu_addr() reports.
  EXPECT_EQ(k->cpu_addr(), 0);
  EXPECT_EQ(id1->_cpu_addr, 0);
  EXPECT_EQ(id2->_cpu_addr, 0);
  EXPECT_EQ(id2->cpu_addr(), 0);
  // Two floats of 4 bytes each give 8.
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), 8);  // the constant's data only
  EXPECT_EQ(id2->tail_cmd_offset(), -1);
}

TEST(Identity, OfADeviceOpWritesNothing) {
  Session session;
  auto x = device_op("x", {3});
  auto id = op_of<OpsIdentity>("id", {x});
  infer({x, id});
  EXPECT_FALSE(id->content_prepared());
  EXPECT_FALSE(id->value());
  // x is not emitted here, so its addresses are set by hand; emitting the Identity alone must copy
  // 40 from it.
  x->_cpu_addr = 40;
  x->_cpu_start_addr = 40;
  emit({id});
  EXPECT_EQ(id->cmd_level(), "WRITE_OP_CMD");
  EXPECT_EQ(id->_cpu_addr, 40);
  // No NPU address and no booking in either region, since an alias of a device op only records a
  // command.
  EXPECT_EQ(id->_npu_addr, -1);
  EXPECT_EQ(id->tail_cmd_offset(), -1);
  EXPECT_EQ(cursor("NPU_OFFS"), 0);
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), 0);
}

TEST(Identity, WaitsForEveryInputAndAliasesInputZero) {
  Session session;
  auto x = device_op("x", {3});
  auto late = make_op<OpsBase>("late", nullptr);  // no shape yet
  auto id = op_of<OpsIdentity>("id", {x, late});
  // While any input lacks a shape, gen_shape returns false and leaves no reference and no
  // registration on x.
  EXPECT_FALSE(id->gen_shape());
  EXPECT_FALSE(id->ref_op());
  EXPECT_TRUE(x->ops_ref_self().empty());
  late->_shape = Shape{1};
  EXPECT_TRUE(id->gen_shape());
  // Once every input has a shape, the reference is input 0 even though another input took part in
  // the wait.
  EXPECT_EQ(id->ref_op(), x);
  auto lonely = make_op<OpsIdentity>("lonely", nullptr);
  // An Identity with no inputs at all fails instead of waiting.
  EXPECT_EQ(error_of([&] { lonely->gen_shape(); }), "[ERROR] Identity lonely has no input to pass through");
}

TEST(Identity, TakesItsInputShapeOnceEveryInputHasOne) {
  Session session;
  // Input 0 starts shapeless and the extra inputs have shape {7}; the result must take input 0's
  // {4, 5}, never the {7}.
  for (int count : {1, 2, 3}) {
    SCOPED_TRACE(count);
    auto x = make_op<OpsBase>("x", nullptr);  // no shape yet
    OpList inputs{x};
    for (int i = 1; i < count; ++i) inputs.push_back(device_op("y" + std::to_string(i), {7}));
    auto id = op_of<OpsIdentity>("id", inputs);
    EXPECT_FALSE(id->gen_shape());
    EXPECT_FALSE(id->ref_op());
    EXPECT_FALSE(id->_shape);
    x->_shape = Shape{4, 5};
    ASSERT_TRUE(id->gen_shape());
    EXPECT_EQ(id->ref_op(), x);
    // Its own field (what its op record shows) as well as its answer.
    EXPECT_EQ(id->_shape, (Shape{4, 5}));
    EXPECT_EQ(id->shape(), (Shape{4, 5}));
    EXPECT_EQ(id->size(), 0);
  }
}

TEST(Reshape, ResolvesTheNewShape) {
  Session session;
  // x has 2*3*4 = 24 elements; a single -1 takes 24 divided by the product of the other entries,
  // e.g. {-1, 2, 3} gives 24/6 = 4.
  const std::vector<ShapeCase> cases = {
      {"plain", {6, 4}, {6, 4}, ""},
      {"all inferred", {-1}, {24}, ""},
      {"last inferred", {4, -1}, {4, 6}, ""},
      {"first inferred", {-1, 2, 3}, {4, 2, 3}, ""},
      {"middle inferred", {3, -1, 2}, {3, 4, 2}, ""},
      {"not a multiple", {5, -1}, {}, "[ERROR] Reshape shape size error"},
      {"more elements", {4, 12}, {}, "[ERROR] Reshape shape size error"},
      {"zero entry", {0, -1}, {}, "[ERROR] shape num 0 is not supported"},
      {"fewer elements", {2, 3}, {}, "[ERROR] Reshape shape size error"},
      {"scalar of many", {}, {}, "[ERROR] Reshape shape size error"},
      {"two unknowns", {-1, -1, 6}, {}, "[ERROR] Reshape shape size error"},
      {"below -1", {4, -2}, {}, "[ERROR] Reshape shape size error"},
  };
  for (const ShapeCase& c : cases) {
    auto x = device_op("x", {2, 3, 4});
    const auto n = static_cast<int64_t>(c.param.size());
    // A zero-length parameter is given as a prepared op of shape {0} holding an empty int list
    // instead of going through konst.
    OpPtr shape = n ? OpPtr(konst("shape", ints_tensor({n}, c.param)))
                    : prepared_op("shape", {0}, NdArray::from_int_list({}));
    auto r = op_of<OpsReshape>("r", {x, shape});
    check_case(c, {x, shape, r}, r);
  }
  // Float entries are truncated; a scalar becomes one element.
  auto x = device_op("x", {2, 3, 4});
  auto fshape = konst("fshape", floats_tensor({2}, {4.0, -1.0}));
  auto r = op_of<OpsReshape>("r", {x, fshape});
  infer({x, fshape, r});
  EXPECT_EQ(r->shape(), (Shape{4, 6}));
  // A scalar input has one element, so both [1] and [-1] give shape {1}.
  for (int64_t v : {1, -1}) {
    auto s = device_op("s", {});
    auto p = konst("p", ints_tensor({1}, {v}));
    auto rs = op_of<OpsReshape>("rs", {s, p});
    infer({s, p, rs});
    EXPECT_EQ(rs->shape(), Shape{1});
  }
}

TEST(Reshape, ChecksItsInputs) {
  Session session;
  auto x = device_op("x", {4});
  auto p = konst("p", ints_tensor({1}, {4}));
  auto dev_shape = device_op("dev_shape", {1});
  auto ctl = device_op("ctl", {1});
  // A shape input that is a device op with no constant value is a type error.
  EXPECT_EQ(error_of([&] { infer({x, dev_shape, op_of<OpsReshape>("a", {x, dev_shape})}); }),
            "[ERROR] Reshape input_ops type error!");
  // Exactly two inputs are accepted; three or one give the same input_ops error.
  EXPECT_EQ(error_of([&] { infer({x, p, ctl, op_of<OpsReshape>("b", {x, p, ctl})}); }),
            "[ERROR] Reshape input_ops error!");
  EXPECT_EQ(error_of([&] { infer({x, op_of<OpsReshape>("c", {x})}); }), "[ERROR] Reshape input_ops error!");
}

TEST(Reshape, FoldsAConstantAndAliasesIt) {
  Session session;
  // Reshaping a constant folds it: the result holds the same six values in row-major order and
  // refers to k.
  auto k = konst("k", floats_tensor({2, 3}, {1, 2, 3, 4, 5, 6}));
  auto p = konst("p", ints_tensor({2}, {3, -1}));
  auto r = op_of<OpsReshape>("r", {k, p});
  auto add = device_op("add", {3, 2}, "Add");
  feed(add, {r});
  const OpList ops{k, p, r, add};
  infer(ops);
  EXPECT_EQ(r->type_id(), 39);
  EXPECT_TRUE(r->content_prepared());
  EXPECT_EQ(r->shape(), (Shape{3, 2}));
  EXPECT_EQ(values(r), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(r->ref_op(), k);
  emit(ops);
  // r shares k's address, and only k's 6 floats of 4 bytes are booked, giving 24.
  EXPECT_EQ(r->cpu_addr(), k->cpu_addr());
  EXPECT_EQ(r->_cpu_addr, k->cpu_addr());
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), 24);
}

TEST(ExpandDims, InsertsOneUnitAxis) {
  Session session;
  // x has rank 2; out-of-range axes are not errors here, and the expected shapes for 3, -4 and -5
  // are the same as those for 2, -2 and -3.
  const std::vector<ShapeCase> cases = {
      {"front", {0}, {1, 2, 3}, ""},    {"middle", {1}, {2, 1, 3}, ""},   {"end", {2}, {2, 3, 1}, ""},
      {"-1", {-1}, {2, 3, 1}, ""},      {"-2", {-2}, {2, 1, 3}, ""},      {"-3", {-3}, {1, 2, 3}, ""},
      {"past the end", {3}, {2, 3, 1}, ""}, {"-4", {-4}, {2, 1, 3}, ""}, {"-5", {-5}, {1, 2, 3}, ""},
      {"two values", {0, 1}, {}, "[ERROR] ExpandDims input_ops error!"},
  };
  for (const ShapeCase& c : cases) {
    auto x = device_op("x", {2, 3});
    auto d = konst("d", ints_tensor({static_cast<int64_t>(c.param.size())}, c.param));
    auto e = op_of<OpsExpandDims>("e", {x, d});
    check_case(c, {x, d, e}, e);
  }
  auto x = device_op("x", {2, 3});
  // A float scalar 1.0 used as the axis gives the same shape as axis 1.
  auto fd = konst("fd", "dtype: DT_FLOAT float_val: 1.0");
  auto e = op_of<OpsExpandDims>("e", {x, fd});
  infer({x, fd, e});
  EXPECT_EQ(e->shape(), (Shape{2, 1, 3}));
  auto s = device_op("s", {});
  // A scalar axis -1 on a scalar input gives shape {1}.
  auto m1 = konst("m1", ints_tensor({}, {-1}));
  auto es = op_of<OpsExpandDims>("es", {s, m1});
  infer({s, m1, es});
  EXPECT_EQ(es->shape(), Shape{1});
  auto dev = device_op("dev", {});
  // An axis input that is a device op is a type error, as with Reshape.
  EXPECT_EQ(error_of([&] { infer({x, dev, op_of<OpsExpandDims>("bad", {x, dev})}); }),
            "[ERROR] ExpandDims input_ops type error!");
}

TEST(ExpandDims, FoldsAConstant) {
  Session session;
  // Folding keeps the int values unchanged and only adds the unit axis, giving {1, 3}.
  auto k = konst("k", ints_tensor({3}, {7, 8, 9}));
  auto d = konst("d", ints_tensor({}, {0}));
  auto e = op_of<OpsExpandDims>("e", {k, d});
  infer({k, d, e});
  EXPECT_EQ(e->type_id(), 73);
  EXPECT_TRUE(e->content_prepared());
  EXPECT_EQ(e->shape(), (Shape{1, 3}));
  EXPECT_EQ(values(e), (std::vector<double>{7, 8, 9}));
  auto x = device_op("x", {3});
  // The same axis constant on a device input gives no folding and no value.
  auto ex = op_of<OpsExpandDims>("ex", {x, d});
  infer({x, ex});
  EXPECT_FALSE(ex->content_prepared());
  EXPECT_FALSE(ex->value());
}

TEST(Squeeze, RemovesTheListedUnitAxes) {
  Session session;
  struct SqueezeCase {
    ShapeCase c;
    Shape input;
  };
  // Each case carries its own input shape; repeated axes, including a negative one naming the same
  // axis, are removed once, and an empty list removes every size-1 axis.
  const std::vector<SqueezeCase> cases = {
      {{"two listed", {0, 2}, {3, 2}, ""}, {1, 3, 1, 2}},
      {{"negative", {-2}, {1, 3, 2}, ""}, {1, 3, 1, 2}},
      {{"empty list takes every unit axis", {}, {3, 2}, ""}, {1, 3, 1, 2}},
      {{"not a unit axis", {1}, {}, "[ERROR] Squeeze shape must be equal to 1!"}, {1, 3}},
      {{"past the end", {2}, {}, "[ERROR] Squeeze dimension 2 is out of range for input shape [1, 3]"}, {1, 3}},
      {{"before the front", {-3}, {}, "[ERROR] Squeeze dimension -3 is out of range for input shape [1, 3]"},
       {1, 3}},
      {{"repeated", {0, 0}, {5}, ""}, {1, 5}},
      {{"repeated negative", {0, -2}, {5}, ""}, {1, 5}},
      {{"to a scalar", {0}, {}, ""}, {1}},
  };
  for (const SqueezeCase& sc : cases) {
    auto x = device_op("x", sc.input);
    // The axes come from the squeeze_dims attribute, not from a second input.
    auto sq = op_of<OpsSqueeze>("sq", {x}, attrs(list_attr("squeeze_dims", sc.c.param)));
    check_case(sc.c, {x, sq}, sq);
  }
}

TEST(Squeeze, ChecksInputsAndAttribute) {
  Session session;
  auto x = device_op("x", {1, 2});
  auto ctl = device_op("ctl", {1});
  // Squeeze takes a single input, so a second input is rejected.
  EXPECT_EQ(error_of([&] { infer({x, ctl, op_of<OpsSqueeze>("a", {x, ctl}, attrs(list_attr("squeeze_dims", {0})))}); }),
            "[ERROR] Squeeze input_ops error!");
  testing::internal::CaptureStdout();
  auto noattr = op_of<OpsSqueeze>("noattr", {x}, attrs(""));
  // A missing attribute is only printed while the op is built; the op is still created, with no
  // squeeze_dims value.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "parse error: KeyError('squeeze_dims')\n");
  EXPECT_FALSE(noattr->_squeeze_dims);
  // The failure is raised later, when inference needs the attribute.
  EXPECT_EQ(error_of([&] { infer({x, noattr}); }), "[ERROR] Squeeze noattr has no readable squeeze_dims attribute");
}

TEST(Squeeze, FoldsAConstantAndCopiesAddressesWithoutBooking) {
  Session session;
  // Shape {1, 2, 1} with axis 0 removed gives {2, 1}; the values keep their order.
  auto k = konst("k", floats_tensor({1, 2, 1}, {7, 8}));
  auto sq = op_of<OpsSqueeze>("sq", {k}, attrs(list_attr("squeeze_dims", {0})));
  auto add = device_op("add", {2, 1}, "Add");
  feed(add, {sq});
  const OpList ops{k, sq, add};
  infer(ops);
  EXPECT_EQ(sq->type_id(), 48);
  EXPECT_TRUE(sq->content_prepared());
  EXPECT_EQ(sq->shape(), (Shape{2, 1}));
  EXPECT_EQ(values(sq), (std::vector<double>{7, 8}));
  emit(ops);
  // The Squeeze copies k's address and books nothing, so the region holds only k's 2 floats, 8
  // bytes.
  EXPECT_EQ(sq->_cpu_addr, k->cpu_addr());
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), 8);
}
