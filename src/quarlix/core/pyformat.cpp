/*
 * Makes the text Python 3 gives for floats, ints, texts, bytes and dynamic values. A float goes
 * through shortest_digits, which turns std::to_chars' shortest scientific form into a digit string
 * and a decimal exponent; format_real then lays these out positionally or in exponent form
 * depending on that exponent. A text is walked byte by byte: the escapes shared with bytes come
 * first, then ASCII controls, then UTF-8 sequences, kept when printable and escaped otherwise.
 * repr of a Value dispatches on its kind and recurses for maps, with sequences going through
 * list_repr. No state is shared between calls.
 */
#include "quarlix/core/pyformat.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "quarlix/core/utf8.h"
#include "quarlix/core/value.h"

namespace quarlix::py {

namespace {

// Shortest round-trip digits of a finite, non-zero |x| and its decimal
// exponent: x = 0.d1d2...dn * 10^(exp10 + 1) = d1.d2...dn * 10^exp10.
struct Digits {
  std::string digits;
  int exp10 = 0;
};

Digits shortest_digits(double x) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  // "d[.ddd]e[+-]XX"
  auto e = text.find('e');
  Digits d;
  for (char c : text.substr(0, e))
    if (c != '.') d.digits += c;
  // from_chars takes no leading '+', so it is stepped over; a '-' is parsed as part of the number.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  d.exp10);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Positional layout of the digits: at least one digit before the point and
// at least one after it.
std::string positional(const Digits& d) {
  std::string out;
  const int n = static_cast<int>(d.digits.size());
  // Digits "12" with exp10 -4 gives "0." plus three zeros plus "12", that is "0.00012".
  if (d.exp10 < 0) {
    out = "0.";
    out.append(static_cast<std::size_t>(-d.exp10 - 1), '0');
    out += d.digits;
  } else if (d.exp10 + 1 >= n) {
    out = d.digits;
    out.append(static_cast<std::size_t>(d.exp10 + 1 - n), '0');
    out += ".0";
  } else {
    out = d.digits.substr(0, static_cast<std::size_t>(d.exp10 + 1));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.exp10 + 1));
  }
  return out;
}

std::string special(double x) {
  if (std::isnan(x)) return "nan";
  return x < 0 ? "-inf" : "inf";
}

std::string format_real(double x, bool allow_exponent) {
  if (!std::isfinite(x)) return special(x);
  // signbit keeps the sign of -0.0, which x < 0 would miss; zero returns early because
  // shortest_digits expects a non-zero value.
  std::string sign = std::signbit(x) ? "-" : "";
  if (x == 0.0) return sign + "0.0";
  Digits d = shortest_digits(x);
  // 1e16 gives digits "1" and exp10 16, so "1e+16"; 1.5e-5 gives "1.5e-05", since %02d pads the
  // exponent to two digits.
  if (!allow_exponent || (d.exp10 >= -4 && d.exp10 < 16)) return sign + positional(d);
  std::string out = sign + d.digits.substr(0, 1);
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  char exp[16];
  std::snprintf(exp, sizeof exp, "e%c%02d", d.exp10 < 0 ? '-' : '+', std::abs(d.exp10));
  return out + exp;
}

