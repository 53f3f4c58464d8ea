// libquarlix: encodes the NPU/MCU commands, the prepared CPU data and the op
// records of one compile into three files (formats: FORMAT.md).
//
// The streams go to their files as they grow, only their newest megabytes
// kept in memory; Flush completes the files, so output costs time linear in
// its size. Every offset and length a caller
// gives is checked; a bad call writes nothing, is reported on stderr and makes
// Flush return non-zero.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fp16.h"
#include "format.h"
#include "quarlix_cmd.h"

#if !defined(__x86_64__)
#error "libquarlix follows the System V x86-64 calling convention"
#endif

#define QX_EXPORT extern "C" __attribute__((visibility("default")))

static_assert(sizeof(CmdNpuUnitSize) == 16);
static_assert(sizeof(CmdConfig) == 40 && offsetof(CmdConfig, fix_cache) == 36);
static_assert(sizeof(CmdContent) == 16 && offsetof(CmdContent, tail_cmd_offset) == 8);
static_assert(sizeof(CmdMatrix) == 24 && offsetof(CmdMatrix, data) == 16);
static_assert(sizeof(CmdVector) == 24 && offsetof(CmdVector, data) == 16);
static_assert(sizeof(MaclaurinParaHead) == 8);
static_assert(sizeof(MaclaurinParaF32) == 176 && offsetof(MaclaurinParaF32, p_value) == 24 &&
              offsetof(MaclaurinParaF32, rank) == 168 && offsetof(MaclaurinParaF32, offset) == 172);
static_assert(sizeof(MaclaurinParaU16) == 168 && offsetof(MaclaurinParaU16, p_value) == 16 &&
              offsetof(MaclaurinParaU16, rank) == 160 && offsetof(MaclaurinParaU16, offset) == 164);
static_assert(sizeof(CmdArray4D) == 32 && offsetof(CmdArray4D, data) == 24);
static_assert(sizeof(CmdCommonOp) == 64 && offsetof(CmdCommonOp, input_ops_id) == 16 &&
              offsetof(CmdCommonOp, shape) == 32 && offsetof(CmdCommonOp, attr) == 48 &&
              offsetof(CmdCommonOp, cmd_addr) == 56 && offsetof(CmdCommonOp, addr_type) == 60);
static_assert(sizeof(CmdBiasInfo) == 16 && sizeof(CmdFlushInfo) == 4);
static_assert(sizeof(VacancyInfo) == 140);
static_assert(sizeof(VacancyData) == 396 && offsetof(VacancyData, op_attr_size) == 132 &&
              offsetof(VacancyData, op_offset_addr) == 140 &&
              offsetof(VacancyData, op_input_ops_offset) == 268);

namespace {

using namespace qxformat;

constexpr int64_t kMaxStream = INT32_MAX;

struct OpRecord {
  int32_t offset;      // record start in the op stream
  int32_t end;         // one past its last byte
  int32_t slots_base;  // first input slot
  int32_t slots;       // number of input slots
  int32_t attr_offset;
  int32_t attr_size;
};

// What a session keeps of every record: the rest follows from the record
// format and from where the next record starts (the records fill the op
// stream after its header, one after the other).
struct KeptRecord {
  int32_t offset;
  int32_t slots;
  int32_t attr_size;
};

int32_t record_key(const KeptRecord& r) { return r.offset; }

// A sequence that grows only at its end (or is emptied whole), kept in
// fixed chunks: growing adds a chunk and never copies what is there.
template <class T>
class Chunked {
 public:
  static constexpr size_t kChunk = 4096;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
  // Chunk `k`, whose entries are contiguous.
  const T* chunk(size_t k) const { return chunks_[k].get(); }
  void push_back(const T& v) {
    if (size_ % kChunk == 0) chunks_.emplace_back(new T[kChunk]);
    chunks_.back()[size_ % kChunk] = v;
    ++size_;
  }
  // Calls f(entry) for every entry, in order.
  template <class F>
  void for_each(F&& f) const {
    for (size_t k = 0; k * kChunk < size_; ++k) {
      const T* c = chunks_[k].get();
      const size_t n = std::min(kChunk, size_ - k * kChunk);
      for (size_t i = 0; i < n; ++i) f(c[i]);
    }
  }
  void clear() {
    chunks_.clear();
    size_ = 0;
  }

 private:
  std::vector<std::unique_ptr<T[]>> chunks_;
  size_t size_ = 0;
};

// A sequence appended in ascending order of a key, kept in fixed chunks: a
// search goes through the chunks' first keys and then one chunk, both
// contiguous.
template <class T, int32_t (*Key)(const T&)>
class Ascending {
 public:
  size_t size() const { return items_.size(); }
  const T& operator[](size_t i) const { return items_[i]; }
  void push_back(const T& v) {
    if (items_.size() % kChunk == 0) firsts_.push_back(Key(v));
    items_.push_back(v);
  }
  // Which answer a search goes on from: callers whose questions go two ways
  // (an entry and, in between, entries elsewhere) keep one for each.
  enum Hint { kNear = 0, kOther = 1 };
  // The index of the last entry whose key is at most `key`; size() when none.
  size_t last_at_most(int64_t key, Hint hint = kNear) const {
    if (size() == 0 || firsts_[0] > key) return size();
    size_t& last_ = last_answer_[hint];
    // The entries asked about mostly come in the order they were added, a
    // few apart, or go back a few to an entry asked about a moment ago: the
    // search goes on from the last answer, in steps that double, either way,
    // and searches everything only when the answer lies far off.
    if (last_ < size()) {
      if (Key((*this)[last_]) <= key) {
        size_t lo = last_;
        for (size_t step = 1; step <= kNearSteps; step *= 2) {
          const size_t hi = lo + step;
          if (hi < size() && Key((*this)[hi]) <= key) {
            lo = hi;
            continue;
          }
          // The answer lies in [lo, min(hi, size())).
          return last_ = narrow(lo, std::min(hi, size()) - lo, key);
        }
      } else {
        // The answer lies before last_ (firsts_[0] <= key: there is one).
        size_t hi = last_;
        for (size_t step = 1; step <= kNearSteps; step *= 2) {
          if (hi < step) return last_ = narrow(0, hi, key);
          const size_t lo = hi - step;
          if (Key((*this)[lo]) <= key) return last_ = narrow(lo, hi - lo, key);
          hi = lo;
        }
      }
    }
    const size_t chunk = last_not_above(firsts_.data(), firsts_.size(), key, [](int32_t k) { return k; });
    const size_t in_chunk = std::min(kChunk, size() - chunk * kChunk);
    return last_ = chunk * kChunk + last_not_above(items_.chunk(chunk), in_chunk, key, Key);
  }

