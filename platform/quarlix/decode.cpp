/*
 * Decodes libquarlix's NPU command stream and op record stream into Command and OpRecord values,
 * and reads elements from the prepared CPU image. Both stream decoders walk the buffer record by
 * record. A header Reader bounded by the whole buffer reads a record's size, then a second Reader
 * bounded by that record's end reads the body, so no field is read from the next record. Words are
 * little-endian and built byte by byte. Every bound failure goes through malformed as a
 * std::runtime_error.
 */
#include "decode.h"

#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "format.h"

namespace qxfile {

namespace {

using namespace qxformat;

[[noreturn]] void malformed(const std::string& what) {
  throw std::runtime_error("malformed libquarlix file: " + what);
}

// A cursor over [pos, end) of a borrowed vector, which must outlive it. need compares n with end_
// - pos_ rather than pos_ + n with end_, so a huge n cannot wrap past the check.
class Reader {
 public:
  Reader(const std::vector<uint8_t>& b, size_t pos, size_t end) : b_(b), pos_(pos), end_(end) {}
  uint32_t u32() {
    need(4);
    uint32_t v = 0;
    // Little-endian on any host: bytes 01 02 03 04 give 0x04030201.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return v;
  }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  // The four bytes become float32 bits unchanged, so NaN payloads and signed zeros survive.
  float f32() { return std::bit_cast<float>(u32()); }
  std::vector<uint8_t> raw(size_t n) {
    need(n);
    std::vector<uint8_t> v(b_.begin() + static_cast<long>(pos_),
                           b_.begin() + static_cast<long>(pos_ + n));
    pos_ += n;
    return v;
  }
  void pad4(size_t n) {
    // Skips to the next multiple of 4 after n carried bytes: n = 5 skips 3, n = 8 skips none. The
    // padding must also lie inside the record.
    size_t p = (4 - n % 4) % 4;
    need(p);
    pos_ += p;
  }
  size_t pos() const { return pos_; }

