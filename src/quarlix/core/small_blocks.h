// Small blocks for operator new.
//
// A compile makes many small allocations (operand lists, shapes, names,
// message strings: about ten a node) and frees few of them. malloc spends
// a long path on each and puts a header of its own in front of every block.
// A Pool serves blocks of up to kLargest bytes from size classes instead:
// one class per multiple of kGrain, each with a list of the blocks given
// back to it and the rest of a chunk it cuts new blocks from.
//
// The pool's memory is one range of address space, reserved at the first
// need and made usable a step at a time. It is cut into chunks of kChunk
// bytes aligned to their size; the first bytes of a chunk say which class
// its blocks belong to. So a block's class follows from its address alone
// (operator delete is not always told the size), and whether a block is the
// pool's at all is one comparison with the range.
//
// Blocks given back stay with their class for its later blocks; nothing
// goes back to the system. A block may be given back by another thread
// than the one that took it: one lock guards the classes.
//
// The program's operator new and delete (apps/quarlix) are a thin layer over
// a Pool (see obtain() below); anything the pool cannot serve goes to malloc.
#pragma once

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace quarlix::small_blocks {

// Blocks are multiples of kGrain bytes, aligned to kGrain (what malloc
// guarantees, and what the compiler may assume of operator new).
inline constexpr std::size_t kGrain = 16;
inline constexpr std::size_t kLargest = 2048;
inline constexpr std::size_t kClasses = kLargest / kGrain;
inline constexpr std::size_t kChunk = std::size_t{64} << 10;
// The chunk's first kGrain bytes hold its class.
inline constexpr std::size_t kChunkHeader = kGrain;
// The reservation's alignment and the largest step it is made usable in:
// a huge page.
inline constexpr std::size_t kStep = std::size_t{2} << 20;

class Pool {
 public:
  // reserve: the bytes of address space to reserve at the first need
  // (rounded up to kStep); 0 leaves it to the machine (choose_reservation).
  constexpr explicit Pool(std::size_t reserve = 0) noexcept : wanted_(reserve) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // The pool never gives its range back: blocks may outlive it.
  ~Pool() = default;

  // A block of at least n bytes, aligned to kGrain; nullptr when n is over
  // kLargest or the pool has no room (or no range) left.
  void* allocate(std::size_t n) noexcept {
    if (n > kLargest) return nullptr;
    const std::size_t c = n == 0 ? 0 : (n - 1) / kGrain;
    const std::size_t size = (c + 1) * kGrain;
    lock();
    Class& k = classes_[c];
    void* p;
    if (k.free != nullptr) {
      p = k.free;
      k.free = k.free->next;
    } else if (static_cast<std::size_t>(k.end - k.next) >= size) {
      p = k.next;
      k.next += size;
    } else {
      p = new_chunk(c, size);
    }
    unlock();
    return p;
  }

  // Takes p back when it is one of the pool's blocks (true); false for any
  // other pointer, nullptr included.
  bool release(void* p) noexcept {
    const std::uintptr_t offset = offset_of(p);
    if (offset >= range_size()) return false;
    Block* b = static_cast<Block*>(p);
    const std::size_t c = *chunk_of(offset);
    lock();
    b->next = classes_[c].free;
    classes_[c].free = b;
    unlock();
    return true;
  }

  bool owns(const void* p) const noexcept { return offset_of(p) < range_size(); }

  // The usable size of one of the pool's blocks.
  std::size_t block_size(const void* p) const noexcept { return (*chunk_of(offset_of(p)) + 1) * kGrain; }

 private:
  struct Block {
    Block* next;
  };
  struct Class {
    Block* free = nullptr;  // given back, to be taken first
    char* next = nullptr;   // the rest of the class's chunk
    char* end = nullptr;
  };

  // The size is published after the base: a thread that sees a size sees
  // the base it belongs to, and with no size every pointer is foreign.
  std::size_t range_size() const noexcept { return size_.load(std::memory_order_acquire); }
  std::uintptr_t offset_of(const void* p) const noexcept {
    return reinterpret_cast<std::uintptr_t>(p) - base_.load(std::memory_order_relaxed);
  }
  char* base() const noexcept { return reinterpret_cast<char*>(base_.load(std::memory_order_relaxed)); }
  const unsigned char* chunk_of(std::uintptr_t offset) const noexcept {
    return reinterpret_cast<const unsigned char*>(base_.load(std::memory_order_relaxed) + (offset & ~(kChunk - 1)));
  }

  void lock() noexcept {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) __builtin_ia32_pause();
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

  // With the lock held: a fresh chunk for class c, its first block taken.
  [[gnu::noinline]] void* new_chunk(std::size_t c, std::size_t size) noexcept {
    if (!reserved_) reserve();
    if (carved_ == limit_) return nullptr;
    if (carved_ == usable_) {
      // Steps double from one chunk up to kStep, so that a small program
      // counts little more than it uses against a data limit; each step
      // starts at a multiple of its size.
      const std::size_t used = static_cast<std::size_t>(usable_ - base());
      const std::size_t step = used < kChunk ? kChunk : used < kStep ? used : kStep;
      // A step that cannot be made usable (a data limit, strict accounting
      // of commitments) ends the pool: malloc serves the rest.
      if (::mprotect(usable_, step, PROT_READ | PROT_WRITE) != 0) {
        limit_ = carved_;
        return nullptr;
      }
      usable_ += step;
    }
    char* chunk = carved_;
    carved_ += kChunk;
    *reinterpret_cast<unsigned char*>(chunk) = static_cast<unsigned char>(c);
    Class& k = classes_[c];
    k.next = chunk + kChunkHeader + size;
    k.end = chunk + kChunk;
    return chunk + kChunkHeader;
  }

  void reserve() noexcept {
    reserved_ = true;
    const std::size_t want = ((wanted_ != 0 ? wanted_ : choose_reservation()) + kStep - 1) & ~(kStep - 1);
    if (want == 0) return;
    // Inaccessible until a step is needed: it costs no memory and counts
    // against no commitment limit.
    void* const m = ::mmap(nullptr, want + kStep, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return;
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(m) + kStep - 1) & ~(kStep - 1);
    char* const base = reinterpret_cast<char*>(start);
    // Huge pages where the kernel gives them on request: far fewer faults
    // on first touch (the advice fails harmlessly where it does not).
    ::madvise(base, want, MADV_HUGEPAGE);
    carved_ = usable_ = base;
    limit_ = base + want;
    base_.store(start, std::memory_order_relaxed);
    size_.store(want, std::memory_order_release);
  }

  // All of the machine's memory, at most 64 GiB: address space only. None
  // when the address space is limited, where a reservation would count in
  // full against what the program may use.
  static std::size_t choose_reservation() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) return 0;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    const std::size_t memory = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
    const std::size_t cap = std::size_t{64} << 30;
    return memory < cap ? memory : cap;
  }

  std::atomic<bool> locked_{false};
  std::atomic<std::uintptr_t> base_{0};
  std::atomic<std::size_t> size_{0};
  Class classes_[kClasses]{};
  // The range, guarded by the lock: chunks below carved_ are in use, below
  // usable_ the memory is accessible, limit_ is the range's end.
  std::size_t wanted_;
  bool reserved_ = false;
  char* carved_ = nullptr;
  char* usable_ = nullptr;
  char* limit_ = nullptr;
};

