#include "quarlix/core/file_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "quarlix/core/cleanup.h"
#include "quarlix/core/crc32c.h"

namespace quarlix::files {

namespace {

// The journal: this line, then records, each
//   kind (1 byte) | length of a (u32 LE) | a | length of b (u32 LE) | b |
//   masked CRC-32C of everything before it in the record (u32 LE)
// with names relative to the journal's folder:
//   'N' a new file:   a = its name, b = its target
//   'X' not ours:     a = a listed new file's name that could not be made
//   'B' a backup:     a = a target, b = the backup's name, "" when the target
//                     did not exist (the last record of a target counts)
//   'C' committed,  'A' aborted after committing (a and b empty)
// A record cut short or damaged ends the journal: it was never synced. Every
// name is one of the journal's targets or a companion of one (random_name:
// "tmp" for a new file, "old" for a backup); a whole record that names any
// other file, or makes no sense, was not written by a replacement through
// this journal, and the journal is not acted on.
constexpr std::string_view kMagic = "quarlix replace journal 1\n";

struct Plan {
  struct New {
    std::string tmp, target;
  };
  std::vector<New> news;
  std::vector<std::pair<std::string, std::string>> backups;  // target, backup
  bool committed = false;
  bool aborted = false;

  const std::string* backup_of(const std::string& target) const {
    for (auto it = backups.rbegin(); it != backups.rend(); ++it)
      if (it->first == target) return &it->second;
    return nullptr;
  }
  // Each target once, with the backup its last record names.
  std::vector<std::pair<std::string, std::string>> last_backups() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& record : backups) {
      const std::string& target = record.first;
      if (std::none_of(out.begin(), out.end(), [&](const auto& o) { return o.first == target; }))
        out.emplace_back(target, *backup_of(target));
    }
    return out;
  }
};

bool valid_name(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

// What the records of a journal may name: the targets of its replacements
// and their companions (random_name) in its folder.
struct Names {
  const std::string& dir;
  const Targets& targets;

  bool target(const std::string& name) const { return valid_name(name) && targets(name); }
  // `name` is a companion of the target `of`, made with `tag`.
  bool companion(const std::string& name, const std::string& of, const char* tag) const {
    return valid_name(name) && is_companion(dir + name, dir + of, tag);
  }
};

// Applies one record to `plan`; false for a record that makes no sense or
// names a file no replacement through the journal makes.
bool note(Plan* plan, const Names& names, char kind, const std::string& a, const std::string& b) {
  switch (kind) {
    case 'N':
      if (!names.target(b) || !names.companion(a, b, "tmp")) return false;
      plan->news.push_back({a, b});
      return true;
    case 'X': {
      // Written right after the 'N' record of the name that could not be made.
      const auto listed = std::find_if(plan->news.begin(), plan->news.end(),
                                       [&](const Plan::New& n) { return n.tmp == a; });
      if (listed == plan->news.end() || !b.empty()) return false;
      plan->news.erase(listed);
      return true;
    }
    case 'B':
      if (!names.target(a) || !(b.empty() || names.companion(b, a, "old"))) return false;
      plan->backups.emplace_back(a, b);
      return true;
    case 'C':
    case 'A':
      if (!a.empty() || !b.empty()) return false;
      (kind == 'C' ? plan->committed : plan->aborted) = true;
      return true;
    default:
      return false;
  }
}

void put_u32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool get_u32(std::string_view bytes, std::size_t* pos, uint32_t* v) {
  if (bytes.size() - *pos < 4) return false;
  *v = 0;
  for (int i = 0; i < 4; ++i)
    *v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[*pos + static_cast<std::size_t>(i)])) << (8 * i);
  *pos += 4;
  return true;
}

std::string encode(char kind, const std::string& a, const std::string& b) {
  std::string r(1, kind);
  put_u32(&r, static_cast<uint32_t>(a.size()));
  r += a;
  put_u32(&r, static_cast<uint32_t>(b.size()));
  r += b;
  put_u32(&r, crc32c::mask(crc32c::value(r)));
  return r;
}