 private:
  void need(size_t n) {
    if (n > end_ - pos_) malformed("record runs past its end");
  }
  const std::vector<uint8_t>& b_;
  size_t pos_, end_;
};

void carried(Reader& r, Operand& o) {
  // A u32 byte count, the bytes, then padding; a count of 0 gives empty data and no padding.
  uint32_t n = r.u32();
  o.data = r.raw(n);
  r.pad4(n);
}

Operand vec(Reader& r) {
  Operand o;
  o.form = Operand::Form::Vector;
  o.addr_type = r.u32();
  o.offset = r.i32();
  o.length = r.u32();
  carried(r, o);
  return o;
}

Operand mat(Reader& r) {
  Operand o;
  o.form = Operand::Form::Matrix;
  o.addr_type = r.u32();
  o.offset = r.i32();
  o.row = r.i32();
  o.col = r.i32();
  carried(r, o);
  return o;
}

Operand a4d(Reader& r) {
  Operand o;
  o.form = Operand::Form::Array4D;
  o.addr_type = r.u32();
  o.offset = r.i32();
  for (auto& d : o.dims) d = r.i32();
  carried(r, o);
  return o;
}

void ints(Reader& r, Command& c, int n) {
  for (int i = 0; i < n; ++i) c.ints.push_back(r.i32());
}

}  // namespace

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<float> Operand::f32() const {
  // The bytes are copied rather than cast, so data need not be aligned for float; elements take
  // the host's byte order.
  if (data.size() % 4) malformed("float32 data of odd length");
  std::vector<float> v(data.size() / 4);
  if (!data.empty()) std::memcpy(v.data(), data.data(), data.size());
  return v;
}

std::vector<uint16_t> Operand::u16() const {
  if (data.size() % 2) malformed("16-bit data of odd length");
  std::vector<uint16_t> v(data.size() / 2);
  if (!data.empty()) std::memcpy(v.data(), data.data(), data.size());
  return v;
}

std::vector<Command> decode_npu(const std::vector<uint8_t>& bytes) {
  // The stream is walked in 4-byte words, so a length such as 18 is refused before anything is
  // read.
  if (bytes.size() % 4) malformed("NPU stream length is not a multiple of 4");
  std::vector<Command> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    Reader h(bytes, pos, bytes.size());
    Command c;
    c.kind = h.u32();
    // A zero kind word is a gap: it is skipped one word at a time and yields no Command.
    if (c.kind == 0) {  // gap word
      pos += 4;
      continue;
    }
    if (c.kind >= kKindCount) malformed("unknown command kind " + std::to_string(c.kind));
    c.offset = static_cast<int32_t>(pos);
    c.name = kind_name(c.kind);
    c.next = h.i32();
    c.size = h.u32();
    c.aux = h.u32();
    // size includes the 16-byte header and must be word-aligned and fit what remains; at pos 32 of
    // a 64-byte stream, size 48 is refused. The subtraction cannot wrap because pos <
    // bytes.size().
    if (c.size < kCmdHeaderBytes || c.size % 4 || c.size > bytes.size() - pos)
      malformed("command at " + std::to_string(pos) + " has size " + std::to_string(c.size));
    Reader r(bytes, pos + kCmdHeaderBytes, pos + c.size);
    switch (c.kind) {
      case kMatMul:
        for (int i = 0; i < 3; ++i) c.operands.push_back(mat(r));
        break;
      case kAdd:
      case kSub:
      case kMul:
        for (int i = 0; i < 3; ++i) c.operands.push_back(vec(r));
        break;
      case kMaclaurin: {
        c.operands.push_back(vec(r));
        c.operands.push_back(vec(r));
        c.type_id = r.i32();
        c.index = r.f32();
        c.rank = r.i32();
        c.table_offset = r.i32();
        c.elem_bytes = r.u32();
        // Any nonzero word means the table is carried; then 4 raw elements and 36 float32
        // coefficients follow, e.g. 8 + 144 bytes for 2-byte elements.
        c.table_carried = r.u32() != 0;
        if (c.elem_bytes != 2 && c.elem_bytes != 4) malformed("series element size");
        if (c.table_carried) {
          c.span = r.raw(4 * c.elem_bytes);
          for (int i = 0; i < 36; ++i) c.p_value.push_back(r.f32());
        }
        break;
      }
      case kConv2D:
        c.operands.push_back(a4d(r));
        c.operands.push_back(a4d(r));
        ints(r, c, 4);
        c.operands.push_back(a4d(r));
        break;
      case kConv2DAdd:
        c.operands.push_back(a4d(r));
        c.operands.push_back(a4d(r));
        ints(r, c, 4);
        c.operands.push_back(a4d(r));
        c.operands.push_back(a4d(r));
        break;
      case kPool:
        c.operands.push_back(a4d(r));
        ints(r, c, 8);
        c.operands.push_back(a4d(r));
        ints(r, c, 4);
        break;
      case kSumAll:
        c.operands.push_back(vec(r));
        c.operands.push_back(vec(r));
        c.floats.push_back(r.f32());
        break;
      case kSum:
      case kSquare:
        c.operands.push_back(vec(r));
        c.operands.push_back(vec(r));
        break;
      case kMean:
        c.operands.push_back(vec(r));
        c.operands.push_back(vec(r));
        ints(r, c, 3);
        c.floats.push_back(r.f32());
        break;
      case kMatrixCopy:
        c.operands.push_back(mat(r));
        c.operands.push_back(mat(r));
        ints(r, c, 2);
        break;
      case kDivScalar:
        c.operands.push_back(vec(r));
        c.floats.push_back(r.f32());
        c.operands.push_back(vec(r));
        break;
      case kTranspose:
        c.operands.push_back(mat(r));
        c.operands.push_back(mat(r));
        break;
      case kOneMultiplier:
        c.operands.push_back(vec(r));
        c.elem_bytes = r.u32();
        c.multiplier = r.u32();
        c.operands.push_back(vec(r));
        break;
      case kMcu:
        ints(r, c, 1);
        break;
      case kFirmware:
        break;
      default:
        malformed("unknown command kind");
    }
    // Every body byte must be consumed, so a size larger than the kind's layout leaves trailing
    // bytes and is refused.
    if (r.pos() != pos + c.size)
      malformed("command at " + std::to_string(pos) + " has trailing bytes");
    pos += c.size;
    out.push_back(std::move(c));
  }
  return out;
}

