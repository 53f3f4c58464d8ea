// Reading input files whole: the configuration, the model, the graph file and
// the rebuild settings. Only a regular file is read, and only one that its
// reader can take: a device such as /dev/zero would be read until memory
// runs out, a FIFO without a writer would block for ever, and a file of
// more than 2 GiB is more than protobuf or the YAML reader can hold.
#pragma once

#include <climits>
#include <cstdint>
#include <string>

namespace quarlix::files {

// The largest input the readers take: protobuf parses at most INT_MAX bytes
// and the YAML reader counts its positions in int.
inline constexpr int64_t kMaxInputBytes = INT_MAX;

enum class ReadStatus {
  Ok,
  CantOpen,    // open(2) failed (missing, not permitted, a link with `nofollow`, ...)
  NotRegular,  // a directory, a device, a FIFO, a socket
  TooLarge,    // more than `max_bytes`
  ReadFailed,  // read(2) failed
};

struct ReadResult {
  ReadStatus status = ReadStatus::Ok;
  int err = 0;  // errno of CantOpen and ReadFailed
  // Why the file was not read, in a few words ("not a regular file",
  // "No such file or directory", ...); empty when it was.
  std::string reason() const;
};

// Reads the file at `path` whole into `out`. The file is opened without
// blocking (O_NONBLOCK, so a FIFO's open returns at once) and without
// becoming a controlling terminal, and its kind and size are looked at
// (fstat) before a byte is read: anything but a regular file is refused, and
// so is a file of more than `max_bytes` bytes (also one that grows beyond it
// while it is read). With `nofollow`, a symbolic link at `path` is refused.
// Failing to get memory for the content throws std::bad_alloc.
ReadResult read_regular_file(const std::string& path, std::string& out, int64_t max_bytes = kMaxInputBytes,
                             bool nofollow = false);

// The same for a file already open for reading at `fd` (which stays open),
// read from its current offset; CantOpen is never the result.
ReadResult read_regular_fd(int fd, std::string& out, int64_t max_bytes = kMaxInputBytes);

// Whether `a` and `b` both name an existing file and it is the same one (the
// same device and inode, whatever links and ".." lead there).
bool same_file(const std::string& a, const std::string& b);

}  // namespace quarlix::files
