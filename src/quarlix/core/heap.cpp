#include "quarlix/core/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "quarlix/core/sanitizers.h"

namespace quarlix::heap {

#ifndef QUARLIX_OWN_ALLOCATOR
namespace {

bool strict_overcommit() {
  std::ifstream in("/proc/sys/vm/overcommit_memory");
  std::string mode;
  return (in >> mode) && mode == "2";
}

// A limit on the address space or the data segment counts reserved memory
// as used: a reservation would leave the compile less of what it may use.
bool memory_limited() {
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) return true;
  }
  return false;
}

}  // namespace
#endif

void prepare_for_compile() {
#ifndef QUARLIX_OWN_ALLOCATOR
  static bool done = false;
  if (done) return;
  done = true;
  if (strict_overcommit() || memory_limited()) return;
  // A quarter of the machine's memory, at most 1 GiB (malloc takes the pad
  // as an int).
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return;
  const std::size_t reserve = std::min<std::size_t>(std::size_t{1} << 30,
                                                    static_cast<std::size_t>(pages) * page_size / 4);
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (reserve < 8 * kHuge) return;
  // Memory given back stays in the heap (a compile keeps what it allocated
  // to the end anyway); every growth of the heap is a whole reservation;
  // blocks up to 32 MiB come from the heap rather than from maps of their own.
  ::mallopt(M_TRIM_THRESHOLD, INT_MAX);
  ::mallopt(M_TOP_PAD, static_cast<int>(reserve));
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Make malloc grow the heap now: take blocks (what is free in the heap
  // first) until its end moves, then give them back.
  char* const before = static_cast<char*>(::sbrk(0));
  void* held[64] = {};
  int n = 0;
  while (n < 64 && static_cast<char*>(::sbrk(0)) == before) held[n++] = std::malloc(16 << 20);
  char* const after = static_cast<char*>(::sbrk(0));
  for (int i = 0; i < n; ++i) std::free(held[i]);
  if (before == reinterpret_cast<char*>(-1) || after <= before) return;
  const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(before) + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t hi = reinterpret_cast<std::uintptr_t>(after) & ~(kHuge - 1);
  // Without huge pages on this kernel the advice fails and nothing changes.
  if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#endif
}

}  // namespace quarlix::heap
