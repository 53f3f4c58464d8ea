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
  // This thread's latest answers, by a cheap hash of the text: the
  // texts ops set are few and asked for again and again, and a kept copy
  // never moves, so a hit needs neither the lock nor a full hash. A text
  // may sit in either of two neighbouring slots, so two texts that meet in
  // one slot do not keep pushing each other out.
  struct Recent {
    const std::string* kept = nullptr;
    uint32_t i = 0;
  };
  constexpr std::size_t kRecent = 128;
  QUARLIX_FAST_TLS thread_local Recent recent[kRecent];
  const std::size_t slot = quick_text_hash(s) % kRecent;
  Recent& first = recent[slot];
  if (first.kept != nullptr && *first.kept == s) return first.i;
  Recent& second = recent[slot ^ 1];
  if (second.kept != nullptr && *second.kept == s) return second.i;
  const uint32_t i = intern_locked(s);
  // Into a free slot of the two, else in place of the first's answer.
  (first.kept == nullptr || second.kept != nullptr ? first : second) = Recent{kept(i), i};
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