void append_hex_escape(std::string& out, char kind, uint32_t value, int width) {
  static const char* const kHex = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Characters Python's str.isprintable() refuses among the non-ASCII ones:
// controls, separators other than the space, format characters, private
// use and the noncharacters. (Unassigned code points are not tracked.)
bool printable_non_ascii(uint32_t c) {
  struct Range {
    uint32_t lo, hi;
  };
  static constexpr Range kNot[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},      {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},      {0x8E2, 0x8E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
      {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},    {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},    {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // The mask matches the last two code points of every plane, e.g. 0x1FFFE and 0x10FFFF.
  if ((c & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE / U+xFFFF in every plane
  for (const auto& r : kNot)
    if (c >= r.lo && c <= r.hi) return false;
  return true;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes there are not a valid (shortest-form, non-surrogate) sequence.
std::size_t decode_utf8(std::string_view s, std::size_t i, uint32_t& cp) {
  std::size_t next = i;
  const auto c = utf8::next_code_point(s, next);
  if (!c) return 0;
  cp = static_cast<uint32_t>(*c);
  return next - i;
}

// A double quote is chosen only when the text holds a single quote and no double quote, so a text
// holding both is single-quoted.
char choose_quote(std::string_view s) {
  return (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"'
                                                                                           : '\'';
}

// Escapes shared by str and bytes; returns false when `c` is not one of them.
bool common_escape(std::string& out, unsigned char c, char quote) {
  switch (c) {
    case '\\':
      out += "\\\\";
      return true;
    case '\t':
      out += "\\t";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    default:
      break;
  }
  // Only the chosen quote is escaped; the other one is copied as it is.
  if (c == static_cast<unsigned char>(quote)) {
    out += '\\';
    out += quote;
    return true;
  }
  return false;
}

}  // namespace

std::string float_repr(double x) { return format_real(x, true); }

std::string fixed_repr(double x) { return format_real(x, false); }

// duration<double> gives seconds since the epoch with a fraction, and fixed_repr keeps them out of
// exponent form.
std::string time_text() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const double seconds = std::chrono::duration<double>(now).count();
  return fixed_repr(seconds);
}

std::string int_repr(int64_t x) {
  // 24 bytes hold the 20 characters of the most negative int64.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, res.ptr);
}

std::string hex(int64_t x) {
  const bool neg = x < 0;
  // The magnitude is negated in unsigned arithmetic, so the most negative int64 wraps to 2^63
  // without overflow and prints as "-8000000000000000".
  const uint64_t mag = neg ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
  char buf[24];
  // Starting one byte in leaves room for the '-' written before the digits.
  char* start = buf + 1;
  auto res = std::to_chars(start, buf + sizeof buf, mag, 16);
  if (neg) *--start = '-';
  return std::string(start, res.ptr);
}

std::string str_repr(std::string_view s) {
  const char quote = choose_quote(s);
  std::string out(1, quote);
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (common_escape(out, c, quote)) {
      ++i;
      continue;
    }
    // ASCII controls and DEL become \xNN, e.g. ESC gives "\x1b".
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F)
        append_hex_escape(out, 'x', c, 2);
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const std::size_t len = decode_utf8(s, i, cp);
    // A byte that starts no valid sequence is written alone as \xNN, and decoding resumes at the
    // next byte.
    if (len == 0) {
      append_hex_escape(out, 'x', c, 2);
      ++i;
      continue;
    }
    if (printable_non_ascii(cp))
      out.append(s.substr(i, len));
    else if (cp <= 0xFF)
      append_hex_escape(out, 'x', cp, 2);
    else if (cp <= 0xFFFF)
      append_hex_escape(out, 'u', cp, 4);
    else
      append_hex_escape(out, 'U', cp, 8);
    i += len;
  }
  out += quote;
  return out;
}

std::string bytes_repr(std::string_view b) {
  // (Most texts, such as a padding or a data format, are printable and hold
  // neither a quote nor a backslash: they are copied whole.)
  const bool plain = std::all_of(b.begin(), b.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7F && c != '\\' && c != '\'';
  });
  if (plain) {
    std::string out;
    // The three extra bytes are the b and the two quotes.
    out.reserve(b.size() + 3);
    out += "b'";
    out += b;
    out += '\'';
    return out;
  }
  const char quote = choose_quote(b);
  std::string out = "b";
  out += quote;
  for (char ch : b) {
    const auto c = static_cast<unsigned char>(ch);
    if (common_escape(out, c, quote)) continue;
    // Bytes are never decoded, so every byte from 0x7F up is escaped on its own.
    if (c < 0x20 || c >= 0x7F)
      append_hex_escape(out, 'x', c, 2);
    else
      out += ch;
  }
  out += quote;
  return out;
}

std::string repr(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return none_repr();
    case Value::Kind::Bool:
      return bool_repr(v.as_bool());
    case Value::Kind::Int:
      return int_repr(v.as_int());
    case Value::Kind::Float:
      return float_repr(v.as_float());
    case Value::Kind::Str:
      return str_repr(v.as_str());
    case Value::Kind::Seq:
      return list_repr(v.as_seq());
    case Value::Kind::Map: {
      std::string out = "{";
      bool first = true;
      // Entries appear in as_map's iteration order, and keys go through repr, so text keys are
      // quoted.
      for (const auto& [key, value] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += repr(key);
        out += ": ";
        out += repr(value);
      }
      return out + "}";
    }
  }
  // Reached only for a kind outside the enumerators handled above.
  return none_repr();
}

// Only a top-level text is left bare; texts inside lists or maps stay quoted because those go
// through repr.
std::string str(const Value& v) { return v.is_str() ? v.as_str() : repr(v); }

}  // namespace quarlix::py
