#include "quarlix/graphwrap/input_name.h"

#include <algorithm>

#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"

namespace quarlix {

namespace {

// No op has more outputs than this; a larger port is a malformed name (and
// would make a port list of absurd length).
constexpr int64_t kMaxPort = 65535;

}  // namespace

InputName parse_input_name(std::string_view text) {
  if (text.empty()) throw CompileError("[ERROR] empty input name");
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
  const bool all_digits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!all_digits)
    throw CompileError("[ERROR] input name " + py::str_repr(text) + " has a malformed port (digits expected after ':')");
  int64_t port = 0;
  for (char c : digits) {
    port = port * 10 + (c - '0');
    if (port > kMaxPort)
      throw CompileError("[ERROR] input name " + py::str_repr(text) + " has a port beyond " + py::int_repr(kMaxPort));
  }
  out.port = port;
  return out;
}

}  // namespace quarlix
