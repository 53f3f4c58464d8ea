/*
 * Reads a file whole only once its kind and size are checked: read_regular_file opens the path
 * without blocking and hands the descriptor to read_regular_fd, which looks at it with fstat, then
 * reads 64 KiB at a time while holding the content to the bound. reason turns a ReadResult into a
 * few words, and same_file compares two paths by device and inode.
 */
#include "quarlix/core/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarlix::files {

std::string ReadResult::reason() const {
  switch (status) {
    case ReadStatus::Ok:
      return "";
    case ReadStatus::NotRegular:
      return "not a regular file";
    case ReadStatus::TooLarge:
      return "larger than " + std::to_string(kMaxInputBytes) + " bytes";
    case ReadStatus::CantOpen:
    // Only these two statuses set `err`, so they fall through to strerror(err).
    case ReadStatus::ReadFailed:
      break;
  }
  return std::strerror(err);
}

ReadResult read_regular_file(const std::string& path, std::string& out, int64_t max_bytes, bool nofollow) {
  ReadResult result;
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (nofollow ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    result.status = ReadStatus::CantOpen;
    result.err = errno;
    return result;
  }
  // Closes the descriptor on every way out of read_regular_fd, also when std::bad_alloc is thrown.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  return read_regular_fd(fd, out, max_bytes);
}

ReadResult read_regular_fd(int fd, std::string& out, int64_t max_bytes) {
  ReadResult result;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result.status = ReadStatus::ReadFailed;
    result.err = errno;
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.status = ReadStatus::NotRegular;
    return result;
  }
  if (st.st_size > max_bytes) {
    result.status = ReadStatus::TooLarge;
    return result;
  }
  out.clear();
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read cut short by a signal is tried again, not taken as a failure.
      if (errno == EINTR) continue;
      result.status = ReadStatus::ReadFailed;
      result.err = errno;
      return result;
    }
    if (n == 0) break;
    // A file that grows while it is read (or reports no size, as /proc's
    // files do) is held to the same bound.
    if (static_cast<int64_t>(out.size()) + n > max_bytes) {
      result.status = ReadStatus::TooLarge;
      // Cleared so that no partly read content is left in `out`.
      out.clear();
      return result;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return result;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  // False when either path can't be looked at.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace quarlix::files