// Reads the records of `bytes` into `plan`; returns why they are not to be
// acted on ("" when they are).
std::string parse(std::string_view bytes, const Names& names, Plan* plan) {
  const char* const not_ours = "it is not a replace journal";
  if (bytes.size() < kMagic.size()) return kMagic.substr(0, bytes.size()) == bytes ? "" : not_ours;
  if (bytes.substr(0, kMagic.size()) != kMagic) return not_ours;
  std::size_t pos = kMagic.size();
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    const char kind = bytes[pos++];
    std::string parts[2];
    bool whole = true;
    for (std::string& part : parts) {
      uint32_t len = 0;
      if (!get_u32(bytes, &pos, &len) || bytes.size() - pos < len) {
        whole = false;
        break;
      }
      part.assign(bytes.substr(pos, len));
      pos += len;
    }
    const std::size_t end = pos;
    uint32_t stored = 0;
    // A record cut short or damaged ends the journal: it was never synced.
    if (!whole || !get_u32(bytes, &pos, &stored) ||
        crc32c::unmask(stored) != crc32c::value(bytes.data() + start, end - start))
      break;
    // A whole record was written as it reads: one that makes no sense was
    // not written by a replacement of these files.
    if (!note(plan, names, kind, parts[0], parts[1])) return "it names files that are not the ones it may replace";
  }
  return "";
}

[[noreturn]] void throw_file_error(int err, const std::string& path, const char* action) {
  throw FileError(err, path, std::string("[ERROR] can't ") + action + " " + path + ": " + std::strerror(err));
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// `a` and `b` are links to one file.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

void sync_dir(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string dir_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Takes the steps that leave the targets whole: with a commit record (and no
// abort record) the remaining new files are moved over their targets; else
// the new files go and every old file is put back. Each step can be taken
// again after an interruption.
void settle(const std::string& dir, const Plan& plan) {
  if (plan.committed && !plan.aborted) {
    for (const Plan::New& n : plan.news) {
      if (!exists(dir + n.tmp)) continue;  // moved already
      if (::rename((dir + n.tmp).c_str(), (dir + n.target).c_str()) != 0)
        throw_file_error(errno, dir + n.target, "finish replacing");
      test_points::commit_step();
    }
    sync_dir(dir);
    for (const auto& [target, backup] : plan.last_backups()) {
      if (backup.empty() || !exists(dir + backup)) continue;
      ::unlink((dir + backup).c_str());
      test_points::commit_step();
    }
    return;
  }
  for (const Plan::New& n : plan.news) {
    if (exists(dir + n.tmp)) {
      ::unlink((dir + n.tmp).c_str());
      test_points::commit_step();
    } else if (plan.committed) {
      // Moved over a target that did not exist before: remove it again.
      const std::string* backup = plan.backup_of(n.target);
      if (backup != nullptr && backup->empty() && exists(dir + n.target)) {
        ::unlink((dir + n.target).c_str());
        test_points::commit_step();
      }
    }
  }
  for (const auto& [target, backup] : plan.last_backups()) {
    if (backup.empty() || !exists(dir + backup)) continue;
    // A backup that is a link to the target's own file (the replacement
    // never got to move it) needs no move: also not in a read-only folder.
    if (!same_file(dir + backup, dir + target) && ::rename((dir + backup).c_str(), (dir + target).c_str()) != 0)
      throw_file_error(errno, dir + target, "restore");
    ::unlink((dir + backup).c_str());
    test_points::commit_step();
  }
  sync_dir(dir);
}

// The length of a record naming `a` and `b`.
constexpr std::size_t record_size(std::size_t a, std::size_t b) { return 1 + 4 + a + 4 + b + 4; }

// The most a replacement of at most `files` files writes to its journal: per
// file its 'N' record, an 'X' and a second 'N' after a name that was taken,
// and two 'B' records (the second after a taken backup name), each naming
// file names of at most NAME_MAX bytes; then the 'C' and 'A' records.
std::size_t journal_bound(std::size_t files) {
  constexpr std::size_t kRecordsPerFile = 5;
  constexpr std::size_t kName = 255;
  return kMagic.size() + files * kRecordsPerFile * record_size(kName, kName) + 2 * record_size(0, 0);
}

const char kTooLarge[] = "it is larger than a replacement of its files writes";

// The journal's bytes, from its start; at most `bound` + 1 of them, so that
// one that holds more than `bound` is known by its length without being
// read whole.
std::string read_bounded(int fd, const std::string& path, std::size_t bound) {
  std::string out(bound + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_file_error(errno, path, "read");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Reads the records of the journal open at `fd` into `plan`; returns why
// they are not to be acted on ("" when they are).
std::string read_records(int fd, const std::string& path, const Names& names, std::size_t files, Plan* plan) {
  const std::size_t bound = journal_bound(files);
  const std::string bytes = read_bounded(fd, path, bound);
  if (bytes.size() > bound) return kTooLarge;
  return parse(bytes, names, plan);
}

// A file at the journal's path that is not to be trusted.
struct Untrusted {
  std::string why;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Why the file of `st` is not a journal to be trusted; "" when it is one.
std::string distrust(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != ::geteuid()) return "it belongs to user " + std::to_string(st.st_uid) + ", not to this one";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others may write to it";
  return "";
}

[[noreturn]] void throw_untrusted(std::string why, const struct stat& st) {
  throw Untrusted{std::move(why), st.st_dev, st.st_ino};
}

// Opens the journal at `path` and locks it, waiting for another holder.
// Returns -1 when there is none and `create` is false; `*created` says
// whether this call made it (then it is listed for removal on a stop signal).
// Throws Untrusted, before locking it, for a file there that is not a
// journal to be trusted (distrust). Never blocks on opening: a FIFO is
// opened without waiting for a writer, and refused.
int open_locked(const std::string& path, bool create, bool* created) {
  constexpr int kFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  for (;;) {
    *created = false;
    int fd = -1;
    if (create) {
      cleanup::Lock lock;
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0600);
      if (fd >= 0) {
        *created = true;
        cleanup::add(path);
      } else if (errno != EEXIST) {
        throw_file_error(errno, path, "write");
      }
    }
    if (fd < 0) {
      fd = ::open(path.c_str(), (create ? O_RDWR : O_RDONLY) | kFlags);
      if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) {
          if (create) continue;
          return -1;
        }
        // A link, a socket, another user's file out of reach: its kind and
        // owner say why it is not opened.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) throw_file_error(err, path, "open");
        const std::string why = distrust(st);
        throw_untrusted(why.empty() ? std::string(std::strerror(err)) : why, st);
      }
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw_file_error(err, path, "open");
      }
      if (std::string why = distrust(st); !why.empty()) {
        ::close(fd);
        throw_untrusted(std::move(why), st);
      }
    }
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw_file_error(err, path, "lock");
    }
    // The holder before us may have finished and removed it meanwhile.
    struct stat held {}, now {};
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino)
      return fd;
    ::close(fd);
    if (*created) cleanup::drop(path);
  }
}

}  // namespace

