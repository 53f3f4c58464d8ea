#include "quarlix/support/numerics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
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

// `count` elements, made a block at a time by fill(first, block, k) into a
// small buffer and appended: no zeroed vector written twice.
template <class T, class Fill>
std::vector<T> made_in_blocks(std::size_t count, Fill fill) {
  std::vector<T> out;
  out.reserve(count);
  T block[1024];
  for (std::size_t i = 0; i < count; i += std::size(block)) {
    const std::size_t k = std::min(std::size(block), count - i);
    fill(i, block, k);
    out.insert(out.end(), block, block + k);
  }
  return out;
}

// The library's conversions of all 16-bit patterns, made once for the
// library in use (they are plain functions of their input): the float each
// pattern stands for, whether it comes back from that float, and the way back
// from the floats of those that do to their patterns.
class PatternTables {
 public:
  PatternTables() : float_bits_(kPatterns), kept_(kPatterns) {
    std::vector<uint16_t> all(kPatterns);
    for (std::size_t p = 0; p < kPatterns; ++p) all[p] = static_cast<uint16_t>(p);
    cmdlink::zvnet_float_16_to_32(all.data(), float_bits_.data(), static_cast<int32_t>(kPatterns), cmdlink::EXP_BITS);
    std::vector<uint32_t> bits = float_bits_;
    std::vector<uint16_t> back(kPatterns, 0);
    cmdlink::zvnet_float_32_to_16(bits.data(), back.data(), static_cast<int32_t>(kPatterns), cmdlink::EXP_BITS);
    uint32_t ored = 0;
    for (std::size_t p = 0; p < kPatterns; ++p) {
      kept_[p] = back[p] == p;
      if (kept_[p]) ored |= float_bits_[p];
    }
    // The floats of 16-bit patterns leave their low mantissa bits clear:
    // where enough are, the other bits index a table of the patterns (two
    // kept patterns never share a float: each comes back from it). Else
    // there is no way back but the library's.
    const int clear = ored == 0 ? 0 : std::countr_zero(ored);
    if (clear >= kLeastClearBits) {
      back_.shift = clear;
      back_table_.assign(std::size_t{1} << (32 - clear), 0);
      for (std::size_t p = 0; p < kPatterns; ++p)
        if (kept_[p]) back_table_[float_bits_[p] >> clear] = static_cast<uint32_t>(p) + 1;
      back_.table = back_table_.data();
    }
  }

  // The float32 bits by pattern.
  const uint32_t* float_bits() const { return float_bits_.data(); }
  bool kept(uint16_t p) const { return kept_[p] != 0; }

  // The way back from floats to the kept patterns they stand for.
  struct WayBack {
    const uint32_t* table = nullptr;  // pattern + 1 by bits >> shift; 0: none
    int shift = 0;
    // The kept pattern whose float has these bits (the pattern the library
    // gives for them), or -1.
    int32_t pattern_of(uint32_t bits) const {
      if (bits & ((uint32_t{1} << shift) - 1)) return -1;
      return static_cast<int32_t>(table[bits >> shift]) - 1;
    }
  };
  // Null `table` where there is none.
  WayBack way_back() const { return back_; }

 private:
  static constexpr std::size_t kPatterns = std::size_t{1} << 16;
  // A table of at most 2^20 entries (4 MiB).
  static constexpr int kLeastClearBits = 12;

  std::vector<uint32_t> float_bits_;
  std::vector<uint8_t> kept_;
  std::vector<uint32_t> back_table_;
  WayBack back_;
};

const PatternTables& pattern_tables() {
  static std::mutex mutex;
  static std::unique_ptr<PatternTables> tables;
  static void* tables_for = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  cmdlink::load();
  void* const library = reinterpret_cast<void*>(cmdlink::zvnet_float_32_to_16);
  if (!tables || tables_for != library) {
    tables = std::make_unique<PatternTables>();
    tables_for = library;
  }
  return *tables;
}

