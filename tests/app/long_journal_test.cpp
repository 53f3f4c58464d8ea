// A file at a checkpoint's journal path that is the user's own but larger
// than any replacement of the checkpoint writes (one unpacked from an
// archive, a sparse file of gigabytes, a journal of many well-formed
// records): it is not trusted, and what tells so is its length, read up to
// the bound and no further. A compile leaves it alone with one warning and
// reads the checkpoint as it is; a rebuild refuses with one error. Neither
// reads it whole (the test fails on a time limit only when one hangs).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checkpoint_folder.h"
#include "test_helper.h"

namespace {

using qtest_app::record;
const std::string& kMagic = qtest_app::kJournalMagic;

off_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(LongJournal, AJournalLargerThanAReplacementWritesIsNotTrusted) {
  // 200,000 records naming the index's new file: each makes sense, and a
  // reader that read them all would take seconds.
  std::string many = kMagic;
  const std::string one = record('N', "wt.index.tmp0123456789abcdef", "wt.index");
  many.reserve(many.size() + 200000 * one.size());
  for (int i = 0; i < 200000; ++i) many += one;
  struct Case {
    const char* what;
    const std::string* records;  // the journal's bytes; none: its first line, then 4 GiB of zeros
  } cases[] = {{"a sparse file of 4 GiB", nullptr}, {"200,000 well-formed records", &many}};
  for (const Case& c : cases) {
    for (const bool rebuild : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (rebuild ? ", rebuild" : ", compile"));
      qtest::TempDir dir;
      qtest_app::checkpoint_folder(dir);
      const std::string journal = dir.file("wt.journal");
      qtest::write_file(journal, c.records != nullptr ? *c.records : kMagic);
      if (c.records == nullptr) {
        ASSERT_EQ(::truncate(journal.c_str(), off_t{4} << 30), 0);
      }
      ASSERT_EQ(::chmod(journal.c_str(), 0600), 0);
      const off_t journal_size = size_of(journal);
      const std::string index = qtest::read_file(dir.file("wt.index"));

      qtest::RunOptions options;
      options.timeout_seconds = 120;
      const qtest::RunResult r = qtest::run_program(
          qtest::bin_dir() + "/quarlix",
          rebuild ? std::vector<std::string>{"rebuild", "rebuild.yaml"} : std::vector<std::string>{"compile", "net.yaml"},
          dir.path(), options);
      const std::string printed = qtest::without_progress_dots(r.out) + r.err;
      ASSERT_FALSE(r.timed_out);
      if (rebuild) {
        EXPECT_EQ(r.status, 1) << printed;
        EXPECT_EQ(qtest_app::lines_with(printed, "[ERROR]"),
                  std::vector<std::string>{"[ERROR] can't use the journal wt.journal: it is larger than a replacement "
                                           "of its files writes; remove it once no other program is replacing the "
                                           "files beside it"})
            << printed;
        EXPECT_TRUE(qtest::read_file(dir.file("wt.index")) == index);
      } else {
        EXPECT_EQ(r.status, 0) << printed;
        EXPECT_NE(printed.find("Compile OK."), std::string::npos) << printed;
        EXPECT_EQ(qtest_app::lines_with(printed, "[WARNING]"),
                  std::vector<std::string>{"[WARNING] left the journal ./wt.journal alone: it is larger than a "
                                           "replacement of its files writes; checkpoint ./wt is read as it is "
                                           "(remove the journal once no other program is replacing it)"})
            << printed;
        EXPECT_TRUE(qtest::file_exists(dir.file("out.bin")));
      }
      EXPECT_EQ(size_of(journal), journal_size);  // left alone
      EXPECT_FALSE(qtest::file_exists(dir.file("wt.index.tmp0123456789abcdef")));
    }
  }
}

}  // namespace
