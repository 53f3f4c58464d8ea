// libsqueezer: the device's weight compression, as a compress-and-restore
// round trip on runs of 32-bit floats. C interface; every call takes one
// record whose buffers belong to the caller for the duration of the call.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct FloatCompressedContent {
  float* dest_addr;    // num values written here
  float* source_addr;  // num values read here
  int32_t num;
  int32_t exp_bits;    // exponent bits of the 16-bit format, 1..8 (5 = IEEE binary16)
};
static_assert(sizeof(FloatCompressedContent) == 24);
static_assert(offsetof(FloatCompressedContent, dest_addr) == 0);
static_assert(offsetof(FloatCompressedContent, source_addr) == 8);
static_assert(offsetof(FloatCompressedContent, num) == 16);
static_assert(offsetof(FloatCompressedContent, exp_bits) == 20);

struct QuantCompressedContent {
  float* dest_addr;
  float* source_addr;
  int32_t num;
  int32_t compress_bits;  // 2..16
  char* compress_type;    // curve name, terminated by a zero byte
};
static_assert(sizeof(QuantCompressedContent) == 32);
static_assert(offsetof(QuantCompressedContent, dest_addr) == 0);
static_assert(offsetof(QuantCompressedContent, source_addr) == 8);
static_assert(offsetof(QuantCompressedContent, num) == 16);
static_assert(offsetof(QuantCompressedContent, compress_bits) == 20);
static_assert(offsetof(QuantCompressedContent, compress_type) == 24);

// Results: 0 success; otherwise nothing was written to the destination.
enum SqueezerResult : int32_t {
  SQUEEZER_OK = 0,
  SQUEEZER_BAD_RECORD = -1,   // null record, negative num, or null buffer with num > 0
  SQUEEZER_BAD_BITS = -2,     // exp_bits / compress_bits out of range
  SQUEEZER_BAD_CURVE = -3,    // unknown or missing curve name
  SQUEEZER_NOT_FINITE = -4,   // a source value is NaN or infinite (quantisation only)
};

int32_t FloatCompress(FloatCompressedContent* content);
int32_t QuantCompress(QuantCompressedContent* content);

}  // extern "C"
