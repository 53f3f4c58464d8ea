// UTF-8 decoding, one code point at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quarlix::utf8 {

// Decodes the code point at s[i] and advances i past it; no value (and i
// advanced by one byte) for a byte that does not start a valid sequence.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i);

}  // namespace quarlix::utf8
