// The series approximation command shared by the series-approximated ops.
#include "quarlix/ops/families/unary/maclaurin_series.h"

#include <array>
#include <string>
#include <vector>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/ops/core/op_commands.h"
#include "quarlix/support/numerics.h"
#include "quarlix/support/shape.h"

namespace quarlix {

namespace {

// The last series type written: its row, and the parameter block that names
// its coefficients with zeros once the library holds them (made for one type
// id and device element type). A run of one type finds both without a
// search.
struct LastSeries {
  const series::SeriesRow* row = nullptr;
  bool has_no_para = false;
  int32_t type_id = -1;
  ElementType element = ElementType::Float32;
  cmdlink::MaclaurinPara no_para{};
};

QUARLIX_FAST_TLS thread_local LastSeries last_series;

}  // namespace

void OpsMaclaurinSeries::refuse_coarse_row(const series::SeriesRow& row) const {
  // A program with this series would compute something else than the
  // model: refuse it rather than write it.
  const series::SeriesAccuracy& a = row.accuracy;
  const std::string off =
      a.max_rel > 0 ? py::float_repr(a.max_rel * 100) + "% of the value" : py::float_repr(a.max_abs);
  throw CompileError("[ERROR] " + _type + " " + _name + ": the NPU's series for " + _type + " is off by up to " + off +
                     " over [" + py::float_repr(a.lo) + ", " + py::float_repr(a.hi) +
                     "]; set ACT_FUNC_USE_NPU: false to compute it on the MCU");
}

void OpsMaclaurinSeries::refuse_coarse_series_on_npu() const {
  if (_device != opvocab::NPU || content_prepared()) return;
  const series::SeriesRow& row = series::series_row(_type);
  if (!row.accuracy.usable) refuse_coarse_row(row);
}

int64_t OpsMaclaurinSeries::write_series_command(cmdlink::CmdVector in, cmdlink::CmdVector out, int64_t npu_offset,
                                                 int need_append) {
  using namespace cmdlink;
  LastSeries& last = last_series;
  if (last.row == nullptr || last.row->name != _type.str()) last = LastSeries{&series::series_row(_type)};
  const series::SeriesRow& row = *last.row;
  if (!row.accuracy.usable) refuse_coarse_row(row);

  MaclaurinParaHead head{_type_id, 1.0f};
  // Once the library holds a type's coefficients, later commands of that
  // type name them with zeros only.
  // (The block of zeros is kept and handed over as it is; the library only
  // reads it.)
  MaclaurinPara fresh;
  MaclaurinPara* para = &fresh;
  if (zvnet_cmd_has_maclaurin_para(&head) == 0) {
    const auto coefficients = series::series_coefficients(row);
    const std::vector<float> p_value(coefficients.begin(), coefficients.end());
    const std::vector<double> span =
        numerics::float32_to_floattype(std::vector<double>(row.span.begin(), row.span.end()));
    fresh = MaclaurinPara::make(_type_id, 1.0f, span, p_value, row.para_len, 0);
  } else {
    const ElementType element = float_element_type();
    if (!last.has_no_para || last.type_id != _type_id || last.element != element) {
      static const std::vector<double> kNoSpan(MACLARIN_SPAN_LEN, 0.0);
      static const std::vector<float> kNoValues(MACLARIN_PARA_LEN * 3, 0.0f);
      last.no_para = MaclaurinPara::make(_type_id, 1.0f, kNoSpan, kNoValues, row.para_len, 0);
      last.type_id = _type_id;
      last.element = element;
      last.has_no_para = true;
    }
    para = &last.no_para;
  }
  // The rows whose outer polynomials hold only within their bounds (the
  // Softmax exponential, Sigmoid) have the device clamp the argument first.
  const int32_t use_limit = row.clamped ? 1 : 0;
  CmdContent content = opcmd::placement(*this, npu_offset, need_append);
  return opcmd::written(zvnet_maclaurin(&in, para, &out, use_limit, &content), *this, "series");
}

void OpsMaclaurinSeries::_calc_common_addr(int need_append) {
  const Addr addr = _start_addr();
  if (_input_ops.empty()) throw CompileError("[BUG] series op " + _name + " has no input");
  OpsBase& in0 = *_input_ops[0];
  const cmdlink::CmdVector in =
      opcmd::operand(in0.cpu_addr_type(), in0.cpu_addr(), numerics::get_shape_num(in0.shape()));
  const cmdlink::CmdVector out = opcmd::operand(_cpu_addr_type, addr.data, numerics::get_shape_num(_shape));
  const int64_t npu_size = write_series_command(in, out, _npu_start_addr, need_append);
  _end_addr(addr.data, _size, _cpu_addr_type == cmdlink::CPU_OUT_ADDR ? 0 : _size, npu_size);
}

}  // namespace quarlix
