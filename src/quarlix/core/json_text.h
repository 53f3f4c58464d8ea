// JSON text as the container header needs it: one line, ", " between elements and
// members, ": " after keys, ASCII only (everything outside printable ASCII
// escaped, \uXXXX in lower case, surrogate pairs beyond U+FFFF), members in
// insertion order.
#pragma once

#include <string>
#include <string_view>

#include "quarlix/core/value.h"

namespace quarlix::json {

// Fails with "[ERROR] ..." for a value JSON cannot hold (a text that is not
// UTF-8, a mapping key that is not a scalar, and NaN or infinity unless
// `allow_nan`, which writes them as NaN, Infinity and -Infinity).
std::string json_dumps(const Value& v, bool allow_nan = false);

// A JSON string literal of the UTF-8 text `s`, quotes included.
std::string json_string(std::string_view s);

}  // namespace quarlix::json
