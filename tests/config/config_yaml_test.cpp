// Typing of configuration files: YAML 1.2 core schema, strictly.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "quarlix/config/config_yaml.h"

using quarlix::Mapping;
using quarlix::Sequence;
using quarlix::Value;
namespace yaml = quarlix::yaml;

namespace {

// Same kind and same value (NaN equals NaN here).
::testing::AssertionResult same(const Value& got, const Value& want) {
  // Kinds must match first; NaN then needs a special case because NaN never compares equal to
  // itself.
  bool ok = got.kind() == want.kind();
  if (ok && got.is_float() && std::isnan(got.as_float())) ok = std::isnan(want.as_float());
  else if (ok) ok = got == want;
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got.kind_name() << " " << got.to_json() << ", want "
                                       << want.kind_name() << " " << want.to_json();
}

const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(ConfigYaml, PlainScalarsFollowTheCoreSchema) {
  struct Case {
    const char* text;
    Value want;
  } cases[] = {
      // null
      {"", Value()}, {"~", Value()}, {"null", Value()}, {"Null", Value()}, {"NULL", Value()},
      {"nULL", "nULL"}, {"~x", "~x"},
      // strict booleans: YAML 1.1 words stay texts
      {"true", true}, {"True", true}, {"TRUE", true}, {"false", false}, {"False", false},
      {"FALSE", false}, {"tRUE", "tRUE"}, {"yes", "yes"}, {"on", "on"}, {"n", "n"},
      // integers
      {"0", 0}, {"12", 12}, {"-12", -12}, {"+12", 12}, {"012", 12}, {"0o17", 15}, {"0x1F", 31},
      {"0xff", 255}, {"-0x10", -16}, {"0o", "0o"}, {"0x", "0x"}, {"0o8", "0o8"}, {"0b101", "0b101"},
      {"1_000", "1_000"}, {"9223372036854775807", Value(static_cast<long long>(9223372036854775807LL))},
      {"-9223372036854775808", Value(std::numeric_limits<long long>::min())},
      // floats
      {"1.5", 1.5}, {"-.5", -0.5}, {"1.", 1.0}, {"1e3", 1000.0}, {"1E-2", 0.01}, {"+2.5e+1", 25.0},
      {".inf", kInf}, {"-.Inf", -kInf}, {"+.INF", kInf}, {".nan", std::nan("")}, {".NaN", std::nan("")},
      {"1e999", kInf}, {"1e", "1e"}, {".", "."}, {"-", "-"}, {"1.2.3", "1.2.3"}, {"inf", "inf"},
      {"nan", "nan"}, {"-.nan", "-.nan"},
      // texts
      {"NPU32", "NPU32"}, {"model.pb", "model.pb"},
  };
  for (const auto& c : cases) EXPECT_TRUE(same(yaml::resolve_plain_scalar(c.text), c.want)) << "'" << c.text << "'";
}

TEST(ConfigYaml, IntegersBeyond64BitsAreRefused) {
  // One past either 64-bit limit, or a hex value too wide, throws ParseError instead of becoming a
  // float or a text.
  for (const char* text : {"9223372036854775808", "-9223372036854775809", "0x10000000000000000"})
    EXPECT_THROW(yaml::resolve_plain_scalar(text), yaml::ParseError) << text;
}

TEST(ConfigYaml, DocumentsKeepTypesTagsAndOrder) {
  // Quoted and block scalars are always texts, so "12", 'true' and a literal null line stay texts.
  // Explicit tags take priority over the plain-scalar rules, an empty value is null, and an alias
  // yields the anchored value.
  Value doc = yaml::parse_document(
      "z: 1\n"
      "quoted: \"12\"\n"
      "single: 'true'\n"
      "block: |\n  null\n"
      "str_tag: !!str 12\n"
      "int_tag: !!int \"7\"\n"
      "float_tag: !!float 1\n"
      "bool_tag: !!bool \"false\"\n"
      "null_tag: !!null \"\"\n"
      "empty:\n"
      "list: !!seq [1, a, ~, [2]]\n"
      "map: {b: 2, a: 1}\n"
      "anchor: &x [1, 2]\n"
      "alias: *x\n"
      "~: null key\n"
      "a: last\n");
  ASSERT_TRUE(doc.is_map());
  const Mapping& m = doc.as_map();
  std::vector<std::string> keys;
  // The null key is not a text and shows as its JSON form, "null".
  for (const auto& [k, v] : m) keys.push_back(k.is_str() ? k.as_str() : k.to_json());
  // Keys come back in document order, not sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "quoted", "single", "block", "str_tag", "int_tag", "float_tag",
                                             "bool_tag", "null_tag", "empty", "list", "map", "anchor", "alias",
                                             "null", "a"}));
  EXPECT_TRUE(same(m.at("quoted"), "12"));
  EXPECT_TRUE(same(m.at("single"), "true"));
  EXPECT_TRUE(same(m.at("block"), "null\n"));
  EXPECT_TRUE(same(m.at("str_tag"), "12"));
  EXPECT_TRUE(same(m.at("int_tag"), 7));
  EXPECT_TRUE(same(m.at("float_tag"), 1.0));
  EXPECT_TRUE(same(m.at("bool_tag"), false));
  EXPECT_TRUE(same(m.at("null_tag"), Value()));
  EXPECT_TRUE(same(m.at("empty"), Value()));
  EXPECT_TRUE(same(m.at("list"), Value::seq({1, "a", Value(), Value::seq({2})})));
  EXPECT_EQ(m.at("map").as_map().entries().front().first.as_str(), "b");
  EXPECT_TRUE(same(m.at("alias"), Value::seq({1, 2})));
  EXPECT_TRUE(same(*m.find(Value()), "null key"));
}

