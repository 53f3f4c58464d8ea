// LazyMap: a std::map that most ops never fill, made on the first write. An
// op pays a pointer for it until then, and a map not yet made reads as an
// empty one.
#pragma once

#include <cstddef>
#include <map>
#include <memory>

namespace quarlix {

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

}  // namespace quarlix
