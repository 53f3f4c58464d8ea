#include "quarlix/core/errors.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>

namespace quarlix {

std::string failure_text(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "[ERROR] out of memory";
  return e.what();
}

namespace {

// Characters a node name is made of: a name preceded or followed by one of
// these inside a longer word is not the node named.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '/' ||
         c == '.' || c == '-';
}

}  // namespace

std::string name_the_node(const std::string& text, const std::string& node) {
  static const std::string kRefusal = "[ERROR] ";
  // A fused op bears the name of the node it stands for and this mark.
  static const std::string kFused = "(merged)";
  if (node.size() > kFused.size() && node.compare(node.size() - kFused.size(), kFused.size(), kFused) == 0)
    return name_the_node(text, node.substr(0, node.size() - kFused.size()));
  if (node.empty() || text.compare(0, kRefusal.size(), kRefusal) != 0) return text;
  for (std::size_t at = text.find(node); at != std::string::npos; at = text.find(node, at + 1)) {
    const std::size_t end = at + node.size();
    if ((at == 0 || !name_char(text[at - 1])) && (end == text.size() || !name_char(text[end]))) return text;
  }
  return text + " (node " + node + ")";
}

void exit_with_message(const std::string& text) {
  std::cout << text + '\n';
  std::cout.flush();
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace quarlix
