#include "quarlix/core/file_unchanged.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace quarlix::files {

namespace {

constexpr int64_t kNs = 1000000000;

int64_t ns_of(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * kNs + t.tv_nsec; }

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

FileState state_of(const struct stat& st) {
  FileState s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.links = st.st_nlink;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

// `now` holds what `before` held: the same file, size and modification
// time, and either the same change time or another link count (a link made
// or removed moves the change time and nothing that was read).
bool same_content(const FileState& before, const FileState& now) {
  return before.dev == now.dev && before.ino == now.ino && before.size == now.size &&
         same_time(before.mtime, now.mtime) && (same_time(before.ctime, now.ctime) || before.links != now.links);
}

// How long after a change a later one may still be stamped with the same
// time. Linux stamps files with its coarse clock, which is at most one tick
// (10 ms at the slowest rate) behind the fine one; a file system that keeps
// whole seconds (times without nanoseconds) stamps up to a second (two on
// FAT) alike.
int64_t stamp_granule(const FileState& s) {
  return s.ctime.tv_nsec == 0 && s.mtime.tv_nsec == 0 ? 2 * kNs : 20 * 1000000;
}

}  // namespace

bool take_state(int fd, FileState* state, bool settle) {
  constexpr int kTries = 50;
  for (int i = 0; i < kTries; ++i) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    *state = state_of(st);
    if (!settle) return true;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t granule = stamp_granule(*state);
    const int64_t wait = ns_of(state->ctime) + granule - ns_of(now);
    if (wait <= 0) return true;
    // A change time further ahead than a granule comes from a clock other
    // than ours (or ours was set back): waiting proves nothing.
    if (wait > 2 * granule) return true;
    timespec pause{static_cast<time_t>(wait / kNs), static_cast<long>(wait % kNs)};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
  return false;
}

bool unchanged(int fd, const FileState& state) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && same_content(state, state_of(st));
}

bool unchanged_data(int fd, const FileState& state) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  const FileState now = state_of(st);
  return now.dev == state.dev && now.ino == state.ino && now.size == state.size && same_time(now.mtime, state.mtime);
}

ReadResult read_unchanged_fd(int fd, std::string& out, bool* changed, int64_t max_bytes) {
  *changed = false;
  struct stat st {};
  FileState before;
  // Only a regular file is looked at twice (read_regular_fd refuses the
  // rest, and a FIFO's times say nothing of what was read).
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && !take_state(fd, &before)) {
    *changed = true;
    return ReadResult{};
  }
  const ReadResult result = read_regular_fd(fd, out, max_bytes);
  if (regular && result.status == ReadStatus::Ok && !unchanged(fd, before)) *changed = true;
  return result;
}

ReadResult read_unchanged_file(const std::string& path, std::string& out, bool* changed, int64_t max_bytes,
                               bool nofollow) {
  *changed = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (nofollow ? O_NOFOLLOW : 0));
  if (fd < 0) {
    ReadResult result;
    result.status = ReadStatus::CantOpen;
    result.err = errno;
    return result;
  }
  const ReadResult result = read_unchanged_fd(fd, out, changed, max_bytes);
  ::close(fd);
  return result;
}

}  // namespace quarlix::files
