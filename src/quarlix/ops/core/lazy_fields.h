// Op fields that most ops leave empty, made on the first write: an op pays a
// pointer for each until then, and a field not yet made reads as empty.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <utility>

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
  // Keeps the container made (a reference read earlier stays valid).
  void clear() {
    if (_value) _value->clear();
  }

  friend bool operator==(const LazyValue& a, const T& b) { return a.get() == b; }

 private:
  static const T& empty_value() {
    static const T& none = *new T();
    return none;
  }

  std::unique_ptr<T> _value;
};

}  // namespace quarlix
