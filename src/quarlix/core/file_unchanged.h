// Proof that a file read in parts or through a mapping is the file that was
// opened, unchanged while it was read. A file written over in place (or cut
// and written again) while it is read would otherwise give a mix of two
// versions that parses as neither: its first part from one, the rest from
// the other.
//
// The proof is the file's identity (device and inode), size, modification
// and change times, taken from the open file before its first byte is read
// and compared after its last. A write or a truncation moves both times on;
// a program that sets the modification time back (rsync -t, cp -p, touch)
// still moves the change time, which no program can set. The change time
// also moves when a link to the file is made or removed (a file renamed
// over it, a rebuild's backup link): that leaves what was read whole, so a
// new change time with the same size and modification time and another
// link count is no change. A write shows only if its change time differs
// from the one seen: file systems stamp with the clock's coarse tick (a few
// milliseconds; whole seconds on some), and a write in the same tick as the
// change before it would keep the time. So a file whose change time is not
// yet behind the clock by more than a tick is waited on until it is, and
// looked at again (take_state).
//
// What it can't prove: a write made together with a change of the link
// count and a reset modification time, a write whose time stamp comes from a clock behind
// ours (another host's, on a network file system; a clock set back), a
// write through another program's shared mapping of pages it made dirty
// before the first look (the kernel stamps such pages when it first makes
// them dirty), and writes a network file system's cached attributes don't
// show yet.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "quarlix/core/file_read.h"

namespace quarlix::files {

// The open file at one moment: which file it is, its size, link count,
// modification and change times.
struct FileState {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  nlink_t links = 0;
  timespec mtime{};
  timespec ctime{};
};

// The state of the open file at `fd`, taken so that any write after it
// changes it: a file changed within the last tick of the clock that stamps
// it is waited on (about 20 ms; 2 s where the file system keeps whole
// seconds) and looked at again. False when fstat fails or the file is
// still being changed after some tries. Without `settle` the state is taken
// as it is, with no wait: for a file this process made new (O_EXCL) and
// wrote itself, whose last change is its own.
bool take_state(int fd, FileState* state, bool settle = true);

// Whether the open file at `fd` still holds what it held in `state`: the
// same file, size and times, or only a new change time and another link
// count.
bool unchanged(int fd, const FileState& state);

// The weaker proof for a file whose every part read is checked against a
// check value of its own (a checkpoint's data file): the same file, size
// and modification time. A new change time alone (links made and removed
// again, a rebuild's backup) is no change here; a write that sets the
// modification time back is left to the check values.
bool unchanged_data(int fd, const FileState& state);

// read_regular_fd, proven: `*changed` says whether the file changed (or
// kept changing) while it was read, in which case what `out` holds is not
// the file.
ReadResult read_unchanged_fd(int fd, std::string& out, bool* changed, int64_t max_bytes = kMaxInputBytes);

// read_regular_file, proven: `*changed` says whether the file changed (or
// kept changing) while it was read, in which case what `out` holds is not
// the file.
ReadResult read_unchanged_file(const std::string& path, std::string& out, bool* changed,
                               int64_t max_bytes = kMaxInputBytes, bool nofollow = false);

}  // namespace quarlix::files
