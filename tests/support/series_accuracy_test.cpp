// Each series row, evaluated the way the device evaluates it (coefficients
// narrowed to 32-bit floats, the interval chosen by the bounds, the Softmax
// row's input clamped into its bounds), measured against the C library's
// function: the row must keep within the accuracy it states, and the stated
// figure must be its real worst case (within a factor of two), so that a
// changed table can neither get worse silently nor hide behind a loose figure.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <vector>
#include <string>

#include "quarlix/ops/catalogue/series_table.h"

namespace quarlix::series {
namespace {

double device_value(const SeriesRow& row, double x) {
  const auto p = series_coefficients(row);
  std::array<double, 4> b{};
  for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<float>(row.span[static_cast<std::size_t>(i)]);
  if (row.name == "Softmax") x = std::clamp(x, b[0], b[3]);
  const int k = x < b[1] ? 0 : x <= b[2] ? 1 : 2;
  double y = 0;
  for (int i = row.para_len - 1; i >= 0; --i) y = y * x + p[static_cast<std::size_t>(k * 12 + i)];
  return y;
}

const std::function<double(double)>& function_of(const std::string& name) {
  static const std::map<std::string, std::function<double(double)>> f = {
      {"Sigmoid", [](double x) { return 1 / (1 + std::exp(-x)); }},
      {"Softmax", [](double x) { return std::exp(x); }},
      {"Tanh", [](double x) { return std::tanh(x); }},
      {"Relu", [](double x) { return std::max(x, 0.0); }},
      {"Sqrt", [](double x) { return std::sqrt(x); }},
      {"Rsqrt", [](double x) { return 1 / std::sqrt(x); }},
      {"Log", [](double x) { return std::log(x); }},
  };
  return f.at(name);
}

// Sample points of [lo, hi]: evenly spread, or evenly in the logarithm for a
// positive range over decades, plus every bound and its float neighbours.
std::vector<double> samples(const SeriesRow& row) {
  const SeriesAccuracy& a = row.accuracy;
  const int n = 200000;
  std::vector<double> x;
  const bool decades = a.lo > 0 && a.hi / a.lo > 100;
  for (int i = 0; i <= n; ++i) {
    const double t = static_cast<double>(i) / n;
    x.push_back(decades ? a.lo * std::pow(a.hi / a.lo, t) : a.lo + (a.hi - a.lo) * t);
  }
  for (double b : row.span) {
    const float f = static_cast<float>(b);
    for (float v : {std::nextafter(f, -INFINITY), f, std::nextafter(f, INFINITY)})
      if (v >= a.lo && v <= a.hi) x.push_back(v);
  }
  return x;
}

TEST(SeriesAccuracy, EveryRowKeepsToItsStatedFigure) {
  for (const SeriesRow& row : fitting_params()) {
    SCOPED_TRACE(std::string(row.name));
    const SeriesAccuracy& a = row.accuracy;
    const auto& f = function_of(std::string(row.name));
    double worst = 0, worst_x = 0;
    for (double x : samples(row)) {
      const double want = f(x);
      const double bound = a.max_abs + a.max_rel * std::fabs(want);
      const double err = std::fabs(device_value(row, x) - want);
      const double ratio = bound > 0 ? err / bound : (err > 0 ? INFINITY : 0);
      if (ratio > worst) worst = ratio, worst_x = x;
    }
    EXPECT_LE(worst, 1.0) << "at x = " << worst_x;
    // Exact rows state 0; the others state their real worst case.
    if (a.max_abs + a.max_rel > 0) {
      EXPECT_GE(worst, 0.5) << "the stated figure is loose (worst at " << worst_x << ")";
    }
  }
}

TEST(SeriesAccuracy, UsableRowsAreTheOnesTheNpuRuns) {
  for (const SeriesRow& row : fitting_params()) {
    const bool coarse = row.name == "Sqrt" || row.name == "Rsqrt" || row.name == "Log";
    EXPECT_EQ(row.accuracy.usable, !coarse) << row.name;
  }
}

TEST(SeriesAccuracy, BeyondTheRange) {
  // Sigmoid and Tanh: the outer intervals are constants, good for any x.
  // Softmax: its arguments are x - max(row), never above 0; below -12 the
  // result is the constant e^-12 / 2, next to nothing beside a row sum of at
  // least 1.
  struct Case {
    const char* row;
    double x;
    double want;
    double tolerance;
  } cases[] = {
      {"Sigmoid", -1e6, 0.0, 1.24e-3}, {"Sigmoid", 1e6, 1.0, 1.24e-3}, {"Sigmoid", -1e30, 0.0, 1.24e-3},
      {"Tanh", -1e6, -1.0, 2.48e-3},   {"Tanh", 1e30, 1.0, 2.48e-3},   {"Softmax", -50.0, 0.0, 3.3e-6},
      {"Softmax", -1e30, 0.0, 3.3e-6}, {"Softmax", 0.0, 1.0, 7e-5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.row) + " at " + std::to_string(c.x));
    EXPECT_NEAR(device_value(series_row(c.row), c.x), c.want, c.tolerance);
  }
}

}  // namespace
}  // namespace quarlix::series
