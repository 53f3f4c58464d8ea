// The series table's structure and what the series command sends of it. How
// well each row computes its function is series_accuracy_test.cpp's.
#include "quarlix/ops/catalogue/series_table.h"

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "quarlix/core/errors.h"

namespace quarlix::series {
namespace {

const std::vector<double>& interval(const SeriesRow& row, int i) {
  return i == 0 ? row.p_value0 : i == 1 ? row.p_value1 : row.p_value2;
}

// The command library reads the rows by position: Sigmoid first, Log last.
// Each row cuts the axis into three ordered intervals and evaluates at least
// every coefficient it lists; a lookup by type finds the row of that name.
TEST(SeriesTable, RowsInTheirOrderWellFormed) {
  const char* names[] = {"Sigmoid", "Softmax", "Tanh", "Relu", "Sqrt", "Rsqrt", "Log"};
  const std::vector<SeriesRow>& rows = fitting_params();
  ASSERT_EQ(rows.size(), std::size(names));
  for (size_t r = 0; r < rows.size(); ++r) {
    const SeriesRow& row = rows[r];
    SCOPED_TRACE(names[r]);
    EXPECT_EQ(row.name, names[r]);
    EXPECT_EQ(find_series_row(names[r]), &row);
    for (size_t b = 1; b < MACLARIN_SPAN_LEN; ++b) EXPECT_LE(row.span[b - 1], row.span[b]) << "bound " << b;
    EXPECT_LE(row.para_len, static_cast<int32_t>(MACLARIN_PARA_LEN));
    for (int i = 0; i < 3; ++i) {
      EXPECT_GE(interval(row, i).size(), 1u) << i;
      EXPECT_LE(interval(row, i).size(), static_cast<size_t>(row.para_len)) << i;
    }
    // The stated range of an exact or usable row lies where the device is
    // asked for it.
    EXPECT_LT(row.accuracy.lo, row.accuracy.hi);
  }
}

// What goes to the device: each interval's coefficients at its twelve
// places, each the 32-bit float nearest the table's double (within half a
// unit in the last place, tiny values kept as subnormals rather than
// flushed), zeros after the list.
TEST(SeriesTable, CoefficientsSentAtTheirPlacesNarrowedToTheNearestFloat) {
  for (const SeriesRow& row : fitting_params()) {
    SCOPED_TRACE(std::string(row.name));
    const auto sent = series_coefficients(row);
    for (int i = 0; i < 3; ++i) {
      const std::vector<double>& list = interval(row, i);
      for (size_t k = 0; k < MACLARIN_PARA_LEN; ++k) {
        const float f = sent[static_cast<size_t>(i) * MACLARIN_PARA_LEN + k];
        if (k >= list.size()) {
          EXPECT_EQ(f, 0.0f) << i << "," << k;
          continue;
        }
        const double d = list[k];
        const double up = std::nextafter(f, std::numeric_limits<float>::infinity());
        const double down = std::nextafter(f, -std::numeric_limits<float>::infinity());
        EXPECT_LE(std::fabs(d - f), std::fabs(d - up)) << i << "," << k;
        EXPECT_LE(std::fabs(d - f), std::fabs(d - down)) << i << "," << k;
        if (d != 0.0 && std::fabs(d) >= std::numeric_limits<float>::denorm_min()) {
          EXPECT_NE(f, 0.0f) << i << "," << k;
        }
      }
    }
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
