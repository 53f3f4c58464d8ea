#include "quarlix/ops/catalogue/series_table.h"

#include <cmath>
#include <string>

#include "quarlix/core/errors.h"

namespace quarlix::series {

const std::vector<SeriesRow>& fitting_params() {
  // Each row ends with its accuracy, measured over the range it is meant for
  // as the device evaluates it (32-bit coefficients, interval by interval;
  // tests/support/series_accuracy_test.cpp keeps the figures honest).
  // The bounds of "Log" are e^-10, e^-1, e^1 and e^6 as the exponential
  // function gives them, not rounded decimals.
  static const std::vector<SeriesRow> rows = {
      // Sigmoid: within 2.44e-3 of 1 / (1 + e^-x) for every x, worst just
      // past +-6 where the middle interval hands over to the outer ones.
      // The outer polynomials hold only out to +-7580: beyond it their high
      // powers grow (0.05 off at +-10000, without bound towards +-inf). So
      // the outer bounds are +-7580 and the command carries the limit flag:
      // the device clamps every argument into [-7580, 7580], and whatever
      // lies beyond, +-inf included, takes the value at the bound (1.00242
      // and -0.00243). 7580 is exact as a float32 and as a 16-bit element,
      // so both modes clamp at the same place, and every argument inside
      // the bounds gets what the polynomials give it unclamped.
      {"Sigmoid",
       {-7580.0, -6.0, 6.0, 7580.0},
       {3.71386e-05, 2.61219e-07, 6.04492e-10, 6.76678e-13,
        4.31636e-16, 1.70809e-19, 4.38441e-23, 7.42752e-27,
        8.24363e-31, 5.7653e-35, 2.30437e-39, 4.01262e-44},
       {0.5, 0.247262, -1.32787e-14, -0.0179869,
        1.69685e-15, 0.00113638, -9.10341e-17, -4.4541e-05,
        2.12934e-18, 9.29198e-07, -1.82542e-20, -7.81498e-09},
       {0.999963, 2.61219e-07, -6.04492e-10, 6.76678e-13,
        -4.31637e-16, 1.70809e-19, -4.38441e-23, 7.42752e-27,
        -8.24364e-31, 5.7653e-35, -2.30437e-39, 4.01262e-44},
       12,
       true,
       {-7580.0, 7580.0, 2.44e-3, 0.0, true}},
      // The exponential at the head of Softmax, of x - max(row), so of
      // arguments at most 0; the input is clamped into [-10000, 4]. Within
      // 3.3e-6 of e^x absolute plus 7e-5 relative for every x <= 4: the
      // constant e^-12 / 2 below -12 (error 3.07e-6), a minimax fit of degree
      // 10 on [-12, -4] (3.3e-6 absolute) and one of degree 11 on [-4, 4]
      // (6.6e-5 relative).
      {"Softmax",
       {-10000.0, -12.0, -4.0, 4.0},
       {3.0721061766641046e-06},
       {0.8952558636665344, 0.8160641193389893, 0.3517860472202301, 0.09366264939308167,
        0.01691528409719467, 0.002148519502952695, 0.00019307699403725564, 1.205440639751032e-05,
        4.981674806003866e-07, 1.2262760584746957e-08, 1.3616650862413593e-10},
       {1.0000109672546387, 0.9999910593032837, 0.4999372661113739, 0.16664351522922516,
        0.0417049378156662, 0.008355427533388138, 0.0013839011080563068, 0.00019343393796589226,
        2.4569717425038107e-05, 3.13650639327534e-06, 3.3736344562385057e-07, 1.8363225606776723e-08},
       12,
       true,
       {-10000.0, 4.0, 3.3e-6, 7e-5, true}},
      // Tanh: within 2.48e-3 of tanh x for every x. The outer intervals are the
      // constants halfway between tanh(3) and the limit (error 2.4726e-3);
      // the middle is an odd minimax fit of degree 11 (error 1.99e-3).
      {"Tanh",
       {-10000.0, -3.0, 3.0, 10000.0},
       {-0.9975273609161377},
       {0.0, 0.9898292422294617, 0.0, -0.2889777421951294,
        0.0, 0.0731433629989624, 0.0, -0.011428878642618656,
        0.0, 0.0009459613938815892, 0.0, -3.145559458062053e-05},
       {0.9975273609161377},
       12,
       false,
       {-10000.0, 10000.0, 2.48e-3, 0.0, true}},
      {"Relu",
       {-65500.0, 0.0, 0.0, 65500.0},
       {0.0},
       {0.0, 1.0},
       {0.0, 1.0},
       2,
       false,
       {-65500.0, 65500.0, 0.0, 0.0, true}},
      // Sqrt, Rsqrt and Log: each interval spans two to five decades, more
      // than a polynomial of this rank can follow (sqrt(1) comes out as
      // 4.13, 1/sqrt(1e5) as 0.0061 instead of 0.0032, ln(e^-10) as -6.3).
      // The figures are what the rows measure as they stand.
      //
      // Kept but never reached on the NPU: these three rows, the Log's
      // update step that follows its series command (Log_1), and the
      // least-squares fit of a power (OpsPow::_gen_maclaurin_para) for any
      // exponent but the whole ones from 0 to 11, which are exact without a
      // fit. Each would compute something else than the model (x ** 0.5
      // comes out 0.7 off near 0; x ** -1 and x ** 12 have no usable fit),
      // so an op that would use one is refused while it is folded, before
      // any op is expanded, with one [ERROR] line that names it and tells to
      // set ACT_FUNC_USE_NPU: false; on the MCU these ops are exact.
      {"Sqrt",
       {1e-05, 0.01, 1.0, 1000.0},
       {0.0119648, 19.6203, -2023.74, 96088.0},
       {0.0601431, 4.75296, -42.3916, 327.618,
        -1697.95, 5874.55, -13721.0, 21671.9,
        -22786.8, 15264.9, -5891.05, 996.358},
       {4.0703, 0.059824, -5.94146e-05, 2.76314e-08},
       12,
       false,
       {1e-05, 1000.0, 0.0, 3.14, false}},
      {"Rsqrt",
       {1e-05, 0.01, 1.0, 100000.0},
       {140.55085311161622, -322803.70398387907, 353048444.16615444, -196126679218.14624,
        60910870555371.39, -1.1034239081532772e+16, 1.1573552985822198e+18, -6.5092534395162345e+19,
        1.5181023337980662e+21},
       {9.84480234299681, -162.61404707563335, 1526.431611037946, -7772.113963246098,
        22823.67099403862, -39769.092363285505, 40539.49454297027, -22308.648099845876,
        5114.192251283996},
       {0.055384653640331266, -1.4564426033405731e-05, 1.6743073692938145e-09, -9.544949488817034e-14,
        3.0116700704254055e-18, -5.514355240639358e-23, 5.828552427431831e-28, -3.2972098846494885e-33,
        7.724789587947712e-39},
       9,
       false,
       {1e-05, 100000.0, 0.0, 0.95, false}},
      {"Log",
       {std::exp(-10.0), std::exp(-1.0), std::exp(1.0), std::exp(6.0)},
       {-6.30513, 237.107, -9103.31, 219678.0,
        -3322522.0, 3.26514e+07, -2.13641e+08, 9.37664e+08,
        -2.7254e+09, 5.02932e+09, -5.33318e+09, 2.47391e+09},
       {-2.99725, 10.5011, -23.913, 41.6282,
        -52.0401, 46.6203, -29.9, 13.591,
        -4.26929, 0.880503, -0.107191, 0.00583383},
       {0.70391, 0.21481, -0.00749381, 0.000164538,
        -2.26586e-06, 2.02826e-08, -1.20913e-10, 4.8359e-13,
        -1.28101e-15, 2.15455e-18, -2.08251e-21, 8.80562e-25},
       12,
       false,
       {std::exp(-10.0), std::exp(6.0), 3.71, 0.0, false}},
  };
  return rows;
}

const SeriesRow* find_series_row(std::string_view type) {
  for (const SeriesRow& row : fitting_params()) {
    if (row.name == type) return &row;
  }
  return nullptr;
}

const SeriesRow& series_row(std::string_view type) {
  const SeriesRow* row = find_series_row(type);
  if (row == nullptr) {
    throw CompileError("[BUG] no series coefficients for type " + std::string(type));
  }
  return *row;
}

std::array<float, 3 * MACLARIN_PARA_LEN> series_coefficients(const SeriesRow& row) {
  std::array<float, 3 * MACLARIN_PARA_LEN> values{};
  const std::vector<double>* intervals[] = {&row.p_value0, &row.p_value1, &row.p_value2};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::vector<double>& coeffs = *intervals[i];
    for (std::size_t k = 0; k < coeffs.size() && k < MACLARIN_PARA_LEN; ++k) {
      values[i * MACLARIN_PARA_LEN + k] = static_cast<float>(coeffs[k]);
    }
  }
  return values;
}

}  // namespace quarlix::series
