// What the MCU firmware computes for each data op type, from the op record
// alone (contract: platform/quarlix/FORMAT.md, "MCU op types"). Elementwise
// + - * / and square roots are IEEE float32 operations; exp, log, tanh,
// sigmoid and pow are taken in double and rounded once to float32. Copies,
// layouts and selections move values unchanged, so integers carried as
// floats stay exact.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "device.h"
#include "mcu_tensor.h"

namespace qdevice {

namespace {

using mcu::Dims;
using qxfile::OpRecord;

constexpr uint32_t kCommon = 1;   // CPU_COMMON_ADDR: where broadcast and padding buffers lie
constexpr uint32_t kBroadcast0 = 0x10000;
constexpr uint32_t kBroadcast1 = 0x1;

// Type ids (the compiler's op type table).
enum : int32_t {
  kAdd = 20, kSub = 21, kMul = 22, kDiv = 23, kSoftmax = 24, kSigmoid = 25, kTanh = 26, kRelu = 27,
  kStridedSlice = 30, kBiasAdd = 32, kSplit = 33, kPack = 34, kConv2D = 35, kMaxPool = 36, kRealDiv = 44,
  kSlice = 46, kLess = 49, kReciprocal = 50, kSquare = 51, kRsqrt = 52, kNeg = 53,
  kTaWrite = 55, kTaRead = 56, kTaGather = 59, kValueCopy = 66, kLog = 68, kEqual = 69, kSqrt = 71,
  kSquaredDifference = 74, kUnpack = 75, kPow = 77, kLogicalAnd = 78, kLogicalOr = 79, kLogicalXor = 80,
  kLogicalNot = 81, kConv2D_1 = 5003, kMaxPool_1 = 5004, kSoftmax_2 = 5005, kSoftmax_4 = 5007,
  kTaScatter_1 = 5009, kLog_1 = 5013, kDiv_1 = 5015, kDiv_2 = 5016, kPow_1 = 5017, kConv2DAdd = 8001,
  kTranspose = 10016,
};

// One run of one op: its record, its inputs and the memory.
class Run {
 public:
  Run(Memory& mem, const McuOp& op) : mem_(mem), op_(op), rec_(*op.rec) {}

  const OpRecord& rec() const { return rec_; }
  Memory& mem() const { return mem_; }

  std::string what() const {
    return "MCU op " + std::to_string(rec_.op_id) + " (type " + std::to_string(rec_.op_type_id) + ")";
  }
  [[noreturn]] void fail(const std::string& why) const { throw DeviceError(what() + ": " + why); }

  // The record of input slot `slot`.
  const OpRecord& input(std::size_t slot) const {
    if (slot >= op_.inputs.size() || !op_.inputs[slot])
      fail("input slot " + std::to_string(slot) + " names no op record");
    return *op_.inputs[slot];
  }
  std::size_t input_count() const { return op_.inputs.size(); }

  static Dims shape(const OpRecord& r) { return Dims(r.shape.begin(), r.shape.end()); }
  int64_t count(const OpRecord& r) const { return mcu::count_of(shape(r), what()); }
  Dims out_shape() const { return shape(rec_); }
  int64_t out_count() const { return count(rec_); }

  // The attribute words, exactly `n` of them, as signed numbers.
  void need_words(std::size_t n) const {
    if (rec_.attr.size() != n)
      fail(std::to_string(rec_.attr.size()) + " attribute words where " + std::to_string(n) + " belong");
  }
  int64_t word(std::size_t i) const { return static_cast<int32_t>(rec_.attr.at(i)); }
  uint32_t uword(std::size_t i) const { return rec_.attr.at(i); }

  // The data of an input record: its shape's elements at its output address
  // in its region; a tensor-array read stands for the element it names.
  std::vector<float> data_of(const OpRecord& r) const {
    const int64_t n = count(r);
    if (r.op_type_id == kTaRead) {
      const Place p = read_element(r);
      return mem_.read(p.type, p.offset, n);
    }
    return mem_.read(r.addr_type, static_cast<int64_t>(r.output_addr), n);
  }
  std::vector<float> data(std::size_t slot) const { return data_of(input(slot)); }

  // Writes the op's result: its shape's elements at its output address.
  void write_out(const std::vector<float>& v) const {
    if (static_cast<int64_t>(v.size()) != out_count())
      fail(std::to_string(v.size()) + " result elements for an output of " + std::to_string(out_count()));
    mem_.write(rec_.addr_type, static_cast<int64_t>(rec_.output_addr), v);
  }

