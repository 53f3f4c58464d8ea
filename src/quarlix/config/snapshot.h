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

// One entry of the version table: the key (a regular expression tried at the
// start of the version text) and its freezer.
struct VersionEntry {
  const char* key;
  const char* freezer;  // "freeze_graph_1_3_0", ...
  void (*start)(const std::string& graph_file, const std::string& checkpoint,
                const std::string& output_file, const std::string& output_names);
};

// The entry whose key matches the start of `version`, or nullptr.
const VersionEntry* match_version(const std::string& version);

}  // namespace quarlix::snapshot
