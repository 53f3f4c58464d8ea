/*
 * Turns a graph file, a checkpoint and a list of output op names into one frozen graph. It picks a
 * freezer from a fixed table by the framework's version text and calls that freezer's start
 * function. The output names are checked and joined before the version is looked up, so a
 * malformed OUTPUT_OPS throws even where the version would be refused.
 */
#include "quarlix/config/snapshot.h"

#include <cstdio>
#include <iostream>
#include <regex>

#include "quarlix/core/errors.h"
#include "quarlix/tfcompat/checkpoint.h"
#include "solidify/solidify.h"

namespace quarlix::snapshot {
namespace {

// Tried in this order, and the first key that matches the start of the version wins: "1.2.7" picks
// the "1.2" entry.
const VersionEntry kSupportedVersions[] = {
    {"0.12", "freeze_graph_0_12_0", &solidify::freeze_graph_0_12_0::start},
    {"1.0", "freeze_graph_1_0_0", &solidify::freeze_graph_1_0_0::start},
    {"1.1", "freeze_graph_1_1_0", &solidify::freeze_graph_1_1_0::start},
    {"1.2", "freeze_graph_1_2_0", &solidify::freeze_graph_1_2_0::start},
    {"1.3", "freeze_graph_1_3_0", &solidify::freeze_graph_1_3_0::start},
};

// The output names joined by ","; only a non-empty sequence of texts will do.
std::string join_output_ops(const Value& output_ops) {
  if (!output_ops.is_seq()) {
    throw TypeError("OUTPUT_OPS must be a list of op names to freeze a checkpoint, not " +
                    output_ops.kind_name());
  }
  const Sequence& names = output_ops.as_seq();
  if (names.empty()) throw Error("OUTPUT_OPS is empty: no output op names to freeze for");
  // For ["a", "b"] the result is "a,b"; a non-text item stops the loop, with its index in the
  // message.
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names[i].is_str()) {
      throw TypeError("OUTPUT_OPS item " + std::to_string(i) + " must be a text, not " +
                      names[i].kind_name());
    }
    if (i > 0) joined += ",";
    joined += names[i].as_str();
  }
  return joined;
}

}  // namespace

const VersionEntry* match_version(const std::string& version) {
  for (const auto& entry : kSupportedVersions) {
    // match_continuous anchors the key at the version's first character, so a key found only later
    // in the text does not count.
    if (std::regex_search(version, std::regex(entry.key), std::regex_constants::match_continuous)) {
      return &entry;
    }
  }
  return nullptr;
}

bool freeze_pb(const std::string& graph_file, const std::string& ckpt_file,
               const std::string& output_file, const Value& output_ops) {
  const std::string version = tfcompat::framework_version();
  // An absolute checkpoint path is passed as it is: "./" in front would move
  // it below the working directory.
  const std::string ckpt_arg =
      !ckpt_file.empty() && ckpt_file.front() == '/' ? ckpt_file : "./" + ckpt_file;
  const std::string names = join_output_ops(output_ops);
  const VersionEntry* freezer = match_version(version);
  if (freezer == nullptr) {
    std::cout << "[ERROR] Unsupported tensorflow version: " + version +
                     ", please use v0.12/v1.0/v1.1/v1.2/v1.3\n"
              << std::flush;
    return false;
  }
  freezer->start(graph_file, ckpt_arg, output_file, names);
  return true;
}

}  // namespace quarlix::snapshot
