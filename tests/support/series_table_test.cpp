#include "quarlix/ops/catalogue/series_table.h"

#include <bit>
#include <cmath>
#include <set>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "quarlix/core/errors.h"

namespace quarlix::series {
namespace {

const std::vector<double>& interval(const SeriesRow& row, int i) {
  return i == 0 ? row.p_value0 : i == 1 ? row.p_value1 : row.p_value2;
}

TEST(SeriesTable, RowsCountsBoundsAndRanks) {
  struct Expected {
    const char* name;
    std::array<double, 4> span;
    std::array<size_t, 3> counts;
    int32_t para_len;
  } expected[] = {
      {"Sigmoid", {-10000.0, -6.0, 6.0, 10000.0}, {1, 12, 1}, 12},
      {"Softmax", {-10000.0, -12.0, -4.0, 4.0}, {1, 11, 12}, 12},
      {"Tanh", {-10000.0, -3.0, 3.0, 10000.0}, {1, 12, 1}, 12},
      {"Relu", {-65500.0, 0.0, 0.0, 65500.0}, {1, 2, 2}, 2},
      {"Sqrt", {1e-05, 0.01, 1.0, 1000.0}, {4, 12, 4}, 12},
      {"Rsqrt", {1e-05, 0.01, 1.0, 100000.0}, {9, 9, 9}, 9},
      {"Log",
       {4.5399929762484854e-05, 0.36787944117144233, 2.718281828459045, 403.4287934927351},
       {12, 12, 12},
       12},
  };
  const std::vector<SeriesRow>& rows = fitting_params();
  ASSERT_EQ(rows.size(), std::size(expected));
  for (size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(expected[r].name);
    EXPECT_EQ(rows[r].name, expected[r].name);
    for (size_t b = 0; b < 4; ++b) EXPECT_EQ(rows[r].span[b], expected[r].span[b]) << "bound " << b;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(interval(rows[r], i).size(), expected[r].counts[i]) << i;
    EXPECT_EQ(rows[r].para_len, expected[r].para_len);
    EXPECT_EQ(find_series_row(expected[r].name), &rows[r]);
  }
}

TEST(SeriesTable, SampleEntriesBitExact) {
  struct Entry {
    const char* name;
    int interval;
    size_t k;
    double value;   // the table's decimal
    uint32_t bits;  // what goes to the device, float32
  } entries[] = {
      {"Sigmoid", 0, 0, 0.0012363116256892681, 0x3aa20bbcu},
      {"Sigmoid", 1, 1, 0.24745731055736542, 0x3e7d6573u},
      {"Sigmoid", 1, 11, -7.679588520659308e-09, 0xb203ef30u},
      {"Sigmoid", 2, 0, 0.9987636804580688, 0x3f7faefau},
      {"Softmax", 0, 0, 3.0721061766641046e-06, 0x364e2a62u},
      {"Softmax", 1, 10, 1.3616650862413593e-10, 0x2f15b777u},
      {"Softmax", 2, 0, 1.0000109672546387, 0x3f80005cu},
      {"Tanh", 0, 0, -0.9975273609161377, 0xbf7f5df4u},
      {"Tanh", 1, 1, 0.9898292422294617, 0x3f7d6573u},
      {"Tanh", 1, 11, -3.145559458062053e-05, 0xb803ef30u},
      {"Relu", 1, 1, 1.0, 0x3f800000u},
      {"Sqrt", 0, 3, 96088.0, 0x47bbac00u},
      {"Sqrt", 1, 11, 996.358, 0x447916e9u},
      {"Sqrt", 2, 3, 2.76314e-08, 0x32ed5a17u},
      {"Rsqrt", 0, 8, 1.5181023337980662e+21, 0x62a497ceu},
      {"Rsqrt", 1, 4, 22823.67099403862, 0x46b24f58u},
      {"Rsqrt", 2, 8, 7.724789587947712e-39, 0x00541d92u},
      {"Log", 0, 4, -3322522.0, 0xca4aca68u},
      {"Log", 1, 11, 0.00583383, 0x3bbf29b7u},
      {"Log", 2, 11, 8.80562e-25, 0x178842a8u},
  };
  for (const Entry& e : entries) {
    SCOPED_TRACE(std::string(e.name) + " p_value" + std::to_string(e.interval) + "[" +
                 std::to_string(e.k) + "]");
    const SeriesRow& row = series_row(e.name);
    ASSERT_LT(e.k, interval(row, e.interval).size());
    EXPECT_EQ(interval(row, e.interval)[e.k], e.value);
    const auto sent = series_coefficients(row);
    EXPECT_EQ(std::bit_cast<uint32_t>(sent[e.interval * MACLARIN_PARA_LEN + e.k]), e.bits);
  }
}

// Narrowing keeps subnormals: exactly these entries become subnormal floats,
// and no entry becomes zero.
TEST(SeriesTable, SubnormalsKeptAndTinyValuesFlushedOnlyByRounding) {
  std::set<std::tuple<std::string, int, size_t>> subnormal, zeroed;
  for (const SeriesRow& row : fitting_params()) {
    const auto sent = series_coefficients(row);
    for (int i = 0; i < 3; ++i) {
      for (size_t k = 0; k < interval(row, i).size(); ++k) {
        const float f = sent[i * MACLARIN_PARA_LEN + k];
        if (std::fpclassify(f) == FP_SUBNORMAL) subnormal.emplace(row.name, i, k);
        if (f == 0.0f && interval(row, i)[k] != 0.0) zeroed.emplace(row.name, i, k);
      }
    }
  }
  const std::set<std::tuple<std::string, int, size_t>> expected_subnormal = {{"Rsqrt", 2, 8}};
  const std::set<std::tuple<std::string, int, size_t>> expected_zeroed = {};
  EXPECT_EQ(subnormal, expected_subnormal);
  EXPECT_EQ(zeroed, expected_zeroed);
}

TEST(SeriesTable, CoefficientsPaddedToTwelvePerInterval) {
  const auto relu = series_coefficients(series_row("Relu"));
  for (size_t j = 0; j < relu.size(); ++j) {
    EXPECT_EQ(relu[j], (j == 13 || j == 25) ? 1.0f : 0.0f) << j;
  }
  const SeriesRow& sqrt_row = series_row("Sqrt");
  const auto sqrt = series_coefficients(sqrt_row);
  for (size_t k = 0; k < MACLARIN_PARA_LEN; ++k) {
    EXPECT_EQ(sqrt[k], k < 4 ? static_cast<float>(sqrt_row.p_value0[k]) : 0.0f) << k;
    EXPECT_EQ(sqrt[12 + k], static_cast<float>(sqrt_row.p_value1[k])) << k;
    EXPECT_EQ(sqrt[24 + k], k < 4 ? static_cast<float>(sqrt_row.p_value2[k]) : 0.0f) << k;
  }
  const auto rsqrt = series_coefficients(series_row("Rsqrt"));
  for (size_t i = 0; i < 3; ++i) {
    for (size_t k = 9; k < 12; ++k) EXPECT_EQ(rsqrt[i * 12 + k], 0.0f) << i << "," << k;
    EXPECT_NE(rsqrt[i * 12 + 8], 0.0f) << i;
  }
}

TEST(SeriesTable, TypesWithoutARow) {
  for (const char* type : {"Pow", "sigmoid", "", "Softmax_1", "Log_1"}) {
    EXPECT_EQ(find_series_row(type), nullptr) << type;
    try {
      series_row(type);
      ADD_FAILURE() << "no error for " << type;
    } catch (const CompileError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("[BUG] no series coefficients for type ") + type);
    }
  }
}

}  // namespace
}  // namespace quarlix::series
