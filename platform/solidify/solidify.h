// solidify: graph freezers. Each turns a graph file plus a TensorFlow
// checkpoint into one frozen binary GraphDef in which the variables the named
// outputs need are constants holding the checkpoint's values. The five
// version-named freezers share one implementation (see README.md).
#pragma once

#include <string>

#include "quarlix/core/errors.h"

namespace solidify {

// A graph that can't be frozen; what() says why.
class FreezeError : public quarlix::Error {
 public:
  using quarlix::Error::Error;
};

// Every freezer's start(graph_file, checkpoint, output_file, output_names):
//   graph_file    a binary or text GraphDef, or a MetaGraphDef (".meta")
//   checkpoint    a V2 checkpoint prefix, or a directory whose "checkpoint"
//                 file names one
//   output_file   created new (never replaced), mode 0600; holds the frozen
//                 binary GraphDef when start returns
//   output_names  output node names joined by ","
// Throws (FreezeError, or the checkpoint reader's error) on every failure,
// before output_file is created, so a failed freeze writes nothing.
using StartFn = void (*)(const std::string& graph_file, const std::string& checkpoint,
                         const std::string& output_file, const std::string& output_names);

void freeze(const std::string& graph_file, const std::string& checkpoint,
            const std::string& output_file, const std::string& output_names);

namespace freeze_graph_0_12_0 {
void start(const std::string& graph_file, const std::string& checkpoint,
           const std::string& output_file, const std::string& output_names);
}
namespace freeze_graph_1_0_0 {
void start(const std::string& graph_file, const std::string& checkpoint,
           const std::string& output_file, const std::string& output_names);
}
namespace freeze_graph_1_1_0 {
void start(const std::string& graph_file, const std::string& checkpoint,
           const std::string& output_file, const std::string& output_names);
}
namespace freeze_graph_1_2_0 {
void start(const std::string& graph_file, const std::string& checkpoint,
           const std::string& output_file, const std::string& output_names);
}
namespace freeze_graph_1_3_0 {
void start(const std::string& graph_file, const std::string& checkpoint,
           const std::string& output_file, const std::string& output_names);
}

}  // namespace solidify
