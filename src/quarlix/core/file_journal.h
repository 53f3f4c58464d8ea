// Files replaced together through a journal, so that an interruption at any
// moment (a crash, kill -9, a power cut) never leaves a mix of old and new
// files for good: every step is written to the journal, a file beside the
// targets, before it is taken. The next JournaledReplace or recover() through
// the same journal finishes a replacement that was committed and undoes one
// that was not, and removes what the interrupted run left.
//
// Steps of a replacement:
//   1. the journal is made (or an old one recovered) and locked (flock);
//   2. each new file is listed, then made under an unpredictable name beside
//      its target and written;
//   3. commit: the new files are flushed to the disk; each existing target
//      is listed and hard-linked to a backup name; a commit record is
//      written; each new file is moved over its target, in order; the
//      backups and the journal are removed.
// A failed move in step 3 writes an abort record and puts the old files back.
// Recovery of a journal with a commit record moves the new files that are
// still there over their targets; of one without, or with an abort record, it
// removes the new files and puts back any old file moved away.
//
// A journal found at its path is acted on only when it is one this user's
// own program could have written: a regular file owned by the user running
// the program, writable by nobody else, whose every record names only the
// files a replacement through it makes (the targets it is made for, and
// their new and backup companions, see random_name). Any other file there
// (another user's, a link, a FIFO, one naming other files) is never obeyed
// and never locked: recovery leaves it alone and says why, and a new
// replacement refuses to start. Opening it never blocks. A journal is
// bounded by the files its replacement makes: one larger than a replacement
// of `most_files` files writes is not trusted, and its records are read with
// that bound (never the whole file first).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarlix/core/file_replace.h"

namespace quarlix::files {

// The names (in the journal's folder) of the files a replacement through a
// journal may replace.
using Targets = std::function<bool(std::string_view name)>;

class JournaledReplace {
 public:
  // `journal`: the journal's path; every target lies in its folder and is
  // one of `targets`, and at most `most_files` of them are added. Waits
  // while another process replaces through the same journal, then recovers
  // what an interrupted one left there; throws FileError when a file is
  // there that is not a journal to be trusted.
  JournaledReplace(std::string journal, Targets targets, std::size_t most_files);
  // Without commit(): removes the new files and the journal.
  ~JournaledReplace();
  JournaledReplace(const JournaledReplace&) = delete;
  JournaledReplace& operator=(const JournaledReplace&) = delete;

  // A new file that is to replace `target` (a file in the journal's folder),
  // listed in the journal before it is made. The file is the caller's to
  // write; commit() finishes it. A target that is there and is no regular
  // file or folder (a device, a FIFO; see written_in_place) is refused:
  // throws FileError, and nothing is written.
  TempFile& add(const std::string& target);

  // Replaces the targets with the new files, in the order they were added,
  // all or none: a failure puts the old files back and throws.
  void commit();

 private:
  void append(char kind, const std::string& a, const std::string& b);
  // Lists and makes a backup of the existing `target`; returns its path.
  std::string back_up(const std::string& target);
  // Puts the old files back and removes the new ones and the journal; after
  // the commit record only once an abort record is written (else the journal
  // stays, to be finished by the next recovery). Hold a cleanup::Lock.
  void undo(bool committed) noexcept;
  void discard() noexcept;

  std::string journal_;
  std::string dir_;  // the folder, "" or ending in '/'
  Targets targets_;
  std::size_t most_files_;
  std::size_t bound_;  // the journal's most bytes (journal_bound)
  int fd_ = -1;
  bool owned_ = false;  // the journal is ours to remove
  std::vector<std::unique_ptr<TempFile>> files_;
};

struct Recovery {
  enum Kind {
    None,       // no journal there
    Done,       // finished or undone, and the journal removed
    Kept,       // the targets are whole, but the journal could not be
                // removed (a read-only folder)
    LeftAlone,  // not a journal to be trusted: nothing done
  };
  Kind kind = None;
  std::string why;  // LeftAlone: why, in a few words
  // Kept and LeftAlone: the file left at the journal's path.
  dev_t dev = 0;
  ino_t ino = 0;
};

// Finishes or undoes what an interrupted replacement of at most `most_files`
// of `targets` left at `journal`. Waits while another process replaces
// through it. Throws FileError when a committed replacement can't be
// finished, or an old file put back (the targets may then be a mix of old
// and new files).
Recovery recover(const std::string& journal, const Targets& targets, std::size_t most_files);

// Whether nothing at `path` has changed since `r` was returned: no file is
// there, or the very file that `r` kept or left alone.
bool unchanged_since(const std::string& path, const Recovery& r);

}  // namespace quarlix::files
