#include "quarlix/ops/core/op_text.h"

#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <unordered_map>

namespace quarlix {

namespace {

// The empty text, number kEmpty from the start: an op's text fields read as
// empty before anything was kept. Never destroyed, like every kept text.
union EmptyText {
  constexpr EmptyText() : text() {}
  ~EmptyText() {}
  const std::string text;
};
constinit EmptyText empty_text;

}  // namespace

constinit const std::string* OpText::_first_run[OpText::kFirstRun] = {&empty_text.text};
constinit std::atomic<const std::string**> OpText::_runs[OpText::kRuns] = {OpText::_first_run};

uint32_t OpText::intern(std::string_view s) {
  // The texts ops set are few and asked for again and again, and a kept
  // copy never moves.
  QUARLIX_FAST_TLS thread_local RecentAnswers<uint32_t, 128> recent;
  if (const uint32_t* i = recent.find(s)) return *i;
  const uint32_t i = intern_locked(s);
  recent.keep(kept(i), i);
  return i;
}

namespace {

using Numbers = std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>>;

}  // namespace

uint32_t OpText::intern_locked(std::string_view s) {
  static std::mutex lock;
  const std::lock_guard<std::mutex> hold(lock);
  // Never destroyed, like the ops that hold the numbers: the kept copies
  // and the runs that point to them stay where they are. The empty text is
  // kept first, as number kEmpty.
  static Numbers* numbers = nullptr;
  if (numbers == nullptr) {
    numbers = new Numbers();
    numbers->emplace(std::string(), kEmpty);
  }
  auto it = numbers->find(s);
  if (it != numbers->end()) return it->second;
  const std::size_t count = numbers->size();
  if (count > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
  const auto i = static_cast<uint32_t>(count);
  const uint64_t at = uint64_t{i} + kFirstRun;
  const int run = std::bit_width(at) - 1 - static_cast<int>(kFirstRunBits);
  const std::string** slots = _runs[run].load(std::memory_order_relaxed);
  if (slots == nullptr) {
    slots = new const std::string*[std::size_t{kFirstRun} << run];
    _runs[run].store(slots, std::memory_order_release);
  }
  it = numbers->emplace(std::string(s), i).first;
  slots[at - (uint64_t{kFirstRun} << run)] = &it->first;
  return i;
}

}  // namespace quarlix
