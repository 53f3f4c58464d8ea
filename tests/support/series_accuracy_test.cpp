// Each series row, evaluated the way the device evaluates it (coefficients
// narrowed to 32-bit floats, the interval chosen by the bounds, the input of
// a row with the limit flag clamped into its bounds), measured against the C library's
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

// The device's elements: float32, or 16-bit floats (IEEE binary16) in the
// 16-bit mode. The bounds travel as elements, and so do the arguments.
enum class Element { Float32, Half };

double as_element(double x, Element e) {
  return e == Element::Float32 ? static_cast<double>(static_cast<float>(x))
                               : static_cast<double>(static_cast<_Float16>(x));
}

// Horner's rule from the highest coefficient that is not 0 (a term of
// coefficient 0 adds nothing, also at an infinite x); a NaN stays NaN.
double device_value(const SeriesRow& row, double x, Element e = Element::Float32) {
  const auto p = series_coefficients(row);
  std::array<double, 4> b{};
  for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = as_element(row.span[static_cast<std::size_t>(i)], e);
  if (std::isnan(x)) return x;
  if (row.clamped) x = std::clamp(x, b[0], b[3]);
  const int k = x < b[1] ? 0 : x <= b[2] ? 1 : 2;
  int top = row.para_len - 1;
  while (top >= 0 && p[static_cast<std::size_t>(k * 12 + top)] == 0.0f) --top;
  double y = top >= 0 ? p[static_cast<std::size_t>(k * 12 + top)] : 0.0;
  for (int i = top - 1; i >= 0; --i) y = y * x + p[static_cast<std::size_t>(k * 12 + i)];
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

// Past the outer bounds the device either clamps the argument (the limit
// flag) or evaluates the outer polynomial as it is; either way a usable row
// must keep to its figure there, out to +-inf, for the arguments its function
// gets: Sigmoid, Tanh and Relu on both sides, the Softmax exponential (of
// x - max(row), never above 0) below. In the 16-bit mode the bounds are
// 16-bit elements, and so are the arguments (1e6 is infinite there): what
// the row gives at its rounded bound counts. A NaN stays NaN.
TEST(SeriesAccuracy, ArgumentsBeyondTheBoundsInBothModes) {
  const double inf = INFINITY;
  // (7584 and 10008 are the 16-bit elements next beyond 7580 and 10000.)
  const std::vector<double> far = {7580.0, 7580.0004, 7581.0, 7584.0, 7600.0, 8000.0, 10000.0, 10000.001, 10008.0,
                                   30000.0, 65504.0, 65520.0, 1e6, 1e30, 3.4e38, inf};
  struct Case {
    const char* row;
    bool below, above;  // the sides the function is asked for
  };
  const Case cases[] = {{"Sigmoid", true, true}, {"Tanh", true, true}, {"Relu", true, true}, {"Softmax", true, false}};
  for (const Element e : {Element::Float32, Element::Half}) {
    for (const Case& c : cases) {
      const SeriesRow& row = series_row(c.row);
      SCOPED_TRACE(std::string(row.name) + (e == Element::Half ? " in 16-bit elements" : " in float32"));
      const auto& f = function_of(std::string(row.name));
      const SeriesAccuracy& a = row.accuracy;
      std::vector<double> xs;
      for (double v : far) {
        if (c.above) xs.push_back(as_element(std::max(v, row.span[3]), e));
        if (c.below) xs.push_back(as_element(std::min(-v, row.span[0]), e));
      }
      for (double x : xs) {
        const double want = f(x), got = device_value(row, x, e);
        if (std::isinf(want)) {
          EXPECT_EQ(got, want) << "at x = " << x;
          continue;
        }
        EXPECT_LE(std::fabs(got - want), a.max_abs + a.max_rel * std::fabs(want)) << "at x = " << x;
      }
      EXPECT_TRUE(std::isnan(device_value(row, NAN, e)));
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
