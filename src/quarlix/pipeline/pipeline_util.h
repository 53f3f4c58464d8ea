// Helpers shared by the pipeline's sources (not part of its interface).
#pragma once

#include <string>
#include <vector>

#include "quarlix/core/value.h"

namespace quarlix::pipeline_detail {

// Writes `text` and a line break to stdout in one write.
void print_line(const std::string& text);

// The operating system's error for `path`, as "[Errno N] <reason>: '<path>'".
std::string os_error_text(int err, const std::string& path);

// One configured output name. `is_name` is false for an entry that is not a
// text: it names no op, and `text` is how it is printed.
struct OutputName {
  std::string text;
  bool is_name;
};

// The configured output names in order: the items of a list, the characters
// of a text, the keys of a mapping. Anything else fails with "[ERROR] ...".
std::vector<OutputName> output_names(const Value& output_ops);

}  // namespace quarlix::pipeline_detail