  // ---- tensor arrays: a header element holding N, then N elements.
  struct Place {
    uint32_t type;
    int64_t offset;
  };
  struct Array {
    uint32_t type;
    int64_t header;
    int64_t size;
  };
  const OpRecord& record_at(int32_t offset) const {
    if (!op_.ops) fail("the op records are not at hand to follow an input");
    const OpRecord* r = op_.ops->at(offset);
    if (!r) fail("no op record at offset " + std::to_string(offset));
    return *r;
  }
  Array array_of(const OpRecord& handle) const {
    const int64_t header = static_cast<int64_t>(handle.output_addr);
    const float n = mem_.read(handle.addr_type, header, 1).at(0);
    if (!(n >= 0) || n != std::floor(n)) fail("tensor array header holds " + std::to_string(n) + ", not a size");
    return Array{handle.addr_type, header, static_cast<int64_t>(n)};
  }
  int64_t index_value(float x, int64_t size) const {
    if (!(x >= 0) || x != std::floor(x) || x >= static_cast<float>(size))
      fail("index " + std::to_string(x) + " outside a tensor array of " + std::to_string(size) + " elements");
    return static_cast<int64_t>(x);
  }
  Place element(const Array& a, int64_t index, int64_t elem_count) const {
    return Place{a.type, a.header + (1 + index * elem_count) * mem_.elem_bytes()};
  }
  // Where the element a read names lies now: handle in slot 0, index in slot 1.
  Place read_element(const OpRecord& read) const {
    if (read.input_slots.size() < 2) fail("a tensor-array read without handle and index");
    const OpRecord& handle = record_at(read.input_slots[0]);
    const OpRecord& index = record_at(read.input_slots[1]);
    const Array a = array_of(handle);
    const float x = data_of(index).at(0);
    return element(a, index_value(x, a.size), count(read));
  }

