// UTF-8 decoding shared by the packagers' text rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quarlix::pack {

// Decodes the code point at s[i] and advances i past it; no value (and i
// advanced by one byte) for a byte that does not start a valid sequence.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i);

}  // namespace quarlix::pack
