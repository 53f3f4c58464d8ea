#include "quarlix/core/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "quarlix/core/cleanup.h"
#include "quarlix/core/path_walk.h"

namespace quarlix::files {

namespace {

[[noreturn]] void throw_file_error(int err, const std::string& path, const char* action) {
  throw FileError(err, path, std::string("[ERROR] can't ") + action + " " + path + ": " + std::strerror(err));
}

// Longest file name the folder `dir` takes ("" for the working folder).
std::size_t name_max(const std::string& dir) {
  const long n = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : 255;
}

// The root folder of every mount of proc: its links ("self") lead to a
// process's folder, not to an open file.
constexpr ino_t kProcRootInode = 1;

// Whether a link on the way from `path` to the file it names lies in a
// folder of proc other than its root: the file is a process's open file
// (/dev/stdout, /dev/fd/3, in any mount of proc), whatever kind of file
// that is.
bool through_proc(const std::string& path) {
  return any_link_on_the_way(path, [](int folder, const std::string&) {
    struct stat st {};
    return on_proc(folder) && ::fstat(folder, &st) == 0 && st.st_ino != kProcRootInode;
  });
}

// Whether `folder`, a folder of proc, is the descriptor folder of this
// process or of one of its threads, in whichever mount of proc and under
// whichever name (/proc/self/fd, /proc/PID/task/TID/fd, /proc/TID/fd; in a
// mount of another process ID namespace the numbers differ). Told by what
// the folder holds, not by its name: a pipe made here and now, held by no
// other process, is reached by its number only from a descriptor folder of
// this process's own, where that entry leads to the very pipe.
bool own_descriptor_folder(int folder) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  struct stat made {}, there {};
  const bool own = ::fstat(ends[0], &made) == 0 &&
                   ::fstatat(folder, std::to_string(ends[0]).c_str(), &there, 0) == 0 &&
                   there.st_dev == made.st_dev && there.st_ino == made.st_ino;
  ::close(ends[0]);
  ::close(ends[1]);
  return own;
}

bool g_closed_at_start[3] = {};

[[noreturn]] void refuse(const std::string& path, const char* why) {
  throw Error("[ERROR] can't write " + path + ": " + why);
}

}  // namespace

void note_closed_at_start(int fd) {
  if (fd >= 0 && fd <= 2) g_closed_at_start[fd] = true;
}

bool closed_at_start(int fd) { return fd >= 0 && fd <= 2 && g_closed_at_start[fd]; }

void refuse_closed_stream(const std::string& target) {
  if (!closed_at_start(0) && !closed_at_start(1) && !closed_at_start(2)) return;
  // Told by the way to the file, not by the file: the closed stream is kept
  // open on /dev/null, so by device and inode /dev/stdout and /dev/null are
  // one file, and /dev/null named as such is what its user asked for. The
  // way to the stream passes the entry of the stream's number in this
  // process's own descriptor folder (/proc/self/fd/1, where /dev/stdout and
  // /dev/fd/1 lead), walked as the kernel walks it. The same entry of
  // another process's folder is that process's file, and an ordinary target.
  int reached = -1;
  any_link_on_the_way(target, [&reached](int folder, const std::string& name) {
    for (int fd = 0; fd <= 2; ++fd)
      if (closed_at_start(fd) && name == std::to_string(fd) && on_proc(folder) && own_descriptor_folder(folder))
        reached = fd;
    return reached >= 0;
  });
  if (reached < 0) return;
  static const char* const kStreams[] = {"input", "output", "error"};
  throw ClosedStreamTarget("[ERROR] can't write " + target + ": it is the program's standard " +
                           kStreams[reached] + ", which was closed when it started");
}

bool written_in_place(const std::string& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return !S_ISREG(st.st_mode) || through_proc(target);
}

std::string companion_stem(const std::string& base, const char* tag) {
  // The name of `base` is shortened as far as the suffix needs (never
  // inside a UTF-8 character), so any name the folder takes has a
  // companion beside it.
  const std::size_t slash = base.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::string dir = base.substr(0, start);
  std::string name = base.substr(start);
  const std::size_t limit = name_max(dir);
  const std::size_t suffix_len = 1 + std::strlen(tag) + kCompanionDigits;
  if (name.size() + suffix_len > limit) {
    std::size_t cut = limit > suffix_len ? limit - suffix_len : 0;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return dir + name + "." + tag;
}

std::string random_name(const std::string& base, const char* tag) {
  std::random_device source;
  const uint64_t bits = (static_cast<uint64_t>(source()) << 32) ^ source();
  char digits[kCompanionDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(bits));
  return companion_stem(base, tag) + digits;
}

bool is_companion(const std::string& name, const std::string& base, const char* tag) {
  const std::string stem = companion_stem(base, tag);
  if (name.size() != stem.size() + kCompanionDigits || name.compare(0, stem.size(), stem) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

// Hard-links the file at `target` to a new backup name beside it and returns
// that name; "" when there is nothing at `target`. A target a link can't be
// made to (a directory, a file system without links) gets no backup: moving
// over a directory fails anyway, and elsewhere the target is moved aside.
struct Backup {
  std::string path;
  bool moved_aside = false;  // the target itself was renamed to `path`
};

Backup back_up(const std::string& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    throw_file_error(errno, target, "replace");
  }
  if (S_ISDIR(st.st_mode)) return {};
  for (int attempt = 0; attempt < 100; ++attempt) {
    Backup b{random_name(target, "old"), false};
    if (::link(target.c_str(), b.path.c_str()) == 0) return b;
    if (errno == EEXIST) continue;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) throw_file_error(errno, target, "replace");
    if (::rename(target.c_str(), b.path.c_str()) != 0) throw_file_error(errno, target, "replace");
    b.moved_aside = true;
    return b;
  }
  throw_file_error(EEXIST, target, "replace");
}

}  // namespace

