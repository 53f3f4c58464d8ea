#include "quarlix/ops/core/op_text.h"

#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <unordered_map>

namespace quarlix {

namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};

}  // namespace

std::atomic<const std::string**> OpText::_runs[OpText::kRuns] = {};

uint32_t OpText::empty_index() {
  static const uint32_t empty = intern(std::string_view());
  return empty;
}

uint32_t OpText::intern(std::string_view s) {
  // The texts ops set are few and asked for again and again, and a kept
  // copy never moves.
  QUARLIX_FAST_TLS thread_local RecentAnswers<uint32_t, 128> recent;
  if (const uint32_t* i = recent.find(s)) return *i;
  const uint32_t i = intern_locked(s);
  recent.keep(kept(i), i);
  return i;
}

uint32_t OpText::intern_locked(std::string_view s) {
  // Never destroyed, like the ops that hold the numbers: the kept copies
  // and the runs that point to them stay where they are.
  static auto& numbers = *new std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>>();
  static std::mutex lock;
  const std::lock_guard<std::mutex> hold(lock);
  auto it = numbers.find(s);
  if (it != numbers.end()) return it->second;
  const std::size_t count = numbers.size();
  if (count > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
  const auto i = static_cast<uint32_t>(count);
  const uint64_t at = uint64_t{i} + kFirstRun;
  const int run = std::bit_width(at) - 1 - static_cast<int>(kFirstRunBits);
  const std::string** slots = _runs[run].load(std::memory_order_relaxed);
  if (slots == nullptr) {
    slots = new const std::string*[std::size_t{kFirstRun} << run];
    _runs[run].store(slots, std::memory_order_release);
  }
  it = numbers.emplace(std::string(s), i).first;
  slots[at - (uint64_t{kFirstRun} << run)] = &it->first;
  return i;
}

}  // namespace quarlix
