/*
 * Plain string helpers for configuration paths and the temporary model name; none of them touches
 * the file system.
 */
#include "quarlix/config/config_util.h"

#include "quarlix/core/pyformat.h"

namespace quarlix::config_util {

std::string dirname(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  std::string head = path.substr(0, slash + 1);
  // A head of only slashes ("/" or "//") is returned whole, so a root never shrinks to empty.
  if (head.find_first_not_of('/') == std::string::npos) return head;
  std::size_t last = head.find_last_not_of('/');
  return head.substr(0, last + 1);
}

std::string join_path(const std::string& dir, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  if (dir.empty()) return path;
  if (dir.back() == '/') return dir + path;
  return dir + "/" + path;
}

std::string temp_model_name(double seconds) { return "__" + py::fixed_repr(seconds) + ".pb"; }

}  // namespace quarlix::config_util
