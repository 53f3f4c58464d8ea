// MD5 digest (RFC 1321) of a byte string: the identity of a model file that
// the container and the C source carry. Our own, so that a compile does not
// load a whole cryptography library for this one digest.
#pragma once

#include <string>
#include <string_view>

namespace quarlix {

// The MD5 digest of `data` in 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view data);

}  // namespace quarlix
