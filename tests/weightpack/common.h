// Helpers of the weight-rebuild tests: settings files and reading results.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "test_helper.h"

namespace wptest {

// One settings entry: key and its YAML text.
using Setting = std::pair<std::string, std::string>;

// Writes a settings file into `dir` ("settings.yaml") and returns its path.
// Starts from complete defaults (model fixture, "dense/bias" -> "bias",
// float16 mode with 5 exponent bits, npu_unit [2, 4], LINEAR, block -1,
// float32 output to dir/out/model.ckpt); `changes` replace or add entries and
// `drop` leaves entries out.
std::string write_settings(const qtest::TempDir& dir, const std::vector<Setting>& changes = {},
                           const std::set<std::string>& drop = {});

// The floats of a little-endian byte string.
std::vector<float> floats_of(const std::string& bytes);
// A float with the given bits.
float bits_float(uint32_t bits);
// Hex bytes "00 3c ..." of a string.
std::string hex(const std::string& bytes);

}  // namespace wptest