const OpRecord* OpStream::at(int32_t offset) const {
  // A linear search; each record starts after the previous one ends, so offsets are distinct and
  // the first match is the only one.
  for (const auto& r : records)
    if (r.offset == offset) return &r;
  return nullptr;
}

OpStream decode_ops(const std::vector<uint8_t>& bytes) {
  // The buffer must hold the whole 16-byte header and start with the QXOP magic; the header Reader
  // then begins after those 4 bytes.
  if (bytes.size() < static_cast<size_t>(kOpHeaderBytes) ||
      std::memcmp(bytes.data(), kOpMagic, 4) != 0)
    malformed("op stream header");
  Reader h(bytes, 4, bytes.size());
  OpStream s;
  s.version = h.u32();
  s.count = h.u32();
  s.elem_bytes = h.u32();
  size_t pos = kOpHeaderBytes;
  while (pos < bytes.size()) {
    Reader f(bytes, pos, bytes.size());
    OpRecord r;
    r.offset = static_cast<int32_t>(pos);
    r.size = f.u32();
    // The 36 fixed bytes include the size word itself, which is why the body Reader starts at pos
    // + 4.
    if (r.size < static_cast<uint32_t>(kOpRecordFixedBytes) || r.size > bytes.size() - pos)
      malformed("op record at " + std::to_string(pos) + " has size " + std::to_string(r.size));
    Reader b(bytes, pos + 4, pos + r.size);
    r.op_id = b.i32();
    r.op_type_id = b.i32();
    r.input_ops_num = b.i32();
    r.output_addr = b.u32();
    r.dim_num = b.i32();
    r.attr_size = b.u32();
    r.cmd_addr = b.u32();
    r.addr_type = b.u32();
    // The declared lengths must add up exactly to size: with 2 inputs, 3 dims and 8 attr bytes,
    // size must be 36 + 8 + 12 + 8 = 64. The sum is taken in int64_t, so large counts cannot
    // overflow it.
    if (r.input_ops_num < 0 || r.dim_num < 0 || r.attr_size % 4 ||
        kOpRecordFixedBytes + 4 * int64_t{r.input_ops_num} + 4 * int64_t{r.dim_num} +
                r.attr_size != r.size)
      malformed("op record at " + std::to_string(pos) + " is inconsistent");
    for (int32_t i = 0; i < r.input_ops_num; ++i) r.input_slots.push_back(b.i32());
    for (int32_t i = 0; i < r.dim_num; ++i) r.shape.push_back(b.i32());
    for (uint32_t i = 0; i < r.attr_size / 4; ++i) r.attr.push_back(b.u32());
    pos += r.size;
    s.records.push_back(std::move(r));
  }
  // The header's count must equal the number of records found, so a stream cut at a record
  // boundary still fails.
  if (s.records.size() != s.count) malformed("op record count");
  return s;
}

std::vector<float> cpu_f32(const std::vector<uint8_t>& image, int64_t offset, size_t count) {
  // The bound is computed in 64-bit unsigned arithmetic: offset 8 with count 3 needs an image of
  // at least 20 bytes.
  if (offset < 0 || static_cast<uint64_t>(offset) + 4 * count > image.size())
    malformed("CPU image read out of range");
  std::vector<float> v(count);
  if (count) std::memcpy(v.data(), image.data() + offset, 4 * count);
  return v;
}

std::vector<uint16_t> cpu_u16(const std::vector<uint8_t>& image, int64_t offset, size_t count) {
  if (offset < 0 || static_cast<uint64_t>(offset) + 2 * count > image.size())
    malformed("CPU image read out of range");
  std::vector<uint16_t> v(count);
  if (count) std::memcpy(v.data(), image.data() + offset, 2 * count);
  return v;
}

}  // namespace qxfile
