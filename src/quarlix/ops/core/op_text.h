// OpText: a text field of an op that takes only a few distinct values over a
// compile (type, device, I/O role, marks, levels). Each distinct text is kept
// once for the rest of the process and an op holds a pointer to it, so the
// field costs a pointer instead of a string. Any text can be held; the field
// reads as a `const std::string&` and compares and assigns like a string.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace quarlix {

class OpText {
 public:
  OpText() : _s(&empty_text()) {}
  explicit OpText(std::string_view s) : _s(intern(s)) {}
  OpText(const OpText&) noexcept = default;
  OpText& operator=(const OpText&) noexcept = default;
  OpText& operator=(std::string_view s) {
    if (*_s != s) _s = intern(s);
    return *this;
  }

  const std::string& str() const noexcept { return *_s; }
  operator const std::string&() const noexcept { return *_s; }
  operator std::string_view() const noexcept { return *_s; }
  bool empty() const noexcept { return _s->empty(); }
  std::size_t size() const noexcept { return _s->size(); }
  const char* c_str() const noexcept { return _s->c_str(); }

  // Equal texts are the same kept copy.
  friend bool operator==(const OpText& a, const OpText& b) noexcept { return a._s == b._s; }
  friend bool operator==(const OpText& a, std::string_view b) noexcept { return *a._s == b; }

  friend std::string operator+(const std::string& a, const OpText& b) { return a + *b._s; }
  friend std::string operator+(std::string&& a, const OpText& b) { return std::move(a) + *b._s; }
  friend std::string operator+(const char* a, const OpText& b) { return a + *b._s; }
  friend std::string operator+(const OpText& a, const std::string& b) { return *a._s + b; }
  friend std::string operator+(const OpText& a, const char* b) { return *a._s + b; }
  friend std::ostream& operator<<(std::ostream& os, const OpText& t) { return os << *t._s; }

 private:
  static const std::string& empty_text();
  // The kept copy of `s`, made on first use.
  static const std::string* intern(std::string_view s);

  const std::string* _s;
};

}  // namespace quarlix
