/*
 * Checks that the py formatting functions write the same text Python's repr and str give for
 * doubles, float32 items, fixed-point doubles, integers, bools, None, hex, text, bytes, lists,
 * tuples and Value trees. Most tests build a table of inputs and expected strings, then compare
 * each in a loop. The time test reads the system clock before and after calling py::time_text, so
 * the text must fall between the two readings.
 */
#include "quarlix/core/pyformat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "quarlix/core/value.h"

namespace py = quarlix::py;
using quarlix::Mapping;
using quarlix::Value;

namespace {
// Bit pattern of a 32-bit float, so the float tests do not depend on how a
// literal is rounded.
float f32(uint32_t bits) {
  // memcpy reinterprets the bits without breaking aliasing rules, and the static_assert makes sure
  // exactly four bytes are copied into the float.
  float f;
  static_assert(sizeof f == sizeof bits);
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
}  // namespace

TEST(PyFormat, FloatReprMatchesPython) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {123456789.0, "123456789.0"},
      {65504.0, "65504.0"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},  // last positional exponent (15)
      {1e16, "1e+16"},                             // first exponent form
      {1.5e16, "1.5e+16"},
      {1e17, "1e+17"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
      {1e22, "1e+22"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},  // exponent -4 stays positional
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},
      {1.5e-05, "1.5e-05"},
      {-2.5e-07, "-2.5e-07"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {inf, "inf"},
      {-inf, "-inf"},
      {std::nan(""), "nan"},
      {-std::nan(""), "nan"},
  };
  // The loop hides which case failed, so the expected text is streamed as the failure message.
  for (const auto& c : cases) EXPECT_EQ(py::float_repr(c.x), c.text) << c.text;
}

