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

// What the functions' users rely on beyond the figure. The Softmax
// exponential is positive for every argument (the row sums divide), also
// where the clamp holds it; Tanh is odd and never beyond +-1; Sigmoid keeps
// sigmoid(x) + sigmoid(-x) = 1 over its stated range, within 1e-4 (a
// Sigmoid of a negated value is one minus the Sigmoid).
TEST(SeriesAccuracy, ShapeOfTheFunctionKept) {
  const SeriesRow& softmax = series_row("Softmax");
  const SeriesRow& tanh_row = series_row("Tanh");
  const SeriesRow& sigmoid = series_row("Sigmoid");
  for (double x : {-1e30, -1e6, -10000.0, -50.0, -12.0, -4.0, 0.0, 4.0}) EXPECT_GT(device_value(softmax, x), 0.0) << x;
  for (int i = 0; i <= 200000; ++i) {
    const double t = -1.0 + 2.0 * i / 200000;
    const double xe = 16.0 * t - 12.0;  // [-28, 4]
    ASSERT_GT(device_value(softmax, xe), 0.0) << xe;
    const double xt = 8.0 * t;
    ASSERT_LE(std::fabs(device_value(tanh_row, xt)), 1.0) << xt;
    ASSERT_EQ(device_value(tanh_row, -xt), -device_value(tanh_row, xt)) << xt;
    const double xs = sigmoid.accuracy.hi * t;
    ASSERT_NEAR(device_value(sigmoid, xs) + device_value(sigmoid, -xs), 1.0, 1e-4) << xs;
  }
  for (double x : {-1e30, -1e6, 1e6, 1e30}) EXPECT_NEAR(device_value(tanh_row, x), x < 0 ? -1.0 : 1.0, 2.48e-3) << x;
}

}  // namespace
}  // namespace quarlix::series
