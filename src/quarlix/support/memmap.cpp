/*
 * Keeps the four region offsets as statics and moves them only through add_counts. That function
 * checks each new offset for int64 overflow and for the signed 32-bit range before it stores any
 * of them, so a refused call leaves all four offsets as they were. assign_size maps size keys to
 * region slots, advance_named passes the counts field by field, and get_addr reads offsets by key.
 */
#include "quarlix/support/memmap.h"

#include <array>

#include "quarlix/core/errors.h"

namespace quarlix {

int64_t AddrManager::_cpu_common_offs = 0;
int64_t AddrManager::_cpu_in_offs = 0;
int64_t AddrManager::_cpu_out_offs = 0;
int64_t AddrManager::_npu_offs = 0;

namespace {

// Ties a region's offset key and size key to the static it advances; offs_key names the region in
// error messages.
struct Region {
  std::string_view offs_key;
  std::string_view size_key;
  int64_t* offs;
};

}  // namespace

void AddrManager::addr32_overflow(int64_t value, std::string_view what) {
  throw CompileError("[ERROR] " + std::string(what) + " " + std::to_string(value) +
                     " exceeds the 32-bit address range");
}

AddrManager::AddrMap AddrManager::get_addr(const std::vector<std::string>& addr_types) {
  // Pairs each offset key with a copy of its offset taken at the time of the call.
  const std::array<std::pair<std::string_view, int64_t>, 4> current = {{
      {CPU_COMMON_OFFS, _cpu_common_offs},
      {CPU_IN_OFFS, _cpu_in_offs},
      {CPU_OUT_OFFS, _cpu_out_offs},
      {NPU_OFFS, _npu_offs},
  }};
  AddrMap result;
  for (const std::string& key : addr_types) {
    for (const auto& [offs_key, value] : current) {
      if (key == offs_key) {
        // Keyed by the caller's string, so an unknown key is absent from the result and a repeated
        // key overwrites the same entry.
        result[key] = value;
        break;
      }
    }
  }
  return result;
}

AddrManager::AddrMap AddrManager::get_all_addr() {
  return get_addr({std::string(CPU_COMMON_OFFS), std::string(CPU_IN_OFFS),
                   std::string(CPU_OUT_OFFS), std::string(NPU_OFFS)});
}

namespace {

// Adds `counts` (in region order) to the offsets, all or none.
void add_counts(const std::array<int64_t, 4>& counts, const std::array<Region, 4>& regions) {
  // Work out every new offset first, so a refused call changes nothing.
  std::array<int64_t, 4> updated = {*regions[0].offs, *regions[1].offs, *regions[2].offs,
                                    *regions[3].offs};
  for (size_t r = 0; r < regions.size(); ++r) {
    if (counts[r] == 0) continue;
    int64_t sum = 0;
    if (__builtin_add_overflow(updated[r], counts[r], &sum)) {
      throw CompileError("[ERROR] " + std::string(regions[r].offs_key) + " " + std::to_string(updated[r]) +
                         " + " + std::to_string(counts[r]) + " exceeds the 32-bit address range");
    }
    // Throws when the sum leaves int32 before anything is stored; the result is unused. For
    // example, 2147483640 + 16 = 2147483656 is refused.
    AddrManager::to_addr32(sum, regions[r].offs_key);
    updated[r] = sum;
  }
  // Reached only after every region has passed its checks, which gives the all-or-none rule.
  for (size_t r = 0; r < regions.size(); ++r) *regions[r].offs = updated[r];
}

// The four regions in the order of their size keys.
std::array<Region, 4> regions(int64_t* common, int64_t* in, int64_t* out, int64_t* npu) {
  return {{
      {AddrManager::CPU_COMMON_OFFS, AddrManager::CPU_COMMON_SIZE, common},
      {AddrManager::CPU_IN_OFFS, AddrManager::CPU_IN_SIZE, in},
      {AddrManager::CPU_OUT_OFFS, AddrManager::CPU_OUT_SIZE, out},
      {AddrManager::NPU_OFFS, AddrManager::NPU_SIZE, npu},
  }};
}

}  // namespace

void AddrManager::assign_size(const AddrMap& addr_dict) {
  const std::array<Region, 4> all = regions(&_cpu_common_offs, &_cpu_in_offs, &_cpu_out_offs, &_npu_offs);
  // The map's keys come in the regions' order, so the first region that
  // overflows is the one reported either way.
  std::array<int64_t, 4> counts{};
  for (const auto& [key, count] : addr_dict) {
    for (size_t r = 0; r < all.size(); ++r) {
      if (key == all[r].size_key) {
        // A std::map cannot hold a key twice; a key that matches no size key leaves its count at
        // 0.
        counts[r] = count;
        break;
      }
    }
  }
  add_counts(counts, all);
}

void AddrManager::advance_named(const Offsets& counts) {
  // The counts go in region order, the same order regions() uses, so entry i lines up with region
  // i.
  add_counts({counts.cpu_common, counts.cpu_in, counts.cpu_out, counts.npu},
             regions(&_cpu_common_offs, &_cpu_in_offs, &_cpu_out_offs, &_npu_offs));
}

}  // namespace quarlix
