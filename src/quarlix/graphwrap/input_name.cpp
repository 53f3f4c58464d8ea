/*
 * Out-of-line throwers for parse_input_name's failures: each builds one CompileError line that
 * quotes the whole input text through py::str_repr, and port_too_large also names kMaxPort.
 */
#include "quarlix/graphwrap/input_name.h"

#include <string>

#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"

namespace quarlix::input_name_detail {

void empty_name() { throw CompileError("[ERROR] empty input name"); }

void malformed_port(std::string_view text) {
  throw CompileError("[ERROR] input name " + py::str_repr(text) + " has a malformed port (digits expected after ':')");
}

void port_too_large(std::string_view text) {
  throw CompileError("[ERROR] input name " + py::str_repr(text) + " has a port beyond " + py::int_repr(kMaxPort));
}

}  // namespace quarlix::input_name_detail
