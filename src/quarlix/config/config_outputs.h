// The configured output op names (OUTPUT_OPS), as the compile reads them.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "quarlix/core/value.h"

namespace quarlix {

// One configured output name. `is_name` is false for an entry that is not a
// text: it names no op, and `text` is how it is printed.
struct OutputName {
  std::string text;
  bool is_name;
};

// The configured output names in order: the items of a list, the characters
// of a text, the keys of a mapping. Anything else fails with "[ERROR] ...".
std::vector<OutputName> output_names(const Value& output_ops);

// The op names among Config::OUTPUT_OPS; empty when the setting is malformed
// (the pipeline's role pass reports that).
std::unordered_set<std::string> configured_output_names();

}  // namespace quarlix