Recovery recover(const std::string& journal, const Targets& targets, std::size_t most_files) {
  Recovery r;
  bool created = false;
  int fd = -1;
  try {
    fd = open_locked(journal, false, &created);
  } catch (const Untrusted& u) {
    r.kind = Recovery::LeftAlone;
    r.why = u.why;
    r.dev = u.dev;
    r.ino = u.ino;
    return r;
  }
  if (fd < 0) return r;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    r.dev = st.st_dev;
    r.ino = st.st_ino;
  }
  const std::string dir = dir_of(journal);
  Plan plan;
  r.why = read_records(fd, journal, Names{dir, targets}, most_files, &plan);
  if (!r.why.empty()) {
    r.kind = Recovery::LeftAlone;
    return r;
  }
  cleanup::Lock lock;
  settle(dir, plan);
  // In a read-only folder the journal stays, its targets whole.
  r.kind = ::unlink(journal.c_str()) == 0 ? Recovery::Done : Recovery::Kept;
  test_points::commit_step();
  sync_dir(dir);
  return r;
}

bool unchanged_since(const std::string& path, const Recovery& r) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return (r.kind == Recovery::Kept || r.kind == Recovery::LeftAlone) && st.st_dev == r.dev && st.st_ino == r.ino;
}

JournaledReplace::JournaledReplace(std::string journal, Targets targets, std::size_t most_files)
    : journal_(std::move(journal)),
      dir_(dir_of(journal_)),
      targets_(std::move(targets)),
      most_files_(most_files),
      bound_(journal_bound(most_files)) {
  const auto refuse = [this](const std::string& why) {
    throw FileError(EEXIST, journal_,
                    "[ERROR] can't use the journal " + journal_ + ": " + why +
                        "; remove it once no other program is replacing the files beside it");
  };
  bool created = false;
  try {
    fd_ = open_locked(journal_, true, &created);
  } catch (const Untrusted& u) {
    refuse(u.why);
  }
  owned_ = created;
  try {
    test_points::commit_step();
    if (!created) {
      Plan plan;
      if (std::string why = read_records(fd_, journal_, Names{dir_, targets_}, most_files_, &plan); !why.empty())
        refuse(why);
      cleanup::Lock lock;
      settle(dir_, plan);
      cleanup::add(journal_);
      owned_ = true;
    }
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, kMagic.data(), kMagic.size(), 0) != static_cast<ssize_t>(kMagic.size()) ||
        ::fdatasync(fd_) != 0)
      throw_file_error(errno, journal_, "write");
    test_points::commit_step();
  } catch (...) {
    discard();
    throw;
  }
}

JournaledReplace::~JournaledReplace() { discard(); }

