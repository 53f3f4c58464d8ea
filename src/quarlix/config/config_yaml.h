// Reading a configuration file's text into a Value, with the YAML 1.2 core
// schema's typing of plain scalars.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quarlix/core/value.h"

namespace quarlix::yaml {

// Any reason the text is not one well-formed YAML document we accept.
class ParseError : public std::runtime_error {
 public:
  explicit ParseError(const std::string& text) : std::runtime_error(text) {}
};

// Parses `text` as exactly one YAML document and returns its root:
// - plain scalars are typed by the core schema: null (~, null, Null, NULL,
//   empty), bool (true/True/TRUE/false/False/FALSE), int (decimal, 0o octal,
//   0x hex, optional sign), float (with .inf/.nan forms), else text;
// - quoted and block scalars are always text;
// - the standard tags !!str, !!int, !!float, !!bool, !!null, !!seq, !!map are
//   honoured; any other tag is refused;
// - mappings keep their order; a duplicate key or a key that is a sequence or
//   mapping is refused.
// Refused as well: text that is not valid UTF-8 or holds characters YAML does
// not allow, no document or more than one, and documents nested or aliased
// beyond sane limits.
//
// An integer outside 64 bits is refused too, unless `wide` is given: then it
// is kept as its text, and `wide` gets one entry per top-level key whose
// value holds such integers (the key's text, or "" for a key that is not a
// text, and the first such integer), so the caller can refuse it where the
// value is read and ignore it elsewhere.
struct WideInteger {
  std::string key;
  std::string text;
};
Value parse_document(std::string_view text, std::vector<WideInteger>* wide = nullptr);

// The same typing for one plain scalar (exposed for tests).
Value resolve_plain_scalar(const std::string& s);

}  // namespace quarlix::yaml
