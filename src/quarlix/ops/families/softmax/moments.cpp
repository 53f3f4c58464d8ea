// The fused TensorFlow moments computation: the fused op, which computes the
// variance of its data on the NPU, and its two derived ops, which hand the
// mean and the variance to the readers of the replaced scope.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/families/shape/shape_util.h"
#include "quarlix/ops/families/softmax/reduce_ops.h"
#include "quarlix/ops/families/softmax/softmax_util.h"
#include "quarlix/support/memmap.h"
#include "quarlix/support/shape.h"

namespace quarlix {

using namespace quarlix::cmdlink;
using softmaxops::operand;
using softmaxops::placement;
using softmaxops::written;

namespace {

// Positions of the members the fusion reads, in the order of the member
// suffixes.
constexpr std::size_t kSub = 0;
constexpr std::size_t kMean = 13;
constexpr std::size_t kVariance = 14;
constexpr std::size_t kMembers = 15;

// The op that owns the data `op` aliases (op itself when it aliases nothing).
const OpsBase* alias_root(const OpsBase* op) {
  std::unordered_set<const OpsBase*> seen{op};
  while (op->ref_op()) {
    op = op->ref_op().get();
    if (!seen.insert(op).second) throw CompileError("[BUG] the alias chain of op " + op->name() + " loops");
  }
  return op;
}

// `top` and every op that aliases it, directly or through other aliases.
std::vector<OpsBase*> alias_tree(OpsBase* top) {
  std::vector<OpsBase*> out;
  std::vector<OpsBase*> stack{top};
  std::unordered_set<const OpsBase*> seen;
  while (!stack.empty()) {
    OpsBase* x = stack.back();
    stack.pop_back();
    if (!seen.insert(x).second) continue;
    out.push_back(x);
    for (const OpPtr& a : x->ops_ref_self()) stack.push_back(a.get());
  }
  return out;
}

// One element exactly (shapes of ops the shape pass has seen).
bool one_element(const OpsBase& op) { return op.shape() && numerics::get_shape_num(op.shape()) == 1; }

}  // namespace

// ------------------------------------------------------------------ fused op

OpsMoments::OpsMoments(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 2;
  _device = kept_text<opvocab::kNpu>();
  set_type(kept_text<"Moments">());
  _need_expand = true;
}

bool OpsMoments::fusable(const OpList& material_ops, std::string* why) {
  auto no = [&](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  if (material_ops.size() != kMembers) return no("the scope does not have its 15 member ops");
  const OpsBase& sub = *material_ops[kSub];
  OpsBase& mean = *material_ops[kMean];
  OpsBase& variance = *material_ops[kVariance];
  if (sub._input_ops.size() != 2) return no("its Sub does not have two inputs");
  const OpsBase& x = *sub._input_ops[0];
  const OpsBase& shift = *sub._input_ops[1];

  // The fused op computes one mean and one variance over all elements of
  // the data, with the shift as the mean: the scope must compute just that.
  if (!x.shape()) return no("its data has no shape");
  if (!one_element(shift) || !one_element(mean) || !one_element(variance))
    return no("it does not reduce over all elements of its data");
  const OpsBase* shift_root = alias_root(&shift);
  if (shift_root->type() != "Mean" || shift_root->_input_ops.empty() ||
      alias_root(shift_root->_input_ops[0].get()) != alias_root(&x))
    return no("the value it subtracts is not the mean of its data");

  // Nothing outside the scope reads an inner op.
  std::unordered_set<const OpsBase*> inside;
  for (const OpPtr& m : material_ops) inside.insert(m.get());
  for (std::size_t i = 0; i < kMembers; ++i) {
    if (i == kMean || i == kVariance) continue;
    for (const OpPtr& c : material_ops[i]->_output_ops)
      if (!inside.count(c.get())) return no("op " + c->name() + " outside the scope reads " + material_ops[i]->name());
    for (const OpPtr& a : material_ops[i]->ops_ref_self())
      if (!inside.count(a.get())) return no("op " + a->name() + " outside the scope aliases " + material_ops[i]->name());
  }

  // The derived ops get their addresses when the fused op, numbered right
  // after the variance op, writes its commands: every reader must come later.
  const int64_t place_id = variance.op_id();
  for (OpsBase* top : {&mean, &variance}) {
    for (OpsBase* a : alias_tree(top)) {
      if (a != top && a->op_id() <= place_id) return no("op " + a->name() + " reads its results before they exist");
      for (const OpPtr& c : a->_output_ops) {
        if (inside.count(c.get())) return no("op " + c->name() + " of the scope reads its results");
        if (c->op_id() <= place_id) return no("op " + c->name() + " reads its results before they exist");
      }
    }
  }
  return true;
}

void OpsMoments::init(const OpList& material_ops) {
  if (material_ops.size() != kMembers) throw CompileError("[BUG] Moments " + _name + ": 15 member ops expected");
  const OpPtr& sub = material_ops[kSub];
  const OpPtr& mean = material_ops[kMean];
  const OpPtr& variance = material_ops[kVariance];
  OpPtr me = self();

  gen_op_id(variance, opvocab::AFTER);
  gen_shape();

  _expand_mean_op = make_op<OpsMomentsMean>(_name + "_mean", nullptr);
  _expand_var_op = make_op<OpsMomentsVariance>(_name + "_variance", nullptr);
  _expand_mean_op->gen_op_id(me, opvocab::AFTER);
  _expand_var_op->gen_op_id(_expand_mean_op, opvocab::AFTER);

  struct Pair {
    OpPtr derived;
    OpPtr replaced;
  };
  for (const Pair& p : {Pair{_expand_mean_op, mean}, Pair{_expand_var_op, variance}}) {
    p.derived->_input_ops.push_back(me);
    p.derived->_output_ops = p.replaced->_output_ops;
    for (const OpPtr& consumer : p.replaced->_output_ops)
      for (OpPtr& slot : consumer->_input_ops)
        if (slot.get() == p.replaced.get()) slot = p.derived;
    // The ops that alias the replaced result alias the derived op now.
    p.derived->replace_ref_target_op(p.replaced);
  }
  _expand_mean_op->gen_shape();
  _expand_var_op->gen_shape();

  _input_ops = sub->_input_ops;
  _output_ops = OpList{_expand_mean_op, _expand_var_op};

  // The producers outside the scope no longer feed or carry the replaced
  // ops: each lists the fused op instead, once per input slot it fills.
  std::unordered_set<const OpsBase*> inside;
  for (const OpPtr& m : material_ops) inside.insert(m.get());
  std::vector<OpsBase*> producers;
  for (const OpPtr& m : material_ops)
    for (const OpPtr& in : m->_input_ops)
      if (!inside.count(in.get()) && std::find(producers.begin(), producers.end(), in.get()) == producers.end())
        producers.push_back(in.get());
  for (OpsBase* p : producers) {
    std::ptrdiff_t reads = 0;
    for (const OpPtr& in : _input_ops)
      if (in.get() == p) ++reads;
    OpList updated;
    bool placed = false;
    for (const OpPtr& c : p->_output_ops) {
      if (!inside.count(c.get())) {
        updated.push_back(c);
        continue;
      }
      if (!placed) {
        for (std::ptrdiff_t k = 0; k < reads; ++k) updated.push_back(me);
        placed = true;
      }
    }
    if (!placed)
      for (std::ptrdiff_t k = 0; k < reads; ++k) updated.push_back(me);
    p->_output_ops = std::move(updated);
    // Replaced ops that aliased the producer (the shift's Reshape) are gone.
    OpList aliases;
    for (const OpPtr& a : p->ops_ref_self())
      if (!inside.count(a.get())) aliases.push_back(a);
    p->set_ops_ref_self(std::move(aliases));
  }
}

bool OpsMoments::gen_shape() {
  _shape = Shape{};
  _size = 0;
  return true;
}

std::optional<OpList> OpsMoments::zv_expand_ops() {
  _need_expand = false;
  return OpList{_expand_mean_op, _expand_var_op};
}

void OpsMoments::_calc_common_addr(int need_append) {
  const int64_t C = _start_addr().data;
  if (_input_ops.size() != 2 || _output_ops.size() != 2)
    throw CompileError("[BUG] Moments " + _name + ": two inputs and two outputs expected");
  const OpsBase& x = *_input_ops[0];
  const OpsBase& m = *_input_ops[1];
  OpsBase& mean_op = *_output_ops[0];
  OpsBase& var_op = *_output_ops[1];
  const int64_t N = numerics::get_shape_num(shapeops::need_shape(*this, x));
  const int64_t E = Config::FLOAT_SIZE;
  const int64_t T = _cpu_addr_type;
  int64_t npu = _npu_start_addr;

  // 1: the squares of the data.
  CmdVector xa = operand(x.cpu_addr_type(), x.cpu_addr(), N);
  CmdVector xb = xa;
  CmdVector squares = operand(T, C, N);
  CmdContent c1 = placement(*this, npu, need_append);
  npu += written(zvnet_mul(&xa, &xb, &squares, &c1), *this, "Mul");
  // 2: their mean.
  CmdVector sq_in = operand(T, C, N);
  CmdVector mean_sq = operand(T, C + N * E, 1);
  int32_t view[3] = {1, AddrManager::to_addr32(N, "element count"), 1};
  const float scale = static_cast<float>(1.0 / static_cast<double>(N));
  CmdContent c2 = placement(*this, npu, 1);
  npu += written(zvnet_mean(&sq_in, &mean_sq, view, scale, &c2), *this, "Mean");
  // 3: the square of the mean.
  CmdVector ma = operand(m.cpu_addr_type(), m.cpu_addr(), 1);
  CmdVector mb = ma;
  CmdVector sq_mean = operand(T, C + (N + 1) * E, 1);
  CmdContent c3 = placement(*this, npu, 1);
  npu += written(zvnet_mul(&ma, &mb, &sq_mean, &c3), *this, "Mul");
  // 4: the variance, mean of the squares minus the squared mean.
  const int64_t sub_addr = npu;
  CmdVector a = operand(T, C + N * E, 1);
  CmdVector b = operand(T, C + (N + 1) * E, 1);
  CmdVector diff = operand(T, C + (N + 2) * E, 1);
  CmdContent c4 = placement(*this, npu, 1);
  npu += written(zvnet_sub(&a, &b, &diff, &c4), *this, "Sub");

  const int64_t cpu_total = (N + 3) * E;
  const int64_t cpu_common_size = T == CPU_OUT_ADDR ? 0 : cpu_total;
  // The start of the op's area, in its own region (the common cursor only
  // when that region is the common one).
  _end_addr(C, cpu_total, cpu_common_size, npu - _npu_start_addr);

  // The mean is the shift itself: the derived mean op reads its data.
  mean_op._cpu_addr_type = m.cpu_addr_type();
  mean_op._cpu_addr = m.cpu_addr();
  mean_op._cpu_start_addr = m.cpu_start_addr();
  mean_op._npu_start_addr = m._npu_start_addr;
  mean_op._npu_addr = -1;

  var_op._cpu_addr_type = T;
  var_op._cpu_addr = C + (N + 2) * E;
  var_op._cpu_start_addr = _cpu_start_addr;
  var_op._npu_addr = sub_addr;
  var_op._npu_start_addr = _npu_start_addr;
}

// ------------------------------------------------------------------ derived ops

OpsMomentsMean::OpsMomentsMean(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 1;
  _device = kept_text<opvocab::kNpu>();
  set_type(kept_text<"MomentsMean">());
}

bool OpsMomentsMean::gen_shape() {
  if (_input_ops.size() != 1) throw CompileError("[BUG] MomentsMean input_ops error!");
  _shape = Shape{1, 1};
  _size = numerics::get_shape_bytes(*_shape, Config::FLOAT_SIZE);
  return true;
}

void OpsMomentsMean::_calc_common_addr(int /*need_append*/) {}

OpsMomentsVariance::OpsMomentsVariance(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 1;
  _device = kept_text<opvocab::kNpu>();
  set_type(kept_text<"MomentsVariance">());
}

bool OpsMomentsVariance::gen_shape() {
  if (_input_ops.size() != 1) throw CompileError("[BUG] MomentsVariance input_ops error!");
  _shape = Shape{1, 1};
  _size = numerics::get_shape_bytes(*_shape, Config::FLOAT_SIZE);
  return true;
}

void OpsMomentsVariance::_calc_common_addr(int /*need_append*/) {}

}  // namespace quarlix