// The patterns of `count` float32 bit patterns (`bits_at(i)` the i-th): looked
// up where every one is the float of a pattern that comes back from it (data
// read back from its 16-bit form), else converted by the library.
template <class BitsAt>
std::vector<uint16_t> patterns_of(std::size_t count, BitsAt bits_at) {
  const PatternTables::WayBack back = pattern_tables().way_back();
  std::vector<uint16_t> output_data(count, 0);
  std::size_t i = 0;
  if (back.table) {
    uint16_t* const out = output_data.data();
    for (; i < count; ++i) {
      const int32_t p = back.pattern_of(bits_at(i));
      if (p < 0) break;
      out[i] = static_cast<uint16_t>(p);
    }
  }
  if (i == count) return output_data;
  std::vector<uint32_t> input_data;
  input_data.reserve(count);
  for (std::size_t k = 0; k < count; ++k) input_data.push_back(bits_at(k));
  cmdlink::zvnet_float_32_to_16(input_data.data(), output_data.data(), static_cast<int32_t>(count),
                                cmdlink::EXP_BITS);
  return output_data;
}

std::vector<uint16_t> to_pattern_words(const std::vector<double>& values) {
  require_u16_elements("float32_to_floattype");
  return patterns_of(values.size(),
                     [&values](std::size_t i) { return std::bit_cast<uint32_t>(round_to_float32(values[i])); });
}

std::vector<double> to_patterns(const std::vector<double>& values) {
  const std::vector<uint16_t> output_data = to_pattern_words(values);
  return std::vector<double>(output_data.begin(), output_data.end());
}

std::vector<double> from_patterns(const std::vector<uint16_t>& patterns) {
  require_u16_elements("floattype_to_float32");
  const uint32_t* const float_bits = pattern_tables().float_bits();
  return made_in_blocks<double>(patterns.size(), [&](std::size_t first, double* block, std::size_t k) {
    for (std::size_t j = 0; j < k; ++j) block[j] = static_cast<double>(std::bit_cast<float>(float_bits[patterns[first + j]]));
  });
}

uint16_t pattern_of(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_int()) return static_cast<uint16_t>(static_cast<uint64_t>(v.as_int()) & 0xFFFFu);
  throw TypeError("floattype_to_float32: a 16-bit pattern must be an integer, not " +
                  v.kind_name());
}

uint16_t pattern_of(double v) {
  uint16_t p = 0;
  if (!cmdlink::integer_pattern(v, p)) throw TypeError("floattype_to_float32: a 16-bit pattern must be an integer");
  return p;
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

cmdlink::DeviceArray device_array_of(const std::vector<double>& device_values) {
  if (cmdlink::float_element_type() == ElementType::UInt16) return cmdlink::DeviceArray(device_values);
  return cmdlink::DeviceArray::of_floats(
      made_in_blocks<float>(device_values.size(), [&](std::size_t first, float* block, std::size_t k) {
        round_to_float32(device_values.data() + first, block, k);
      }));
}

cmdlink::DeviceArray device_array_of_host(const std::vector<double>& host_values) {
  // The 32-bit mode's device values are the host values themselves.
  if (!zrk_mode()) return device_array_of(host_values);
  return cmdlink::DeviceArray::of_patterns(to_pattern_words(host_values));
}

cmdlink::DeviceArray device_array_of_floats(std::vector<float>&& floats) {
  if (!zrk_mode()) return cmdlink::DeviceArray::of_floats(std::move(floats));
  require_u16_elements("float32_to_floattype");
  std::vector<uint16_t> patterns =
      patterns_of(floats.size(), [&floats](std::size_t i) { return std::bit_cast<uint32_t>(floats[i]); });
  std::vector<float>().swap(floats);
  return cmdlink::DeviceArray::of_patterns(std::move(patterns));
}

std::vector<double> floats_of_patterns(const std::vector<uint16_t>& patterns) { return from_patterns(patterns); }

bool patterns_round_trip(const std::vector<uint16_t>& patterns) {
  if (patterns.empty()) return true;
  const PatternTables& tables = pattern_tables();
  for (uint16_t p : patterns)
    if (!tables.kept(p)) return false;
  return true;
}

double device_scalar(double x) {
  if (!zrk_mode()) return x;
  return to_patterns({x}).at(0);
}

}  // namespace quarlix::numerics
