// The text of the failure a step throws, for tests that check messages.
#pragma once

#include <string>
#include <utility>

namespace qtest {

// The text of the E that `step` throws, or "" when it returns; any other
// exception passes through.
template <class E, class F>
std::string error_text(F&& step) {
  try {
    std::forward<F>(step)();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

}  // namespace qtest
