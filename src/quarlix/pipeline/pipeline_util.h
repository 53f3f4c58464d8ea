// Helpers shared by the pipeline's sources (not part of its interface).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarlix/config/config_outputs.h"
#include "quarlix/core/value.h"

namespace quarlix::pipeline_detail {

// Writes `text` and a line break to stdout in one write.
void print_line(const std::string& text);

// The finding of the output check for the configured output `text` that no
// op bears.
inline std::string output_missing_text(const std::string& text) {
  return "[ERROR] config OUTPUT_OPS error, output ops " + text + " in config file are not in pb file.";
}

// The operating system's error for `path`, as "[Errno N] <reason>: '<path>'".
std::string os_error_text(int err, const std::string& path);

// `items` ordered by their `keys` (one each), items of equal keys in the
// order they come: what a stable sort by key gives. Keys that are program
// positions lie close together, so they are counted rather than compared
// when their range is not much wider than the list.
template <class T>
std::vector<T> stable_by_key(std::vector<T> items, const std::vector<int64_t>& keys) {
  const std::size_t n = items.size();
  if (n < 2 || std::is_sorted(keys.begin(), keys.end())) return items;
  const auto [lo, hi] = std::minmax_element(keys.begin(), keys.end());
  const int64_t low = *lo;
  const auto span = static_cast<uint64_t>(*hi) - static_cast<uint64_t>(low);
  std::vector<T> out(n);
  if (span < 4 * static_cast<uint64_t>(n) + 64) {
    // Where the items of each key start, then each item to its place.
    std::vector<std::size_t> start(static_cast<std::size_t>(span) + 2, 0);
    for (const int64_t k : keys) ++start[static_cast<std::size_t>(k - low) + 1];
    for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    for (std::size_t i = 0; i < n; ++i) out[start[static_cast<std::size_t>(keys[i] - low)]++] = std::move(items[i]);
    return out;
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  for (std::size_t i = 0; i < n; ++i) out[i] = std::move(items[order[i]]);
  return out;
}

// The configured output names (shared with the op module).
using quarlix::OutputName;
using quarlix::output_names;

// The configured outputs that are names, each once in order of first
// mention, and where an op's name is among them. Every op's name is looked
// up: a few names are compared one by one, after a look at the lengths they
// have (an op's name mostly differs from them in length already), many go
// through a hash table.
class OutputNameIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // `outputs` must outlive the index (it keeps views of the texts).
  explicit OutputNameIndex(const std::vector<OutputName>& outputs) {
    for (const OutputName& out : outputs) {
      if (!out.is_name || find(out.text) != npos) continue;
      if (names_.size() == kCompared) {
        for (std::size_t i = 0; i < names_.size(); ++i) many_.emplace(names_[i], i);
      }
      if (names_.size() >= kCompared) many_.emplace(out.text, names_.size());
      names_.push_back(out.text);
      lengths_ |= length_bit(out.text.size());
    }
  }

  std::size_t size() const { return names_.size(); }

  // The place of `name` among the names, or npos.
  std::size_t find(std::string_view name) const {
    if (names_.size() > kCompared) {
      const auto it = many_.find(name);
      return it == many_.end() ? npos : it->second;
    }
    if ((lengths_ & length_bit(name.size())) == 0) return npos;
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == name) return i;
    return npos;
  }

 private:
  static constexpr std::size_t kCompared = 8;
  // A name's length as one bit of 64 (lengths 64 apart share a bit).
  static constexpr uint64_t length_bit(std::size_t length) { return uint64_t{1} << (length % 64); }
  // The bits of the names' lengths.
  uint64_t lengths_ = 0;
  std::vector<std::string_view> names_;
  std::unordered_map<std::string_view, std::size_t> many_;
};

}  // namespace quarlix::pipeline_detail
