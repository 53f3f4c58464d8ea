#include <gtest/gtest.h>

#include <string>

#include "quarlix/core/crc32c.h"

namespace crc = quarlix::crc32c;

// Standard CRC-32C check values (RFC 3720 appendix B.4 and the usual "123456789").
TEST(Crc32c, KnownValues) {
  std::string ascending(32, '\0'), descending(32, '\0');
  for (int i = 0; i < 32; ++i) {
    ascending[i] = static_cast<char>(i);
    descending[i] = static_cast<char>(31 - i);
  }
  const struct {
    std::string data;
    uint32_t crc;
  } cases[] = {
      {"", 0x00000000u},
      {"123456789", 0xe3069283u},
      {std::string(32, '\0'), 0x8a9136aau},
      {std::string(32, '\xff'), 0x62a8ab43u},
      {ascending, 0x46dd794eu},
      {descending, 0x113fdb5cu},
  };
  for (const auto& c : cases) EXPECT_EQ(crc::value(c.data), c.crc) << c.data.size() << " bytes";
}

TEST(Crc32c, ExtendEqualsWholeAtEverySplit) {
  std::string data = "The quick brown fox jumps over the lazy dog, twice over.";
  for (size_t cut = 0; cut <= data.size(); ++cut) {
    uint32_t part = crc::extend(crc::value(data.data(), cut), data.data() + cut, data.size() - cut);
    EXPECT_EQ(part, crc::value(data)) << "cut at " << cut;
  }
}

// The table form (used where the processor has no CRC instruction) and the
// form in use agree at every length and alignment, the tails of fewer than
// eight bytes included.
TEST(Crc32c, TableFormAgreesAtEveryLengthAndOffset) {
  std::string data(4096 + 8, '\0');
  uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t n : {0, 1, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 4096}) {
      const char* p = data.data() + offset;
      EXPECT_EQ(crc::extend(0x1234567u, p, n), crc::extend_portable(0x1234567u, p, n)) << offset << " " << n;
      EXPECT_EQ(crc::value(p, n), crc::extend_portable(0, p, n)) << offset << " " << n;
    }
  }
}

// The stored (masked) form, with the values TensorFlow's files carry.
TEST(Crc32c, Mask) {
  EXPECT_EQ(crc::mask(0xe3069283u), 0xc78ab0e5u);
  // An empty table block plus its type byte 0, as in every index file.
  const char empty_block[] = {0, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(crc::mask(crc::value(empty_block, sizeof empty_block)), 0xb0a1f2c0u);
  for (uint32_t v : {0u, 1u, 0x80000000u, 0xffffffffu, 0x28c0c9b1u}) {
    EXPECT_EQ(crc::unmask(crc::mask(v)), v);
    EXPECT_NE(crc::mask(v), v);
  }
}
