// ContentBytes::of_file: every byte of the file, whatever its size and
// however the file is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// The resident bytes of this process's mapping that holds `addr`, from
// /proc/self/smaps; -1 when no mapping holds it.
int64_t resident_of_mapping_at(const void* addr) {
  std::ifstream smaps("/proc/self/smaps");
  const auto where = reinterpret_cast<std::uintptr_t>(addr);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-') {
      inside = from <= where && where < to;
    } else if (inside && line.rfind("Rss:", 0) == 0) {
      int64_t kb = -1;
      std::istringstream(line.substr(4)) >> kb;
      return kb * 1024;
    }
  }
  return -1;
}

// The pieces `c` passes on with pieces of `piece` bytes.
std::vector<std::string> pieces_of(const ContentBytes& c, std::size_t piece) {
  std::vector<std::string> out;
  c.in_pieces(piece, [&out](std::string_view p) { out.emplace_back(p); });
  return out;
}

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

TEST(ContentBytes, EveryByteIsPassedOnInPiecesAndStaysReadable) {
  // Held in memory, read from a small file, mapped from a large one: the
  // pieces join to the bytes, each is whole but the last, and the content
  // still reads the same afterwards (a mapping's pages given back are read
  // again from the file, which is gone by then).
  constexpr std::size_t kLarge = (std::size_t{33} << 20) + 12345;
  const std::string large = pattern(kLarge);
  TempDir dir;
  write_file(dir.file("small"), large.substr(0, 100003));
  write_file(dir.file("large"), large);
  struct Case {
    const char* what;
    ContentBytes content;
    std::size_t size;
  };
  Case cases[] = {
      {"in memory", ContentBytes(large.substr(0, 25)), 25},
      {"empty", ContentBytes(std::string()), 0},
      {"small file", ContentBytes::of_file(dir.file("small")), 100003},
      {"large file", ContentBytes::of_file(dir.file("large")), kLarge},
  };
  ::unlink(dir.file("large").c_str());
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{7}, kLarge + 1}) {
      if (piece < 1000 && c.size > 1000) continue;
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      const std::vector<std::string> got = pieces_of(c.content, piece);
      std::string joined;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(i + 1 == got.size() ? !got[i].empty() && got[i].size() <= piece : got[i].size() == piece);
        joined += got[i];
      }
      EXPECT_EQ(joined.size(), c.size);
      EXPECT_TRUE(joined == std::string_view(large).substr(0, c.size));
      EXPECT_TRUE(bytes_of(c.content) == std::string_view(large).substr(0, c.size));
    }
  }
  EXPECT_THROW(cases[0].content.in_pieces(0, [](std::string_view) {}), Error);
}

TEST(ContentBytes, ALargeFilePassedOnIsNeverResidentWhole) {
  // Written out, a large content would otherwise end up in memory whole,
  // beside everything else the compile holds at its end.
  constexpr std::size_t kLarge = std::size_t{40} << 20, kPiece = std::size_t{4} << 20;
  TempDir dir;
  const std::string bytes = pattern(kLarge);
  write_file(dir.file("large"), bytes);
  const ContentBytes c = ContentBytes::of_file(dir.file("large"));
  ASSERT_EQ(c.size(), kLarge);
  int64_t most = 0;
  std::size_t at = 0;
  bool same = true;
  c.in_pieces(kPiece, [&](std::string_view piece) {
    same = same && piece == std::string_view(bytes).substr(at, piece.size());
    at += piece.size();
    most = std::max(most, resident_of_mapping_at(c.data()));
  });
  EXPECT_TRUE(same);
  EXPECT_EQ(at, kLarge);
  // The piece being passed on, and what the system maps around a read.
  EXPECT_GT(most, 0);
  EXPECT_LE(most, static_cast<int64_t>(kPiece + (std::size_t{1} << 20)));
  EXPECT_LE(resident_of_mapping_at(c.data()), int64_t{1} << 20);
  EXPECT_TRUE(bytes_of(c) == bytes);
}
