// Whether this build runs under a sanitizer that brings its own allocator.
// GCC says so with __SANITIZE_ADDRESS__ / __SANITIZE_THREAD__; clang defines
// neither and answers __has_feature(...) instead.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define QUARLIX_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUARLIX_OWN_ALLOCATOR 1
#endif

// Sanitizer builds also check what caches remember against an answer worked
// out afresh.
#ifdef QUARLIX_OWN_ALLOCATOR
#define QUARLIX_CHECK_CACHES 1
#endif
