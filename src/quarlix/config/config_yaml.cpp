#include "quarlix/config/config_yaml.h"

#include <locale.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include "quarlix/core/utf8.h"

namespace quarlix::yaml {
namespace {

// Limits that keep a hostile file from exhausting the stack or memory.
// Aliases are expanded into copies, so "billion laughs" style files are cut
// off by a node budget: without aliases a document can't hold more nodes than
// it has characters (plus a few), so a budget of several times its size only
// stops alias expansion gone wild. A self-referencing alias hits the depth
// limit.
constexpr int kMaxDepth = 200;
std::size_t node_budget(std::size_t text_size) { return 8 * text_size + 4096; }

const std::string kTagPrefix = "tag:yaml.org,2002:";

// An integer form whose value doesn't fit in 64 bits.
class WideIntegerError : public ParseError {
 public:
  using ParseError::ParseError;
};

// Checks that `text` is UTF-8 made only of the characters a YAML stream may
// hold (tab, line feed, carriage return, printable ASCII, NEL, and the
// printable ranges above 0x9F; the byte order mark is among them).
bool is_acceptable_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = utf8::next_code_point(text, i);
    if (!c) return false;
    const char32_t cp = *c;
    bool printable = cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0x7E) ||
                     cp == 0x85 || (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
                     (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!printable) return false;
  }
  return true;
}

bool is_null_form(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_form(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool all_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 8    ? (c >= '0' && c <= '7')
              : base == 10 ? (c >= '0' && c <= '9')
                           : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!ok) return false;
  }
  return true;
}

// Integer forms: [-+]? then decimal digits, 0o octal digits or 0x hex digits.
// Returns nullopt when `s` is no integer form; throws when it is one that
// doesn't fit in 64 bits.
std::optional<int64_t> int_form(const std::string& s) {
  std::string_view v = s;
  bool negative = false;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.size() > 2 && v[0] == '0' && v[1] == 'o') {
    base = 8;
    v.remove_prefix(2);
  } else if (v.size() > 2 && v[0] == '0' && v[1] == 'x') {
    base = 16;
    v.remove_prefix(2);
  }
  if (!all_digits(v, base)) return std::nullopt;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude, base);
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (ec != std::errc() || ptr != v.data() + v.size() || magnitude > kMaxPositive + (negative ? 1 : 0))
    throw WideIntegerError("integer out of range: " + s);
  if (negative) return magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                                     : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

double c_strtod(const std::string& s) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(s.c_str(), nullptr, c_locale);
}

// Float forms: [-+]? (.digits | digits(.digits?)?) ([eE][-+]?digits)?, the
// infinities [-+]?(.inf|.Inf|.INF) and .nan/.NaN/.NAN.
std::optional<double> float_form(const std::string& s) {
  std::string_view v = s;
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  bool negative = false;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v == ".inf" || v == ".Inf" || v == ".INF")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    return i - start;
  };
  std::size_t int_digits = digits();
  std::size_t frac_digits = 0;
  bool dot = false;
  if (i < v.size() && v[i] == '.') {
    dot = true;
    ++i;
    frac_digits = digits();
  }
  if (int_digits == 0 && !(dot && frac_digits > 0)) return std::nullopt;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != v.size()) return std::nullopt;
  return c_strtod(s);
}

class Converter {
 public:
  Converter(std::size_t max_nodes, std::vector<WideInteger>* wide) : max_nodes_(max_nodes), wide_(wide) {}

