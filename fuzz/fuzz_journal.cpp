// Fuzz target: the replace journal's reader. The input is the content of the
// journal of checkpoint "wt", planted in a scratch folder that holds the
// checkpoint's files, their new and backup companions, and two files of the
// user's own. The journal is recovered as a compile's reader does and then as
// a rebuild's writer does. Whatever the journal says, the user's files stay
// as they were (else the target aborts: a finding), and the reader's
// refusals are quarlix errors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quarlix/core/file_journal.h"
#include "quarlix/tfcompat/checkpoint.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

// Every file a journal of "wt" may name, and the user's own.
const char* const kCheckpointFiles[] = {
    "wt.index",
    "wt.data-00000-of-00001",
    "checkpoint",
    "wt.index.tmp0123456789abcdef",
    "wt.index.old0123456789abcdef",
    "wt.data-00000-of-00001.tmp0123456789abcdef",
    "wt.data-00000-of-00001.old0123456789abcdef",
    "checkpoint.tmp0123456789abcdef",
};
const char* const kOwnFiles[] = {"results.csv", "notes.txt"};

bool write_file(const std::string& path, std::string_view bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

std::string read_file(const std::string& path) {
  std::string out;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// A fresh folder holding the files and the journal.
void plant(const std::string& dir, std::string_view journal) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directory(dir, ec);
  for (const char* name : kCheckpointFiles) write_file(dir + "/" + name, name, 0644);
  for (const char* name : kOwnFiles) write_file(dir + "/" + name, std::string("own ") + name, 0644);
  write_file(dir + "/wt.journal", journal, 0600);
}

void expect_own_files_kept(const std::string& dir) {
  for (const char* name : kOwnFiles)
    if (read_file(dir + "/" + name) != std::string("own ") + name) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace tf = quarlix::tfcompat;
  static const std::string dir = quarlix_fuzz::scratch_path("journal");
  const std::string prefix = dir + "/wt";
  const std::string_view journal(reinterpret_cast<const char*>(data), size);

  plant(dir, journal);
  try {
    (void)quarlix::files::recover(tf::journal_filename(prefix), tf::checkpoint_files(prefix),
                                  tf::kCheckpointFilesWritten);
  } catch (const quarlix::Error&) {
  }
  expect_own_files_kept(dir);

  plant(dir, journal);
  try {
    tf::CheckpointWriter writer(prefix);  // recovers, then abandons its own write
  } catch (const quarlix::Error&) {
  }
  expect_own_files_kept(dir);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
