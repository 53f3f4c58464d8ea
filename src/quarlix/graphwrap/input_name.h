// Input names of GraphDef nodes, as TensorFlow writes them: "node" (port 0),
// "node:<digits>" (that port) and "^node" (a control input, which counts as
// an ordinary input registered on port 0).
#pragma once

#include <cstdint>
#include <string_view>

namespace quarlix {

// One input name of a node, taken apart (views of the text).
struct InputName {
  std::string_view node;  // the producer's node name
  int64_t port = 0;       // the output port read (0 for a control input)
  bool control = false;   // written "^node"
};

// Parses `text` ("a", "a:2", "^a"). An empty name, or a port that is not
// decimal digits (or beyond the largest port an op can have), fails with a
// CompileError "[ERROR] ..." naming `text`.
InputName parse_input_name(std::string_view text);

}  // namespace quarlix
