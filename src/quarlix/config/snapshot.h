// snapshot: freezing a graph and a checkpoint into one binary GraphDef.
#pragma once

#include <string>

#include "quarlix/core/value.h"

namespace quarlix::snapshot {

// Freezes `graph_file` with the checkpoint `ckpt_file` into the binary
// GraphDef `output_file`, keeping what the names in `output_ops` (a sequence
// of texts) need. Returns false, after printing its "[ERROR] Unsupported
// tensorflow version ..." line, when no freezer fits the framework version.
// Other failures throw and reach the caller.
bool freeze_pb(const std::string& graph_file, const std::string& ckpt_file,
               const std::string& output_file, const Value& output_ops);

}  // namespace quarlix::snapshot