 private:
  Memory& mem_;
  const McuOp& op_;
  const OpRecord& rec_;
};

using Unary = std::function<float(float)>;
using Binary = std::function<float(float, float)>;

float as_bool(bool b) { return b ? 1.0f : 0.0f; }
float f32(double x) { return static_cast<float>(x); }

// ---------------------------------------------------------------- elementwise

void unary(const Run& r, const Unary& f) {
  const std::vector<float> x = r.data(0);
  if (static_cast<int64_t>(x.size()) != r.out_count()) r.fail("input and output differ in element count");
  std::vector<float> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = f(x[i]);
  r.write_out(y);
}

// Words [flags, address 0, address 1]: a flagged input is broadcast to the
// output shape into a buffer of the common region at its address word; an
// unflagged one is read where its record says, which its word repeats.
// Returns both operands at the output shape.
std::pair<std::vector<float>, std::vector<float>> broadcast_pair(const Run& r) {
  r.need_words(3);
  const uint32_t flags = r.uword(0);
  if ((flags & ~(kBroadcast0 | kBroadcast1)) != 0) r.fail("broadcast flags " + std::to_string(flags) + " unknown");
  if (r.input_count() != 2) r.fail("two inputs expected");
  const Dims out = r.out_shape();
  std::vector<float> operand[2];
  for (std::size_t k = 0; k < 2; ++k) {
    const OpRecord& in = r.input(k);
    std::vector<float> v = r.data_of(in);
    const bool flagged = (flags & (k == 0 ? kBroadcast0 : kBroadcast1)) != 0;
    if (flagged) {
      v = mcu::broadcast_to(v, Run::shape(in), out, r.what());
      r.mem().write(kCommon, r.uword(1 + k), v);
    } else {
      if (r.uword(1 + k) != in.output_addr)
        r.fail("address word " + std::to_string(1 + k) + " (" + std::to_string(r.uword(1 + k)) +
               ") is not input " + std::to_string(k) + "'s data (" + std::to_string(in.output_addr) + ")");
      if (static_cast<int64_t>(v.size()) != r.out_count())
        r.fail("input " + std::to_string(k) + " needs broadcasting, but its flag is not set");
    }
    operand[k] = std::move(v);
  }
  return {std::move(operand[0]), std::move(operand[1])};
}

void binary(const Run& r, const Binary& f) {
  const auto [a, b] = broadcast_pair(r);
  std::vector<float> y(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) y[i] = f(a[i], b[i]);
  r.write_out(y);
}

void softmax(const Run& r) {
  const Dims s = r.out_shape();
  if (s.empty() || s.back() <= 0) r.fail("softmax needs a last axis");
  const std::vector<float> x = r.data(0);
  if (static_cast<int64_t>(x.size()) != r.out_count()) r.fail("input and output differ in element count");
  const auto len = static_cast<std::size_t>(s.back());
  std::vector<float> y(x.size());
  for (std::size_t row = 0; row < x.size(); row += len) {
    double top = x[row];
    for (std::size_t i = 1; i < len; ++i) top = std::max(top, static_cast<double>(x[row + i]));
    double sum = 0;
    std::vector<double> e(len);
    for (std::size_t i = 0; i < len; ++i) sum += e[i] = std::exp(static_cast<double>(x[row + i]) - top);
    for (std::size_t i = 0; i < len; ++i) y[row + i] = f32(e[i] / sum);
  }
  r.write_out(y);
}

void power(const Run& r) {
  r.need_words(0);
  const Dims out = r.out_shape();
  const std::vector<float> a = mcu::broadcast_to(r.data(0), Run::shape(r.input(0)), out, r.what());
  const std::vector<float> b = mcu::broadcast_to(r.data(1), Run::shape(r.input(1)), out, r.what());
  std::vector<float> y(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) y[i] = f32(std::pow(static_cast<double>(a[i]), static_cast<double>(b[i])));
  r.write_out(y);
}

// Words [flags, base address, exponent address]: the base broadcast to the
// output shape, into the common buffer at word 1 when flagged.
void power_base(const Run& r) {
  r.need_words(3);
  const uint32_t flags = r.uword(0);
  if (flags != 0 && flags != kBroadcast0) r.fail("broadcast flags " + std::to_string(flags) + " unknown");
  const OpRecord& base = r.input(0);
  const OpRecord& exponent = r.input(1);
  if (r.uword(2) != exponent.output_addr) r.fail("address word 2 is not the exponent's data");
  const std::vector<float> v = mcu::broadcast_to(r.data_of(base), Run::shape(base), r.out_shape(), r.what());
  if (flags != 0)
    r.mem().write(kCommon, r.uword(1), v);
  else if (r.uword(1) != base.output_addr)
    r.fail("address word 1 is not the base's data");
  r.write_out(v);
}

// ---------------------------------------------------------------- layout and selection

void slice(const Run& r) {
  const std::size_t words = r.rec().attr.size();
  if (words == 0 || words % 5 != 0) r.fail(std::to_string(words) + " attribute words are not five lists");
  const std::size_t k = words / 5;
  Dims list[5];  // data shape, counts, begin, end, step
  for (std::size_t l = 0; l < 5; ++l)
    for (std::size_t i = 0; i < k; ++i) list[l].push_back(r.word(l * k + i));
  const OpRecord& data = r.input(0);
  if (mcu::count_of(list[0], r.what()) != r.count(data)) r.fail("the data shape words do not fit the data");
  if (mcu::count_of(list[1], r.what()) != r.out_count()) r.fail("the count words do not fit the output");
  for (std::size_t i = 0; i < k; ++i) {
    // The stop word must agree with the elements selected.
    const int64_t b = list[2][i], e = list[3][i], s = list[4][i], n = list[1][i];
    if (s == 0) r.fail("step 0 on axis " + std::to_string(i));
    const int64_t span = e - b;
    const int64_t expect = (span == 0 || (span < 0) != (s < 0)) ? 0 : span / s + (span % s != 0 ? 1 : 0);
    if (expect != n)
      r.fail("axis " + std::to_string(i) + ": begin " + std::to_string(b) + ", end " + std::to_string(e) +
             ", step " + std::to_string(s) + " select " + std::to_string(expect) + " elements, not " +
             std::to_string(n));
  }
  r.write_out(mcu::strided(r.data_of(data), list[0], list[2], list[4], list[1], r.what()));
}

int64_t axis_in(const Run& r, int64_t axis, int64_t rank) {
  const int64_t a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank) r.fail("axis " + std::to_string(axis) + " outside rank " + std::to_string(rank));
  return a;
}

// Moves axis `axis` of `shape` to the front.
std::vector<float> axis_to_front(const Run& r, const std::vector<float>& v, const Dims& shape, int64_t axis) {
  Dims perm{axis};
  for (int64_t i = 0; i < static_cast<int64_t>(shape.size()); ++i)
    if (i != axis) perm.push_back(i);
  return mcu::permute(v, shape, perm, r.what());
}

// Inputs [axis, data], word [num_split]: the parts one after another.
void split(const Run& r) {
  r.need_words(1);
  const int64_t num = r.word(0);
  const OpRecord& data = r.input(1);
  const Dims in = Run::shape(data);
  const float raw = r.data(0).at(0);
  if (raw != std::floor(raw)) r.fail("split axis " + std::to_string(raw) + " is not a whole number");
  const int64_t axis = axis_in(r, static_cast<int64_t>(raw), static_cast<int64_t>(in.size()));
  const auto a = static_cast<std::size_t>(axis);
  if (num <= 0 || in[a] % num != 0)
    r.fail("num_split " + std::to_string(num) + " does not divide the axis of " + std::to_string(in[a]));
  // [before, num, len/num, after] -> [num, before, len/num, after]
  Dims view{mcu::count_of(Dims(in.begin(), in.begin() + axis), r.what()), num, in[a] / num,
            mcu::count_of(Dims(in.begin() + axis + 1, in.end()), r.what())};
  Dims expect = in;
  expect[a] /= num;
  expect.insert(expect.begin(), num);
  if (r.out_shape() != expect) r.fail("output shape is not the data's split in " + std::to_string(num));
  r.write_out(mcu::permute(r.data_of(data), view, {1, 0, 2, 3}, r.what()));
}

// Word [axis, num]: element p of the output's first axis is the data at
// index p of `axis`.
void unpack(const Run& r) {
  r.need_words(2);
  const OpRecord& data = r.input(0);
  const Dims in = Run::shape(data);
  const int64_t axis = axis_in(r, r.word(0), static_cast<int64_t>(in.size()));
  if (in[static_cast<std::size_t>(axis)] != r.word(1))
    r.fail("num " + std::to_string(r.word(1)) + " is not the axis length " + std::to_string(in[static_cast<std::size_t>(axis)]));
  Dims expect = in;
  expect.erase(expect.begin() + axis);
  expect.insert(expect.begin(), r.word(1));
  if (r.out_shape() != expect) r.fail("output shape is not the data unpacked");
  r.write_out(axis_to_front(r, r.data_of(data), in, axis));
}

// Word [axis]: the inputs, all of one shape, stacked along a new axis.
void pack(const Run& r) {
  r.need_words(1);
  const std::size_t n = r.input_count();
  if (n == 0) r.fail("nothing to pack");
  const Dims in = Run::shape(r.input(0));
  const int64_t axis = axis_in(r, r.word(0), static_cast<int64_t>(in.size()) + 1);
  Dims stacked{static_cast<int64_t>(n)};
  stacked.insert(stacked.end(), in.begin(), in.end());
  std::vector<float> all;
  for (std::size_t k = 0; k < n; ++k) {
    if (Run::shape(r.input(k)) != in) r.fail("packed inputs differ in shape");
    const std::vector<float> v = r.data(k);
    all.insert(all.end(), v.begin(), v.end());
  }
  // [n, in...] with axis 0 moved to `axis`.
  Dims perm;
  for (int64_t i = 1; i <= static_cast<int64_t>(in.size()); ++i) perm.push_back(i);
  perm.insert(perm.begin() + axis, 0);
  Dims expect = in;
  expect.insert(expect.begin() + axis, static_cast<int64_t>(n));
  if (r.out_shape() != expect) r.fail("output shape is not the inputs packed");
  r.write_out(mcu::permute(all, stacked, perm, r.what()));
}

// Inputs [data, permutation].
void transpose(const Run& r) {
  r.need_words(0);
  const OpRecord& data = r.input(0);
  const Dims in = Run::shape(data);
  Dims perm;
  for (float p : r.data(1)) {
    if (p != std::floor(p)) r.fail("permutation entry " + std::to_string(p) + " is not a whole number");
    perm.push_back(static_cast<int64_t>(p));
  }
  std::vector<float> y = mcu::permute(r.data_of(data), in, perm, r.what());
  Dims expect;
  for (int64_t p : perm) expect.push_back(in[static_cast<std::size_t>(p)]);
  if (r.out_shape() != expect) r.fail("output shape is not the data permuted");
  r.write_out(y);
}

void copy(const Run& r) {
  const std::vector<float> v = r.data(0);
  r.write_out(v);
}

// Words [nhwc, top, bottom, left, right, buffer]: the data as planes
// [N, C, H + top + bottom, W + left + right] in the common buffer, the margin
// filled with `fill`.
void padded_planes(const Run& r, float fill) {
  r.need_words(6);
  const OpRecord& data = r.input(0);
  const Dims s = Run::shape(data);
  if (s.size() != 4) r.fail("4-d data expected");
  const int64_t nhwc = r.word(0), top = r.word(1), bottom = r.word(2), left = r.word(3), right = r.word(4);
  if (nhwc != 0 && nhwc != 1) r.fail("layout word " + std::to_string(nhwc) + " is neither 0 nor 1");
  if (top < 0 || bottom < 0 || left < 0 || right < 0) r.fail("negative padding");
  std::vector<float> v = r.data_of(data);
  const Dims nchw = nhwc ? Dims{s[0], s[3], s[1], s[2]} : s;
  if (nhwc) v = mcu::permute(v, s, {0, 3, 1, 2}, r.what());
  const int64_t h = nchw[2], w = nchw[3], ph = h + top + bottom, pw = w + left + right;
  const int64_t planes = nchw[0] * nchw[1];
  std::vector<float> out(static_cast<std::size_t>(planes * ph * pw), fill);
  for (int64_t p = 0; p < planes; ++p)
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x)
        out[static_cast<std::size_t>((p * ph + y + top) * pw + x + left)] =
            v[static_cast<std::size_t>((p * h + y) * w + x)];
  r.mem().write(kCommon, r.uword(5), out);
}

