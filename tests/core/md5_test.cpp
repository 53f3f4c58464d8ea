#include "quarlix/core/md5.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

using quarlix::md5_hex;

namespace {
// n bytes that run through every byte value (the high ones included).
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return s;
}
}  // namespace

TEST(Md5, Rfc1321TestSuite) {
  struct Case {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) EXPECT_EQ(md5_hex(c.text), c.digest) << '"' << c.text << '"';
}

// The lengths around the block size and the 56-byte padding limit, where
// the length goes into the last block or into one of its own; a long one of
// many blocks. Digests as md5sum gives them.
TEST(Md5, PaddingAtEveryBlockBoundary) {
  struct Case {
    std::size_t size;
    const char* digest;
  } cases[] = {
      {1, "8666683506aacd900bbd5a74ac4edf68"},      {55, "52c0e574e1198de5fe3f8f11440dcb1b"},
      {56, "46c9907fc908ee68b1e7b8e71286a518"},     {57, "1c805dd236c35cab25fcb1bc73802c51"},
      {63, "a62f6d59e837867693f042f5b8f5a236"},     {64, "7160b8fb5e9e4023d549c3971fbaeead"},
      {65, "70bd662e7aefbda85a0f7244167b7897"},     {119, "e84905d4214f4d1ca56c2cdcc152b143"},
      {120, "e3eb5a6c8669ea01a8c185b8abc8a5dc"},    {127, "acce2474d6cc8302120d09c818d17ef7"},
      {128, "10b2da1a82f16d99a81a7203fe9f02cb"},    {129, "03fefbbcebe2959cf2270241aafe0250"},
      {1000, "10046f077f2082ac19676b8079f1cb1a"},   {100000, "59f08777fcd1aa2b8e0c8f892cfaae09"},
  };
  for (const Case& c : cases) EXPECT_EQ(md5_hex(pattern(c.size)), c.digest) << c.size << " bytes";
}
