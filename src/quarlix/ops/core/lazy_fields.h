// Op fields that most ops leave empty, made on the first write: an op pays a
// pointer for each until then, and a field not yet made reads as empty.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quarlix {

// A std::map.
template <class K, class V>
class LazyMap {
 public:
  using map_type = std::map<K, V>;
  using const_iterator = typename map_type::const_iterator;

  // ---- reads: the map, or an empty one while none was made ----
  const map_type& get() const { return _map ? *_map : empty_map(); }
  bool empty() const { return !_map || _map->empty(); }
  std::size_t size() const { return _map ? _map->size() : 0; }
  std::size_t count(const K& key) const { return get().count(key); }
  const_iterator find(const K& key) const { return get().find(key); }
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }

  // ---- writes: make the map first ----
  map_type& make() {
    if (!_map) _map = std::make_unique<map_type>();
    return *_map;
  }
  V& operator[](const K& key) { return make()[key]; }

 private:
  static const map_type& empty_map() {
    static const map_type& none = *new map_type();
    return none;
  }

  std::unique_ptr<map_type> _map;
};

// A container (T: a std::vector, for one).
template <class T>
class LazyValue {
 public:
  const T& get() const { return _value ? *_value : empty_value(); }
  operator const T&() const { return get(); }
  bool empty() const { return !_value || _value->empty(); }
  std::size_t size() const { return _value ? _value->size() : 0; }

  LazyValue& operator=(T value) {
    if (_value)
      *_value = std::move(value);
    else if (!value.empty())
      _value = std::make_unique<T>(std::move(value));
    return *this;
  }
  // Keeps the container made (a reference read earlier stays valid), but
  // gives back its memory.
  void clear() {
    if (_value) {
      _value->clear();
      _value->shrink_to_fit();
    }
  }

  friend bool operator==(const LazyValue& a, const T& b) { return a.get() == b; }

 private:
  static const T& empty_value() {
    static const T& none = *new T();
    return none;
  }

  std::unique_ptr<T> _value;
};

// A short list of 64-bit words (an op's record attributes), held with its
// length in one block: an empty list is a null pointer. Reads like a
// std::vector<int64_t>; a write replaces the whole list.
class OpWords {
 public:
  using value_type = int64_t;
  using iterator = int64_t*;
  using const_iterator = const int64_t*;

  OpWords() noexcept = default;
  OpWords(std::initializer_list<int64_t> words) { assign(words.begin(), words.end()); }
  OpWords(const OpWords& other) { assign(other.begin(), other.end()); }
  OpWords(OpWords&&) noexcept = default;
  OpWords& operator=(const OpWords& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  OpWords& operator=(OpWords&&) noexcept = default;
  OpWords& operator=(std::initializer_list<int64_t> words) {
    assign(words.begin(), words.end());
    return *this;
  }

  template <class It>
  void assign(It first, It last) {
    if constexpr (!std::forward_iterator<It>) {
      // A range that can be read only once is counted in a copy.
      const std::vector<int64_t> words(first, last);
      assign(words.begin(), words.end());
    } else {
      const auto n = static_cast<std::size_t>(std::distance(first, last));
      if (n == 0) {
        _block.reset();
        return;
      }
      // Slot 0 holds the length. The words are copied before the old block
      // goes, so a range within this object's own words is safe.
      auto block = std::make_unique_for_overwrite<int64_t[]>(n + 1);
      block[0] = static_cast<int64_t>(n);
      std::copy(first, last, block.get() + 1);
      _block = std::move(block);
    }
  }
  void clear() noexcept { _block.reset(); }

  std::size_t size() const noexcept { return _block ? static_cast<std::size_t>(_block[0]) : 0; }
  bool empty() const noexcept { return !_block; }
  int64_t* begin() noexcept { return _block ? _block.get() + 1 : nullptr; }
  int64_t* end() noexcept { return begin() + size(); }
  const int64_t* begin() const noexcept { return _block ? _block.get() + 1 : nullptr; }
  const int64_t* end() const noexcept { return begin() + size(); }
  int64_t operator[](std::size_t i) const { return begin()[i]; }
  int64_t& at(std::size_t i) {
    if (i >= size()) throw std::out_of_range("OpWords::at");
    return begin()[i];
  }

  friend bool operator==(const OpWords& a, const OpWords& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const OpWords& a, const std::vector<int64_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::unique_ptr<int64_t[]> _block;
};

}  // namespace quarlix
