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

namespace input_name_detail {

// No op has more outputs than this; a larger port is a malformed name (and
// would make a port list of absurd length).
inline constexpr int64_t kMaxPort = 65535;

[[noreturn]] void empty_name();
[[noreturn]] void malformed_port(std::string_view text);
[[noreturn]] void port_too_large(std::string_view text);

}  // namespace input_name_detail

// Parses `text` ("a", "a:2", "^a"). An empty name, or a port that is not
// decimal digits (or beyond the largest port an op can have), fails with a
// CompileError "[ERROR] ..." naming `text`.
// (Inline: the import parses every input of a model.)
inline InputName parse_input_name(std::string_view text) {
  if (text.empty()) input_name_detail::empty_name();
  InputName out;
  std::string_view rest(text);
  if (rest.front() == '^') {
    out.control = true;
    rest.remove_prefix(1);
  }
  const std::size_t colon = rest.find(':');
  out.node = rest.substr(0, colon);
  if (colon == std::string_view::npos) return out;
  const std::string_view digits = rest.substr(colon + 1);
  if (digits.empty()) input_name_detail::malformed_port(text);
  for (char c : digits)
    if (c < '0' || c > '9') input_name_detail::malformed_port(text);
  int64_t port = 0;
  for (char c : digits) {
    port = port * 10 + (c - '0');
    if (port > input_name_detail::kMaxPort) input_name_detail::port_too_large(text);
  }
  out.port = port;
  return out;
}

}  // namespace quarlix
