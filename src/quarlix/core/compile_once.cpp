/*
 * A process-wide flag set by claim: exchange returns the earlier value, so the first call passes
 * and every later call throws.
 */
#include "quarlix/core/compile_once.h"

#include <atomic>

#include "quarlix/core/errors.h"

namespace quarlix::compile_once {

namespace {
std::atomic<bool> g_claimed{false};
}  // namespace

void claim() {
  if (g_claimed.exchange(true))
    throw Error(
        "[ERROR] one compile per process: compiler::run was called again, and a second compile would "
        "write a wrong program");
}

bool claimed() { return g_claimed.load(); }

}  // namespace quarlix::compile_once
