// OpsMaclaurinSeries: the base of the ops whose function runs on the NPU as a
// piecewise polynomial ("series"): Sigmoid, Tanh, Relu, Sqrt, Rsqrt, Log and
// the exponential step at the head of Softmax.
//
// It adds no constructor and no fields to OpsBase. Its one operation writes
// the op's single series command with the coefficient row of the op's type;
// subclasses call it explicitly, as
//   OpsMaclaurinSeries::_calc_common_addr(need_append);
// from their own _calc_common_addr when their device is "npu".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quarlix/cmdlink/records.h"
#include "quarlix/ops/catalogue/series_table.h"
#include "quarlix/ops/core/ops_base.h"

namespace quarlix {

class OpsMaclaurinSeries : public OpsBase {
 public:
  using OpsBase::OpsBase;

  // The fixed coefficient table, shared by every series op class.
  static const std::vector<series::SeriesRow>& fitting_params() { return series::fitting_params(); }

  // One series command over input 0's elements into the op's own data: the
  // row whose name is the op's _type (its table carried the first time the
  // (type id, 1.0) key is met in the session, zeros afterwards), use_limit 1
  // for the rows that clamp their argument into their bounds ("Softmax" and
  // "Sigmoid"), 0 for the others. The output takes _size bytes at the cursor
  // of the region of the op's role; the NPU area grows by the command's
  // bytes. A row too coarse to compute its function (Sqrt, Rsqrt, Log) fails
  // with one "[ERROR] <type> <name>: ..." line instead.
  void _calc_common_addr(int need_append) override;

 protected:
  // Called by the ops whose row may be too coarse (Sqrt, Rsqrt, Log) at the
  // end of prepare_content: an op the NPU computes (not folded, device
  // "npu") whose row is too coarse fails there, with the line the series
  // command would give, before any op is expanded (the Log's update step is
  // never made for a Log that cannot run).
  void refuse_coarse_series_on_npu() const;
  // Fails with "[ERROR] <type> <name>: the NPU's series for <type> is off
  // by up to ...; set ACT_FUNC_USE_NPU: false ...".
  [[noreturn]] void refuse_coarse_row(const series::SeriesRow& row) const;

  // The series command alone: the row of the op's type over `in` into
  // `out`, placed at `npu_offset` (chained when `need_append` is 1), with
  // the refusal of a coarse row as above. Returns the command's bytes.
  int64_t write_series_command(cmdlink::CmdVector in, cmdlink::CmdVector out, int64_t npu_offset, int need_append);
};

}  // namespace quarlix
