/*
 * Turns a Value tree into JSON text. dumps_into walks the tree recursively: it writes scalars
 * directly, and writes sequences and maps with ", " and ": " separators. Map keys are first turned
 * into text by key_text and then quoted like any string. string_into escapes text and throws
 * CompileError on invalid UTF-8. float_into writes floats through py::float_repr; NaN and
 * infinities become bare words when allow_nan is set and an error otherwise.
 */
#include "quarlix/core/json_text.h"

#include <cmath>
#include <cstdio>

#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/core/utf8.h"

namespace quarlix::json {

namespace {

void append_u(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFFu);
  out += buf;
}

void string_into(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto cp = utf8::next_code_point(s, i);
    if (!cp) throw CompileError("[ERROR] text is not valid UTF-8: " + py::bytes_repr(s));
    const char32_t c = *cp;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c > 0xFFFF) {
      const char32_t v = c - 0x10000;
      append_u(out, 0xD800 + (v >> 10));
      append_u(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u(out, c);
    }
  }
  out += '"';
}

void float_into(std::string& out, double d, bool allow_nan) {
  if (std::isnan(d) && allow_nan) {
    out += "NaN";
    return;
  }
  if (std::isinf(d) && allow_nan) {
    out += d > 0 ? "Infinity" : "-Infinity";
    return;
  }
  // Reached with a non-finite value only when allow_nan is false.
  if (!std::isfinite(d))
    throw CompileError("[ERROR] the value " + py::float_repr(d) +
                       " cannot be written into the JSON header");
  out += py::float_repr(d);
}

void dumps_into(std::string& out, const Value& v, bool allow_nan);

// Keys as JSON writes them: texts as they are, scalars as their JSON text.
std::string key_text(const Value& k, bool allow_nan) {
  switch (k.kind()) {
    case Value::Kind::Str: return k.as_str();
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return k.as_bool() ? "true" : "false";
    case Value::Kind::Int: return py::int_repr(k.as_int());
    case Value::Kind::Float: {
      std::string s;
      float_into(s, k.as_float(), allow_nan);
      return s;
    }
    default:
      throw CompileError("[ERROR] a " + k.kind_name() +
                         " cannot be a key of the JSON header");
  }
}

void dumps_into(std::string& out, const Value& v, bool allow_nan) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Int: out += py::int_repr(v.as_int()); return;
    case Value::Kind::Float: float_into(out, v.as_float(), allow_nan); return;
    case Value::Kind::Str: string_into(out, v.as_str()); return;
    case Value::Kind::Seq: {
      out += '[';
      bool first = true;
      for (const auto& item : v.as_seq()) {
        if (!first) out += ", ";
        first = false;
        dumps_into(out, item, allow_nan);
      }
      out += ']';
      return;
    }
    case Value::Kind::Map: {
      out += '{';
      bool first = true;
      // Keys are written in as_map's iteration order, with no sorting or check for duplicates
      // here.
      for (const auto& [k, item] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        // With allow_nan, a NaN float key becomes the quoted string "NaN" rather than a bare word.
        string_into(out, key_text(k, allow_nan));
        out += ": ";
        dumps_into(out, item, allow_nan);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string json_dumps(const Value& v, bool allow_nan) {
  std::string out;
  dumps_into(out, v, allow_nan);
  return out;
}

std::string json_string(std::string_view s) {
  std::string out;
  string_into(out, s);
  return out;
}

}  // namespace quarlix::json
