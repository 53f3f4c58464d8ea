// Replacing files whole: a new file is written beside its target under a
// name nobody can guess or have made first, and moved over the target only
// when it is complete. A failure leaves the target as it was and no new file.
//
// Only a regular file (or nothing) at the target is replaced so. A target
// that is not one of this program's files to replace is written into
// directly, as opening it for writing does, and is never renamed over,
// removed or given a file beside it: a character device (/dev/null, a
// terminal), a FIFO that a program reads, and any file reached through a
// link in a folder of proc, in any mount of it (a process's open file, such
// as /dev/stdout; when that is this process's own standard output or error,
// the bytes go through the stream itself, in order with what is printed
// there). A block device (a disk), a socket, a FIFO that nobody reads and a
// standard stream that was closed when the program started are refused.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "quarlix/core/errors.h"

namespace quarlix::files {

// A failed system call on a file: `err` is its errno, `path` the file the
// caller asked about (the target, not a temporary name).
class FileError : public Error {
 public:
  FileError(int err, std::string path, const std::string& text)
      : Error(text), err_(err), path_(std::move(path)) {}
  int err() const { return err_; }
  const std::string& path() const { return path_; }

 private:
  int err_;
  std::string path_;
};

// `base` + "." + `tag` + 16 random hexadecimal digits, in the folder of
// `base`; when that name would be too long for the folder, the last part of
// `base` is shortened to make room.
std::string random_name(const std::string& base, const char* tag);
// random_name less its random digits; and whether `name` is one of the names
// random_name(base, tag) gives.
inline constexpr std::size_t kCompanionDigits = 16;
std::string companion_stem(const std::string& base, const char* tag);
bool is_companion(const std::string& name, const std::string& base, const char* tag);

// A new file beside `target` ("<target>.tmp<random hex>", see random_name),
// created with O_EXCL|O_NOFOLLOW, mode 0666 less the umask, or the permission
// bits (0777) of the regular file at `target` when there is one. Removed on
// destruction unless moved into place, and when a stop signal ends the
// process (cleanup.h).
//
// A target written into directly (see the top of this file) gets no new
// file: the target itself is opened for writing (never created), direct()
// is true and replace_together leaves it where it is. A target of a kind
// that is refused throws Error (not FileError) with its one "[ERROR] ..."
// line.
class TempFile {
 public:
  explicit TempFile(std::string target);
  // The same under the name `path`, which must not exist yet (EEXIST); never
  // written into directly.
  TempFile(std::string target, std::string path);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& target() const { return target_; }
  const std::string& path() const { return path_; }
  // The target itself is written: there is nothing to move.
  bool direct() const { return direct_; }

  // Appends `bytes`; a failure closes and removes the file.
  void write(std::string_view bytes);
  // Flushes the contents to the disk and closes the file; a failure removes it.
  void finish();
  // Called once the file is under its target name: nothing to remove any more.
  void moved();

 private:
  // Creates `path`; false when something is there already.
  bool create(std::string path);
  // Opens the target when it is to be written into directly; false when it
  // is to be replaced whole.
  bool open_direct();
  // Writes through a copy of this process's own standard output or error
  // when `target` is the file behind it; false when it is not.
  bool write_through_own_stream(const struct stat& target);
  [[noreturn]] void fail(int err);
  void discard() noexcept;

  std::string target_;
  std::string path_;
  int fd_ = -1;
  bool direct_ = false;
};

// A standard stream this process found closed when it started. The program
// keeps such a stream open on /dev/null (so that its number is not handed to
// the next file opened), and nothing ever reads what goes there: it is no
// target. note_closed_at_start(fd) records one (0, 1 or 2); closed_at_start
// tells whether `fd` is one.
void note_closed_at_start(int fd);
bool closed_at_start(int fd);

// The refusal of a target that is a standard stream closed at start; its
// text is the one line "[ERROR] can't write PATH: it is the program's
// standard output, which was closed when it started" (input, error).
class ClosedStreamTarget : public Error {
 public:
  using Error::Error;
};

// Throws ClosedStreamTarget when `target` reaches a standard stream closed
// at start through this process's descriptors (/dev/stdout, /dev/fd/1,
// /proc/self/fd/1, a link to one of them, the same entry in another mount
// of proc), the way walked link by link as the kernel walks it. The same
// file named otherwise (/dev/null itself) is an ordinary target.
void refuse_closed_stream(const std::string& target);

// Whether the file at `target` (links followed) exists and is no regular
// file or folder, or is reached through a link in a folder of proc (any
// mount of it): a file that is written into directly, or refused, instead
// of replaced whole.
bool written_in_place(const std::string& target);

// Writes `bytes` as a new file that replaces `target` in one step.
void replace_whole(const std::string& target, std::string_view bytes);

// Moves each finished file over its target, in order, all or none: an
// existing target is kept under a backup name until every move has been made;
// when a move fails, the targets already moved get their old files back (or
// are removed when they had none) and the failure is thrown. Files that were
// not moved stay where they are for their owner to remove.
void replace_together(const std::vector<TempFile*>& files);

}  // namespace quarlix::files