// The input's data lies in planes [N, C, H, W] under its NHWC shape.
void planes_to_nhwc(const Run& r) {
  r.need_words(0);
  const Dims s = Run::shape(r.input(0));
  if (s.size() != 4) r.fail("4-d data expected");
  if (r.out_shape() != s) r.fail("output shape differs from the input's");
  r.write_out(mcu::permute(r.data(0), {s[0], s[3], s[1], s[2]}, {0, 2, 3, 1}, r.what()));
}

// ---------------------------------------------------------------- tensor arrays

// Inputs [handle, index, value, flow].
void ta_write(const Run& r) {
  const Run::Array a = r.array_of(r.input(0));
  const std::vector<float> v = r.data(2);
  const int64_t i = r.index_value(r.data(1).at(0), a.size);
  const Run::Place p = r.element(a, i, static_cast<int64_t>(v.size()));
  r.mem().write(p.type, p.offset, v);
}

// Inputs [handle, index, flow]: the element must be there; its consumers
// read it through this record.
void ta_read(const Run& r) {
  const Run::Place p = r.read_element(r.rec());
  r.mem().read(p.type, p.offset, r.out_count());
}

// Inputs [handle, indices, flow]: the named elements one after another.
void ta_gather(const Run& r) {
  const Dims s = r.out_shape();
  if (s.empty()) r.fail("gather output without a first axis");
  const Run::Array a = r.array_of(r.input(0));
  const std::vector<float> idx = r.data(1);
  if (static_cast<int64_t>(idx.size()) != s[0]) r.fail("index count differs from the output's first axis");
  const int64_t e = mcu::count_of(Dims(s.begin() + 1, s.end()), r.what());
  std::vector<float> out;
  for (float x : idx) {
    const Run::Place p = r.element(a, r.index_value(x, a.size), e);
    const std::vector<float> v = r.mem().read(p.type, p.offset, e);
    out.insert(out.end(), v.begin(), v.end());
  }
  r.write_out(out);
}