 private:
  // The last of the `n` entries from `lo` on whose key is at most `key`, the
  // first one's being so.
  size_t narrow(size_t lo, size_t n, int64_t key) const {
    while (n > 1) {
      const size_t half = n / 2;
      lo = Key((*this)[lo + half]) <= key ? lo + half : lo;
      n -= half;
    }
    return lo;
  }
  static constexpr size_t kChunk = Chunked<T>::kChunk;
  // The largest step of the search near the last answer.
  static constexpr size_t kNearSteps = 64;
  // The last of `n` entries whose key is at most `key`, the first one's being
  // so: halving without a branch on the comparison.
  template <class E, class K>
  static size_t last_not_above(const E* first, size_t n, int64_t key, K key_of) {
    const E* base = first;
    while (n > 1) {
      const size_t half = n / 2;
      base = key_of(base[half]) <= key ? base + half : base;
      n -= half;
    }
    return static_cast<size_t>(base - first);
  }
  Chunked<T> items_;
  std::vector<int32_t> firsts_;
  // The last answer given for each hint (hints only: any value is safe).
  mutable size_t last_answer_[2] = {0, 0};
};

// A growing byte stream kept in fixed blocks: appending never moves what is
// already there, so a session costs time linear in its output. Once the
// stream has a file, only its newest blocks stay in memory: an older block is
// written to the file and released, and a change to its bytes is kept aside
// until write_to puts it in.
class Buffer {
 public:
  // The stream's file, from now on.
  void attach(int fd) { fd_ = fd; }
  size_t size() const { return size_; }
  // Extends the stream with zero bytes up to `n`.
  void grow_to(size_t n) {
    while (size_ < n) {
      uint8_t* b = room();
      const size_t k = std::min(n - size_, kBlock - size_ % kBlock);
      std::memset(b, 0, k);
      size_ += k;
    }
  }
  // (Inlined: every command and record is appended here.)
  __attribute__((always_inline)) void append(const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    while (n > 0) {
      uint8_t* b = room();
      const size_t k = std::min(n, kBlock - size_ % kBlock);
      std::memcpy(b, c, k);
      size_ += k, c += k, n -= k;
    }
  }
  // Room for `n` more bytes in one piece at the stream's end, or null; the
  // bytes written there join the stream with added(n).
  // (Null also when the newest block is full: append adds the next one.)
  uint8_t* room_for(size_t n) {
    const size_t used = size_ % kBlock;
    if (size_ == blocks_.size() * kBlock || n > kBlock - used) return nullptr;
    return blocks_.back().get() + used;
  }
  void added(size_t n) { size_ += n; }
  // Overwrites bytes already in the stream.
  void write(size_t at, const void* p, size_t n) {
    // Most changes lie inside one block still in memory.
    if (n > 0 && n <= kBlock - at % kBlock) {
      if (uint8_t* b = blocks_[at / kBlock].get()) {
        std::memcpy(b + at % kBlock, p, n);
        return;
      }
    }
    write_pieces(at, p, n);
  }
  // write's general way: piece by piece, each block's part put in place or
  // kept aside.
  __attribute__((noinline)) void write_pieces(size_t at, const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    while (n > 0) {
      const size_t k = std::min(n, kBlock - at % kBlock);
      if (uint8_t* b = blocks_[at / kBlock].get()) {
        std::memcpy(b + at % kBlock, c, k);
      } else {
        // Streams stay below 2 GiB; the changes kept aside stay below 4 GiB.
        Patch patch{static_cast<uint32_t>(at), static_cast<uint32_t>(k), 0};
        if (k == kInlinePatch) {
          std::memcpy(&patch.from, c, kInlinePatch);
        } else if (k < kInlinePatch) {
          std::memcpy(&patch.from, c, k);
        } else {
          if (patch_bytes_.size() + k > UINT32_MAX && spill_error_ == 0) spill_error_ = apply_patches(fd_);
          patch.from = static_cast<uint32_t>(patch_bytes_.size());
          patch_bytes_.insert(patch_bytes_.end(), c, c + k);
        }
        patches_.push_back(patch);
      }
      at += k, c += k, n -= k;
    }
  }
  void put_u32(size_t at, uint32_t v) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    // Most changes are to a word inside one block: put in place while the
    // block is in memory, kept aside as it is (its bytes in the change
    // itself) once the block is written out.
    if (at % kBlock <= kBlock - 4) {
      if (uint8_t* block = blocks_[at / kBlock].get()) {
        std::memcpy(block + at % kBlock, b, 4);
        return;
      }
    }
    put_u32_aside(at, b);
  }
  // put_u32's other ways: a word in a block written out already, or across
  // two blocks. (Out of line: the way every link takes stays short.)
  __attribute__((noinline)) void put_u32_aside(size_t at, const uint8_t (&b)[4]) {
    if (at % kBlock <= kBlock - 4) {
      Patch patch{static_cast<uint32_t>(at), 4, 0};
      std::memcpy(&patch.from, b, 4);
      patches_.push_back(patch);
      return;
    }
    write(at, b, 4);
  }
  // Completes the stream's file `fd`: the bytes still in memory and every
  // change kept aside are written, and the file is cut at the stream's end.
  bool write_to(int fd, const std::string& path) {
    int err = spill_error_;
    if (err == 0 && !patches_.empty()) err = apply_patches(fd);
    for (size_t i = 0; err == 0 && i < blocks_.size(); ++i) {
      if (!blocks_[i]) continue;
      const size_t start = i * kBlock;
      err = put(fd, blocks_[i].get(), std::min(kBlock, size_ - start), start);
    }
    if (err == 0 && ::ftruncate(fd, static_cast<off_t>(size_)) != 0) err = errno;
    if (err != 0) {
      std::fprintf(stderr, "libquarlix: cannot write %s: %s\n", path.c_str(), std::strerror(err));
      return false;
    }
    return true;
  }

 private:
  static constexpr size_t kBlock = size_t{1} << 20;
  // Blocks kept in memory once the stream has a file: the newest ones, where
  // appending and most changes happen.
  static constexpr size_t kKept = 1;
  // Blocks are mapped on their own, outside the heap: they go back to the
  // system as soon as they are released, and never leave holes in the heap.
  struct Unmap {
    void operator()(uint8_t* p) const { ::munmap(p, kBlock); }
  };
  using Block = std::unique_ptr<uint8_t[], Unmap>;
  // A change to a block no longer in memory: `len` bytes at `at`, taken
  // from patch_bytes_ at `from`; a change of at most kInlinePatch bytes
  // (the links between commands) holds its bytes in `from` itself.
  static constexpr size_t kInlinePatch = sizeof(uint32_t);
  struct Patch {
    uint32_t at;
    uint32_t len;
    uint32_t from;
    const uint8_t* bytes(const std::vector<uint8_t>& kept) const {
      return len <= kInlinePatch ? reinterpret_cast<const uint8_t*>(&from) : kept.data() + from;
    }
  };

  // Moves all `n` bytes at `off` of `fd` with pread or pwrite; 0 or the error.
  template <class Io, class Byte>
  static int whole(Io io, int fd, Byte* p, size_t n, size_t off) {
    while (n > 0) {
      const ssize_t k = io(fd, p, n, static_cast<off_t>(off));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return k < 0 ? errno : EIO;
      p += k, n -= static_cast<size_t>(k), off += static_cast<size_t>(k);
    }
    return 0;
  }
  static int put(int fd, const uint8_t* p, size_t n, size_t off) { return whole(::pwrite, fd, p, n, off); }
  static int get(int fd, uint8_t* p, size_t n, size_t off) { return whole(::pread, fd, p, n, off); }

  // Puts the changes kept aside into the file, block by block, each block's
  // in the order they were made; 0 or the error.
  int apply_patches(int fd) {
    // Grouped by block by counting, which keeps each block's changes in order.
    const size_t blocks = (size_ + kBlock - 1) / kBlock;
    std::vector<uint32_t> first(blocks + 1, 0);
    patches_.for_each([&first](const Patch& p) { ++first[p.at / kBlock + 1]; });
    for (size_t b = 0; b < blocks; ++b) first[b + 1] += first[b];
    std::vector<uint32_t> order(patches_.size());
    {
      std::vector<uint32_t> next(first.begin(), first.end() - 1);
      uint32_t i = 0;
      patches_.for_each([&](const Patch& p) { order[next[p.at / kBlock]++] = i++; });
    }
    // (Not zeroed: only the bytes read from the file are used.)
    const std::unique_ptr<uint8_t[]> block = std::make_unique_for_overwrite<uint8_t[]>(kBlock);
    for (size_t index = 0; index < blocks; ++index) {
      if (first[index] == first[index + 1]) continue;
      const size_t start = index * kBlock;
      const size_t n = std::min(kBlock, size_ - start);
      if (int err = get(fd, block.get(), n, start)) return err;
      for (uint32_t i = first[index]; i < first[index + 1]; ++i) {
        const Patch& p = patches_[order[i]];
        uint8_t* const to = block.get() + (p.at - start);
        // (Most changes are the one word of a link: copied as a word.)
        if (p.len == kInlinePatch)
          std::memcpy(to, &p.from, kInlinePatch);
        else
          std::memcpy(to, p.bytes(patch_bytes_), p.len);
      }
      if (int err = put(fd, block.get(), n, start)) return err;
    }
    patches_.clear();
    patch_bytes_.clear();
    return 0;
  }

