#include "quarlix/core/path_walk.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace quarlix::files {

namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// The kernel follows no more links than this in one path.
constexpr int kMaxLinks = 40;

// A folder descriptor, closed when it is replaced or goes.
class Folder {
 public:
  explicit Folder(int fd) : fd_(fd) {}
  ~Folder() { reset(-1); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Puts the names of `path` on top of `todo`, its first name last (taken
// first). Empty names (of "//" or a slash at either end) are none.
void push_names(const std::string& path, std::vector<std::string>* todo) {
  std::vector<std::string> names;
  for (std::size_t start = 0; start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  todo->insert(todo->end(), names.rbegin(), names.rend());
}

bool read_link(int folder, const std::string& name, std::string* text) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(folder, name.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof buf) return false;
  text->assign(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

bool on_proc(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

bool any_link_on_the_way(const std::string& path,
                         const std::function<bool(int folder, const std::string& name)>& visit) {
  if (path.empty()) return false;
  Folder folder(::open(path.front() == '/' ? "/" : ".", kFolderFlags));
  std::vector<std::string> todo;
  push_names(path, &todo);
  int links = 0;
  while (folder.fd() >= 0 && !todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISLNK(st.st_mode)) {
      if (todo.empty()) return false;  // the file itself
      // ".." too: the kernel takes it from the folder, as it does for a path.
      folder.reset(::openat(folder.fd(), name.c_str(), kFolderFlags | O_NOFOLLOW));
      continue;
    }
    if (visit(folder.fd(), name)) return true;
    if (++links > kMaxLinks) return false;
    if (on_proc(folder.fd())) {
      // A link of proc leads to a file the kernel holds (an open file, a
      // process's root or working folder), which its text only describes:
      // the text may name nothing, or something else where this process
      // stands (a folder of another mount namespace). So the kernel takes
      // the step itself, and the way goes on from where it lands. (proc's
      // links that are mere text, "self" and those beside it, lead within
      // proc to a process's folder, through no descriptor entry.)
      if (todo.empty()) return false;
      folder.reset(::openat(folder.fd(), name.c_str(), kFolderFlags));
      continue;
    }
    std::string text;
    if (!read_link(folder.fd(), name, &text)) return false;
    // A relative text goes on from the link's folder, an absolute one from
    // the root.
    if (text.front() == '/') folder.reset(::open("/", kFolderFlags));
    push_names(text, &todo);
  }
  return false;
}

}  // namespace quarlix::files
