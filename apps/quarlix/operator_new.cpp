// The program's operator new and delete, every form: small blocks from a
// pool (quarlix/core/small_blocks.h), the rest from malloc. Defined in the
// program, they serve the libraries it loads too, so a block may be taken
// in one library and given back in another. Not under the sanitizers: their
// allocator must see every block.
#include "quarlix/core/sanitizers.h"

#ifndef QUARLIX_OWN_ALLOCATOR

#include <cstdlib>
#include <new>

#include "quarlix/core/small_blocks.h"

namespace {

using quarlix::small_blocks::obtain;
using quarlix::small_blocks::OnFailure;

// Constant-initialized: operator new runs before any constructor does.
constinit quarlix::small_blocks::Pool pool;

void* from_malloc(std::size_t n, std::size_t align) {
  if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return std::malloc(n == 0 ? 1 : n);
  void* p = nullptr;
  return ::posix_memalign(&p, align, n == 0 ? 1 : n) == 0 ? p : nullptr;
}

void give_back(void* p) noexcept {
  if (!pool.release(p)) std::free(p);
}

constexpr std::size_t kPlain = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

}  // namespace

void* operator new(std::size_t n) { return obtain<OnFailure::kThrow>(pool, n, kPlain, from_malloc); }
void* operator new[](std::size_t n) { return obtain<OnFailure::kThrow>(pool, n, kPlain, from_malloc); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return obtain<OnFailure::kNull>(pool, n, kPlain, from_malloc);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return obtain<OnFailure::kNull>(pool, n, kPlain, from_malloc);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return obtain<OnFailure::kThrow>(pool, n, static_cast<std::size_t>(a), from_malloc);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return obtain<OnFailure::kThrow>(pool, n, static_cast<std::size_t>(a), from_malloc);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return obtain<OnFailure::kNull>(pool, n, static_cast<std::size_t>(a), from_malloc);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return obtain<OnFailure::kNull>(pool, n, static_cast<std::size_t>(a), from_malloc);
}

// The pool knows its blocks by their address: the size and alignment the
// other forms pass add nothing.
void operator delete(void* p) noexcept { give_back(p); }
void operator delete[](void* p) noexcept { give_back(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { give_back(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { give_back(p); }
void operator delete(void* p, std::size_t) noexcept { give_back(p); }
void operator delete[](void* p, std::size_t) noexcept { give_back(p); }
void operator delete(void* p, std::align_val_t) noexcept { give_back(p); }
void operator delete[](void* p, std::align_val_t) noexcept { give_back(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { give_back(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { give_back(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { give_back(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { give_back(p); }

#endif
