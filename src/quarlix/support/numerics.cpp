#include "quarlix/support/numerics.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"

namespace quarlix::numerics {

namespace {

bool zrk_mode() { return Config::ZRK.truthy(); }

void require_u16_elements(const char* fn) {
  if (Config::FLOAT_ELEMENT_TYPE != ElementType::UInt16)
    throw TypeError(std::string(fn) +
                    ": ZRK mode needs 16-bit device elements, but the configuration has float32");
}

void flatten_into(const Value& v, Sequence& out) {
  if (v.is_seq()) {
    for (const Value& e : v.as_seq()) flatten_into(e, out);
  } else {
    out.push_back(v);
  }
}

std::vector<uint16_t> to_pattern_words(const std::vector<double>& values) {
  require_u16_elements("float32_to_floattype");
  cmdlink::load();
  std::vector<uint32_t> input_data;
  input_data.reserve(values.size());
  for (double v : values) input_data.push_back(std::bit_cast<uint32_t>(cmdlink::to_float32(v)));
  std::vector<uint16_t> output_data(values.size(), 0);
  cmdlink::zvnet_float_32_to_16(input_data.data(), output_data.data(),
                                static_cast<int32_t>(values.size()), cmdlink::EXP_BITS);
  return output_data;
}

std::vector<double> to_patterns(const std::vector<double>& values) {
  const std::vector<uint16_t> output_data = to_pattern_words(values);
  return std::vector<double>(output_data.begin(), output_data.end());
}

std::vector<double> from_patterns(const std::vector<uint16_t>& patterns) {
  require_u16_elements("floattype_to_float32");
  cmdlink::load();
  std::vector<uint16_t> input_data(patterns);
  std::vector<uint32_t> output_data(patterns.size(), 0);
  cmdlink::zvnet_float_16_to_32(input_data.data(), output_data.data(),
                                static_cast<int32_t>(patterns.size()), cmdlink::EXP_BITS);
  std::vector<double> out;
  out.reserve(output_data.size());
  for (uint32_t bits : output_data) out.push_back(static_cast<double>(std::bit_cast<float>(bits)));
  return out;
}

uint16_t pattern_of(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_int()) return static_cast<uint16_t>(static_cast<uint64_t>(v.as_int()) & 0xFFFFu);
  throw TypeError("floattype_to_float32: a 16-bit pattern must be an integer, not " +
                  v.kind_name());
}

uint16_t pattern_of(double v) {
  if (!std::isfinite(v) || v != std::floor(v) || std::fabs(v) > 9.0e15)
    throw TypeError("floattype_to_float32: a 16-bit pattern must be an integer");
  return static_cast<uint16_t>(static_cast<uint64_t>(static_cast<int64_t>(v)) & 0xFFFFu);
}

}  // namespace

Value float32_to_floattype(const Value& float_array) {
  if (!zrk_mode()) {
    if (!float_array.is_seq()) return float_array;
    Sequence flat;
    flatten_into(float_array, flat);
    return Value(std::move(flat));
  }
  Sequence leaves;
  flatten_into(float_array, leaves);
  std::vector<double> values;
  values.reserve(leaves.size());
  for (const Value& leaf : leaves) {
    if (!leaf.has_numeric())
      throw TypeError("float32_to_floattype: values must be numbers, not " + leaf.kind_name());
    values.push_back(leaf.numeric());
  }
  const std::vector<double> patterns = to_patterns(values);
  if (!float_array.is_seq()) return Value(static_cast<int64_t>(patterns.at(0)));
  Sequence out;
  out.reserve(patterns.size());
  for (double p : patterns) out.emplace_back(static_cast<int64_t>(p));
  return Value(std::move(out));
}

std::vector<double> float32_to_floattype(const std::vector<double>& float_array) {
  if (!zrk_mode()) return float_array;
  return to_patterns(float_array);
}

std::vector<double> float32_to_floattype(std::vector<double>&& float_array) {
  if (!zrk_mode()) return std::move(float_array);
  return to_patterns(float_array);
}

Value floattype_to_float32(const Value& input_array) {
  if (!zrk_mode()) return input_array;
  if (!input_array.is_seq())
    throw TypeError("floattype_to_float32: a sequence of 16-bit patterns is needed, not " +
                    input_array.kind_name());
  std::vector<uint16_t> patterns;
  patterns.reserve(input_array.as_seq().size());
  for (const Value& v : input_array.as_seq()) patterns.push_back(pattern_of(v));
  Sequence out;
  for (double f : from_patterns(patterns)) out.emplace_back(f);
  return Value(std::move(out));
}

std::vector<double> floattype_to_float32(const std::vector<double>& input_array) {
  if (!zrk_mode()) return input_array;
  std::vector<uint16_t> patterns;
  patterns.reserve(input_array.size());
  for (double v : input_array) patterns.push_back(pattern_of(v));
  return from_patterns(patterns);
}

DeviceData float32_to_device_data(std::vector<double>&& float_array) {
  if (!zrk_mode()) return std::move(float_array);
  return to_pattern_words(float_array);
}

std::vector<double> floats_of_patterns(const std::vector<uint16_t>& patterns) { return from_patterns(patterns); }

bool patterns_round_trip(const std::vector<uint16_t>& patterns) {
  if (patterns.empty()) return true;
  // Whether each of the 65536 patterns comes back from its float through
  // float32_to_floattype, made once for the conversion library in use.
  static std::mutex mutex;
  static std::vector<bool> kept;
  static void* kept_for = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    cmdlink::load();
    void* const library = reinterpret_cast<void*>(cmdlink::zvnet_float_32_to_16);
    if (kept_for != library || kept.empty()) {
      std::vector<uint16_t> all(1 << 16);
      for (std::size_t p = 0; p < all.size(); ++p) all[p] = static_cast<uint16_t>(p);
      const std::vector<double> back = to_patterns(from_patterns(all));
      kept.assign(all.size(), false);
      for (std::size_t p = 0; p < all.size(); ++p) kept[p] = back[p] == static_cast<double>(p);
      kept_for = library;
    }
  }
  for (uint16_t p : patterns)
    if (!kept[p]) return false;
  return true;
}

double device_scalar(double x) {
  if (!zrk_mode()) return x;
  return to_patterns({x}).at(0);
}

}  // namespace quarlix::numerics
