// Value: a dynamically typed value as YAML settings, attribute values and
// hard values carry it: null, bool, int, float, text, sequence or
// insertion-ordered mapping.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace quarlix {

class Value;
using Sequence = std::vector<Value>;

// A mapping that keeps the order of insertion; keys are Values (YAML keys
// need not be texts). Small mappings are searched in order; larger ones keep
// a hash index, so filling a mapping stays linear in its number of keys.
class Mapping {
 public:
  using Entry = std::pair<Value, Value>;
  Mapping() = default;
  Mapping(std::initializer_list<Entry> entries);

  // Defined below Value: the entries' type must be complete first.
  std::size_t size() const;
  bool empty() const;
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  std::vector<Entry>::iterator begin();
  std::vector<Entry>::iterator end();
  const std::vector<Entry>& entries() const { return entries_; }

  // Entry under `key`, or nullptr.
  const Value* find(const Value& key) const;
  Value* find(const Value& key);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Sets or replaces; a new key goes to the end.
  void set(Value key, Value value);
  // Entry under `key`; throws KeyError naming the key when absent.
  const Value& at(std::string_view key) const;

  bool operator==(const Mapping& other) const;

 private:
  template <typename Self, typename Match>
  static auto* lookup(Self& self, std::size_t hash, Match match);

  std::vector<Entry> entries_;
  // Key hash -> entry position; kept from kIndexFrom entries on.
  std::unordered_multimap<std::size_t, std::size_t> index_;
};

class Value {
 public:
  enum class Kind { Null, Bool, Int, Float, Str, Seq, Map };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(float d) : v_(static_cast<double>(d)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Sequence s) : v_(std::make_shared<Sequence>(std::move(s))) {}
  Value(Mapping m) : v_(std::make_shared<Mapping>(std::move(m))) {}

  static Value seq(std::initializer_list<Value> items) { return Value(Sequence(items)); }
  static Value map() { return Value(Mapping()); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }   // strict: only true/false
  bool is_int() const { return kind() == Kind::Int; }     // strict: bool is not an int
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_int() || is_float(); }  // bool excluded
  bool is_str() const { return kind() == Kind::Str; }
  bool is_seq() const { return kind() == Kind::Seq; }
  bool is_map() const { return kind() == Kind::Map; }

  // Checked accessors: throw TypeError on a kind mismatch.
  bool as_bool() const;
  int64_t as_int() const;
  double as_float() const;  // int or float
  const std::string& as_str() const;
  const Sequence& as_seq() const;
  Sequence& as_seq();
  const Mapping& as_map() const;
  Mapping& as_map();

  // Python's truth: null, false, 0, 0.0, "", [] and {} are false.
  bool truthy() const;
  // Numeric view with bool as 0/1 (Python's numeric tower); nullopt-like
  // behaviour through has_numeric().
  bool has_numeric() const { return is_bool() || is_int() || is_float(); }
  double numeric() const;

  // Python's == : numbers compare by value across bool/int/float, texts,
  // sequences and mappings element-wise; values of other kinds differ.
  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

  // JSON text that keeps the type (null/true/false/int/float/"text"/[...]/{...}),
  // ASCII only; NaN and infinities as NaN, Infinity, -Infinity.
  std::string to_json() const;
  // Name of the kind, for messages ("null", "bool", "int", "float", "str", "list", "dict").
  std::string kind_name() const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<Sequence>,
               std::shared_ptr<Mapping>>
      v_;
};

inline std::size_t Mapping::size() const { return entries_.size(); }
inline bool Mapping::empty() const { return entries_.empty(); }
inline std::vector<Mapping::Entry>::const_iterator Mapping::begin() const { return entries_.begin(); }
inline std::vector<Mapping::Entry>::const_iterator Mapping::end() const { return entries_.end(); }
inline std::vector<Mapping::Entry>::iterator Mapping::begin() { return entries_.begin(); }
inline std::vector<Mapping::Entry>::iterator Mapping::end() { return entries_.end(); }

}  // namespace quarlix
