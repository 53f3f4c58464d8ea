// The series coefficient table: the piecewise-polynomial approximations that
// the NPU evaluates for Sigmoid, the exponential step of Softmax, Tanh, Relu,
// Sqrt, Rsqrt and Log. Four bounds cut the input axis into three intervals;
// each interval has its own polynomial, lowest power first.
//
// The values are part of the output: coefficients are kept as the doubles
// written here and narrowed to 32-bit floats (round to nearest, subnormals
// kept) only when they are sent to the device.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quarlix::series {

// Coefficients per interval on the device.
inline constexpr std::size_t MACLARIN_PARA_LEN = 12;
// Interval bounds per row.
inline constexpr std::size_t MACLARIN_SPAN_LEN = 4;

// How close a row comes to its function f: for every x in [lo, hi],
//   |p(x) - f(x)| <= max_abs + max_rel * |f(x)|
// where p is the row as the device evaluates it (the coefficients narrowed to
// 32-bit floats). A row that is not `usable` is too coarse to compute its
// function; its figures are what it measures as it stands.
struct SeriesAccuracy {
  double lo;
  double hi;
  double max_abs;
  double max_rel;
  bool usable;
};

struct SeriesRow {
  std::string_view name;                       // the op type the row serves
  std::array<double, MACLARIN_SPAN_LEN> span;  // b0 <= b1 <= b2 <= b3
  std::vector<double> p_value0;                // interval b0..b1, 1 to 12 entries
  std::vector<double> p_value1;                // interval b1..b2
  std::vector<double> p_value2;                // interval b2..b3
  int32_t para_len;                            // coefficients the device evaluates (rank)
  // The series command's limit flag: the device first clamps every argument
  // into [b0, b3], so the outer intervals are never evaluated beyond their
  // bounds (and +-inf takes the value at the bound). Without it an argument
  // outside [b0, b3] takes the outer polynomial as it is.
  bool clamped;
  SeriesAccuracy accuracy;
};

// The seven rows, in this order: "Sigmoid", "Softmax", "Tanh", "Relu", "Sqrt",
// "Rsqrt", "Log". Built once, never changed.
const std::vector<SeriesRow>& fitting_params();

// The first row whose name is exactly `type`, or nullptr.
const SeriesRow* find_series_row(std::string_view type);

// The row for `type`; a type without a row fails with CompileError
// "[BUG] no series coefficients for type <type>".
const SeriesRow& series_row(std::string_view type);

// The 36 coefficients sent to the device: p_value0, p_value1 and p_value2,
// each padded with zeros to MACLARIN_PARA_LEN, narrowed to 32-bit floats.
std::array<float, 3 * MACLARIN_PARA_LEN> series_coefficients(const SeriesRow& row);

}  // namespace quarlix::series
