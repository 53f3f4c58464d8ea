// The reductions Sum, Mean and Prod, and the fused TensorFlow moments
// computation with its two derived ops:
//
//   OpsReduce                              base of the reductions
//   OpsSum, OpsMean, OpsProd  "Sum", "Mean", "Prod"
//   OpsMoments          "Moments"          fused TensorFlow moments scope
//   OpsMomentsMean      "MomentsMean"      the scope's mean, for its readers
//   OpsMomentsVariance  "MomentsVariance"  the scope's variance, for its readers
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarlix/ops/core/ops_base.h"

namespace quarlix {

// ------------------------------------------------------------------ reductions

class OpsReduce : public OpsBase {
 public:
  OpsReduce(std::string name, const AttrMap* attrs);
  // Input 0 is the data, input 1 the axes, a compile-time constant. The
  // axes are normalised here once (a negative axis counts from the end; an
  // axis out of range or given twice is an error) and kept in _axes.
  bool gen_shape() override;
  void prepare_content() override;
  // One reduction command per reduced axis, highest axis first, each
  // reading the result of the one before; the results lie back to back in
  // the op's own area and the last one is the op's data. No axes: one copy
  // of the data into the op's own area.
  void _calc_common_addr(int need_append) override;

  // Reads "keep_dims"; on failure prints "parse error: ..." and leaves
  // _keep_dims as it was.
  void _parse_attrs();
  // The folded result of the data `arranged` (in its shape, numbers of the
  // node's type) over _axes.
  NdArray reduced(const NdArray& arranged) const;

  std::optional<bool> _keep_dims;
  // The reduced axes, normalised, in the order the axes input lists them.
  std::vector<int64_t> _axes;
};

class OpsSum : public OpsReduce {
 public:
  OpsSum(std::string name, const AttrMap* attrs);
};

class OpsMean : public OpsReduce {
 public:
  OpsMean(std::string name, const AttrMap* attrs);
};

class OpsProd : public OpsReduce {
 public:
  OpsProd(std::string name, const AttrMap* attrs);
  // A product is only ever folded: asking for its commands fails.
  void _calc_common_addr(int need_append) override;
};

// The view of one reduced axis of `shape`: (product of the dimensions
// before it, its length, product of the dimensions after it).
std::vector<int64_t> get_sum_para_list(const Shape& shape, int64_t axis);

// ------------------------------------------------------------------ moments

class OpsMomentsMean;
class OpsMomentsVariance;

class OpsMoments : public OpsBase {
 public:
  OpsMoments(std::string name, const AttrMap* attrs);

  // Whether the scope whose 15 member ops `material_ops` holds (in the
  // order of the member suffixes) can be replaced by a fused op that
  // computes what it computes: moments over all elements of the data (the
  // subtracted shift is the mean of the whole data, the mean and the
  // variance each one element), nothing outside the scope reads its inner
  // ops, and every reader of the mean and the variance comes after the
  // scope in program order. `why` receives the reason when it cannot.
  static bool fusable(const OpList& material_ops, std::string* why = nullptr);

  using OpsBase::init;
  // Numbers the op right after the scope's variance op, creates and numbers
  // the two derived ops, hands them the readers and aliases of the scope's
  // mean and variance, and takes the scope's data and shift as its inputs.
  void init(const OpList& material_ops);
  bool gen_shape() override;
  std::optional<OpList> zv_expand_ops() override;
  // Four commands: the squares of the data, their mean, the square of the
  // shift, and the difference, the variance.
  void _calc_common_addr(int need_append) override;

  OpRef<OpsMomentsMean> _expand_mean_op;
  OpRef<OpsMomentsVariance> _expand_var_op;
};

class OpsMomentsMean : public OpsBase {
 public:
  OpsMomentsMean(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  // Writes nothing: the fused op gives this op its addresses.
  void _calc_common_addr(int need_append) override;
};

class OpsMomentsVariance : public OpsBase {
 public:
  OpsMomentsVariance(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  // Writes nothing: the fused op gives this op its addresses.
  void _calc_common_addr(int need_append) override;
};

}  // namespace quarlix
