#include "quarlix/ops/core/op_text.h"

#include <functional>
#include <mutex>
#include <unordered_set>

namespace quarlix {

namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};

}  // namespace

const std::string& OpText::empty_text() {
  // Never destroyed: ops read their texts until the process ends.
  static const std::string& empty = *intern(std::string_view());
  return empty;
}

const std::string* OpText::intern(std::string_view s) {
  // Never destroyed, like the ops that point into it; the nodes of the set
  // never move, so a kept copy stays where it is.
  static auto& texts = *new std::unordered_set<std::string, TextHash, std::equal_to<>>();
  static std::mutex lock;
  const std::lock_guard<std::mutex> hold(lock);
  auto it = texts.find(s);
  if (it == texts.end()) it = texts.emplace(s).first;
  return &*it;
}

}  // namespace quarlix