// The float is widened to double before printing, so 0.1f shows all the digits of its double
// value, "0.10000000149011612", rather than "0.1".
TEST(PyFormat, Float32ItemsPrintAsTheirWidenedDouble) {
  struct Case {
    float x;
    const char* text;
  } cases[] = {
      {f32(0x3DCCCCCD), "0.10000000149011612"},  // 0.1f
      {f32(0x3EAAAAAB), "0.3333333432674408"},   // 1/3 in float32
      {f32(0x40400000), "3.0"},
      {f32(0x3727C5AC), "9.999999747378752e-06"},  // 1e-5f
      {f32(0x4B800000), "16777216.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(py::float32_repr(c.x), c.text) << c.text;
}

// fixed_repr keeps positional form where float_repr would not: 1e16 gives "10000000000000000.0"
// and 1.5e-05 gives "0.000015".
TEST(PyFormat, FixedReprNeverUsesExponentAndTimeTextIsNow) {
  EXPECT_EQ(py::fixed_repr(1702450000.0), "1702450000.0");
  EXPECT_EQ(py::fixed_repr(1702450000.5), "1702450000.5");
  EXPECT_EQ(py::fixed_repr(1702450000.123456), "1702450000.123456");
  EXPECT_EQ(py::fixed_repr(1e16), "10000000000000000.0");
  EXPECT_EQ(py::fixed_repr(1.5e-05), "0.000015");
  EXPECT_EQ(py::fixed_repr(-0.25), "-0.25");

  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string t = py::time_text();
  const double after =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The text may hold only digits and one point, so it has no exponent and no sign.
  ASSERT_NE(t.find('.'), std::string::npos) << t;
  EXPECT_EQ(t.find_first_not_of("0123456789."), std::string::npos) << t;
  const double read = std::stod(t);
  EXPECT_GE(read, before);
  EXPECT_LE(read, after);
  // Formatting the parsed value again must give the same string, so time_text carries no digits
  // beyond those that fix its double.
  EXPECT_EQ(py::fixed_repr(read), t);  // round trip: no superfluous digits
}

TEST(PyFormat, IntegersBoolsNoneAndPercentX) {
  EXPECT_EQ(py::int_repr(0), "0");
  EXPECT_EQ(py::int_repr(-42), "-42");
  EXPECT_EQ(py::int_repr(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(py::bool_repr(true), "True");
  EXPECT_EQ(py::bool_repr(false), "False");
  EXPECT_EQ(py::none_repr(), "None");
  struct Case {
    int64_t x;
    const char* text;
  } hex_cases[] = {
      {0, "0"},
      {255, "ff"},
      {0x140, "140"},
      {-1, "-1"},
      {-256, "-100"},
      {INT64_MIN, "-8000000000000000"},
      {INT64_MAX, "7fffffffffffffff"},
  };
  // Negative numbers print as a sign and magnitude, not two's complement: -256 gives "-100".
  // INT64_MIN gives "-8000000000000000", so the magnitude is found without overflowing.
  for (const auto& c : hex_cases) EXPECT_EQ(py::hex(c.x), c.text) << c.x;
}

TEST(PyFormat, TextReprChoosesQuotesAndEscapesLikePython) {
  struct Case {
    std::string in;
    std::string text;
  } cases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"tab\tnl\ncr\r\\", "'tab\\tnl\\ncr\\r\\\\'"},
      {std::string("\x00\x1f\x7f", 3), "'\\x00\\x1f\\x7f'"},
      {"\u00e9 \u4e2d \U0001F600", "'\u00e9 \u4e2d \U0001F600'"},  // printable: kept
      {"\u0080\u00a0\u00ad", "'\\x80\\xa0\\xad'"},
      {"\u2028\ufeff\ue000", "'\\u2028\\ufeff\\ue000'"},
      {"\U000E0001", "'\\U000e0001'"},
      {"bad\xff\xc3", "'bad\\xff\\xc3'"},  // not UTF-8: byte escapes
  };
  for (const auto& c : cases) EXPECT_EQ(py::str_repr(c.in), c.text) << c.text;
}

// Only printable ASCII stays as is. 0x7f and every byte from 0x80 up become \x escapes, so é
// appears as its two UTF-8 bytes c3 a9.
TEST(PyFormat, BytesRepr) {
  EXPECT_EQ(py::bytes_repr("NHWC"), "b'NHWC'");
  EXPECT_EQ(py::bytes_repr(""), "b''");
  EXPECT_EQ(py::bytes_repr("say \"hi\""), "b'say \"hi\"'");
  EXPECT_EQ(py::bytes_repr("a\tb~"), "b'a\\tb~'");
  EXPECT_EQ(py::bytes_repr("it's"), "b\"it's\"");
  EXPECT_EQ(py::bytes_repr(std::string("\x00\xff\x7f\\'\"", 6)), "b'\\x00\\xff\\x7f\\\\\\'\"'");
  EXPECT_EQ(py::bytes_repr("\u00e9"), "b'\\xc3\\xa9'");
}

TEST(PyFormat, ListsAndTuplesOfPlainValues) {
  EXPECT_EQ(py::repr(std::vector<int64_t>{1, 224, 224, 3}), "[1, 224, 224, 3]");
  EXPECT_EQ(py::repr(std::vector<int>{}), "[]");
  EXPECT_EQ(py::repr(std::vector<double>{1.0, 2.0, 1e-05}), "[1.0, 2.0, 1e-05]");
  EXPECT_EQ(py::repr(std::vector<bool>{true, false}), "[True, False]");
  EXPECT_EQ(py::repr(std::vector<std::string>{"a", "b'"}), "['a', \"b'\"]");
  EXPECT_EQ(py::repr(std::vector<std::vector<int>>{{1, 2}, {}}), "[[1, 2], []]");
  EXPECT_EQ(py::tuple_repr(std::vector<double>{}), "()");
  // A one-element tuple keeps the trailing comma that tells it apart from a parenthesised value.
  EXPECT_EQ(py::tuple_repr(std::vector<double>{0.5}), "(0.5,)");
  EXPECT_EQ(py::tuple_repr(std::vector<int>{1, 2}), "(1, 2)");
  EXPECT_EQ(py::repr(3.0f), "3.0");
  EXPECT_EQ(py::repr(true), "True");
  EXPECT_EQ(py::repr("x"), "'x'");
}

// str differs from repr only for top-level text: "it's" prints bare. Items inside a sequence or
// mapping still use repr, as "q'" shows. Mapping entries print in the order they were set, and the
// key Value(2) prints unquoted as 2.
TEST(PyFormat, ValueReprAndStr) {
  Mapping m;
  m.set("a", 1);
  m.set(Value(2), Value::seq({true, nullptr, 0.5, "q'"}));
  m.set("n", Value::map());
  struct Case {
    Value v;
    const char* repr;
    const char* str;
  } cases[] = {
      {Value(), "None", "None"},
      {Value(false), "False", "False"},
      {Value(-7), "-7", "-7"},
      {Value(1e16), "1e+16", "1e+16"},
      {Value(2.0), "2.0", "2.0"},
      {Value("it's"), "\"it's\"", "it's"},
      {Value::seq({}), "[]", "[]"},
      {Value::seq({1, "a", Value::seq({2.5})}), "[1, 'a', [2.5]]", "[1, 'a', [2.5]]"},
      {Value(m), "{'a': 1, 2: [True, None, 0.5, \"q'\"], 'n': {}}",
       "{'a': 1, 2: [True, None, 0.5, \"q'\"], 'n': {}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py::repr(c.v), c.repr);
    EXPECT_EQ(py::str(c.v), c.str);
  }
  // A vector of Value formats each element through Value's own repr.
  EXPECT_EQ(py::repr(std::vector<Value>{Value(1), Value("x")}), "[1, 'x']");
}
