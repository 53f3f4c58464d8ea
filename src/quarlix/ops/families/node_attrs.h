// A node's attributes found several at a time: one walk over the node's
// attribute map finds every key asked for. (A node has a handful of
// attributes: walking them once costs less than hashing every key looked
// for.)
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "quarlix/ops/core/ops_base.h"

namespace quarlix::nodeattrs {

// Entry k is the attribute `keys[k]` names, or null where the node has none
// (every one null without an attribute map). (Inline: where the keys are
// known texts their comparisons are made for those texts.)
template <std::size_t N>
inline __attribute__((always_inline)) std::array<const tensorflow::AttrValue*, N> find_all(
    const AttrMap* attrs, const std::array<std::string_view, N>& keys) {
  std::array<const tensorflow::AttrValue*, N> found{};
  if (!attrs) return found;
  // (A node's keys differ from each other: the walk ends once every key is
  // found.)
  std::size_t left = N;
  for (auto it = attrs->begin(); left != 0 && it != attrs->end(); ++it) {
    const std::string_view key = it->first;
    for (std::size_t k = 0; k < N; ++k)
      if (found[k] == nullptr && key == keys[k]) {
        found[k] = &it->second;
        --left;
      }
  }
  return found;
}

// The op text of a setting's bytes. The settings models use ("SAME",
// "VALID", "NHWC", "NCHW") are kept texts, taken without a look-up of the
// text; any other is looked up as usual.
inline OpText setting_text(std::string_view bytes) {
  for (const OpText* known : {&kept_text<"SAME">(), &kept_text<"VALID">(), &kept_text<"NHWC">(), &kept_text<"NCHW">()})
    if (known->str() == bytes) return *known;
  return OpText(bytes);
}

}  // namespace quarlix::nodeattrs
