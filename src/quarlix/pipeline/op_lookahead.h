// Look-ahead for the pipeline's walks over every op (not part of its
// interface). The ops lie far apart in memory, so nearly every op such a
// walk comes to is a cache miss: a walk asks for the op kOpsAhead places on
// while it works on the current one.
// (Always inlined: the compiler takes a call that only prefetches for one
// without effect, and drops it.)
#pragma once

#include <cstddef>

#include "quarlix/ops/core/ops_base.h"

namespace quarlix::pipeline_detail {

inline constexpr std::size_t kOpsAhead = 16;

// The line of the type, the first field the role, merge and preparation
// walks read.
[[gnu::always_inline]] inline void fetch_fields(const OpsBase& op) { __builtin_prefetch(&op._type); }

// That line and the first, which a virtual call reads.
[[gnu::always_inline]] inline void fetch_op(const OpsBase& op) {
  __builtin_prefetch(&op);
  fetch_fields(op);
}

// Every line of the op's base object, for the walks that write its commands
// and records and read much of it.
[[gnu::always_inline]] inline void fetch_whole_op(const OpsBase& op) {
  const char* const at = reinterpret_cast<const char*>(&op);
  for (std::size_t line = 0; line < sizeof(OpsBase); line += 64) __builtin_prefetch(at + line);
  __builtin_prefetch(at + sizeof(OpsBase) - 1);
}

}  // namespace quarlix::pipeline_detail
