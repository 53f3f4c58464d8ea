/*
 * Implements Mapping and Value. A Mapping keeps its entries in insertion order and scans them
 * until kIndexFrom keys exist; from then on set keeps a multimap from key hash to entry position.
 * Every find overload goes through lookup, passing a hash and a key predicate. key_hash gives keys
 * that are equal under Value::operator== the same hash, which the index relies on. Value's checked
 * accessors throw TypeError through kind_error.
 */
#include "quarlix/core/value.h"

#include <functional>

#include "quarlix/core/errors.h"
#include "quarlix/core/json_text.h"

namespace quarlix {

Mapping::Mapping(std::initializer_list<Entry> entries) {
  // A key listed twice keeps its first position and takes the later value, because set replaces in
  // place.
  for (const auto& e : entries) set(e.first, e.second);
}

namespace {

constexpr std::size_t kIndexFrom = 16;

std::size_t text_hash(std::string_view s) { return std::hash<std::string_view>()(s); }

// Equal keys (numbers compare by value across bool, int and float) hash
// alike.
std::size_t key_hash(const Value& key) {
  if (key.is_str()) return text_hash(key.as_str());
  if (key.has_numeric()) {
    const double d = key.numeric();
    // -0.0 equals 0.0 but may hash differently, so zero is normalised; true, 1 and 1.0 all hash as
    // 1.0.
    return std::hash<double>()(d == 0.0 ? 0.0 : d);
  }
  // Other kinds hash by kind alone, so all sequence keys share one hash, as do all mapping keys;
  // the match predicate tells them apart.
  return static_cast<std::size_t>(key.kind());
}

}  // namespace

template <typename Self, typename Match>
auto* Mapping::lookup(Self& self, std::size_t hash, Match match) {
  // Points to a const or mutable value depending on Self, so one template serves both constness
  // overloads.
  decltype(&self.entries_[0].second) found = nullptr;
  // Without an index the hash is ignored, which is why callers pass 0 and skip hashing.
  if (self.index_.empty()) {
    for (auto& e : self.entries_)
      if (match(e.first)) return &e.second;
    return found;
  }
  // Unequal keys with colliding hashes share this range; match filters them out.
  const auto [first, last] = self.index_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    auto& e = self.entries_[it->second];
    if (match(e.first)) return &e.second;
  }
  return found;
}

const Value* Mapping::find(const Value& key) const {
  return lookup(*this, index_.empty() ? 0 : key_hash(key), [&](const Value& k) { return k == key; });
}

Value* Mapping::find(const Value& key) {
  return lookup(*this, index_.empty() ? 0 : key_hash(key), [&](const Value& k) { return k == key; });
}

// text_hash equals key_hash of a string Value, so these overloads find the same entries without
// building a Value.
const Value* Mapping::find(std::string_view key) const {
  return lookup(*this, index_.empty() ? 0 : text_hash(key),
                [&](const Value& k) { return k.is_str() && k.as_str() == key; });
}

Value* Mapping::find(std::string_view key) {
  return lookup(*this, index_.empty() ? 0 : text_hash(key),
                [&](const Value& k) { return k.is_str() && k.as_str() == key; });
}

void Mapping::set(Value key, Value value) {
  // Keys equal under == merge: setting 1.0 after 1 replaces the value under key 1, which keeps its
  // kind and position.
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  // key has been moved into the entry, so the index below hashes entries_.back().first instead.
  entries_.emplace_back(std::move(key), std::move(value));
  if (!index_.empty()) {
    index_.emplace(key_hash(entries_.back().first), entries_.size() - 1);
  } else if (entries_.size() >= kIndexFrom) {
    index_.reserve(entries_.size() * 2);
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(key_hash(entries_[i].first), i);
  }
}

const Value& Mapping::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw KeyError("'" + std::string(key) + "'");
}

// Order is ignored: each entry must be found in other by key equality with an equal value.
bool Mapping::operator==(const Mapping& other) const {
  if (size() != other.size()) return false;
  for (const auto& e : entries_) {
    const Value* o = other.find(e.first);
    if (o == nullptr || !(*o == e.second)) return false;
  }
  return true;
}

namespace {
[[noreturn]] void kind_error(const Value& v, const char* wanted) {
  throw TypeError(std::string("expected ") + wanted + ", got " + v.kind_name());
}

}  // namespace

bool Value::as_bool() const {
  if (!is_bool()) kind_error(*this, "bool");
  return std::get<bool>(v_);
}

int64_t Value::as_int() const {
  if (!is_int()) kind_error(*this, "int");
  return std::get<int64_t>(v_);
}

double Value::as_float() const {
  // An int is widened to double; a bool is refused.
  if (is_int()) return static_cast<double>(std::get<int64_t>(v_));
  if (!is_float()) kind_error(*this, "float");
  return std::get<double>(v_);
}

const std::string& Value::as_str() const {
  if (!is_str()) kind_error(*this, "str");
  return std::get<std::string>(v_);
}

const Sequence& Value::as_seq() const {
  if (!is_seq()) kind_error(*this, "list");
  return *std::get<std::shared_ptr<Sequence>>(v_);
}

Sequence& Value::as_seq() {
  if (!is_seq()) kind_error(*this, "list");
  return *std::get<std::shared_ptr<Sequence>>(v_);
}

const Mapping& Value::as_map() const {
  if (!is_map()) kind_error(*this, "dict");
  return *std::get<std::shared_ptr<Mapping>>(v_);
}

Mapping& Value::as_map() {
  if (!is_map()) kind_error(*this, "dict");
  return *std::get<std::shared_ptr<Mapping>>(v_);
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::Null: return false;
    case Kind::Bool: return std::get<bool>(v_);
    case Kind::Int: return std::get<int64_t>(v_) != 0;
    case Kind::Float: return std::get<double>(v_) != 0.0;
    case Kind::Str: return !std::get<std::string>(v_).empty();
    case Kind::Seq: return !as_seq().empty();
    case Kind::Map: return !as_map().empty();
  }
  return false;
}

double Value::numeric() const {
  if (is_bool()) return std::get<bool>(v_) ? 1.0 : 0.0;
  if (is_int()) return static_cast<double>(std::get<int64_t>(v_));
  if (is_float()) return std::get<double>(v_);
  // kind_error never returns, so no value is needed here.
  kind_error(*this, "number");
}

bool Value::operator==(const Value& other) const {
  if (has_numeric() && other.has_numeric()) {
    // Non-floats compare as integers so that 2^53 and 2^53+1, which round to the same double, stay
    // unequal.
    if (!is_float() && !other.is_float()) {
      auto as_i = [](const Value& v) {
        return v.is_bool() ? (v.as_bool() ? 1 : 0) : std::get<int64_t>(v.v_);
      };
      return as_i(*this) == as_i(other);
    }
    // Once a float is involved both sides go through double, so true == 1.0 holds.
    return numeric() == other.numeric();
  }
  // At most one side is numeric here, so a number never equals a non-number.
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::Str: return as_str() == other.as_str();
    case Kind::Seq: return as_seq() == other.as_seq();
    case Kind::Map: return as_map() == other.as_map();
    default: return false;
  }
}

std::string Value::to_json() const { return json::json_dumps(*this, /*allow_nan=*/true); }

std::string Value::kind_name() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::Str: return "str";
    case Kind::Seq: return "list";
    case Kind::Map: return "dict";
  }
  return "?";
}

}  // namespace quarlix
