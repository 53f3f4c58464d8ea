// Python-compatible text of numbers, texts and containers.
//
// Op dumps, group listings, messages and the temporary model name print
// values the way Python 3 prints them; every such text is made here, so the
// rules live in one place.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quarlix {
class Value;
}

namespace quarlix::py {

// repr(float): shortest digits that read back as the same double; positional
// for decimal exponents -4..15 (with ".0" on whole numbers), otherwise
// "d.ddde-05" / "1e+16"; "inf", "-inf", "nan", "-0.0".
std::string float_repr(double x);

// A 32-bit float as Python prints it once it is a Python float (the repr of
// the widened double): 0.1f gives "0.10000000149011612".
inline std::string float32_repr(float x) { return float_repr(static_cast<double>(x)); }

// Python's fixed-point text of a double with the shortest round-trip digits:
// like float_repr but never in exponent form ("1702450000.0",
// "1702450000.123456"). Not for inf/nan (those give "inf"/"-inf"/"nan").
std::string fixed_repr(double x);

// The current time as str(time.time()) gives it: seconds since the Unix
// epoch, fixed point, shortest round-trip digits.
std::string time_text();

// Decimal digits with a leading "-" when negative.
std::string int_repr(int64_t x);
inline std::string bool_repr(bool b) { return b ? "True" : "False"; }
inline std::string none_repr() { return "None"; }

// "%x" % x: lower-case hexadecimal without leading zeros, "-" before the
// digits of the magnitude when negative (so "0x%x" % -1 is "0x-1").
std::string hex(int64_t x);

// repr(str) of UTF-8 text: single quotes unless the text holds a single
// quote and no double quote; backslash escapes for \\, the quote, \t, \n,
// \r and for characters Python does not print (\xNN, \uNNNN, \UNNNNNNNN).
// Bytes that are not valid UTF-8 are written as \xNN.
std::string str_repr(std::string_view s);

// repr(bytes): b'...' with the same quote choice, \xNN for bytes outside
// printable ASCII.
std::string bytes_repr(std::string_view b);

// repr() and str() of a dynamic value: None, True/False, ints, floats,
// 'texts', [lists] and {'maps': ...}. str() differs only for a text at the
// top level, which is written as it is.
std::string repr(const Value& v);
std::string str(const Value& v);

// repr() of plain C++ values: bool, integers, floating point (a float is
// widened first), texts, and vectors of these (as Python lists).
template <class T>
std::string repr(const T& x);

template <class T>
std::string list_repr(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += repr(items[i]);
  }
  out += "]";
  return out;
}

// A tuple: "()", "(1,)", "(1, 2)".
template <class T>
std::string tuple_repr(const std::vector<T>& items) {
  std::string out = "(";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += repr(items[i]);
  }
  if (items.size() == 1) out += ",";
  out += ")";
  return out;
}

namespace detail {
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

template <class T>
std::string repr(const T& x) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return bool_repr(x);
  } else if constexpr (std::is_integral_v<U>) {
    static_assert(sizeof(U) < sizeof(uint64_t) || std::is_signed_v<U>,
                  "64-bit unsigned values have no exact int64 text here");
    return int_repr(static_cast<int64_t>(x));
  } else if constexpr (std::is_floating_point_v<U>) {
    return float_repr(static_cast<double>(x));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return str_repr(std::string_view(x));
  } else if constexpr (std::is_same_v<U, Value>) {
    return repr(static_cast<const Value&>(x));
  } else if constexpr (detail::is_vector<U>::value) {
    if constexpr (std::is_same_v<typename U::value_type, bool>) {
      // std::vector<bool> hands out proxies; copy to plain bools.
      std::vector<char> tmp(x.begin(), x.end());
      std::string out = "[";
      for (std::size_t i = 0; i < tmp.size(); ++i) {
        if (i) out += ", ";
        out += bool_repr(tmp[i] != 0);
      }
      return out + "]";
    } else {
      return list_repr(x);
    }
  } else {
    static_assert(sizeof(U) == 0, "no Python text for this type");
  }
}

}  // namespace quarlix::py