  // Where the next byte goes, adding a block when the last one is full (and
  // writing out and releasing the oldest one kept, when there are enough).
  uint8_t* room() {
    if (size_ == blocks_.size() * kBlock) {
      Block fresh;
      if (fd_ >= 0 && spill_error_ == 0 && blocks_.size() - oldest_kept_ >= kKept) {
        // Every block but the newest is full. The memory of the one written
        // out serves again: bytes enter the stream only by being written.
        spill_error_ = put(fd_, blocks_[oldest_kept_].get(), kBlock, oldest_kept_ * kBlock);
        if (spill_error_ == 0) fresh = std::move(blocks_[oldest_kept_++]);
      }
      if (!fresh) {
        void* p = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        fresh.reset(static_cast<uint8_t*>(p));
      }
      blocks_.push_back(std::move(fresh));
    }
    return blocks_[size_ / kBlock].get() + size_ % kBlock;
  }

  std::vector<Block> blocks_;  // null: written to the file and released
  size_t size_ = 0;
  size_t oldest_kept_ = 0;
  int fd_ = -1;
  // The error of a failed write to the file (the stream then stays in memory).
  int spill_error_ = 0;
  Chunked<Patch> patches_;
  std::vector<uint8_t> patch_bytes_;
};

// The first record written for each op id. Ids are mostly the small
// non-negative program positions: those are looked up in a table by id,
// any other id in a map.
class RecordIndex {
 public:
  // The record offset of `id`, or -1.
  int32_t find(int32_t id) const {
    if (id >= 0 && static_cast<size_t>(id) < dense_.size() && dense_[static_cast<size_t>(id)] >= 0)
      return dense_[static_cast<size_t>(id)];
    if (other_.empty()) return -1;
    auto it = other_.find(id);
    return it == other_.end() ? -1 : it->second;
  }
  // Records `offset` for `id` unless `id` has a record already; `written` is
  // the number of records so far (it bounds the table).
  void add(int32_t id, int32_t offset, size_t written) {
    const auto at = static_cast<size_t>(id);
    // (An id inside the table is looked for once; the map can hold it only
    // when the table grew over it after it was added.)
    if (id >= 0 && at < dense_.size()) {
      if (dense_[at] < 0 && (other_.empty() || other_.find(id) == other_.end())) dense_[at] = offset;
      return;
    }
    if (find(id) >= 0) return;
    if (id >= 0 && at < 2 * written + 4096) {
      if (at >= dense_.size()) dense_.resize(std::max(at + 1, 2 * dense_.size()), -1);
      dense_[at] = offset;
      return;
    }
    other_.emplace(id, offset);
  }

 private:
  std::vector<int32_t> dense_;
  std::unordered_map<int32_t, int32_t> other_;
};

using Records = Ascending<KeptRecord, record_key>;

struct Session {
  bool open = false;
  std::string paths[3];  // npu, cpu, op
  int fds[3] = {-1, -1, -1};
  CmdConfig config{};
  Buffer npu;
  Buffer cpu;
  Buffer ops;
  // One bit per 4-byte word of the command stream: set where a written
  // command starts (commands start on 4-byte boundaries).
  std::vector<uint64_t> cmd_starts;
  int32_t last_cmd = -1;
  Records records;
  RecordIndex record_by_op_id;
  bool have_info = false;
  VacancyInfo last_info{};
  // The input flags of last_info past this one are all clear.
  int32_t last_open_reach = 0;
  std::set<std::pair<int32_t, uint32_t>> tables;
  int64_t tmp_content = 0;
  uint64_t errors = 0;
};

Session g_session;
int32_t g_elem_bytes = 4;