// Inputs [handle, indices, value, flow], word [row]: row `row` of the value
// into the element indices[row].
void ta_scatter_row(const Run& r) {
  r.need_words(1);
  const int64_t row = r.word(0);
  const Run::Array a = r.array_of(r.input(0));
  const std::vector<float> idx = r.data(1);
  const OpRecord& value = r.input(2);
  const Dims vs = Run::shape(value);
  if (vs.empty() || row < 0 || row >= vs[0] || row >= static_cast<int64_t>(idx.size()))
    r.fail("row " + std::to_string(row) + " outside the scattered value");
  const int64_t e = r.out_count();
  if (mcu::count_of(Dims(vs.begin() + 1, vs.end()), r.what()) != e) r.fail("row size differs from the output's");
  const std::vector<float> v = r.data_of(value);
  const Run::Place p = r.element(a, r.index_value(idx[static_cast<std::size_t>(row)], a.size), e);
  r.mem().write(p.type, p.offset, std::vector<float>(v.begin() + row * e, v.begin() + (row + 1) * e));
}

// ---------------------------------------------------------------- steps of expanded ops

// The step works in place on its input's data, which stays as it is.
void in_place(const Run& r) {
  r.mem().read(r.rec().addr_type, static_cast<int64_t>(r.rec().output_addr), r.out_count());
}

