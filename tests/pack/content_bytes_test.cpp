// ContentBytes::of_file: every byte of the file, whatever its size and
// however the file is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "pack_util.h"
#include "quarlix/core/errors.h"
#include "quarlix/pack/parcel.h"

using namespace quarlix;
using namespace qtest;

namespace {

// `n` bytes that differ from place to place, NUL bytes among them.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) % 256);
  return s;
}

std::string_view bytes_of(const ContentBytes& c) { return c; }

}  // namespace

TEST(ContentBytes, AFileIsReadWholeAtAnySize) {
  // Around the sizes where reading changes its steps: empty, one byte, the
  // read buffer's size, and past it by far.
  const std::size_t sizes[] = {0, 1, 4095, 65535, 65536, 65537, 200003};
  TempDir dir;
  for (const std::size_t n : sizes) {
    SCOPED_TRACE(n);
    const std::string path = dir.file("c" + std::to_string(n));
    const std::string bytes = pattern(n);
    write_file(path, bytes);
    const ContentBytes c = ContentBytes::of_file(path);
    EXPECT_EQ(c.size(), n);
    EXPECT_EQ(c.empty(), n == 0);
    EXPECT_TRUE(bytes_of(c) == bytes);
    // A copy holds the same bytes, and keeps them when the first goes.
    ContentBytes copy = c;
    {
      const ContentBytes gone = std::move(copy);
      EXPECT_TRUE(bytes_of(gone) == bytes);
    }
    EXPECT_TRUE(bytes_of(c) == bytes);
  }
}

TEST(ContentBytes, BytesBeyondTheSizeTheFileShowedAreKept) {
  // A pipe shows size 0 and then delivers its bytes: all of them are read.
  TempDir dir;
  const std::string path = dir.file("pipe");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const std::string bytes = pattern(150001);
  std::thread writer([&] {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t k = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (k <= 0) break;
      done += static_cast<std::size_t>(k);
    }
    ::close(fd);
  });
  const ContentBytes c = ContentBytes::of_file(path);
  writer.join();
  EXPECT_EQ(c.size(), bytes.size());
  EXPECT_TRUE(bytes_of(c) == bytes);
}

TEST(ContentBytes, AFileThatCannotBeOpenedIsNamedInTheError) {
  TempDir dir;
  write_file(dir.file("real"), "abc");
  ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir.file("missing"), "[Errno 2] No such file or directory: '" + dir.file("missing") + "'"},
      {dir.file("link"), "[Errno 40] Too many levels of symbolic links: '" + dir.file("link") + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      (void)ContentBytes::of_file(c.path);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}