void JournaledReplace::discard() noexcept {
  files_.clear();  // closes and removes the new files
  if (fd_ < 0) return;
  if (owned_) {
    cleanup::Lock lock;
    undo(false);
  }
  ::close(fd_);
  fd_ = -1;
}

void JournaledReplace::undo(bool committed) noexcept {
  try {
    // Without its abort record a committed journal is finished, never undone.
    if (committed) append('A', "", "");
    Plan plan;
    if (read_records(fd_, journal_, Names{dir_, targets_}, most_files_, &plan).empty()) settle(dir_, plan);
    ::unlink(journal_.c_str());
    test_points::commit_step();
    sync_dir(dir_);
  } catch (...) {
    // Kept for the next recovery.
  }
  cleanup::drop(journal_);
  owned_ = false;
}

void JournaledReplace::append(char kind, const std::string& a, const std::string& b) {
  const std::string record = encode(kind, a, b);
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  // A journal its readers would not trust (larger than journal_bound) is
  // never written; room for the commit and abort records stays.
  if (end >= 0 && kind != 'C' && kind != 'A' &&
      static_cast<std::size_t>(end) + record.size() + 2 * record_size(0, 0) > bound_)
    throw_file_error(EFBIG, journal_, "write");
  if (end < 0 || ::pwrite(fd_, record.data(), record.size(), end) != static_cast<ssize_t>(record.size()) ||
      ::fdatasync(fd_) != 0)
    throw_file_error(errno == 0 ? EIO : errno, journal_, "write");
  test_points::commit_step();
}

TempFile& JournaledReplace::add(const std::string& target) {
  // The journal names no other file: recovery would refuse it.
  if (dir_of(target) != dir_ || !valid_name(name_of(target)) || !targets_(name_of(target)))
    throw_file_error(EINVAL, target, "write");
  // Files replaced together are regular files: a device or a FIFO among them
  // could be neither moved aside nor given its old content back.
  if (written_in_place(target))
    throw FileError(EINVAL, target,
                    "[ERROR] can't write " + target + ": it is not a regular file, and files replaced together are "
                    "only ever regular files");
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string tmp = random_name(target, "tmp");
    append('N', name_of(tmp), name_of(target));
    try {
      files_.push_back(std::make_unique<TempFile>(target, tmp));
      test_points::commit_step();
      return *files_.back();
    } catch (const FileError& e) {
      append('X', name_of(tmp), "");
      if (e.err() != EEXIST) throw;
    }
  }
  throw_file_error(EEXIST, target, "write");
}

void JournaledReplace::commit() {
  if (fd_ < 0 || !owned_) throw_file_error(EBADF, journal_, "write");
  for (auto& f : files_) {
    f->finish();
    test_points::commit_step();
  }
  sync_dir(dir_);
  // From here a stop signal waits until the targets are whole again.
  cleanup::Lock lock;
  bool committed = false;
  try {
    std::vector<std::string> backups;
    for (auto& f : files_) {
      const std::string& target = f->target();
      struct stat st {};
      if (::lstat(target.c_str(), &st) != 0) {
        if (errno != ENOENT) throw_file_error(errno, target, "replace");
        append('B', name_of(target), "");
        continue;
      }
      if (S_ISDIR(st.st_mode)) continue;  // the move fails and is undone
      backups.push_back(back_up(target));
    }
    sync_dir(dir_);
    append('C', "", "");
    committed = true;
    for (auto& f : files_) {
      if (::rename(f->path().c_str(), f->target().c_str()) != 0) throw_file_error(errno, f->target(), "write");
      f->moved();
      test_points::commit_step();
    }
    sync_dir(dir_);
    for (const std::string& backup : backups) {
      ::unlink(backup.c_str());
      test_points::commit_step();
    }
  } catch (...) {
    undo(committed);
    throw;
  }
  files_.clear();
  ::unlink(journal_.c_str());
  cleanup::drop(journal_);
  owned_ = false;
  test_points::commit_step();
  sync_dir(dir_);
  ::close(fd_);
  fd_ = -1;
}

std::string JournaledReplace::back_up(const std::string& target) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string backup = random_name(target, "old");
    append('B', name_of(target), name_of(backup));
    if (::link(target.c_str(), backup.c_str()) != 0) {
      if (errno == EEXIST) continue;
      // A file system without hard links: the target itself moves aside.
      if ((errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) ||
          ::rename(target.c_str(), backup.c_str()) != 0)
        throw_file_error(errno, target, "replace");
    }
    test_points::commit_step();
    return backup;
  }
  throw_file_error(EEXIST, target, "replace");
}

}  // namespace quarlix::files