float logical(float x) { return x != 0.0f ? 1.0f : 0.0f; }

}  // namespace

bool run_mcu(Memory& mem, const McuOp& op) {
  if (!op.rec) throw DeviceError("MCU op without a record");
  const Run r(mem, op);
  switch (op.rec->op_type_id) {
    case kAdd:
    case kSub:
    case kMul:
    case kBiasAdd:
      broadcast_pair(r);  // the step before the NPU command: buffers only
      return true;
    case kDiv:
    case kRealDiv:
      binary(r, [](float a, float b) { return a / b; });
      return true;
    case kLess:
      binary(r, [](float a, float b) { return as_bool(a < b); });
      return true;
    case kEqual:
      binary(r, [](float a, float b) { return as_bool(a == b); });
      return true;
    case kSquaredDifference:
      binary(r, [](float a, float b) {
        const float d = a - b;
        return d * d;
      });
      return true;
    case kLogicalAnd:
      binary(r, [](float a, float b) { return as_bool(a != 0.0f && b != 0.0f); });
      return true;
    case kLogicalOr:
      binary(r, [](float a, float b) { return as_bool(a != 0.0f || b != 0.0f); });
      return true;
    case kLogicalXor:
      binary(r, [](float a, float b) { return as_bool((a != 0.0f) != (b != 0.0f)); });
      return true;
    case kLogicalNot:
      unary(r, [](float x) { return 1.0f - logical(x); });
      return true;
    case kSigmoid:
      unary(r, [](float x) { return f32(1.0 / (1.0 + std::exp(-static_cast<double>(x)))); });
      return true;
    case kTanh:
      unary(r, [](float x) { return f32(std::tanh(static_cast<double>(x))); });
      return true;
    case kRelu:
      unary(r, [](float x) { return x > 0.0f ? x : (std::isnan(x) ? x : 0.0f); });
      return true;
    case kRsqrt:
      unary(r, [](float x) { return 1.0f / std::sqrt(x); });
      return true;
    case kSqrt:
      unary(r, [](float x) { return std::sqrt(x); });
      return true;
    case kLog:
      unary(r, [](float x) { return f32(std::log(static_cast<double>(x))); });
      return true;
    case kNeg:
      unary(r, [](float x) { return -x; });
      return true;
    case kReciprocal:
      unary(r, [](float x) { return 1.0f / x; });
      return true;
    case kSquare:
      unary(r, [](float x) { return x * x; });
      return true;
    case kSoftmax:
      softmax(r);
      return true;
    case kPow:
      power(r);
      return true;
    case kPow_1:
      power_base(r);
      return true;
    case kSlice:
    case kStridedSlice:
      slice(r);
      return true;
    case kSplit:
      split(r);
      return true;
    case kUnpack:
      unpack(r);
      return true;
    case kPack:
      pack(r);
      return true;
    case kTranspose:
      transpose(r);
      return true;
    case kValueCopy:
    case kSoftmax_2:  // the row sums, handed on to the divisions after it
      copy(r);
      return true;
    case kDiv_1:  // 1/divisor, handed on to the multiplication after it
      unary(r, [](float x) { return 1.0f / x; });
      return true;
    case kConv2D:
    case kConv2DAdd:
      padded_planes(r, 0.0f);
      return true;
    case kMaxPool:
      padded_planes(r, -INFINITY);
      return true;
    case kConv2D_1:
    case kMaxPool_1:
      planes_to_nhwc(r);
      return true;
    case kTaWrite:
      ta_write(r);
      return true;
    case kTaRead:
      ta_read(r);
      return true;
    case kTaGather:
      ta_gather(r);
      return true;
    case kTaScatter_1:
      ta_scatter_row(r);
      return true;
    case kLog_1:
      in_place(r);
      return true;
    case kDiv_2:
    case kSoftmax_4:
      return true;  // they only restore a link (routing)
    default:
      return false;
  }
}

}  // namespace qdevice