void bad_call(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void bad_call(const char* fmt, ...) {
  ++g_session.errors;
  std::fprintf(stderr, "libquarlix: ");
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

bool need_session(const char* fn) {
  if (g_session.open) return true;
  bad_call("%s called outside a session", fn);
  return false;
}

bool valid_addr_type(uint32_t t) {
  // One bit per known type.
  constexpr uint32_t kKnown = 1u << QX_MCU_ADDR | 1u << QX_CPU_COMMON_ADDR | 1u << QX_NPU_ADDR |
                              1u << QX_CPU_IN_ADDR | 1u << QX_CPU_OUT_ADDR | 1u << QX_FIRMWARE_ADDR |
                              1u << QX_CPU_SEC_AXI_ADDR;
  static_assert(QX_CPU_SEC_AXI_ADDR < 32 && QX_FIRMWARE_ADDR < 32);
  return t < 32 && (kKnown >> t & 1u) != 0;
}

// Little-endian byte builder for one command or record. Its own bytes live
// in a buffer that takes the heap only past a few hundred bytes; the bulk
// data an operand carries is referred to, not copied, until the command is
// appended to its stream (the caller's data outlives the call that places
// it).
class Bytes {
 public:
  Bytes() = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;

  void u32(uint32_t v) {
    static_assert(std::endian::native == std::endian::little);
    std::memcpy(extend(4), &v, 4);
  }
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  // `n` words at once.
  void u32s(const uint32_t* v, size_t n) { std::memcpy(extend(4 * n), v, 4 * n); }
  void f32(float v) { u32(std::bit_cast<uint32_t>(v)); }
  // Copies `n` bytes.
  void raw(const void* p, size_t n) {
    if (n > 0) std::memcpy(extend(n), p, n);
  }
  // Takes `n` bytes at `p` by reference: they are read when emitted.
  void ref(const void* p, size_t n) {
    if (n == 0) return;
    if (pieces_ == kMaxPieces) return raw(p, n);
    piece_[pieces_++] = {own_, static_cast<const uint8_t*>(p), n};
    referred_ += n;
  }
  void pad4() {
    while (size() % 4) *extend(1) = 0;
  }
  size_t size() const { return own_ + referred_; }
  // The bytes when all are its own (none referred to), else null.
  const uint8_t* own_bytes() const { return pieces_ == 0 ? buf_ : nullptr; }
  // Overwrites four bytes at `at`, which lie before any bytes referred to.
  void put_u32(size_t at, uint32_t v) {
    static_assert(std::endian::native == std::endian::little);
    std::memcpy(buf_ + at, &v, 4);
  }
  // Hands every byte, in order, to sink(pointer, count).
  template <class Sink>
  void emit(Sink&& sink) const {
    size_t from = 0;
    for (size_t i = 0; i < pieces_; ++i) {
      const Piece& p = piece_[i];
      if (p.at > from) sink(buf_ + from, p.at - from);
      sink(p.data, p.n);
      from = p.at;
    }
    if (own_ > from) sink(buf_ + from, own_ - from);
  }

 private:
  // Bytes referred to, placed before own byte `at`.
  struct Piece {
    size_t at;
    const uint8_t* data;
    size_t n;
  };
  static constexpr size_t kInline = 240;
  static constexpr size_t kMaxPieces = 6;

  uint8_t* extend(size_t n) {
    if (own_ + n > cap_) grow(own_ + n);
    uint8_t* d = buf_ + own_;
    own_ += n;
    return d;
  }
  __attribute__((noinline)) void grow(size_t need) {
    const size_t cap = std::max(need, 2 * cap_);
    std::unique_ptr<uint8_t[]> fresh(new uint8_t[cap]);
    std::memcpy(fresh.get(), buf_, own_);
    heap_ = std::move(fresh);
    buf_ = heap_.get();
    cap_ = cap;
  }

  uint8_t inline_[kInline];
  std::unique_ptr<uint8_t[]> heap_;
  uint8_t* buf_ = inline_;
  size_t own_ = 0;
  size_t cap_ = kInline;
  size_t referred_ = 0;
  Piece piece_[kMaxPieces];
  size_t pieces_ = 0;
};


// One command under construction: header first, body appended by the
// operand writers; `ok` turns false at the first bad operand.
struct Command {
  Bytes bytes;
  bool ok = true;
  const char* fn;
  Command(const char* name, uint32_t kind, uint32_t aux) : fn(name) {
    // Kind, link (none yet), size (set when placed), aux.
    const uint32_t head[4] = {kind, static_cast<uint32_t>(-1), 0, aux};
    bytes.u32s(head, 4);
  }
  void fail(const char* what) {
    if (ok) bad_call("%s: %s", fn, what);
    ok = false;
  }
  // Data carried with an NPU_ADDR operand: `count` device elements.
  void carried(const char* what, uint32_t addr_type, const void* data, int64_t count) {
    if (addr_type != QX_NPU_ADDR) {
      bytes.u32(0);
      return;
    }
    const int64_t n = count * g_elem_bytes;
    if (count < 0 || n > kMaxStream) {
      bad_call("%s: %s carries %lld elements", fn, what, static_cast<long long>(count));
      ok = false;
      bytes.u32(0);
      return;
    }
    if (n > 0 && data == nullptr) {
      bad_call("%s: %s is NPU_ADDR without data", fn, what);
      ok = false;
      bytes.u32(0);
      return;
    }
    bytes.u32(static_cast<uint32_t>(n));
    bytes.ref(data, static_cast<size_t>(n));
    bytes.pad4();
  }
  bool check_region(const char* what, uint32_t addr_type, int32_t offset) {
    if (!valid_addr_type(addr_type)) {
      bad_call("%s: %s has unknown address type %u", fn, what, addr_type);
      ok = false;
      return false;
    }
    if (addr_type != QX_NPU_ADDR && offset < 0) {
      bad_call("%s: %s has negative offset %d", fn, what, offset);
      ok = false;
      return false;
    }
    return true;
  }
  void vec(const char* what, const CmdVector* v) {
    if (v == nullptr) return fail("null vector operand");
    check_region(what, v->addr_type, v->offset);
    if (v->length > static_cast<uint32_t>(INT32_MAX)) {
      bad_call("%s: %s has length %u", fn, what, v->length);
      ok = false;
    }
    const uint32_t head[3] = {v->addr_type, static_cast<uint32_t>(v->offset), v->length};
    bytes.u32s(head, 3);
    carried(what, v->addr_type, v->data, ok ? static_cast<int64_t>(v->length) : 0);
  }
  void mat(const char* what, const CmdMatrix* m) {
    if (m == nullptr) return fail("null matrix operand");
    check_region(what, m->addr_type, m->offset);
    if (m->row < 0 || m->col < 0) {
      bad_call("%s: %s has negative size %d x %d", fn, what, m->row, m->col);
      ok = false;
    }
    const uint32_t head[4] = {m->addr_type, static_cast<uint32_t>(m->offset), static_cast<uint32_t>(m->row),
                              static_cast<uint32_t>(m->col)};
    bytes.u32s(head, 4);
    carried(what, m->addr_type, m->data, ok ? int64_t{m->row} * m->col : 0);
  }
  void a4d(const char* what, const CmdArray4D* a) {
    if (a == nullptr) return fail("null 4-d operand");
    check_region(what, a->addr_type, a->offset);
    int64_t count = 0;
    for (int i = 0; i < 4; ++i) {
      if (a->dims[i] < 0) {
        bad_call("%s: %s has negative dimension %d", fn, what, a->dims[i]);
        ok = false;
      } else if (a->dims[i] > 0) {
        count = (count == 0 ? 1 : count) * a->dims[i];
        if (count > kMaxStream) count = kMaxStream + 1;
      }
    }
    const uint32_t head[6] = {a->addr_type,
                              static_cast<uint32_t>(a->offset),
                              static_cast<uint32_t>(a->dims[0]),
                              static_cast<uint32_t>(a->dims[1]),
                              static_cast<uint32_t>(a->dims[2]),
                              static_cast<uint32_t>(a->dims[3])};
    bytes.u32s(head, 6);
    carried(what, a->addr_type, a->data, ok ? count : 0);
  }
  void ints(const char* what, const int32_t* p, int n) {
    if (p == nullptr) {
      bad_call("%s: null %s", fn, what);
      ok = false;
      for (int i = 0; i < n; ++i) bytes.i32(0);
      return;
    }
    if (n > 0) bytes.raw(p, 4 * static_cast<size_t>(n));
  }
};

bool is_command_start(int32_t offset) {
  if (offset < 0 || offset % 4 != 0) return false;
  const auto& bits = g_session.cmd_starts;
  const size_t word = static_cast<size_t>(offset) / 4;
  return word / 64 < bits.size() && (bits[word / 64] >> (word % 64) & 1) != 0;
}

// Checks that a command of `size` bytes may go to content->offset (after a
// bad operand, `ok` false, it goes nowhere without a report of its own); the
// offset, or -1 when it may not.
int64_t command_offset(const char* fn, CmdContent* content, int64_t size, bool ok) {
  if (!need_session(fn)) return -1;
  if (content == nullptr || content->tail_cmd_offset == nullptr) {
    bad_call("%s: null command content or tail cell", fn);
    return -1;
  }
  if (!ok) return -1;
  const int64_t offset = content->offset;
  const int64_t end = static_cast<int64_t>(g_session.npu.size());
  if (offset < 0) {
    bad_call("%s: negative command offset %lld", fn, static_cast<long long>(offset));
    return -1;
  }
  if (offset < end) {
    bad_call("%s: command at offset %lld overlaps the commands written (they end at %lld)",
             fn, static_cast<long long>(offset), static_cast<long long>(end));
    return -1;
  }
  if (offset % 4 != 0) {
    bad_call("%s: command offset %lld is not a multiple of 4", fn, static_cast<long long>(offset));
    return -1;
  }
  if (offset + size > kMaxStream) {
    bad_call("%s: command stream would exceed 2 GiB", fn);
    return -1;
  }
  return offset;
}

// (Out of line: the map grows once per 64 words of commands.)
__attribute__((noinline)) void grow_cmd_starts(size_t words64) { g_session.cmd_starts.resize(words64); }

// Chains the command just written at `offset` to the one before it when
// asked to, marks where it starts and sets the tail cell; its size.
int32_t command_placed(CmdContent* content, int64_t offset, int64_t size) {
  Session& s = g_session;
  if (content->append != 0 && s.last_cmd >= 0)
    s.npu.put_u32(static_cast<size_t>(s.last_cmd) + kCmdNextField, static_cast<uint32_t>(offset));
  {
    const size_t word = static_cast<size_t>(offset) / 4;
    if (word / 64 >= s.cmd_starts.size()) grow_cmd_starts(word / 64 + 1);
    s.cmd_starts[word / 64] |= uint64_t{1} << (word % 64);
  }
  s.last_cmd = static_cast<int32_t>(offset);
  *content->tail_cmd_offset = static_cast<int32_t>(offset);
  return static_cast<int32_t>(size);
}

// Places a finished command at content->offset: chains it, sets the tail cell,
// returns its size (0 after a bad call).
int32_t place(Command& cmd, CmdContent* content) {
  const int64_t size = static_cast<int64_t>(cmd.bytes.size());
  const int64_t offset = command_offset(cmd.fn, content, size, cmd.ok);
  if (offset < 0) return 0;
  Session& s = g_session;
  cmd.bytes.put_u32(8, static_cast<uint32_t>(size));
  s.npu.grow_to(static_cast<size_t>(offset));
  // Most commands are their own bytes and fit in the newest block: copied
  // there at once.
  const uint8_t* own = cmd.bytes.own_bytes();
  uint8_t* room = own != nullptr ? s.npu.room_for(static_cast<size_t>(size)) : nullptr;
  if (room != nullptr) {
    std::memcpy(room, own, static_cast<size_t>(size));
    s.npu.added(static_cast<size_t>(size));
  } else {
    cmd.bytes.emit([&s](const uint8_t* p, size_t n) { s.npu.append(p, n); });
  }
  return command_placed(content, offset, size);
}

// Places a command of a header and `N` - 4 words more (the header's size
// word is set here), as place() places the same bytes built as a Command,
// without building one: the MCU and firmware commands, one per op or group.
template <size_t N>
int32_t place_words(const char* fn, uint32_t (&words)[N], CmdContent* content) {
  static_assert(N >= 4);
  constexpr int64_t size = 4 * N;
  const int64_t offset = command_offset(fn, content, size, true);
  if (offset < 0) return 0;
  Session& s = g_session;
  words[2] = static_cast<uint32_t>(size);
#if defined(__SANITIZE_ADDRESS__)
  {
    // Sanitizer builds check the words against the command built the general
    // way.
    Command general(fn, words[0], words[3]);
    for (size_t i = 4; i < N; ++i) general.bytes.u32(words[i]);
    general.bytes.put_u32(8, static_cast<uint32_t>(general.bytes.size()));
    if (general.bytes.size() != static_cast<size_t>(size) || general.bytes.own_bytes() == nullptr ||
        std::memcmp(general.bytes.own_bytes(), words, static_cast<size_t>(size)) != 0) {
      std::fprintf(stderr, "libquarlix: %s: the command's words differ from the command built\n", fn);
      std::abort();
    }
  }
#endif
  s.npu.grow_to(static_cast<size_t>(offset));
  if (uint8_t* room = s.npu.room_for(static_cast<size_t>(size))) {
    std::memcpy(room, words, static_cast<size_t>(size));
    s.npu.added(static_cast<size_t>(size));
  } else {
    s.npu.append(words, static_cast<size_t>(size));
  }
  return command_placed(content, offset, size);
}

template <class F>
int32_t guarded(const char* fn, F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    bad_call("%s: out of memory", fn);
  } catch (...) {
    bad_call("%s: internal failure", fn);
  }
  return 0;
}

int32_t elementwise(const char* fn, uint32_t kind, CmdVector* a, CmdVector* b, CmdVector* out,
                    CmdContent* content) {
  return guarded(fn, [&] {
    Command c(fn, kind, 0);
    c.vec("first operand", a);
    c.vec("second operand", b);
    c.vec("output", out);
    return place(c, content);
  });
}

// The record whose bytes contain `offset`, if any.
std::optional<OpRecord> record_at(int64_t offset, Records::Hint hint = Records::kNear) {
  const Session& s = g_session;
  const auto& r = s.records;
  const size_t i = r.last_at_most(offset, hint);
  if (i == r.size()) return std::nullopt;
  const int64_t end = i + 1 == r.size() ? static_cast<int64_t>(s.ops.size()) : int64_t{r[i + 1].offset};
  if (offset >= end) return std::nullopt;
  const KeptRecord& kept = r[i];
  OpRecord rec;
  rec.offset = kept.offset;
  rec.end = static_cast<int32_t>(end);
  rec.slots_base = kept.offset + static_cast<int32_t>(kOpRecordFixedBytes);
  rec.slots = kept.slots;
  rec.attr_size = kept.attr_size;
  rec.attr_offset = rec.end - rec.attr_size;
  return rec;
}

// (The records a patch refers to lie elsewhere than the one it patches,
// which its other questions are about: their search goes on from an answer
// of its own.)
bool is_record_start(int32_t offset) {
  const std::optional<OpRecord> r = record_at(offset, Records::kOther);
  return r && r->offset == offset;
}

void close_files() {
  for (int& fd : g_session.fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// Creates `path` for this session only: no symlink followed, mode 0600, never
// an existing file (a stale regular file of our own is removed first).
int create_exclusive(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "libquarlix: cannot remove stale %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return -1;
      }
    } else {
      std::fprintf(stderr, "libquarlix: cannot create %s: it exists and is not a file of ours\n",
                   path.c_str());
      return -1;
    }
  }
  // Read as well: changes to bytes already written out are put in at Flush.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    std::fprintf(stderr, "libquarlix: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
  return fd;
}