// Whether operator new throws or answers nullptr when no memory is left.
enum class OnFailure { kThrow, kNull };

// operator new over a pool: the pool for small blocks that need no more
// than its alignment, `other(n, align)` (malloc) for the rest and whenever
// the pool has no room. When neither has memory, the new_handler runs and
// both are tried again; without a handler the answer is std::bad_alloc, or
// nullptr for the nothrow forms (which also answer nullptr when the handler
// throws).
template <OnFailure F>
[[gnu::noinline]] void* obtain_after_pool(Pool& pool, std::size_t n, std::size_t align,
                                          void* (*other)(std::size_t, std::size_t)) {
  for (;;) {
    if (void* p = other(n, align)) return p;
    const std::new_handler handler = std::get_new_handler();
    if constexpr (F == OnFailure::kThrow) {
      if (handler == nullptr) throw std::bad_alloc();
      handler();
    } else {
      if (handler == nullptr) return nullptr;
      try {
        handler();
      } catch (...) {
        return nullptr;
      }
    }
    if (align <= kGrain) {
      if (void* p = pool.allocate(n)) return p;
    }
  }
}

// The pool's path is kept apart from the rest, so that a block the pool
// serves costs no more than the pool's own work.
template <OnFailure F>
inline void* obtain(Pool& pool, std::size_t n, std::size_t align, void* (*other)(std::size_t, std::size_t)) {
  if (align <= kGrain) {
    if (void* p = pool.allocate(n)) return p;
  }
  return obtain_after_pool<F>(pool, n, align, other);
}

}  // namespace quarlix::small_blocks
