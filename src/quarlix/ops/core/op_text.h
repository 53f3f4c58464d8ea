// OpText: a text field of an op that takes only a few distinct values over a
// compile (type, device, I/O role, marks, levels). Each distinct text is kept
// once for the rest of the process and numbered; an op holds the number, so
// the field costs four bytes instead of a string. Any text can be held; the
// field reads as a `const std::string&` and compares and assigns like a
// string.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace quarlix {

// The hash of a table keyed by names that is searched with a string_view
// (no key string made for a lookup).
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};

// Answers recently given for texts, in front of a real table: a few
// texts asked for again and again are found by a cheap hash of the text
// (its length and three of its characters) with neither a lock nor a full
// hash. Each text may sit in either of two neighbouring slots, so two texts
// that meet in one slot do not keep pushing each other out. The texts an
// answer is kept for must never move or go.
template <class Answer, std::size_t N>
class RecentAnswers {
  static_assert(N >= 2 && (N & (N - 1)) == 0);

 public:
  // The answer kept for `text`, or null.
  const Answer* find(std::string_view text) const noexcept {
    const std::size_t slot = slot_of(text);
    for (const std::size_t k : {slot, slot ^ 1})
      if (_slots[k].text != nullptr && *_slots[k].text == text) return &_slots[k].answer;
    return nullptr;
  }
  // Keeps `answer` for `*text`: in a free slot of its two, else in place of
  // the first's.
  void keep(const std::string* text, Answer answer) noexcept {
    const std::size_t slot = slot_of(*text);
    Entry& first = _slots[slot];
    Entry& second = _slots[slot ^ 1];
    (first.text == nullptr || second.text != nullptr ? first : second) = Entry{text, answer};
  }

 private:
  static std::size_t slot_of(std::string_view s) noexcept {
    const std::size_t n = s.size();
    if (n == 0) return 0;
    auto at = [s](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
    uint32_t h = static_cast<uint32_t>(n) * 0x9E3779B1u;
    h ^= (at(0) | at(n / 2) << 8 | at(n - 1) << 16) * 0x85EBCA6Bu;
    return (h ^ (h >> 15)) % N;
  }
  struct Entry {
    const std::string* text = nullptr;
    Answer answer{};
  };
  Entry _slots[N];
};

// The caches of recent answers are per thread; kept in the initial TLS
// block, so that reaching them costs no call.
#if defined(__GNUC__)
#define QUARLIX_FAST_TLS __attribute__((tls_model("initial-exec")))
#else
#define QUARLIX_FAST_TLS
#endif

class OpText {
 public:
  OpText() noexcept : _i(kEmpty) {}
  explicit OpText(std::string_view s) : _i(intern(s)) {}
  OpText(const OpText&) noexcept = default;
  OpText& operator=(const OpText&) noexcept = default;
  OpText& operator=(std::string_view s) {
    if (str() != s) _i = intern(s);
    return *this;
  }

  const std::string& str() const noexcept { return *kept(_i); }
  operator const std::string&() const noexcept { return str(); }
  operator std::string_view() const noexcept { return str(); }
  bool empty() const noexcept { return str().empty(); }
  // The number of the kept copy: the same for equal texts, small and dense
  // (numbered from 0 in the order first met), so it can index a table.
  uint32_t number() const noexcept { return _i; }
  std::size_t size() const noexcept { return str().size(); }
  const char* c_str() const noexcept { return str().c_str(); }

  // Equal texts are the same kept copy.
  friend bool operator==(const OpText& a, const OpText& b) noexcept { return a._i == b._i; }
  friend bool operator==(const OpText& a, std::string_view b) noexcept { return a.str() == b; }

  friend std::string operator+(const std::string& a, const OpText& b) { return a + b.str(); }
  friend std::string operator+(std::string&& a, const OpText& b) { return std::move(a) + b.str(); }
  friend std::string operator+(const char* a, const OpText& b) { return a + b.str(); }
  friend std::string operator+(const OpText& a, const std::string& b) { return a.str() + b; }
  friend std::string operator+(const OpText& a, const char* b) { return a.str() + b; }
  friend std::ostream& operator<<(std::ostream& os, const OpText& t) { return os << t.str(); }

 private:
  // The kept copies by number, in runs that are never moved: run k holds
  // the numbers from kFirstRun * (2^k - 1) on, kFirstRun * 2^k of them.
  static constexpr uint32_t kFirstRunBits = 6;
  static constexpr uint32_t kFirstRun = uint32_t{1} << kFirstRunBits;
  static constexpr int kRuns = 32 - static_cast<int>(kFirstRunBits) + 1;
  static std::atomic<const std::string**> _runs[kRuns];
  // Run 0, which holds the empty text from the start.
  static const std::string* _first_run[kFirstRun];

  static const std::string* kept(uint32_t i) noexcept {
    // (The texts met first, which ops set most, are found in the first run
    // directly.)
    if (i < kFirstRun) return _first_run[i];
    const uint64_t at = uint64_t{i} + kFirstRun;
    const int run = std::bit_width(at) - 1 - static_cast<int>(kFirstRunBits);
    return _runs[run].load(std::memory_order_acquire)[at - (uint64_t{kFirstRun} << run)];
  }
  // The number of the empty text: kept before any other, from the start.
  static constexpr uint32_t kEmpty = 0;
  // The number of the kept copy of `s`, made on first use.
  static uint32_t intern(std::string_view s);
  static uint32_t intern_locked(std::string_view s);

  uint32_t _i;
};

// A text written in the program, as a template argument of kept_text.
template <std::size_t N>
struct TextLiteral {
  constexpr TextLiteral(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  constexpr std::string_view view() const { return {chars, N - 1}; }
  char chars[N];
};

// The kept copy of a text written in the program, looked up on the first
// call only: `_type = kept_text<"Conv2D">()` then costs a copy of a number.
template <TextLiteral L>
const OpText& kept_text() {
  static const OpText text{L.view()};
  return text;
}

}  // namespace quarlix