// A failed init leaves nothing behind: the files it already created are
// closed and removed, and the session is reset.
void abandon_files() {
  for (int i = 0; i < 3; ++i) {
    if (g_session.fds[i] >= 0) {
      ::close(g_session.fds[i]);
      g_session.fds[i] = -1;
      ::unlink(g_session.paths[i].c_str());
    }
  }
  g_session = Session();
}

}  // namespace

// ---------------------------------------------------------------------------
// Session

QX_EXPORT int32_t ZVNET_CMD_SetDataElementSize(int32_t bytes) {
  if ((bytes != 2 && bytes != 4) || g_session.open) return -1;
  g_elem_bytes = bytes;
  return 0;
}

QX_EXPORT int32_t ZVNET_CMD_Init(const char* npu_file, const char* cpu_file, const char* op_file,
                                 CmdConfig* config) {
  if (g_session.open) {
    std::fprintf(stderr, "libquarlix: ZVNET_CMD_Init: a session is already open\n");
    return -1;
  }
  if (npu_file == nullptr || cpu_file == nullptr || op_file == nullptr || config == nullptr) {
    std::fprintf(stderr, "libquarlix: ZVNET_CMD_Init: null argument\n");
    return -1;
  }
  try {
    Session s;
    s.paths[0] = npu_file;
    s.paths[1] = cpu_file;
    s.paths[2] = op_file;
    s.config = *config;
    g_session = std::move(s);
    for (int i = 0; i < 3; ++i) {
      g_session.fds[i] = create_exclusive(g_session.paths[i]);
      if (g_session.fds[i] < 0) {
        abandon_files();
        return -1;
      }
    }
    Bytes h;
    h.raw(kOpMagic, 4);
    h.u32(kOpVersion);
    h.u32(0);
    h.u32(static_cast<uint32_t>(g_elem_bytes));
    h.emit([](const uint8_t* p, size_t n) { g_session.ops.append(p, n); });
    g_session.npu.attach(g_session.fds[0]);
    g_session.cpu.attach(g_session.fds[1]);
    g_session.ops.attach(g_session.fds[2]);
    g_session.open = true;
    return 0;
  } catch (...) {
    abandon_files();
    std::fprintf(stderr, "libquarlix: ZVNET_CMD_Init: out of memory\n");
    return -1;
  }
}

QX_EXPORT int32_t ZVNET_CMD_Flush(CmdFlushInfo* info) {
  Session& s = g_session;
  if (!s.open) {
    std::fprintf(stderr, "libquarlix: ZVNET_CMD_Flush called outside a session\n");
    return -1;
  }
  if (info == nullptr) bad_call("ZVNET_CMD_Flush: null flush info");
  s.ops.put_u32(8, static_cast<uint32_t>(s.records.size()));
  bool written = true;
  written = s.npu.write_to(s.fds[0], s.paths[0]) && written;
  written = s.cpu.write_to(s.fds[1], s.paths[1]) && written;
  written = s.ops.write_to(s.fds[2], s.paths[2]) && written;
  if (info != nullptr) info->tmp_content_size = static_cast<int32_t>(s.tmp_content);
  if (!written) return -1;
  if (s.errors != 0) {
    std::fprintf(stderr, "libquarlix: %llu bad call(s) in this session\n",
                 static_cast<unsigned long long>(s.errors));
    return 1;
  }
  return 0;
}

QX_EXPORT int32_t ZVNET_CMD_Exit(void) {
  if (!g_session.open) return -1;
  close_files();
  g_session = Session();
  return 0;
}

