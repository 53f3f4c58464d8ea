#include "quarlix/core/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace quarlix::files {

namespace {

[[noreturn]] void throw_file_error(int err, const std::string& path, const char* action) {
  throw FileError(err, path, std::string("[ERROR] can't ") + action + " " + path + ": " + std::strerror(err));
}

// `base` with a suffix of 64 random bits from the system's random source.
std::string random_name(const std::string& base, const char* tag) {
  std::random_device source;
  const uint64_t bits = (static_cast<uint64_t>(source()) << 32) ^ source();
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".%s%016llx", tag, static_cast<unsigned long long>(bits));
  return base + suffix;
}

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
  struct stat st {};
  const bool keep_mode = ::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = random_name(target_, "tmp");
    fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      path_ = std::move(candidate);
      // The target's own permissions carry over to the file that replaces it.
      if (keep_mode && ::fchmod(fd_, st.st_mode & 07777) != 0) fail(errno);
      return;
    }
    if (errno != EEXIST) throw_file_error(errno, target_, "write");
  }
  throw_file_error(EEXIST, target_, "write");
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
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
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) fail(errno);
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
