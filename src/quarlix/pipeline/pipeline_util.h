// Helpers shared by the pipeline's sources (not part of its interface).
#pragma once

#include <string>
#include <vector>

#include "quarlix/config/config_outputs.h"
#include "quarlix/core/value.h"

namespace quarlix::pipeline_detail {

// Writes `text` and a line break to stdout in one write.
void print_line(const std::string& text);

// The operating system's error for `path`, as "[Errno N] <reason>: '<path>'".
std::string os_error_text(int err, const std::string& path);

// The configured output names (shared with the op module).
using quarlix::OutputName;
using quarlix::output_names;

}  // namespace quarlix::pipeline_detail