TempFile::TempFile(std::string target) : target_(std::move(target)) {
  if (open_direct()) return;
  for (int attempt = 0; attempt < 100; ++attempt)
    if (create(random_name(target_, "tmp"))) return;
  throw_file_error(EEXIST, target_, "write");
}

TempFile::TempFile(std::string target, std::string path) : target_(std::move(target)) {
  if (!create(std::move(path))) throw_file_error(EEXIST, target_, "write");
}

bool TempFile::create(std::string path) {
  // The permissions of a regular file being replaced carry over to the file
  // that replaces it (never set-id or sticky bits, never those of the file a
  // symbolic link points to: a replaced link gives an ordinary new file).
  struct stat st {};
  const bool keep_mode = ::lstat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  cleanup::Lock lock;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    if (errno == EEXIST) return false;
    throw_file_error(errno, target_, "write");
  }
  path_ = std::move(path);
  cleanup::add(path_);
  if (keep_mode && ::fchmod(fd_, st.st_mode & 0777) != 0) fail(errno);
  return true;
}

bool TempFile::open_direct() {
  refuse_closed_stream(target_);
  struct stat st {};
  if (!written_in_place(target_) || ::stat(target_.c_str(), &st) != 0) return false;
  if (S_ISBLK(st.st_mode)) refuse(target_, "it is a block device, which is never written into");
  if (S_ISSOCK(st.st_mode)) refuse(target_, "it is a socket");
  if (S_ISREG(st.st_mode) && write_through_own_stream(st)) return true;
  // A FIFO is opened without waiting for a reader: with none, nobody would
  // ever take the bytes.
  const bool fifo = S_ISFIFO(st.st_mode);
  const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (fifo ? O_NONBLOCK : 0) | (S_ISREG(st.st_mode) ? O_TRUNC : 0);
  fd_ = ::open(target_.c_str(), flags);
  if (fd_ < 0) {
    if (fifo && errno == ENXIO) refuse(target_, "no program has the FIFO open for reading");
    throw_file_error(errno, target_, "write");
  }
  direct_ = true;
  struct stat opened {};
  if (::fstat(fd_, &opened) != 0) fail(errno);
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    discard();
    refuse(target_, "it was replaced while it was opened");
  }
  if (fifo) {
    const int now = ::fcntl(fd_, F_GETFL);
    if (now < 0 || ::fcntl(fd_, F_SETFL, now & ~O_NONBLOCK) != 0) fail(errno);
  }
  return true;
}

bool TempFile::write_through_own_stream(const struct stat& target) {
  // The regular file behind this process's standard output or error (a
  // link such as /dev/stdout): written through that very stream, after what
  // was printed there and before what is printed next, never over it.
  for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st {};
    if (::fstat(stream, &st) != 0 || st.st_dev != target.st_dev || st.st_ino != target.st_ino) continue;
    std::fflush(nullptr);
    fd_ = ::fcntl(stream, F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0) throw_file_error(errno, target_, "write");
    direct_ = true;
    return true;
  }
  return false;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) {
    cleanup::Lock lock;
    ::unlink(path_.c_str());
    cleanup::drop(path_);
  }
  path_.clear();
}

void TempFile::moved() {
  cleanup::drop(path_);
  path_.clear();
}

void TempFile::fail(int err) {
  discard();
  throw_file_error(err, target_, "write");
}

void TempFile::write(std::string_view bytes) {
  if (fd_ < 0) throw_file_error(EBADF, target_, "write");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TempFile::finish() {
  if (fd_ < 0) throw_file_error(EBADF, target_, "write");
  // A file written into directly is no file of ours to make lasting.
  if (!direct_ && ::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) fail(errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail(errno);
}

void replace_whole(const std::string& target, std::string_view bytes) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw_file_error(EISDIR, target, "write");
  TempFile file(target);
  file.write(bytes);
  file.finish();
  replace_together({&file});
}

void replace_together(const std::vector<TempFile*>& files) {
  test_points::stop_here("file-written");
  // A stop signal waits until every file is in place or every target back.
  cleanup::Lock lock;
  struct Done {
    const std::string* target;
    Backup backup;
  };
  std::vector<Done> done;
  auto undo = [&done]() noexcept {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      if (it->backup.path.empty())
        ::unlink(it->target->c_str());
      else
        ::rename(it->backup.path.c_str(), it->target->c_str());
    }
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    TempFile* file = files[i];
    if (file->direct()) continue;  // written where it is
    // The last move needs no way back: when it fails, its target is as it was.
    Backup backup;
    try {
      if (i + 1 < files.size()) backup = back_up(file->target());
    } catch (...) {
      undo();
      throw;
    }
    if (::rename(file->path().c_str(), file->target().c_str()) != 0) {
      const int err = errno;
      if (backup.moved_aside)
        ::rename(backup.path.c_str(), file->target().c_str());
      else if (!backup.path.empty())
        ::unlink(backup.path.c_str());
      undo();
      throw_file_error(err, file->target(), "write");
    }
    file->moved();
    done.push_back({&file->target(), std::move(backup)});
  }
  for (const Done& d : done)
    if (!d.backup.path.empty()) ::unlink(d.backup.path.c_str());
}

}  // namespace quarlix::files