QX_EXPORT int32_t ZVNET_CMD_HasMaclaurinPara(MaclaurinParaHead* head) {
  if (head == nullptr) {
    bad_call("ZVNET_CMD_HasMaclaurinPara: null head");
    return 0;
  }
  if (!g_session.open) return 0;
  return g_session.tables.count({head->type_id, std::bit_cast<uint32_t>(head->index)}) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Op records

QX_EXPORT int32_t ZVNET_CMD_WriteOP(CmdCommonOp* op) {
  return guarded("ZVNET_CMD_WriteOP", [&]() -> int32_t {
    const char* fn = "ZVNET_CMD_WriteOP";
    if (!need_session(fn)) return -1;
    Session& s = g_session;
    s.have_info = false;
    if (op == nullptr) {
      bad_call("%s: null record", fn);
      return -1;
    }
    if (op->input_ops_num < 0 || op->dim_num < 0 || op->attr_size % 4 != 0) {
      bad_call("%s: op %d has %d inputs, %d dimensions, %u attribute bytes", fn, op->op_id,
               op->input_ops_num, op->dim_num, op->attr_size);
      return -1;
    }
    if ((op->input_ops_num > 0 && op->input_ops_id == nullptr) ||
        (op->dim_num > 0 && op->shape == nullptr) || (op->attr_size > 0 && op->attr == nullptr)) {
      bad_call("%s: op %d has a null array", fn, op->op_id);
      return -1;
    }
    const int64_t offset = static_cast<int64_t>(s.ops.size());
    const int64_t size = kOpRecordFixedBytes + 4 * int64_t{op->input_ops_num} +
                         4 * int64_t{op->dim_num} + int64_t{op->attr_size};
    if (offset + size > kMaxStream) {
      bad_call("%s: op stream would exceed 2 GiB", fn);
      return -1;
    }
    // The record is whole 32-bit words (little-endian, as this machine's):
    // built in place at the stream's end when the newest block has room for
    // it (it then joins the stream once whole), else on the stack, or the
    // heap when it is large, and appended at once.
    static_assert(std::endian::native == std::endian::little && kOpRecordFixedBytes == 9 * 4);
    constexpr size_t kLocalWords = 256;
    constexpr int32_t kShortShape = 4;
    uint32_t local[kLocalWords];
    std::unique_ptr<uint32_t[]> large;
    const auto words = static_cast<size_t>(size / 4);
    uint32_t* w = local;
    uint8_t* in_place = s.ops.room_for(static_cast<size_t>(size));
    if (in_place != nullptr && reinterpret_cast<uintptr_t>(in_place) % alignof(uint32_t) == 0) {
      w = reinterpret_cast<uint32_t*>(in_place);
    } else if (words > kLocalWords) {
      in_place = nullptr;
      large.reset(new uint32_t[words]);
      w = large.get();
    } else {
      in_place = nullptr;
    }
    size_t n = 0;
    w[n++] = static_cast<uint32_t>(size);
    w[n++] = static_cast<uint32_t>(op->op_id);
    w[n++] = static_cast<uint32_t>(op->op_type_id);
    w[n++] = static_cast<uint32_t>(op->input_ops_num);
    w[n++] = op->output_addr;
    w[n++] = static_cast<uint32_t>(op->dim_num);
    w[n++] = op->attr_size;
    w[n++] = op->cmd_addr;
    w[n++] = op->addr_type;
    // The vacancy record of this record, made where the next query reads it.
    // (Only the flags the last record set are cleared: most records set none.)
    VacancyInfo& info = s.last_info;
    std::fill(info.op_input_ops_index, info.op_input_ops_index + s.last_open_reach, 0);
    // (The counts and arrays are read once: the words written could alias
    // them as far as the compiler knows.)
    const int32_t n_inputs = op->input_ops_num;
    const int32_t* const input_ids = op->input_ops_id;
    int32_t open_reach = 0;
    for (int32_t i = 0; i < n_inputs; ++i) {
      const int32_t input_record = s.record_by_op_id.find(input_ids[i]);
      if (input_record >= 0) {
        w[n++] = static_cast<uint32_t>(input_record);
      } else {
        w[n++] = static_cast<uint32_t>(kUnresolvedSlot);
        if (i < 32) {
          info.op_input_ops_index[i] = 1;
          open_reach = i + 1;
        }
      }
    }
    s.last_open_reach = open_reach;
    // (int32 and uint32 words have the same bytes.) Most shapes have at most
    // four dimensions: copied word by word, without a call.
    const int32_t n_dims = op->dim_num;
    if (n_dims <= kShortShape) {
      for (int32_t i = 0; i < kShortShape; ++i)
        if (i < n_dims) w[n + static_cast<size_t>(i)] = static_cast<uint32_t>(op->shape[i]);
    } else {
      std::memcpy(w + n, op->shape, 4 * static_cast<size_t>(n_dims));
    }
    n += static_cast<size_t>(n_dims);
    const int64_t attr_offset = offset + kOpRecordFixedBytes + 4 * int64_t{op->input_ops_num} +
                                4 * int64_t{op->dim_num};
    if (op->attr_size > 0) std::memcpy(w + n, op->attr, op->attr_size);
    if (in_place != nullptr)
      s.ops.added(static_cast<size_t>(size));
    else
      s.ops.append(w, static_cast<size_t>(size));
    s.records.push_back({static_cast<int32_t>(offset), op->input_ops_num, static_cast<int32_t>(op->attr_size)});
    s.record_by_op_id.add(op->op_id, static_cast<int32_t>(offset), s.records.size());
    info.op_offset = static_cast<int32_t>(offset);
    info.op_attr_offset = static_cast<int32_t>(attr_offset);
    info.op_input_ops_base_offset = static_cast<int32_t>(offset + kOpRecordFixedBytes);
    s.have_info = true;
    return 0;
  });
}

QX_EXPORT int32_t ZVNET_CMD_GetVacancyInfo(VacancyInfo* info) {
  if (info == nullptr) {
    bad_call("ZVNET_CMD_GetVacancyInfo: null record");
    return -1;
  }
  if (!need_session("ZVNET_CMD_GetVacancyInfo")) return -1;
  if (!g_session.have_info) {
    *info = VacancyInfo{};
    bad_call("ZVNET_CMD_GetVacancyInfo: no op record was just written");
    return -1;
  }
  *info = g_session.last_info;
  return 0;
}

QX_EXPORT int32_t ZVNET_CMD_FillVacancyData(VacancyData* d) {
  const char* fn = "ZVNET_CMD_FillVacancyData";
  if (d == nullptr) {
    bad_call("%s: null record", fn);
    return -1;
  }
  if (!need_session(fn)) return -1;
  Session& s = g_session;
  // Check the whole request before changing anything.
  if (d->op_attr_size < 0 || d->op_attr_size > 128) {
    bad_call("%s: attribute size %d", fn, d->op_attr_size);
    return -1;
  }
  if (d->op_attr_size > 0) {
    const std::optional<OpRecord> r = record_at(d->op_attr_offset);
    if (!r || d->op_attr_offset < r->attr_offset ||
        int64_t{d->op_attr_offset} + d->op_attr_size > int64_t{r->attr_offset} + r->attr_size) {
      bad_call("%s: %d attribute bytes at %d are not inside one record's attribute words", fn,
               d->op_attr_size, d->op_attr_offset);
      return -1;
    }
  }
  if (d->op_input_ops_num < 0) {
    bad_call("%s: input count %d", fn, d->op_input_ops_num);
    return -1;
  }
  const int n = std::min(d->op_input_ops_num, 32);
  for (int i = 0; i < n; ++i) {
    const int32_t at = d->op_offset_addr[i];
    if (at == 0) continue;
    const std::optional<OpRecord> r = record_at(at);
    if (!r || at < r->slots_base || at >= r->slots_base + 4 * r->slots ||
        (at - r->slots_base) % 4 != 0) {
      bad_call("%s: slot %d: offset %d is not an input slot of a record", fn, i, at);
      return -1;
    }
    if (!is_record_start(d->op_input_ops_offset[i])) {
      bad_call("%s: slot %d: %d is not the offset of an op record", fn, i,
               d->op_input_ops_offset[i]);
      return -1;
    }
  }
  if (d->op_attr_size > 0)
    s.ops.write(static_cast<size_t>(d->op_attr_offset), d->op_attr,
                static_cast<size_t>(d->op_attr_size));
  for (int i = 0; i < n; ++i) {
    if (d->op_offset_addr[i] == 0) continue;
    s.ops.put_u32(static_cast<size_t>(d->op_offset_addr[i]),
                  static_cast<uint32_t>(d->op_input_ops_offset[i]));
  }
  return 0;
}

QX_EXPORT int32_t ZVNET_CMD_UpdateNextCmdOffset(int32_t* tail_cmd_offset, int32_t* next_cmd_offset) {
  const char* fn = "ZVNET_CMD_UpdateNextCmdOffset";
  if (tail_cmd_offset == nullptr || next_cmd_offset == nullptr) {
    bad_call("%s: null cell", fn);
    return -1;
  }
  if (!need_session(fn)) return -1;
  const int32_t tail = *tail_cmd_offset;
  const int32_t next = *next_cmd_offset;
  if (!is_command_start(tail)) {
    bad_call("%s: no command starts at %d", fn, tail);
    return -1;
  }
  if (next != -1 && !is_command_start(next)) {
    bad_call("%s: link target %d is not a command", fn, next);
    return -1;
  }
  g_session.npu.put_u32(static_cast<size_t>(tail) + kCmdNextField, static_cast<uint32_t>(next));
  return 0;
}

// ---------------------------------------------------------------------------
// Prepared data

QX_EXPORT int32_t ZVNET_CMD_Const(CmdVector* v) {
  return guarded("ZVNET_CMD_Const", [&]() -> int32_t {
    const char* fn = "ZVNET_CMD_Const";
    if (!need_session(fn)) return -1;
    if (v == nullptr) {
      bad_call("%s: null vector", fn);
      return -1;
    }
    if (v->addr_type != QX_CPU_COMMON_ADDR) {
      bad_call("%s: address type %u: prepared data can only go to the common CPU region", fn,
               v->addr_type);
      return -1;
    }
    const int64_t bytes = int64_t{v->length} * g_elem_bytes;
    if (v->offset < 0 || int64_t{v->offset} + bytes > kMaxStream) {
      bad_call("%s: %u elements at offset %d", fn, v->length, v->offset);
      return -1;
    }
    if (bytes > 0 && v->data == nullptr) {
      bad_call("%s: null data", fn);
      return -1;
    }
    auto& cpu = g_session.cpu;
    const auto at = static_cast<size_t>(v->offset);
    if (at >= cpu.size()) {
      // Data past the stream's end (most often right at it) is appended: only
      // a gap before it is filled with zeros.
      cpu.grow_to(at);
      if (bytes > 0) cpu.append(v->data, static_cast<size_t>(bytes));
      return v->offset;
    }
    cpu.grow_to(at + static_cast<size_t>(bytes));
    if (bytes > 0) cpu.write(at, v->data, static_cast<size_t>(bytes));
    return v->offset;
  });
}

// ---------------------------------------------------------------------------
// Command writers

QX_EXPORT int32_t ZVNET_CMD_MatMul(CmdMatrix* in, CmdMatrix* weights, CmdMatrix* out,
                                   CmdContent* content) {
  return guarded("ZVNET_CMD_MatMul", [&] {
    Command c("ZVNET_CMD_MatMul", kMatMul, 0);
    c.mat("input", in);
    c.mat("weights", weights);
    c.mat("output", out);
    return place(c, content);
  });
}

QX_EXPORT int32_t ZVNET_CMD_Add(CmdVector* a, CmdVector* b, CmdVector* out, CmdContent* content) {
  return elementwise("ZVNET_CMD_Add", kAdd, a, b, out, content);
}
QX_EXPORT int32_t ZVNET_CMD_Sub(CmdVector* a, CmdVector* b, CmdVector* out, CmdContent* content) {
  return elementwise("ZVNET_CMD_Sub", kSub, a, b, out, content);
}
QX_EXPORT int32_t ZVNET_CMD_Mul(CmdVector* a, CmdVector* b, CmdVector* out, CmdContent* content) {
  return elementwise("ZVNET_CMD_Mul", kMul, a, b, out, content);
}

QX_EXPORT int32_t ZVNET_CMD_Maclaurin(CmdVector* in, void* para, CmdVector* out, int32_t limit,
                                      CmdContent* content) {
  return guarded("ZVNET_CMD_Maclaurin", [&] {
    Command c("ZVNET_CMD_Maclaurin", kMaclaurin, static_cast<uint32_t>(limit));
    c.vec("input", in);
    c.vec("output", out);
    if (para == nullptr) {
      c.fail("null series table");
      return place(c, content);
    }
    int32_t type_id, rank, offset;
    float index;
    const void* span;
    const float* p_value;
    if (g_elem_bytes == 4) {
      const auto* p = static_cast<const MaclaurinParaF32*>(para);
      type_id = p->type_id, index = p->index, rank = p->rank, offset = p->offset;
      span = p->span, p_value = p->p_value;
    } else {
      const auto* p = static_cast<const MaclaurinParaU16*>(para);
      type_id = p->type_id, index = p->index, rank = p->rank, offset = p->offset;
      span = p->span, p_value = p->p_value;
    }
    if (rank < 0 || rank > QX_MACLARIN_PARA_LEN) c.fail("rank outside 0..12");
    const std::pair<int32_t, uint32_t> key{type_id, std::bit_cast<uint32_t>(index)};
    const bool carried = g_session.tables.count(key) == 0;
    const uint32_t fields[6] = {static_cast<uint32_t>(type_id), std::bit_cast<uint32_t>(index),
                                static_cast<uint32_t>(rank),    static_cast<uint32_t>(offset),
                                static_cast<uint32_t>(g_elem_bytes), carried ? 1u : 0u};
    c.bytes.u32s(fields, 6);
    if (carried) {
      c.bytes.raw(span, static_cast<size_t>(QX_MACLARIN_SPAN_LEN * g_elem_bytes));
      c.bytes.pad4();
      c.bytes.raw(p_value, sizeof(float) * QX_MACLARIN_PARA_LEN * 3);
    }
    const int32_t n = place(c, content);
    if (n > 0 && carried) g_session.tables.insert(key);
    return n;
  });
}

QX_EXPORT int32_t ZVNET_CMD_Conv2D(CmdArray4D* in, CmdArray4D* filter, int32_t* strides,
                                   CmdArray4D* out, CmdContent* content) {
  return guarded("ZVNET_CMD_Conv2D", [&] {
    Command c("ZVNET_CMD_Conv2D", kConv2D, 0);
    c.a4d("input", in);
    c.a4d("filter", filter);
    c.ints("strides", strides, 4);
    c.a4d("output", out);
    return place(c, content);
  });
}

QX_EXPORT int32_t ZVNET_CMD_Conv2D_Add(CmdArray4D* in, CmdArray4D* filter, int32_t* strides,
                                       CmdArray4D* addend, CmdArray4D* out, CmdContent* content) {
  return guarded("ZVNET_CMD_Conv2D_Add", [&] {
    Command c("ZVNET_CMD_Conv2D_Add", kConv2DAdd, 0);
    c.a4d("input", in);
    c.a4d("filter", filter);
    c.ints("strides", strides, 4);
    c.a4d("addend", addend);
    c.a4d("output", out);
    return place(c, content);
  });
}

QX_EXPORT int32_t ZVNET_CMD_Pool(CmdArray4D* in, int32_t* ksize, int32_t* strides, CmdArray4D* out,
                                 uint32_t pool_type, CmdBiasInfo* bias, CmdContent* content) {
  return guarded("ZVNET_CMD_Pool", [&] {
    Command c("ZVNET_CMD_Pool", kPool, pool_type);
    if (pool_type > QX_POOL_AVG) c.fail("unknown pooling code");
    c.a4d("input", in);
    c.ints("kernel size", ksize, 4);
    c.ints("strides", strides, 4);
    c.a4d("output", out);
    if (bias == nullptr) {
      c.fail("null bias info");
    } else {
      c.bytes.i32(bias->bias_row);
      c.bytes.i32(bias->bias_col);
      c.bytes.i32(bias->offset_row);
      c.bytes.i32(bias->offset_col);
    }
    return place(c, content);
  });
}

QX_EXPORT int32_t ZVNET_CMD_SumAll(CmdVector* in, CmdVector* out, float scale,
                                   CmdContent* content) {
  return guarded("ZVNET_CMD_SumAll", [&] {
    Command c("ZVNET_CMD_SumAll", kSumAll, 0);
    c.vec("input", in);
    c.vec("output", out);
    c.bytes.f32(scale);
    return place(c, content);
  });
}

// The int32 array is not read: no caller defines what it holds.
QX_EXPORT int32_t ZVNET_CMD_Sum(CmdVector* in, CmdVector* out, int32_t* /*view*/,
                                CmdContent* content) {
  return guarded("ZVNET_CMD_Sum", [&] {
    Command c("ZVNET_CMD_Sum", kSum, 0);
    c.vec("input", in);
    c.vec("output", out);
    return place(c, content);
  });
}

QX_EXPORT int32_t ZVNET_CMD_Mean(CmdVector* in, CmdVector* out, int32_t* view, float scale,
                                 CmdContent* content) {
  return guarded("ZVNET_CMD_Mean", [&] {
    Command c("ZVNET_CMD_Mean", kMean, 0);
    c.vec("input", in);
    c.vec("output", out);
    c.ints("view", view, 3);
    c.bytes.f32(scale);
    return place(c, content);
  });
}

QX_EXPORT int32_t ZVNET_CMD_MatrixCopy(CmdMatrix* src, CmdMatrix* dst, int32_t row_offset,
                                       int32_t col_offset, CmdContent* content) {
  return guarded("ZVNET_CMD_MatrixCopy", [&] {
    Command c("ZVNET_CMD_MatrixCopy", kMatrixCopy, 0);
    c.mat("source", src);
    c.mat("destination", dst);
    if (src != nullptr && dst != nullptr &&
        (row_offset < 0 || col_offset < 0 || int64_t{row_offset} + src->row > dst->row ||
         int64_t{col_offset} + src->col > dst->col))
      c.fail("source block does not fit the destination at the given row and column");
    c.bytes.i32(row_offset);
    c.bytes.i32(col_offset);
    return place(c, content);
  });
}

QX_EXPORT int32_t ZVNET_CMD_DivScalar(CmdVector* in, float divisor, CmdVector* out,
                                      CmdContent* content) {
  return guarded("ZVNET_CMD_DivScalar", [&] {
    Command c("ZVNET_CMD_DivScalar", kDivScalar, 0);
    c.vec("input", in);
    c.bytes.f32(divisor);
    c.vec("output", out);
    return place(c, content);
  });
}

QX_EXPORT int32_t ZVNET_CMD_Square(CmdVector* in, CmdVector* out, CmdContent* content) {
  return guarded("ZVNET_CMD_Square", [&] {
    Command c("ZVNET_CMD_Square", kSquare, 0);
    c.vec("input", in);
    c.vec("output", out);
    return place(c, content);
  });
}

// Refused (nothing written, 0 returned) when the matrix is empty or larger
// than the device's transpose buffer; the caller then writes an MCU command.
QX_EXPORT int32_t ZVNET_CMD_Transpose(CmdMatrix* in, CmdMatrix* out, CmdContent* content) {
  return guarded("ZVNET_CMD_Transpose", [&]() -> int32_t {
    const char* fn = "ZVNET_CMD_Transpose";
    if (in == nullptr || out == nullptr) {
      bad_call("%s: null matrix operand", fn);
      return 0;
    }
    const int64_t bytes = int64_t{in->row} * in->col * g_elem_bytes;
    if (in->row < 1 || in->col < 1 || bytes > kTransposeBufferBytes) return 0;
    Command c(fn, kTranspose, 0);
    c.mat("input", in);
    c.mat("output", out);
    const int32_t n = place(c, content);
    if (n > 0) g_session.tmp_content = std::max(g_session.tmp_content, bytes);
    return n;
  });
}

// Called with (in, float, out, content) when device elements are float32 and
// with (in, uint16_t, out, content) when they are 16-bit patterns. Under the
// System V x86-64 convention the float travels in xmm0 and the pointers move
// up one integer register, while the uint16_t takes the second integer
// register: this signature receives both (see FORMAT.md).
QX_EXPORT int32_t ZVNET_CMD_OneMultiplier(CmdVector* in, uintptr_t a1, uintptr_t a2, uintptr_t a3,
                                          float f) {
  return guarded("ZVNET_CMD_OneMultiplier", [&] {
    CmdVector* out;
    CmdContent* content;
    uint32_t multiplier;
    if (g_elem_bytes == 4) {
      out = reinterpret_cast<CmdVector*>(a1);
      content = reinterpret_cast<CmdContent*>(a2);
      multiplier = std::bit_cast<uint32_t>(f);
    } else {
      multiplier = static_cast<uint32_t>(a1 & 0xFFFFu);
      out = reinterpret_cast<CmdVector*>(a2);
      content = reinterpret_cast<CmdContent*>(a3);
    }
    Command c("ZVNET_CMD_OneMultiplier", kOneMultiplier, 0);
    c.vec("input", in);
    c.bytes.u32(static_cast<uint32_t>(g_elem_bytes));
    c.bytes.u32(multiplier);
    c.vec("output", out);
    return place(c, content);
  });
}

QX_EXPORT int32_t ZVNET_CMD_Mcu(uint32_t op_type_id, CmdContent* content, int32_t flag) {
  return guarded("ZVNET_CMD_Mcu", [&] {
    // Kind, link (none yet), size, type; the flag.
    uint32_t words[5] = {kMcu, static_cast<uint32_t>(-1), 0, op_type_id, static_cast<uint32_t>(flag)};
    return place_words("ZVNET_CMD_Mcu", words, content);
  });
}

QX_EXPORT int32_t ZVNET_CMD_Firmware(CmdContent* content, int32_t firmware_type) {
  return guarded("ZVNET_CMD_Firmware", [&] {
    uint32_t words[4] = {kFirmware, static_cast<uint32_t>(-1), 0, static_cast<uint32_t>(firmware_type)};
    return place_words("ZVNET_CMD_Firmware", words, content);
  });
}

// ---------------------------------------------------------------------------
// Number conversions

QX_EXPORT int32_t ZVNET_PARA_32_TO_16(uint32_t* in, uint16_t* out, int32_t count,
                                      int32_t exp_bits) {
  if (count < 0 || (count > 0 && (in == nullptr || out == nullptr))) return -1;
  if (!qxfp16::valid_exp_bits(exp_bits)) {
    if (out != nullptr) std::fill(out, out + count, uint16_t{0});
    return -1;
  }
  for (int32_t i = 0; i < count; ++i) out[i] = qxfp16::encode(in[i], exp_bits);
  return 0;
}

#ifndef QUARLIX_OMIT_PARA_16_TO_32
QX_EXPORT int32_t ZVNET_PARA_16_TO_32(uint16_t* in, uint32_t* out, int32_t count,
                                      int32_t exp_bits) {
  if (count < 0 || (count > 0 && (in == nullptr || out == nullptr))) return -1;
  if (!qxfp16::valid_exp_bits(exp_bits)) {
    if (out != nullptr) std::fill(out, out + count, 0u);
    return -1;
  }
  for (int32_t i = 0; i < count; ++i) out[i] = qxfp16::decode(in[i], exp_bits);
  return 0;
}
#endif
