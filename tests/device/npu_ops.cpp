// The NPU commands of the device model (contract: "NPU commands on the
// device" in platform/quarlix/FORMAT.md). Every result element is computed
// in double precision from the operand elements and rounded once to the
// device element when it is stored.
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "format.h"
#include "machine.h"

namespace qdevice {

namespace {

using qxfile::Command;
using qxfile::Operand;

// Every contract breach in this file ends here as a DeviceError carrying the given text, which is
// what the device reports as the reason it stopped.
[[noreturn]] void fault(const std::string& what) { throw DeviceError(what); }

std::string text(int64_t v) { return std::to_string(v); }

void need(bool ok, const std::string& what) {
  if (!ok) fault(what);
}

// The elements an operand reads: carried in the command (NPU_ADDR) or in
// its region.
std::vector<double> load(DeviceMemory& mem, const Operand& o, int64_t count, const char* what) {
  need(count >= 0, std::string(what) + " has a negative size");
  // Region operands are read from memory at their offset; only NPU_ADDR operands take their
  // elements from the bytes the command itself carries.
  if (o.addr_type != kNpu) return mem.read_exact(o.addr_type, o.offset, count);
  const int e = mem.elem_bytes();
  // The carried bytes must hold exactly count elements at device width: count 3 on a 2-byte device
  // needs 6 bytes; the message reports data.size() / e, which drops a partial element.
  need(static_cast<int64_t>(o.data.size()) == count * e,
       std::string(what) + " carries " + text(static_cast<int64_t>(o.data.size()) / e) + " elements where it takes " +
           text(count));
  std::vector<double> v(static_cast<std::size_t>(count));
  for (int64_t i = 0; i < count; ++i) v[std::size_t(i)] = mem.from_element(&o.data[std::size_t(i * e)]);
  return v;
}

// Writes v as consecutive elements starting `element` elements past the operand's offset, so
// callers place a row or a framed plane by passing its element index; an output pointing into the
// command stream fails here.
void store(DeviceMemory& mem, const Operand& o, int64_t element, const std::vector<double>& v, const char* what) {
  need(o.addr_type != kNpu, std::string(what) + " lies in the command stream, where nothing is written");
  mem.write_exact(o.addr_type, o.offset + element * mem.elem_bytes(), v);
}

// Multiplies every dim, so any zero dim gives a count of zero and the operand reads nothing.
int64_t dims_count(const Operand& o) {
  int64_t n = 1;
  for (int32_t d : o.dims) n *= d;
  return n;
}

// Elements a 4-d operand carries: the product of its non-zero dims.
int64_t carried_count(const Operand& o) {
  // Unlike dims_count, zero dims are skipped: an addend with dims [8, 0, 0, 0] carries 8 elements,
  // not 0, and all-zero dims give 1.
  int64_t n = 1;
  for (int32_t d : o.dims)
    if (d != 0) n *= d;
  return n;
}

void need_dims(const Operand& o, const char* what) {
  // A negative dim is refused here before any count or loop bound is derived from it.
  for (int32_t d : o.dims) need(d >= 0, std::string(what) + " has a negative dimension");
}

void elementwise(DeviceMemory& mem, const Command& c) {
  const Operand &a = c.operands[0], &b = c.operands[1], &out = c.operands[2];
  // All three lengths must agree; the result is x[i] op y[i], written from the output's first
  // element on.
  need(a.length == out.length && b.length == out.length,
       "operand lengths " + text(a.length) + ", " + text(b.length) + " and " + text(out.length) + " differ");
  const std::vector<double> x = load(mem, a, a.length, "first operand");
  const std::vector<double> y = load(mem, b, b.length, "second operand");
  std::vector<double> r(x.size());
  for (std::size_t i = 0; i < r.size(); ++i)
    r[i] = c.kind == qxformat::kAdd ? x[i] + y[i] : c.kind == qxformat::kSub ? x[i] - y[i] : x[i] * y[i];
  store(mem, out, 0, r, "output");
}

void matmul(DeviceMemory& mem, const Command& c) {
  const Operand &in = c.operands[0], &w = c.operands[1], &out = c.operands[2];
  // Operands are row-major: [in.row, in.col] times [w.row, w.col] must give [in.row, w.col], e.g.
  // [2, 3] x [3, 4] into [2, 4].
  need(in.row >= 0 && in.col >= 0 && w.row >= 0 && w.col >= 0, "negative matrix size");
  need(in.col == w.row && out.row == in.row && out.col == w.col,
       "[" + text(in.row) + ", " + text(in.col) + "] x [" + text(w.row) + ", " + text(w.col) + "] does not give [" +
           text(out.row) + ", " + text(out.col) + "]");
  const std::vector<double> a = load(mem, in, int64_t(in.row) * in.col, "input");
  const std::vector<double> b = load(mem, w, int64_t(w.row) * w.col, "weights");
  std::vector<double> r(std::size_t(int64_t(out.row) * out.col), 0.0);
  for (int64_t i = 0; i < in.row; ++i)
    for (int64_t j = 0; j < w.col; ++j) {
      double s = 0;
      // r[i, j] is the dot product of row i of a and column j of b, whose element (t, j) sits at t
      // * w.col + j; sums stay in double until store rounds them.
      for (int64_t t = 0; t < in.col; ++t) s += a[std::size_t(i * in.col + t)] * b[std::size_t(t * w.col + j)];
      r[std::size_t(i * w.col + j)] = s;
    }
  store(mem, out, 0, r, "output");
}

// Conv2D and Conv2D_Add: NCHW input [N, C, H, W] (already padded), filter
// [O, C, KH, KW], strides [1, 1, SH, SW], output [N, O, OH, OW].
void conv(DeviceMemory& mem, const Command& c) {
  // The fused form takes the per-channel addend as operand 2 and moves the output to operand 3.
  const bool fused = c.kind == qxformat::kConv2DAdd;
  const Operand &in = c.operands[0], &f = c.operands[1];
  const Operand& out = c.operands[fused ? 3 : 2];
  need_dims(in, "input");
  need_dims(f, "filter");
  need_dims(out, "output");
  const int64_t N = in.dims[0], C = in.dims[1], H = in.dims[2], W = in.dims[3];
  const int64_t O = f.dims[0], KH = f.dims[2], KW = f.dims[3];
  const int64_t OH = out.dims[2], OW = out.dims[3];
  const int64_t SH = c.ints[2], SW = c.ints[3];
  // Only the plane strides SH and SW may differ from 1; the stride vector must read [1, 1, SH,
  // SW].
  need(c.ints[0] == 1 && c.ints[1] == 1 && SH >= 1 && SW >= 1,
       "strides [" + text(c.ints[0]) + ", " + text(c.ints[1]) + ", " + text(SH) + ", " + text(SW) +
           "]: the device steps 1 along batch and channels and at least 1 along the plane");
  need(f.dims[1] == C, "the filter takes " + text(f.dims[1]) + " channels, the input has " + text(C));
  need(out.dims[0] == N && out.dims[1] == O, "the output is no [" + text(N) + ", " + text(O) + ", ., .] array");
  // The last window starts at (OH - 1) * SH and needs KH rows, so OH 3, SH 2 and KH 3 need H of at
  // least 7; an empty output reads no window and skips the check.
  need(OH == 0 || OW == 0 || ((OH - 1) * SH + KH <= H && (OW - 1) * SW + KW <= W),
       "the windows of a " + text(OH) + " x " + text(OW) + " output run outside the " + text(H) + " x " + text(W) +
           " input");
  const std::vector<double> x = load(mem, in, dims_count(in), "input");
  // The filter is loaded by its non-zero dims and then checked against O * C * KH * KW, so its
  // dims must still describe the full kernel.
  const std::vector<double> k = load(mem, f, carried_count(f), "filter");
  need(static_cast<int64_t>(k.size()) == O * C * KH * KW, "the filter carries another size than its dims");
  std::vector<double> add;
  if (fused) {
    // One addend value per output channel; each output element starts from its channel's value
    // instead of 0.
    add = load(mem, c.operands[2], carried_count(c.operands[2]), "addend");
    need(static_cast<int64_t>(add.size()) == O,
         "the addend holds " + text(static_cast<int64_t>(add.size())) + " values for " + text(O) + " output channels");
  }
  std::vector<double> r(std::size_t(N * O * OH * OW));
  for (int64_t n = 0; n < N; ++n)
    for (int64_t o = 0; o < O; ++o)
      for (int64_t y = 0; y < OH; ++y)
        for (int64_t xo = 0; xo < OW; ++xo) {
          double s = fused ? add[std::size_t(o)] : 0.0;
          // Sums input element (n, ch, y * SH + i, xo * SW + j) in NCHW order times filter element
          // (o, ch, i, j).
          for (int64_t ch = 0; ch < C; ++ch)
            for (int64_t i = 0; i < KH; ++i)
              for (int64_t j = 0; j < KW; ++j)
                s += x[std::size_t(((n * C + ch) * H + y * SH + i) * W + xo * SW + j)] *
                     k[std::size_t(((o * C + ch) * KH + i) * KW + j)];
          r[std::size_t(((n * O + o) * OH + y) * OW + xo)] = s;
        }
  store(mem, out, 0, r, "output");
}

// Pool: windows [1, 1, KH, KW] with strides [1, 1, SH, SW] over an NCHW
// input; each output plane lands in a frame of bias_row x bias_col elements
// at (offset_row, offset_col).
void pool(DeviceMemory& mem, const Command& c) {
  const Operand &in = c.operands[0], &out = c.operands[1];
  need_dims(in, "input");
  need_dims(out, "output");
  // Pooling codes: 0 takes the maximum, 1 the minimum, 2 the sum and 3 the mean of each window.
  need(c.aux <= 3, "pooling code " + text(c.aux) + " has no contract");
  const std::vector<int32_t>& v = c.ints;  // ksize[4], strides[4], bias_row, bias_col, offset_row, offset_col
  // With ksize at ints 0..3 and strides at 4..7, indices 2 and 3 give KH and KW, 6 and 7 give SH
  // and SW.
  need(v[0] == 1 && v[1] == 1 && v[4] == 1 && v[5] == 1,
       "windows and strides must be 1 along batch and channels");
  const int64_t KH = v[2], KW = v[3], SH = v[6], SW = v[7];
  need(KH >= 1 && KW >= 1 && SH >= 1 && SW >= 1, "window sizes and strides must be positive");
  const int64_t N = in.dims[0], C = in.dims[1], H = in.dims[2], W = in.dims[3];
  const int64_t OH = out.dims[2], OW = out.dims[3];
  need(out.dims[0] == N && out.dims[1] == C, "the output is no [" + text(N) + ", " + text(C) + ", ., .] array");
  need(OH == 0 || OW == 0 || ((OH - 1) * SH + KH <= H && (OW - 1) * SW + KW <= W),
       "the windows of a " + text(OH) + " x " + text(OW) + " output run outside the " + text(H) + " x " + text(W) +
           " input");
  int64_t br = v[8], bc = v[9], orow = v[10], ocol = v[11];
  // A frame with a non-positive side means no frame: each plane is stored densely as OH x OW from
  // (0, 0).
  if (br <= 0 || bc <= 0) br = OH, bc = OW, orow = 0, ocol = 0;
  // The plane must fit inside its frame: a 2 x 3 plane at (1, 1) needs a frame of at least 3 x 4.
  need(orow >= 0 && ocol >= 0 && orow + OH <= br && ocol + OW <= bc,
       "a " + text(OH) + " x " + text(OW) + " plane does not fit its " + text(br) + " x " + text(bc) + " frame at (" +
           text(orow) + ", " + text(ocol) + ")");
  const std::vector<double> x = load(mem, in, dims_count(in), "input");
  // p walks the N * C planes; input and output share this index because pooling keeps batch and
  // channels.
  for (int64_t p = 0; p < N * C; ++p)
    for (int64_t y = 0; y < OH; ++y) {
      std::vector<double> row(static_cast<std::size_t>(OW));
      for (int64_t xo = 0; xo < OW; ++xo) {
        // Max starts from -inf and min from +inf so the first window element wins; std::fmax and
        // std::fmin return the other operand when one is NaN.
        double acc = c.aux == 0 ? -INFINITY : c.aux == 1 ? INFINITY : 0.0;
        for (int64_t i = 0; i < KH; ++i)
          for (int64_t j = 0; j < KW; ++j) {
            const double e = x[std::size_t((p * H + y * SH + i) * W + xo * SW + j)];
            if (c.aux == 0) acc = std::fmax(acc, e);
            else if (c.aux == 1) acc = std::fmin(acc, e);
            else acc += e;
          }
        // Code 3 divides the window sum by KH * KW, e.g. a 2 x 2 window of 1, 2, 3, 4 gives 2.5;
        // code 2 keeps the sum.
        row[std::size_t(xo)] = c.aux == 3 ? acc / double(KH * KW) : acc;
      }
      // Rows are stored one by one because frame rows lie bc elements apart: with br 4, bc 5, orow
      // 1 and ocol 1, row 0 of plane 0 starts at element 6.
      store(mem, out, p * br * bc + (orow + y) * bc + ocol, row, "output");
    }
}

void maclaurin(DeviceMemory& mem, NpuState& state, const Command& c) {
  const Operand &in = c.operands[0], &out = c.operands[1];
  // The table's bounds are decoded at the device width, so a command prepared for another element
  // size is refused.
  need(static_cast<int>(c.elem_bytes) == mem.elem_bytes(),
       "a series table of " + text(c.elem_bytes) + "-byte bounds on a device of " + text(mem.elem_bytes()) +
           "-byte elements");
  need(in.length == out.length, "input and output lengths " + text(in.length) + " and " + text(out.length) + " differ");
  need(c.table_offset == 0, "series offset " + text(c.table_offset) + " has no contract");
  // Loads the table this command carries if its key is new; a command carrying none must find its
  // table loaded by an earlier carrier.
  load_series_table(mem, state, c);
  const std::pair<int32_t, uint32_t> key{c.type_id, std::bit_cast<uint32_t>(c.index)};
  const auto it = state.tables.find(key);
  need(it != state.tables.end(), "the series table (" + text(c.type_id) + ", " + std::to_string(c.index) +
                                     ") is carried by no command of the stream");
  const NpuState::SeriesTable& t = it->second;
  const std::vector<double> x = load(mem, in, in.length, "input");
  std::vector<double> r(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    double v = x[i];
    // A non-zero aux clamps the input into [span[0], span[3]] before the interval is chosen.
    if (c.aux != 0) v = std::fmin(std::fmax(v, t.span[0]), t.span[3]);
    // span[1] and span[2] split the line into three intervals: below span[1] is 0, up to and
    // including span[2] is 1, above is 2; each owns 12 coefficients of p_value.
    const int interval = v < t.span[1] ? 0 : v <= t.span[2] ? 1 : 2;
    // Horner's rule from the highest coefficient that is not 0: a term of
    // coefficient 0 adds nothing, also for an infinite x (where 0 · x would
    // make the sum NaN: Relu's lower interval, the constant outer intervals
    // of Tanh).
    const float* p = &t.p_value[static_cast<std::size_t>(interval * 12)];
    // The first rank coefficients of the interval are used, lowest power first, with trailing
    // zeros trimmed; an all-zero interval yields 0. For coefficients 1, 2, 0 and v 3: top is 1 and
    // y = 2 * 3 + 1 = 7.
    int top = t.rank - 1;
    while (top >= 0 && p[top] == 0.0f) --top;
    double y = top >= 0 ? p[top] : 0.0;
    for (int k = top - 1; k >= 0; --k) y = y * v + p[k];
    // A NaN input is passed through as it came in, not as the clamp or the interval choice would
    // have turned it.
    r[i] = std::isnan(x[i]) ? x[i] : y;
  }
  store(mem, out, 0, r, "output");
}

void reduce(DeviceMemory& mem, const Command& c) {
  const Operand &in = c.operands[0], &out = c.operands[1];
  const std::vector<double> x = load(mem, in, in.length, "input");
  // Sum and SumAll add every input element into a single output; only SumAll scales the total by
  // floats[0].
  if (c.kind == qxformat::kSumAll || c.kind == qxformat::kSum) {
    need(out.length == 1, "a sum of everything has one output element, not " + text(out.length));
    double s = 0;
    for (double e : x) s += e;
    store(mem, out, 0, {c.kind == qxformat::kSumAll ? s * c.floats[0] : s}, "output");
    return;
  }
  // Mean: the input is [B, A, F]; out[b, f] = scale * sum over a.
  const int64_t B = c.ints[0], A = c.ints[1], F = c.ints[2];
  // The view must cover the input exactly and the output must hold B * F values: B 2, A 3, F 4
  // need 24 inputs and 8 outputs; element (b, a, f) sits at (b * A + a) * F + f.
  need(B >= 0 && A >= 0 && F >= 0 && B * A * F == in.length && B * F == out.length,
       "view [" + text(B) + ", " + text(A) + ", " + text(F) + "] does not fit input " + text(in.length) +
           " and output " + text(out.length));
  std::vector<double> r(std::size_t(B * F), 0.0);
  for (int64_t b = 0; b < B; ++b)
    for (int64_t f = 0; f < F; ++f) {
      double s = 0;
      for (int64_t a = 0; a < A; ++a) s += x[std::size_t((b * A + a) * F + f)];
      r[std::size_t(b * F + f)] = s * c.floats[0];
    }
  store(mem, out, 0, r, "output");
}

void matrix_copy(DeviceMemory& mem, const Command& c) {
  const Operand &src = c.operands[0], &dst = c.operands[1];
  const int64_t r0 = c.ints[0], c0 = c.ints[1];
  // The source block, placed with its top-left corner at (r0, c0), must lie wholly inside the
  // destination matrix.
  need(src.row >= 0 && src.col >= 0 && r0 >= 0 && c0 >= 0 && r0 + src.row <= dst.row && c0 + src.col <= dst.col,
       "a [" + text(src.row) + ", " + text(src.col) + "] block at (" + text(r0) + ", " + text(c0) +
           ") does not fit a [" + text(dst.row) + ", " + text(dst.col) + "] destination");
  const std::vector<double> x = load(mem, src, int64_t(src.row) * src.col, "source");
  // One store per source row, since destination rows lie dst.col elements apart: row i goes to
  // element (r0 + i) * dst.col + c0, e.g. 7 for r0 1, c0 2, dst.col 5 and i 0.
  for (int64_t i = 0; i < src.row; ++i)
    store(mem, dst, (r0 + i) * dst.col + c0,
          std::vector<double>(x.begin() + i * src.col, x.begin() + (i + 1) * src.col), "destination");
}

void transpose(DeviceMemory& mem, const Command& c) {
  const Operand &in = c.operands[0], &out = c.operands[1];
  need(in.row >= 1 && in.col >= 1 && out.row == in.col && out.col == in.row,
       "a [" + text(in.row) + ", " + text(in.col) + "] matrix does not transpose into [" + text(out.row) + ", " +
           text(out.col) + "]");
  // The whole matrix in device bytes must fit the transpose buffer: on a 2-byte device a 10 x 20
  // matrix takes 400 bytes.
  need(int64_t(in.row) * in.col * mem.elem_bytes() <= qxformat::kTransposeBufferBytes,
       "the matrix exceeds the transpose buffer");
  const std::vector<double> x = load(mem, in, int64_t(in.row) * in.col, "input");
  std::vector<double> r(x.size());
  for (int64_t i = 0; i < in.row; ++i)
    for (int64_t j = 0; j < in.col; ++j) r[std::size_t(j * in.row + i)] = x[std::size_t(i * in.col + j)];
  store(mem, out, 0, r, "output");
}

void scalar_op(DeviceMemory& mem, const Command& c, const double* scalar) {
  const Operand &in = c.operands[0], &out = c.operands[1];
  need(in.length == out.length, "input and output lengths " + text(in.length) + " and " + text(out.length) + " differ");
  const std::vector<double> x = load(mem, in, in.length, "input");
  std::vector<double> r(x.size());
  if (c.kind == qxformat::kSquare) {
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = x[i] * x[i];
  } else if (c.kind == qxformat::kDivScalar) {
    // A run-time scalar replaces the divisor stored in floats[0].
    const double d = scalar ? *scalar : c.floats[0];
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = x[i] / d;
  } else {
    // The multiplier is held in the command as a device element, so its width must match the
    // device's.
    need(static_cast<int>(c.elem_bytes) == mem.elem_bytes(),
         "a " + text(c.elem_bytes) + "-byte multiplier on a device of " + text(mem.elem_bytes()) + "-byte elements");
    double m;
    if (scalar) {
      m = *scalar;
    } else {
      // Copies the stored bytes and decodes them as one device element, the same way region bytes
      // are decoded.
      uint8_t raw[4];
      std::memcpy(raw, &c.multiplier, 4);
      m = mem.from_element(raw);
    }
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = x[i] * m;
  }
  store(mem, out, 0, r, "output");
}

}  // namespace

void load_series_table(const DeviceMemory& mem, NpuState& state, const Command& c) {
  // The key pairs the type id with the raw bit pattern of index, so two indexes match only when
  // their bits do.
  const std::pair<int32_t, uint32_t> key{c.type_id, std::bit_cast<uint32_t>(c.index)};
  // A command carrying no table, or one whose key is loaded already, changes nothing: the first
  // carrier of a key wins.
  if (!c.table_carried || state.tables.count(key)) return;
  // At most 12 coefficients per interval, the width of each interval's slice of p_value.
  need(c.rank >= 0 && c.rank <= 12, "rank " + text(c.rank));
  NpuState::SeriesTable t;
  // The four bounds lie back to back at device width: on a 4-byte device they start at bytes 0, 4,
  // 8 and 12 of span.
  for (int i = 0; i < 4; ++i) t.span[i] = mem.from_element(&c.span[std::size_t(i * mem.elem_bytes())]);
  for (int i = 0; i < 36; ++i) t.p_value[i] = c.p_value[std::size_t(i)];
  t.rank = c.rank;
  state.tables[key] = t;
}

void run_npu(DeviceMemory& mem, NpuState& state, const Command& c, const double* scalar) {
  // Each kind goes to the routine of its family; scalar is used only by DivScalar and
  // OneMultiplier, state only by Maclaurin.
  switch (c.kind) {
    case qxformat::kMatMul: return matmul(mem, c);
    case qxformat::kAdd:
    case qxformat::kSub:
    case qxformat::kMul: return elementwise(mem, c);
    case qxformat::kMaclaurin: return maclaurin(mem, state, c);
    case qxformat::kConv2D:
    case qxformat::kConv2DAdd: return conv(mem, c);
    case qxformat::kPool: return pool(mem, c);
    case qxformat::kSumAll:
    case qxformat::kSum:
    case qxformat::kMean: return reduce(mem, c);
    case qxformat::kMatrixCopy: return matrix_copy(mem, c);
    case qxformat::kTranspose: return transpose(mem, c);
    case qxformat::kDivScalar:
    case qxformat::kSquare:
    case qxformat::kOneMultiplier: return scalar_op(mem, c, scalar);
    default: fault("command kind " + text(c.kind) + " has no NPU contract");
  }
}

}  // namespace qdevice