TEST(ConfigYaml, RefusedDocuments) {
  // The base anchor holds 10 items and each of 8 further levels aliases the one before 10 times,
  // so fully expanding a8 would give 10^9 items.
  std::string nested_bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 8; ++i) {
    std::string prev = i == 1 ? "a" : "a" + std::to_string(i - 1);
    nested_bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) nested_bomb += (j ? ", *" : "*") + prev;
    nested_bomb += "]\n";
  }
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"no document", ""},
      {"only a comment", "# nothing\n"},
      {"two documents", "a: 1\n---\nb: 2\n"},
      {"syntax error", "a: [1, 2\n"},
      {"bad indentation", "a:\n  b: 1\n c: 2\n"},
      {"duplicate key", "a: 1\nb: 2\na: 3\n"},
      {"duplicate key by value", "1: a\n1.0: b\n"},
      {"sequence as key", "? [1]\n: 2\n"},
      {"unknown local tag", "a: !foo x\n"},
      {"unknown global tag", "a: !!binary aGVsbG8=\n"},
      {"python tag", "a: !!python/object:os.system ls\n"},
      {"value against its tag", "a: !!int abc\n"},
      {"bool tag on a number", "a: !!bool 1\n"},
      {"map tag on a sequence", "a: !!map [1]\n"},
      {"self-referencing alias", "a: &x [*x]\n"},
      {"alias bomb", nested_bomb},
      {"deep nesting", "a: " + std::string(5000, '[') + std::string(5000, ']') + "\n"},
      {"overlong UTF-8", "a: \xC0\xAF\n"},
      {"UTF-16 surrogate in UTF-8", "a: \xED\xA0\x80\n"},
      {"lone continuation byte", "a: \x80\n"},
      {"truncated sequence", "a: \xE2\x82\n"},
      {"latin-1 text", "a: caf\xE9\n"},
      {"NUL character", std::string("a: b\0c\n", 7)},
      {"control character", "a: b\x01\n"},
      {"integer overflow", "a: 99999999999999999999\n"},
      // The parser underneath hands out endless empty documents for these.
      {"comma at the top level", ","},
      {"comma as a second document", "a: 1\n---\n,\n"},
      {"comma before a flow sequence", ", [4]]]\n-d3 doc\n"},
  };
  for (const auto& c : cases) EXPECT_THROW(yaml::parse_document(c.text), yaml::ParseError) << c.what;
}

TEST(ConfigYaml, AcceptsUtf8TextAndByteOrderMark) {
  // A leading byte order mark is skipped, and multi-byte UTF-8 text, including four-byte
  // sequences, is kept byte for byte.
  Value doc = yaml::parse_document("\xEF\xBB\xBF" "name: caf\xC3\xA9 \xF0\x9F\x98\x80\n");
  EXPECT_TRUE(same(doc.as_map().at("name"), "caf\xC3\xA9 \xF0\x9F\x98\x80"));
}

// A large mapping (its index of keys in use): keys of every kind (texts,
// integers, floats equal to integers) are found, and a duplicate is found
// however many keys come before it.
TEST(ConfigYaml, LargeMappingsFindEveryKindOfKey) {
  // Builds "keyI: I" for each of keys text keys, then keys/4 integer keys 0 to keys/4-1 mapped to
  // "n". For 16000 text keys that gives 4000 integer keys and 20000 entries, matching 10 * n.
  auto document = [](int keys) {
    std::string text;
    for (int i = 0; i < keys; ++i) text += "key" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    for (int i = 0; i < keys / 4; ++i) text += std::to_string(i) + ": n\n";
    return text;
  };
  const int n = 2000;
  const std::string large = document(8 * n);
  const Value doc = yaml::parse_document(large);
  const Mapping& m = doc.as_map();
  EXPECT_EQ(m.size(), 10u * n);
  EXPECT_TRUE(same(*m.find(std::string_view("key15999")), Value(15999)));
  EXPECT_TRUE(same(*m.find(Value(3999)), Value("n")));
  // Lookup goes by value across kinds, so the float 3999.0 and the boolean true, equal to 1, find
  // the integer keys.
  EXPECT_TRUE(same(*m.find(Value(3999.0)), Value("n")));
  EXPECT_TRUE(same(*m.find(Value(true)), Value("n")));  // 1
  // The integer keys stop at 3999 and the text keys at key15999, so both lookups here miss.
  EXPECT_EQ(m.find(Value(4000)), nullptr);
  EXPECT_EQ(m.find(std::string_view("key16000")), nullptr);
  // A repeat is caught after 20000 earlier keys, whether it is the same text or a float equal to
  // the integer key 7.
  EXPECT_THROW(yaml::parse_document(large + "key7: again\n"), yaml::ParseError);
  EXPECT_THROW(yaml::parse_document(large + "7.0: again\n"), yaml::ParseError);
}