  Value convert(const YAML::Node& node, int depth) {
    if (depth > kMaxDepth) throw ParseError("document nested too deeply");
    if (++nodes_ > max_nodes_) throw ParseError("document too large");
    const std::string& tag = node.Tag();
    switch (node.Type()) {
      case YAML::NodeType::Null:
        if (tag.empty() || tag == "?" || tag == kTagPrefix + "null") return Value();
        if (tag == "!" || tag == kTagPrefix + "str") return Value(std::string());
        throw ParseError("tag not allowed on an empty value: " + tag);
      case YAML::NodeType::Scalar:
        try {
          return scalar(node.Scalar(), tag);
        } catch (const WideIntegerError&) {
          if (wide_ == nullptr) throw;
          if (!top_key_recorded_) {
            wide_->push_back({top_key_, node.Scalar()});
            top_key_recorded_ = true;
          }
          return Value(node.Scalar());
        }
      case YAML::NodeType::Sequence: {
        if (!(tag == "?" || tag == "!" || tag == kTagPrefix + "seq")) throw ParseError("tag not allowed: " + tag);
        Sequence items;
        for (const auto& child : node) items.push_back(convert(child, depth + 1));
        return Value(std::move(items));
      }
      case YAML::NodeType::Map: {
        if (!(tag == "?" || tag == "!" || tag == kTagPrefix + "map")) throw ParseError("tag not allowed: " + tag);
        Mapping map;
        for (const auto& entry : node) {
          if (entry.first.IsSequence() || entry.first.IsMap())
            throw ParseError("a key must be a scalar");
          if (depth == 0) {
            top_key_.clear();
            top_key_recorded_ = false;
          }
          Value key = convert(entry.first, depth + 1);
          if (map.find(key) != nullptr) throw ParseError("duplicate key: " + key.to_json());
          if (depth == 0) {
            top_key_ = key.is_str() ? key.as_str() : std::string();
            top_key_recorded_ = false;
          }
          map.set(std::move(key), convert(entry.second, depth + 1));
        }
        return Value(std::move(map));
      }
      case YAML::NodeType::Undefined:
        break;
    }
    throw ParseError("undefined node");
  }

 private:
  static Value scalar(const std::string& s, const std::string& tag) {
    if (tag == "?") return resolve_plain_scalar(s);
    if (tag == "!" || tag == kTagPrefix + "str") return Value(s);
    if (tag == kTagPrefix + "null") {
      if (is_null_form(s)) return Value();
    } else if (tag == kTagPrefix + "bool") {
      if (auto b = bool_form(s)) return Value(*b);
    } else if (tag == kTagPrefix + "int") {
      if (auto i = int_form(s)) return Value(*i);
    } else if (tag == kTagPrefix + "float") {
      if (auto f = float_form(s)) return Value(*f);
    } else {
      throw ParseError("tag not allowed: " + tag);
    }
    throw ParseError("value doesn't match its tag " + tag + ": " + s);
  }

  std::size_t max_nodes_;
  std::size_t nodes_ = 0;
  std::vector<WideInteger>* wide_;
  std::string top_key_;  // the top-level key whose value is being read
  bool top_key_recorded_ = false;
};

// Counts the nodes of one document.
class NodeCounter : public YAML::EventHandler {
 public:
  std::size_t nodes = 0;
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { ++nodes; }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { ++nodes; }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override { ++nodes; }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    ++nodes;
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    ++nodes;
  }
  void OnMapEnd() override {}
};

// The number of documents in `text`, counted up to `limit`. For some
// malformed text (a "," at the top level) yaml-cpp's parser hands out
// document after document without a single node, forever; such a document is
// refused here, before anything loads the stream whole.
std::size_t count_documents(const std::string& text, std::size_t limit) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  std::size_t docs = 0;
  while (docs < limit) {
    NodeCounter counter;
    if (!parser.HandleNextDocument(counter)) break;
    if (counter.nodes == 0) throw ParseError("a document holds no node");
    ++docs;
  }
  return docs;
}

}  // namespace

Value resolve_plain_scalar(const std::string& s) {
  if (is_null_form(s)) return Value();
  if (auto b = bool_form(s)) return Value(*b);
  if (auto i = int_form(s)) return Value(*i);
  if (auto f = float_form(s)) return Value(*f);
  return Value(s);
}

Value parse_document(std::string_view text, std::vector<WideInteger>* wide) {
  if (!is_acceptable_text(text)) throw ParseError("text is not valid UTF-8 or holds characters YAML forbids");
  YAML::Node doc;
  try {
    const std::string whole(text);
    const std::size_t docs = count_documents(whole, 2);
    if (docs != 1)
      throw ParseError("expected one YAML document, found " + std::to_string(docs) + (docs > 1 ? " or more" : ""));
    doc = YAML::Load(whole);
  } catch (const YAML::Exception& e) {
    throw ParseError(e.what());
  }
  try {
    return Converter(node_budget(text.size()), wide).convert(doc, 0);
  } catch (const YAML::Exception& e) {
    throw ParseError(e.what());
  }
}

}  // namespace quarlix::yaml
