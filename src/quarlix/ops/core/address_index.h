// EntryIndex: finds, by key, the first of its entries in a list the caller
// keeps (a vector, a tree's nodes, a model's nodes), given as uint32
// indices. AddressIndex keys entries by an object's address.
//
// The index holds only the entry indices, in an open-addressing table at
// most half full: a few bytes per key instead of a hash node each. The
// caller hands in `key_of(entry)`, the key an entry stands for, on every
// call.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarlix {

template <class Key, class Hash>
class EntryIndex {
 public:
  static constexpr uint32_t NONE = UINT32_MAX;

  std::size_t size() const { return keys_; }

  // The entry recorded for `key`, or NONE.
  template <class KeyOf>
  uint32_t find(const Key& key, KeyOf key_of) const {
    if (slots_.empty()) return NONE;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = slot_of(key);; s = (s + 1) & mask) {
      const uint32_t e = slots_[s];
      if (e == NONE || key_of(e) == key) return e;
    }
  }

  // Records `entry` for its address unless one is recorded already; returns
  // the entry recorded before, or NONE when `entry` was recorded now.
  template <class KeyOf>
  uint32_t add(uint32_t entry, KeyOf key_of) {
    if (2 * (keys_ + 1) > slots_.size()) grow(key_of);
    const Key key = key_of(entry);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = slot_of(key);; s = (s + 1) & mask) {
      const uint32_t e = slots_[s];
      if (e == NONE) {
        slots_[s] = entry;
        ++keys_;
        return NONE;
      }
      if (key_of(e) == key) return e;
    }
  }

  // Room for `n` addresses without growing.
  template <class KeyOf>
  void reserve(std::size_t n, KeyOf key_of) {
    if (2 * n <= slots_.size()) return;
    // The table is made at its final size at once (not doubled step by
    // step, each step rehashing and dropping a table).
    std::size_t size = slots_.empty() ? 64 : slots_.size();
    while (2 * n > size) size *= 2;
    rehash(size, key_of);
  }

 private:
  std::size_t slot_of(const Key& key) const {
    // Fibonacci hashing spreads the hash; the table size is a power of two.
    const auto shift = 64 - std::countr_zero(slots_.size());
    return static_cast<std::size_t>((static_cast<uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull) >> shift);
  }

  template <class KeyOf>
  void grow(KeyOf key_of) {
    rehash(slots_.empty() ? 64 : 2 * slots_.size(), key_of);
  }

  // Moves the entries into a table of `size` slots (a power of two).
  template <class KeyOf>
  void rehash(std::size_t size, KeyOf key_of) {
    std::vector<uint32_t> old = std::move(slots_);
    slots_.assign(size, NONE);
    const std::size_t mask = slots_.size() - 1;
    for (uint32_t e : old) {
      if (e == NONE) continue;
      std::size_t s = slot_of(key_of(e));
      while (slots_[s] != NONE) s = (s + 1) & mask;
      slots_[s] = e;
    }
  }

  std::vector<uint32_t> slots_;
  std::size_t keys_ = 0;
};

struct AddressHash {
  // Addresses come in runs of fixed strides (objects carved one after the
  // other), which a multiplication alone spreads into clusters that the
  // table's linear probing walks through: the bits are stirred first.
  std::size_t operator()(const void* p) const noexcept {
    uint64_t x = reinterpret_cast<std::uintptr_t>(p);
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    return static_cast<std::size_t>(x);
  }
};
using AddressIndex = EntryIndex<const void*, AddressHash>;

// A set of addresses: each kept once in a list, found through an
// AddressIndex (a few bytes per address instead of a hash node each).
class AddressSet {
 public:
  // Adds `p`; false when it was in the set already.
  bool insert(const void* p) {
    _kept.push_back(p);
    if (_index.add(static_cast<uint32_t>(_kept.size() - 1), KeyOf{this}) == AddressIndex::NONE) return true;
    _kept.pop_back();
    return false;
  }
  bool contains(const void* p) const { return _index.find(p, KeyOf{this}) != AddressIndex::NONE; }
  std::size_t size() const { return _kept.size(); }

 private:
  struct KeyOf {
    const AddressSet* set;
    const void* operator()(uint32_t e) const { return set->_kept[e]; }
  };
  std::vector<const void*> _kept;
  AddressIndex _index;
};

}  // namespace quarlix
