// AddrManager: the process-wide address map. Bump allocation in the device's
// four memory regions: one running byte offset per region, read under an
// offset key and advanced by what users report under a size key.
//
//   region               offset key          size key
//   common CPU data      "CPU_COMMON_OFFS"   "CPU_COMMON_SIZE"
//   model-input CPU data "CPU_IN_OFFS"       "CPU_IN_SIZE"
//   model-output data    "CPU_OUT_OFFS"      "CPU_OUT_SIZE"
//   NPU command area     "NPU_OFFS"          "NPU_SIZE"
//
// Every offset starts at 0 and only grows by what assign_size adds; nothing
// resets it (one compile per process). No AddrManager object is ever made.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quarlix {

class AddrManager {
 public:
  AddrManager() = delete;

  using AddrMap = std::map<std::string, int64_t>;

  static constexpr std::string_view CPU_COMMON_OFFS = "CPU_COMMON_OFFS";
  static constexpr std::string_view CPU_IN_OFFS = "CPU_IN_OFFS";
  static constexpr std::string_view CPU_OUT_OFFS = "CPU_OUT_OFFS";
  static constexpr std::string_view NPU_OFFS = "NPU_OFFS";
  static constexpr std::string_view CPU_COMMON_SIZE = "CPU_COMMON_SIZE";
  static constexpr std::string_view CPU_IN_SIZE = "CPU_IN_SIZE";
  static constexpr std::string_view CPU_OUT_SIZE = "CPU_OUT_SIZE";
  static constexpr std::string_view NPU_SIZE = "NPU_SIZE";

  // A new map from each offset key of `addr_types` to its current offset.
  // Other keys are skipped; a repeated key gives one entry.
  static AddrMap get_addr(const std::vector<std::string>& addr_types);

  // A new map with all four offset keys and their current offsets.
  static AddrMap get_all_addr();

  // The four current offsets, read without building a map.
  struct Offsets {
    int64_t cpu_common;
    int64_t cpu_in;
    int64_t cpu_out;
    int64_t npu;
  };
  static Offsets offsets() { return Offsets{_cpu_common_offs, _cpu_in_offs, _cpu_out_offs, _npu_offs}; }

  // Adds each count given under a size key to its region's offset, unaligned
  // and of any sign; other keys (offset keys included) are ignored.
  // Offsets reach the device in signed 32-bit fields: when an offset would
  // leave that range, the call fails with CompileError "[ERROR] <offset key>
  // <value> exceeds the 32-bit address range" and changes nothing.
  static void assign_size(const AddrMap& addr_dict);
  // The same with the count of each region given directly (0: unchanged);
  // fails as assign_size would with every size key given.
  // (Inline: every command and every piece of data comes here. The sums are
  // worked out in place; only a call that would fail goes the named way,
  // which reports it.)
  static void advance(const Offsets& counts) {
    int64_t common = _cpu_common_offs, in = _cpu_in_offs, out = _cpu_out_offs, npu = _npu_offs;
    if (!(moved(common, counts.cpu_common) && moved(in, counts.cpu_in) && moved(out, counts.cpu_out) &&
          moved(npu, counts.npu))) [[unlikely]] {
      advance_named(counts);
      return;
    }
    _cpu_common_offs = common;
    _cpu_in_offs = in;
    _cpu_out_offs = out;
    _npu_offs = npu;
  }

  // `value` as a signed 32-bit address, size or offset; a value that does not
  // fit fails with CompileError "[ERROR] <what> <value> exceeds the 32-bit
  // address range".
  // (Inline: every op record asks it for each of its addresses.)
  static int32_t to_addr32(int64_t value, std::string_view what) {
    if (value < INT32_MIN || value > INT32_MAX) addr32_overflow(value, what);
    return static_cast<int32_t>(value);
  }

 private:
  [[noreturn]] static void addr32_overflow(int64_t value, std::string_view what);
  // advance the way assign_size goes, region by region by name.
  static void advance_named(const Offsets& counts);
  // Moves `offset` on by `count` when the sum stays a signed 32-bit offset
  // (a count of 0 leaves it); false, with `offset` left as it may be, when not.
  static bool moved(int64_t& offset, int64_t count) {
    if (count == 0) return true;
    return !__builtin_add_overflow(offset, count, &offset) && offset >= INT32_MIN && offset <= INT32_MAX;
  }

  static int64_t _cpu_common_offs;
  static int64_t _cpu_in_offs;
  static int64_t _cpu_out_offs;
  static int64_t _npu_offs;
};

}  // namespace quarlix
