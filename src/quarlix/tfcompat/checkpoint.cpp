/*
 * Reads and writes checkpoints in TensorFlow's tensor bundle layout: an index file, a leveldb
 * table holding a BundleHeaderProto under the empty key and a BundleEntryProto per tensor name,
 * plus data files holding the tensors' bytes at the entries' offsets. CheckpointReader lets
 * files::recover settle an interrupted replacement, reads the index, opens the data files it names
 * and retries until no replacement ran in between; read and read_strings fetch bytes through
 * read_span and check their CRC32C. CheckpointWriter appends every tensor to one data file of a
 * files::JournaledReplace; finish adds the index and, if asked, the state file, and commits them
 * together.
 */
#include "quarlix/tfcompat/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>

#include <google/protobuf/text_format.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/table.h>
#include <leveldb/table_builder.h>

#include "quarlix/core/cleanup.h"
#include "quarlix/core/file_journal.h"
#include "quarlix/core/file_replace.h"
#include "quarlix/core/file_read.h"
#include "quarlix/core/file_unchanged.h"
#include "quarlix/core/crc32c.h"
#include "tensorflow/core/protobuf/checkpoint_state.pb.h"

namespace quarlix::tfcompat {
namespace {

// What TensorFlow's bundle code writes into and accepts in the header.
constexpr int32_t kBundleVersion = 1;      // producer written; the consumer we are
constexpr int32_t kBundleMinProducer = 0;  // oldest producer we read
// TensorFlow's table block size; with it our index files equal TensorFlow's.
constexpr size_t kTableBlockSize = 262144;

// Process-wide. framework_version returns a reference to it, and set_framework_version replaces it
// for every later reader of that reference.
std::string g_framework_version = "1.3.0";

std::string errno_text(int err) { return std::strerror(err); }

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

// Directory part of a path, textually: "a/b/c" -> "a/b", "c" -> "", "/c" -> "/".
std::string dirname_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Everything after the last '/': "a/b" -> "b", "b" -> "b", "a/" -> "".
std::string basename_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads the file at `path` whole; `what` names it in errors. Only a regular
// file is read: a FIFO would block, a device never end. A file changed while
// it is read is refused (files::take_state). With `seen`, the file read is
// described there (fstat).
std::string read_whole_file(const std::string& path, const std::string& what, struct stat* seen = nullptr) {
  std::string out;
  files::ReadResult r;
  // O_NONBLOCK keeps open from waiting on a FIFO with no writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  bool changed = false;
  if (fd < 0) {
    r.status = files::ReadStatus::CantOpen;
    // errno is captured at once, before any other call can change it.
    r.err = errno;
  } else {
    r = files::read_unchanged_fd(fd, out, &changed);
    // fstat runs on the descriptor that was read, so `seen` describes that very file even if the
    // path is replaced afterwards; a failed fstat turns the whole read into a failure.
    if (!changed && seen != nullptr && r.status == files::ReadStatus::Ok && ::fstat(fd, seen) != 0) {
      r.status = files::ReadStatus::ReadFailed;
      r.err = errno;
    }
    ::close(fd);
  }
  // A change is reported first, whatever status the read had.
  if (changed) throw CheckpointError("[ERROR] can't read " + what + " " + path + ": it changed while it was read");
  if (r.status == files::ReadStatus::Ok) return out;
  const char* verb = r.status == files::ReadStatus::CantOpen ? "[ERROR] can't open " : "[ERROR] can't read ";
  throw CheckpointError(verb + what + " " + path + ": " + r.reason());
}

// Runs `f`, reporting a failed file operation as a checkpoint failure.
template <typename F>
void as_checkpoint_error(F&& f) {
  try {
    f();
  } catch (const files::FileError& e) {
    // Only files::FileError is translated, keeping its message; every other exception passes
    // through unchanged.
    throw CheckpointError(e.what());
  }
}

std::vector<int64_t> shape_of(const tensorflow::TensorShapeProto& shape) {
  std::vector<int64_t> dims;
  dims.reserve(static_cast<size_t>(shape.dim_size()));
  // Sizes are copied as stored, including -1 for an unknown dimension; num_elements refuses such a
  // size where it is used.
  for (const auto& d : shape.dim()) dims.push_back(d.size());
  return dims;
}

// A table held in memory, handed to leveldb's reader.
class MemoryFile : public leveldb::RandomAccessFile {
 public:
  // Keeps only a view: the bytes must outlive this object and every table opened over it, as in
  // decode_index, where both end with the call.
  explicit MemoryFile(std::string_view data) : data_(data) {}
  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                       char* /*scratch*/) const override {
    // An offset exactly at the end gives an empty slice with OK; only an offset past it is an
    // error.
    if (offset > data_.size()) {
      *result = leveldb::Slice();
      return leveldb::Status::IOError("read beyond the end of the file");
    }
    size_t avail = data_.size() - static_cast<size_t>(offset);
    *result = leveldb::Slice(data_.data() + offset, std::min(n, avail));
    return leveldb::Status::OK();
  }

 private:
  std::string_view data_;
};

// Collects what leveldb's table builder writes.
class MemorySink : public leveldb::WritableFile {
 public:
  // Appends to the caller's string, which must outlive the builder.
  explicit MemorySink(std::string* out) : out_(out) {}
  leveldb::Status Append(const leveldb::Slice& data) override {
    out_->append(data.data(), data.size());
    return leveldb::Status::OK();
  }
  // Nothing is buffered, so closing, flushing and syncing have nothing to do.
  leveldb::Status Close() override { return leveldb::Status::OK(); }
  leveldb::Status Flush() override { return leveldb::Status::OK(); }
  leveldb::Status Sync() override { return leveldb::Status::OK(); }

 private:
  std::string* out_;
};

void put_fixed32(std::string* out, uint32_t v) {
  // Little-endian: 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xffu));
}

void put_fixed64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xffu));
}

void put_varint64(std::string* out, uint64_t v) {
  // Seven bits per byte, lowest first, with the top bit set on every byte but the last: 300 is
  // written as AC 02.
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

bool get_varint64(std::string_view in, size_t* pos, uint64_t* v) {
  uint64_t result = 0;
  // Reads at most ten bytes (shifts 0 to 63); running out of input or finding no final byte
  // returns false, with *pos advanced and *v untouched.
  for (int shift = 0; shift <= 63 && *pos < in.size(); shift += 7) {
    uint64_t byte = static_cast<unsigned char>(in[(*pos)++]);
    result |= (byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      *v = result;
      return true;
    }
  }
  return false;
}

// leveldb's table reader allocates each block at the size its handle claims
// before it reads the block, so one damaged handle can ask for any amount of
// memory. Before leveldb sees a table, its index block and every data block
// the index lists are checked to lie inside the file and to be stored
// uncompressed (index files are written so). Returns why not, or "" (also for
// damage leveldb reports well by itself, such as a bad footer).
std::string check_table_blocks(std::string_view bytes) {
  constexpr size_t kFooterSize = 48;   // two block handles, padding, magic number
  constexpr uint64_t kBlockTrailer = 5;  // compression type and CRC
  // Too short to hold a footer: left for leveldb to report.
  if (bytes.size() < kFooterSize) return "";
  const uint64_t body = bytes.size() - kFooterSize;
  // A block of `size` bytes at `offset`, plus its 5-byte trailer, must end within the body before
  // the footer; written as subtractions, the test cannot overflow on huge handle values.
  auto fits = [body](uint64_t offset, uint64_t size) {
    return offset <= body && size <= body - offset && kBlockTrailer <= body - offset - size;
  };
  const std::string_view footer = bytes.substr(body);
  size_t pos = 0;
  uint64_t meta_offset = 0, meta_size = 0, index_offset = 0, index_size = 0;
  // The footer begins with the metaindex and index handles, each an offset and a size as varints;
  // a footer that can't be decoded is left for leveldb.
  if (!get_varint64(footer, &pos, &meta_offset) || !get_varint64(footer, &pos, &meta_size) ||
      !get_varint64(footer, &pos, &index_offset) || !get_varint64(footer, &pos, &index_size))
    return "";
  if (!fits(index_offset, index_size)) return "its index block lies outside the file";
  // The trailer's first byte is the compression type, 0 meaning none; fits has already made sure
  // that byte lies inside the file.
  if (bytes[index_offset + index_size] != 0) return "its index block is compressed";
  const std::string_view block = bytes.substr(index_offset, index_size);
  // A block: its entries, then the 32-bit offsets of its restart points and
  // their count.
  if (block.size() < 4) return "its index block is too short";
  uint32_t restarts = 0;
  // The restart count is the block's last 4 bytes, little-endian.
  for (int i = 0; i < 4; ++i) restarts |= uint32_t(static_cast<unsigned char>(block[block.size() - 4 + i])) << (8 * i);
  // Bounding the count by the space in front of it keeps 4 * restarts + 4 within the block, so the
  // substring below cannot underflow.
  if (restarts > (block.size() - 4) / 4) return "its index block has a bad restart count";
  const std::string_view entries = block.substr(0, block.size() - 4 - 4 * size_t{restarts});
  // Each entry holds the shared key length, the unshared length and the value length as varints,
  // then the unshared key bytes and the value; the checks keep both inside `entries`. Only the
  // values are needed, not the keys.
  for (size_t p = 0; p < entries.size();) {
    uint64_t shared = 0, unshared = 0, value_size = 0;
    if (!get_varint64(entries, &p, &shared) || !get_varint64(entries, &p, &unshared) ||
        !get_varint64(entries, &p, &value_size) || unshared > entries.size() - p ||
        value_size > entries.size() - p - unshared)
      return "an entry of its index block is damaged";
    // In the index block each value is the handle of one data block: its offset and size.
    const std::string_view handle = entries.substr(p + unshared, value_size);
    p += unshared + value_size;
    size_t q = 0;
    uint64_t offset = 0, size = 0;
    if (!get_varint64(handle, &q, &offset) || !get_varint64(handle, &q, &size))
      return "an entry of its index block is damaged";
    if (!fits(offset, size)) return "a data block lies outside the file";
    if (bytes[offset + size] != 0) return "a data block is compressed";
  }
  return "";
}

// The CRC of a string tensor's length table covers each length as a
// little-endian 32-bit word (64-bit when it does not fit in 32).
uint32_t extend_with_length(uint32_t crc, uint64_t len) {
  // Example: a length of 5 is fed to the CRC as the four bytes 05 00 00 00.
  std::string word;
  if (len <= 0xffffffffu) {
    put_fixed32(&word, static_cast<uint32_t>(len));
  } else {
    put_fixed64(&word, len);
  }
  return crc32c::extend(crc, word.data(), word.size());
}

// Reverses the bytes of each `width`-byte element in place; a trailing part shorter than `width`
// is left alone, and a width of 0 or 1 changes nothing.
void swap_elements(std::string* bytes, int64_t width) {
  if (width <= 1) return;
  for (size_t i = 0; i + static_cast<size_t>(width) <= bytes->size();
       i += static_cast<size_t>(width)) {
    std::reverse(bytes->begin() + static_cast<std::ptrdiff_t>(i),
                 bytes->begin() + static_cast<std::ptrdiff_t>(i) + width);
  }
}

}  // namespace

std::string dtype_name(tensorflow::DataType dtype) {
  const std::string& n = tensorflow::DataType_Name(dtype);
  // DataType_Name gives an empty name for a value the enum lacks, so such a value is shown by
  // number instead, as "DataType 123".
  return n.empty() ? "DataType " + std::to_string(static_cast<int>(dtype)) : n;
}

// The predicate gets bare file names, compared with the prefix's last component. Example for
// prefix "dir/model": "checkpoint", "model.index" and "model.data-00000-of-00001" match, but
// "model.data--of-1" does not, because each number needs at least one digit; how many digits is
// not fixed.
files::Targets checkpoint_files(const std::string& prefix) {
  return [base = basename_of(prefix)](std::string_view name) {
    if (name == "checkpoint" || name == base + ".index") return true;
    // P.data-SSSSS-of-NNNNN
    const std::string head = base + ".data-";
    if (name.substr(0, head.size()) != head) return false;
    const std::string_view rest = name.substr(head.size());
    const std::size_t of = rest.find("-of-");
    const auto number = [](std::string_view d) {
      return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return of != std::string_view::npos && number(rest.substr(0, of)) && number(rest.substr(of + 4));
  };
}

const std::string& framework_version() { return g_framework_version; }

void set_framework_version(std::string version) { g_framework_version = std::move(version); }

std::string index_filename(const std::string& prefix) { return prefix + ".index"; }

std::string journal_filename(const std::string& prefix) { return prefix + ".journal"; }

std::string data_filename(const std::string& prefix, int32_t shard, int32_t num_shards) {
  char buf[64];
  // %05d zero-pads to five digits: shard 0 of 1 gives ".data-00000-of-00001"; larger numbers
  // simply get longer.
  std::snprintf(buf, sizeof buf, ".data-%05d-of-%05d", shard, num_shards);
  return prefix + buf;
}

// Bytes per element of a fixed-width type; 0 for every other type, DT_STRING among them, which
// callers take as a type they can't decode.
int64_t dtype_size(tensorflow::DataType dtype) {
  using namespace tensorflow;
  switch (dtype) {
    case DT_BOOL:
    case DT_INT8:
    case DT_UINT8:
    case DT_QINT8:
    case DT_QUINT8:
      return 1;
    case DT_INT16:
    case DT_UINT16:
    case DT_QINT16:
    case DT_QUINT16:
    case DT_HALF:
    case DT_BFLOAT16:
      return 2;
    case DT_FLOAT:
    case DT_INT32:
    case DT_UINT32:
    case DT_QINT32:
      return 4;
    case DT_DOUBLE:
    case DT_INT64:
    case DT_UINT64:
    case DT_COMPLEX64:
      return 8;
    case DT_COMPLEX128:
      return 16;
    default:
      return 0;
  }
}

// The empty shape counts 1, as a scalar, and a 0 dimension is allowed and gives 0: [2, 0, 3] gives
// 0.
int64_t num_elements(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) {
      throw CheckpointError("[ERROR] tensor shape has a negative size " + std::to_string(d));
    }
    // An overflowing product is never returned; the call fails instead.
    if (__builtin_mul_overflow(n, d, &n)) {
      throw CheckpointError("[ERROR] tensor shape has too many elements");
    }
  }
  return n;
}

// min_consumer stays 0 and bad_consumers empty, so decode_index's version checks pass for this
// header.
tensorflow::BundleHeaderProto default_header() {
  tensorflow::BundleHeaderProto header;
  header.set_num_shards(1);
  header.set_endianness(tensorflow::BundleHeaderProto::LITTLE);
  header.mutable_version()->set_producer(kBundleVersion);
  return header;
}

IndexContents decode_index(std::string_view bytes, const std::string& what) {
  auto damaged = [&](const std::string& why) {
    return CheckpointError("[ERROR] checkpoint index " + what + " is damaged: " + why);
  };
  // Runs before leveldb opens the table, so a damaged block handle is refused before it can drive
  // a huge allocation.
  if (const std::string bad = check_table_blocks(bytes); !bad.empty()) throw damaged(bad);
  MemoryFile file(bytes);
  leveldb::Options options;
  // paranoid_checks and verify_checksums make leveldb check every block's CRC; fill_cache is off
  // because each block is read only once.
  options.paranoid_checks = true;
  leveldb::Table* raw_table = nullptr;
  leveldb::Status st = leveldb::Table::Open(options, &file, bytes.size(), &raw_table);
  if (!st.ok()) throw damaged(st.ToString());
  std::unique_ptr<leveldb::Table> table(raw_table);
  leveldb::ReadOptions read_options;
  read_options.verify_checksums = true;
  read_options.fill_cache = false;
  std::unique_ptr<leveldb::Iterator> it(table->NewIterator(read_options));

  IndexContents out;
  bool have_header = false;
  std::string previous;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    std::string key = it->key().ToString();
    leveldb::Slice value = it->value();
    // The header sits under the empty key, which sorts before any name, so it must be the first
    // entry read.
    if (!have_header) {
      if (!key.empty()) throw damaged("it has no header entry");
      if (!out.header.ParseFromArray(value.data(), static_cast<int>(value.size()))) {
        throw damaged("its header entry can't be parsed");
      }
      have_header = true;
      continue;
    }
    // Names must strictly increase: a repeat or a step back means damage, and find's binary search
    // relies on this order.
    if (key <= previous) throw damaged("its keys are out of order at " + in_quotes(key));
    previous = key;
    tensorflow::BundleEntryProto entry;
    if (!entry.ParseFromArray(value.data(), static_cast<int>(value.size()))) {
      throw damaged("the entry of " + in_quotes(key) + " can't be parsed");
    }
    out.entries.emplace_back(std::move(key), std::move(entry));
  }
  // A damaged block can end the loop early as if the table had ended; the iterator's status tells
  // the two apart.
  if (!it->status().ok()) throw damaged(it->status().ToString());
  if (!have_header) throw damaged("it has no header entry");

  const auto& version = out.header.version();
  // The header's version must fit this reader: a producer no older than kBundleMinProducer, a
  // min_consumer no newer than kBundleVersion, and kBundleVersion absent from bad_consumers.
  if (version.producer() < kBundleMinProducer) {
    throw CheckpointError("[ERROR] checkpoint index " + what + " was written by producer version " +
                          std::to_string(version.producer()) + ", older than supported");
  }
  if (version.min_consumer() > kBundleVersion) {
    throw CheckpointError("[ERROR] checkpoint index " + what + " needs consumer version " +
                          std::to_string(version.min_consumer()) + " or newer; this reader is " +
                          std::to_string(kBundleVersion));
  }
  for (int32_t bad : version.bad_consumers()) {
    if (bad == kBundleVersion) {
      throw CheckpointError("[ERROR] checkpoint index " + what + " refuses consumer version " +
                            std::to_string(kBundleVersion));
    }
  }
  // At least one data file is required: read_span's shard checks and data_filename's numbering
  // rely on it.
  if (out.header.num_shards() < 1) {
    throw damaged("its header gives " + std::to_string(out.header.num_shards()) + " data files");
  }
  return out;
}

std::string encode_index(const tensorflow::BundleHeaderProto& header,
                         std::vector<IndexEntry> entries) {
  // Entries are taken by value and sorted by name, the increasing key order TableBuilder requires;
  // std::string compares bytes as unsigned char, the same order as leveldb's bytewise comparator.
  std::sort(entries.begin(), entries.end(),
            [](const IndexEntry& a, const IndexEntry& b) { return a.first < b.first; });
  for (size_t i = 0; i < entries.size(); ++i) {
    // The empty key is reserved for the header.
    if (entries[i].first.empty()) {
      throw CheckpointError("[ERROR] a checkpoint tensor can't have an empty name");
    }
    // After sorting, duplicates sit next to each other, so one neighbour check finds them all.
    if (i > 0 && entries[i].first == entries[i - 1].first) {
      throw CheckpointError("[ERROR] checkpoint tensor " + in_quotes(entries[i].first) +
                            " is given twice");
    }
  }
  std::string out;
  MemorySink sink(&out);
  leveldb::Options options;
  // No compression, as check_table_blocks requires of every table decode_index reads.
  options.compression = leveldb::kNoCompression;
  options.block_size = kTableBlockSize;
  leveldb::TableBuilder builder(options, &sink);
  // The header goes first, under the empty key, which sorts before every name.
  builder.Add("", header.SerializeAsString());
  for (const auto& [key, entry] : entries) builder.Add(key, entry.SerializeAsString());
  leveldb::Status st = builder.Finish();
  if (!st.ok()) throw CheckpointError("[ERROR] can't build checkpoint index: " + st.ToString());
  return out;
}

// ---------------------------------------------------------------------------
// Reader

// The data files of a reader, opened together with its index.
struct CheckpointReader::DataFiles {
  struct File {
    int32_t shard;
    int fd;   // -1 when it could not be opened
    int err;  // then why
    // Its state when opened; a tensor read from it is the checkpoint's only
    // if it is still so afterwards. `proven` is false for a file that isn't
    // a regular one (refused when read) or that kept changing.
    files::FileState state;
    bool proven;
  };
  // One record per distinct in-range shard named by an entry; a failed open is recorded as well,
  // so its error can be reported when a tensor from that shard is read.
  std::vector<File> files;

  DataFiles() = default;
  // Not copyable, since a copy would close the same descriptors a second time.
  DataFiles(const DataFiles&) = delete;
  DataFiles& operator=(const DataFiles&) = delete;
  ~DataFiles() {
    for (const File& f : files)
      if (f.fd >= 0) ::close(f.fd);
  }
  // Linear search over the opened files; nullptr when the shard was never opened.
  const File* find(int32_t shard) const {
    for (const File& f : files)
      if (f.shard == shard) return &f;
    return nullptr;
  }
};

CheckpointReader::CheckpointReader(std::string prefix) : prefix_(std::move(prefix)) {
  const std::string journal = journal_filename(prefix_);
  const files::Targets targets = checkpoint_files(prefix_);
  const std::string path = index_filename(prefix_);
  // The index and the data files it names are opened together and kept
  // open, so that what they hold is one version of the checkpoint also while
  // a rebuild replaces it: opened when no replacement was under way before
  // or after (the journal's state is as recovery left it, the index where it
  // was), or else opened again once the replacement is over.
  constexpr int kAttempts = 100;
  // Warns at most once, however many attempts the loop takes.
  bool warned = false;
  for (int attempt = 1;; ++attempt) {
    files::Recovery recovery;
    // What an interrupted writer left is finished or undone first.
    as_checkpoint_error([&] { recovery = files::recover(journal, targets, kCheckpointFilesWritten); });
    if (recovery.kind == files::Recovery::LeftAlone && !warned) {
      std::cerr << "[WARNING] left the journal " + journal + " alone: " + recovery.why + "; checkpoint " +
                       prefix_ + " is read as it is (remove the journal once no other program is replacing it)\n";
      warned = true;
    }
    struct stat seen {};
    // index_ is decoded afresh each attempt; `seen` records the device and inode of the file
    // actually read, compared once the data files are open.
    index_ = decode_index(read_whole_file(path, "checkpoint index", &seen), path);
    test_points::pause_here("checkpoint-index-read");
    // A fresh set each attempt, so data files opened for an earlier index are never mixed with
    // this one.
    auto data = std::make_shared<DataFiles>();
    const int32_t shards = index_.header.num_shards();
    for (const auto& [name, e] : index_.entries) {
      // Shards out of range are left for read_span to report; a shard already opened is not opened
      // again.
      if (e.shard_id() < 0 || e.shard_id() >= shards || data->find(e.shard_id()) != nullptr) continue;
      // Non-blocking, so that a FIFO in the data file's place is refused
      // when it is read instead of waiting for a writer.
      const int fd = ::open(data_filename(prefix_, e.shard_id(), shards).c_str(),
                            O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      // errno is taken in the initializer, right after open.
      DataFiles::File file{e.shard_id(), fd, fd < 0 ? errno : 0, {}, false};
      struct stat st {};
      // proven is set only for a regular file whose state take_state could record; otherwise
      // read_span refuses every tensor stored in it.
      if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) file.proven = files::take_state(fd, &file.state);
      data->files.push_back(file);
    }
    data_ = std::move(data);
    struct stat now {};
    // Both must hold: the journal unchanged since recovery, and the index path still naming the
    // file that was read (same device and inode). Otherwise a replacement ran in between, and
    // everything is read again.
    if (files::unchanged_since(journal, recovery) && ::stat(path.c_str(), &now) == 0 && now.st_dev == seen.st_dev &&
        now.st_ino == seen.st_ino)
      return;
    // After 100 attempts the reader gives up.
    if (attempt == kAttempts)
      throw CheckpointError("[ERROR] checkpoint " + prefix_ + " kept changing while it was read");
  }
}

const tensorflow::BundleEntryProto* CheckpointReader::find(const std::string& name) const {
  // A binary search, valid because decode_index refused out-of-order names; the returned pointer
  // stays valid as long as index_ does.
  auto it = std::lower_bound(index_.entries.begin(), index_.entries.end(), name,
                             [](const IndexEntry& e, const std::string& n) { return e.first < n; });
  if (it == index_.entries.end() || it->first != name) return nullptr;
  return &it->second;
}

const tensorflow::BundleEntryProto& CheckpointReader::entry(const std::string& name) const {
  const auto* e = find(name);
  if (e == nullptr) {
    throw CheckpointError("[ERROR] checkpoint " + prefix_ + " has no tensor " + in_quotes(name));
  }
  return *e;
}

std::vector<int64_t> CheckpointReader::shape(const std::string& name) const {
  return shape_of(entry(name).shape());
}

std::string CheckpointReader::read_span(const std::string& name, const tensorflow::BundleEntryProto& e,
                                        uint32_t* crc_out) const {
  const std::string where = "tensor " + in_quotes(name) + " of checkpoint " + prefix_;
  // The checks run in this order: slices, shape, shard, offset and size, open, regular file, byte
  // range; each has its own message.
  if (e.slices_size() > 0) {
    throw CheckpointError("[ERROR] " + where +
                          " is stored as partitioned slices, which can't be read");
  }
  if (e.shape().unknown_rank()) throw CheckpointError("[ERROR] " + where + " has no known shape");
  const int32_t shards = index_.header.num_shards();
  if (e.shard_id() < 0 || e.shard_id() >= shards) {
    throw CheckpointError("[ERROR] " + where + " names data file " + std::to_string(e.shard_id()) +
                          " of " + std::to_string(shards));
  }
  if (e.offset() < 0 || e.size() < 0) {
    throw CheckpointError("[ERROR] " + where + " has a negative offset or size");
  }
  const std::string path = data_filename(prefix_, e.shard_id(), shards);
  const DataFiles::File* file = data_->find(e.shard_id());
  if (file == nullptr || file->fd < 0) {
    throw CheckpointError("[ERROR] can't open checkpoint data file " + path + ": " +
                          errno_text(file != nullptr ? file->err : ENOENT));
  }
  const int fd = file->fd;
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) {
    throw CheckpointError("[ERROR] can't read checkpoint data file " + path + ": " + errno_text(errno));
  }
  if (!S_ISREG(sb.st_mode)) {
    throw CheckpointError("[ERROR] checkpoint data file " + path + " is not a regular file");
  }
  const int64_t file_size = sb.st_size;
  int64_t end = 0;
  // Example: offset 100, size 50 and a 120-byte file give "lies at bytes 100..150 but the file has
  // 120".
  if (__builtin_add_overflow(e.offset(), e.size(), &end) || end > file_size) {
    // Both are at least 0 here: their sum fits in 64 unsigned bits.
    const uint64_t last = static_cast<uint64_t>(e.offset()) + static_cast<uint64_t>(e.size());
    throw CheckpointError("[ERROR] checkpoint data file " + path + " is truncated: " + where +
                          " lies at bytes " + std::to_string(e.offset()) + ".." + std::to_string(last) +
                          " but the file has " + std::to_string(file_size));
  }
  // Read a chunk at a time into memory reserved at the tensor's size: its
  // bytes are written once, where they stay, never cleared first.
  std::string bytes;
  bytes.reserve(static_cast<size_t>(e.size()));
  // A zero-size tensor gives chunk_size 0 and the loop never runs, returning an empty string with
  // CRC 0.
  const size_t chunk_size = std::min(kReadChunk, static_cast<size_t>(e.size()));
  // make_unique_for_overwrite leaves the chunk uninitialized; only bytes that pread filled are
  // copied out.
  const auto chunk = std::make_unique_for_overwrite<char[]>(chunk_size);
  uint32_t crc = 0;
  while (bytes.size() < static_cast<size_t>(e.size())) {
    const size_t want = std::min(chunk_size, static_cast<size_t>(e.size()) - bytes.size());
    // pread at the entry's offset plus what is read so far, so a short read resumes where it
    // stopped without moving any shared file position.
    ssize_t n = ::pread(fd, chunk.get(), want, static_cast<off_t>(e.offset() + static_cast<int64_t>(bytes.size())));
    // An interrupted read is retried; 0 bytes means the file ended early, for example because it
    // shrank after the size check.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : 0;
      throw CheckpointError("[ERROR] can't read checkpoint data file " + path + ": " +
                            (err ? errno_text(err) : std::string("unexpected end of file")));
    }
    bytes.append(chunk.get(), static_cast<size_t>(n));
    // The CRC covers the bytes exactly as read from the file, before any byte swap.
    if (crc_out != nullptr) crc = crc32c::extend(crc, chunk.get(), static_cast<size_t>(n));
  }
  // *crc_out is written only once every byte has been read.
  if (crc_out != nullptr) *crc_out = crc;
  // A data file written over in place while it is read holds part of
  // another version. The tensor's check value (below) covers its bytes; a
  // rebuild replacing the checkpoint meanwhile only links and unlinks the
  // file this reader holds.
  if (!file->proven || !files::unchanged_data(fd, file->state))
    throw CheckpointError("[ERROR] can't read checkpoint data file " + path + ": it changed while it was read");
  return bytes;
}

std::string CheckpointReader::read(const std::string& name) const {
  const auto& e = entry(name);
  const std::string where = "tensor " + in_quotes(name) + " of checkpoint " + prefix_;
  if (e.dtype() == tensorflow::DT_STRING) {
    throw CheckpointError("[ERROR] " + where + " holds strings");
  }
  const int64_t width = dtype_size(e.dtype());
  if (width == 0) {
    throw CheckpointError("[ERROR] " + where + " has element type " + dtype_name(e.dtype()) +
                          ", which a checkpoint reader can't decode");
  }
  // Example: DT_FLOAT of shape [2, 3] needs 6 * 4 = 24 bytes, and the entry's size must be exactly
  // that.
  int64_t expected = 0;
  if (__builtin_mul_overflow(num_elements(shape_of(e.shape())), width, &expected) ||
      expected != e.size()) {
    throw CheckpointError("[ERROR] " + where + " has " + std::to_string(e.size()) +
                          " bytes, which doesn't fit its type and shape");
  }
  uint32_t computed = 0;
  std::string bytes = read_span(name, e, &computed);
  // The stored value is masked, so it is unmasked before the comparison.
  if (computed != crc32c::unmask(e.crc32c())) {
    throw CheckpointError("[ERROR] checksum mismatch in " + where + ": the data file is damaged");
  }
  // A checkpoint not marked little-endian has each element's bytes reversed; complex values are
  // swapped as two halves, so complex64 is treated as two 4-byte floats.
  if (index_.header.endianness() != tensorflow::BundleHeaderProto::LITTLE) {
    const bool complex = e.dtype() == tensorflow::DT_COMPLEX64 ||
                         e.dtype() == tensorflow::DT_COMPLEX128;
    swap_elements(&bytes, complex ? width / 2 : width);
  }
  return bytes;
}

std::vector<std::string> CheckpointReader::read_strings(const std::string& name) const {
  const auto& e = entry(name);
  const std::string where = "tensor " + in_quotes(name) + " of checkpoint " + prefix_;
  if (e.dtype() != tensorflow::DT_STRING) {
    throw CheckpointError("[ERROR] " + where + " does not hold strings");
  }
  const int64_t count = num_elements(shape_of(e.shape()));
  // Layout, as add_strings writes it: one varint length per string, a 4-byte masked CRC32C of
  // those lengths, then the strings' bytes back to back; the entry's CRC covers all three parts.
  const std::string bytes = read_span(name, e, nullptr);
  auto damaged = [&] {
    return CheckpointError("[ERROR] checksum mismatch in " + where + ": the data file is damaged");
  };
  // A string needs at least one byte for its length.
  if (count > static_cast<int64_t>(bytes.size())) throw damaged();
  // count is at most the byte count here, so this allocation is bounded by the data already read.
  std::vector<uint64_t> lengths(static_cast<size_t>(count));
  size_t pos = 0;
  uint32_t crc = 0;
  for (auto& len : lengths) {
    if (!get_varint64(bytes, &pos, &len)) throw damaged();
    // The length CRC runs over each length as a fixed-width word, not over the varint bytes just
    // read.
    crc = extend_with_length(crc, len);
  }
  if (bytes.size() - pos < 4) throw damaged();
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) {
    stored |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[pos + static_cast<size_t>(i)]))
              << (8 * i);
  }
  if (crc32c::unmask(stored) != crc) throw damaged();
  // The whole-tensor CRC then continues over the 4 stored bytes themselves, as add_strings extends
  // it.
  crc = crc32c::extend(crc, bytes.data() + pos, 4);
  pos += 4;
  std::vector<std::string> out;
  out.reserve(lengths.size());
  for (uint64_t len : lengths) {
    if (len > bytes.size() - pos) throw damaged();
    out.emplace_back(bytes.substr(pos, static_cast<size_t>(len)));
    crc = crc32c::extend(crc, bytes.data() + pos, static_cast<size_t>(len));
    pos += static_cast<size_t>(len);
  }
  // Bytes left over after the last string also count as damage.
  if (pos != bytes.size() || crc != crc32c::unmask(e.crc32c())) throw damaged();
  return out;
}

// ---------------------------------------------------------------------------
// Writer

CheckpointWriter::CheckpointWriter(std::string prefix) : prefix_(std::move(prefix)) {
  // A prefix ending in '/' has nothing after its last slash, so there would be no base name for
  // the files.
  if (prefix_.empty() || prefix_.back() == '/') {
    throw CheckpointError("[ERROR] checkpoint prefix " + in_quotes(prefix_) +
                          " names no file");
  }
  const std::string dir = dirname_of(prefix_);
  if (!dir.empty()) {
    std::error_code ec;
    // Creates every missing parent; a directory that already exists is no error.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      throw CheckpointError("[ERROR] can't create directory " + dir + ": " + ec.message());
    }
  }
  as_checkpoint_error([&] {
    // Only shard 0 of 1 is ever written, matching default_header's single shard; data_ points at
    // the journal's own file object.
    journal_ = std::make_unique<files::JournaledReplace>(journal_filename(prefix_), checkpoint_files(prefix_),
                                                        kCheckpointFilesWritten);
    data_ = &journal_->add(data_filename(prefix_, 0, 1));
  });
}

CheckpointWriter::~CheckpointWriter() = default;

void CheckpointWriter::start_entry(const std::string& name, tensorflow::DataType dtype,
                                   const std::vector<int64_t>& shape,
                                   tensorflow::BundleEntryProto* entry) {
  // Only `entry` is written here, so a refusal from this function, or from the later checks in
  // add, leaves the writer as it was.
  if (finished_) throw CheckpointError("[ERROR] checkpoint " + prefix_ + " is already written");
  if (!data_) throw CheckpointError("[ERROR] checkpoint " + prefix_ + " failed earlier");
  if (name.empty()) {
    throw CheckpointError("[ERROR] a checkpoint tensor can't have an empty name");
  }
  // Linear scan for a repeated name over every tensor added so far.
  for (const auto& e : entries_) {
    if (e.first == name) {
      throw CheckpointError("[ERROR] checkpoint tensor " + in_quotes(name) + " is given twice");
    }
  }
  num_elements(shape);  // refuses negative sizes
  entry->set_dtype(dtype);
  auto* shape_proto = entry->mutable_shape();  // present even for a scalar
  for (int64_t d : shape) shape_proto->add_dim()->set_size(d);
  entry->set_shard_id(0);
  // Tensors are laid back to back: each begins where the data written so far ends.
  entry->set_offset(data_size_);
}

void CheckpointWriter::append(std::string_view bytes) {
  // A failed write clears data_, so every later add or finish fails with "failed earlier";
  // data_size_ grows only after a successful write.
  try {
    as_checkpoint_error([&] { data_->write(bytes); });
  } catch (...) {
    data_ = nullptr;
    throw;
  }
  data_size_ += static_cast<int64_t>(bytes.size());
}

void CheckpointWriter::add(const std::string& name, tensorflow::DataType dtype,
                           const std::vector<int64_t>& shape, std::string_view bytes) {
  // The width is checked before start_entry runs its own checks; the size check comes after, so
  // its message can report the expected byte count.
  const int64_t width = dtype_size(dtype);
  if (width == 0) {
    throw CheckpointError("[ERROR] checkpoint tensor " + in_quotes(name) + " can't have type " +
                          dtype_name(dtype));
  }
  tensorflow::BundleEntryProto entry;
  start_entry(name, dtype, shape, &entry);
  int64_t expected = 0;
  if (__builtin_mul_overflow(num_elements(shape), width, &expected) ||
      expected != static_cast<int64_t>(bytes.size())) {
    throw CheckpointError("[ERROR] checkpoint tensor " + in_quotes(name) + " is given " +
                          std::to_string(bytes.size()) + " bytes; its type and shape need " +
                          std::to_string(expected));
  }
  entry.set_size(static_cast<int64_t>(bytes.size()));
  // The CRC32C of the bytes, masked before it is stored; read unmasks it to compare.
  entry.set_crc32c(crc32c::mask(crc32c::value(bytes)));
  // The entry is recorded only after its bytes were written.
  append(bytes);
  entries_.emplace_back(name, std::move(entry));
}

void CheckpointWriter::add_strings(const std::string& name, const std::vector<int64_t>& shape,
                                   const std::vector<std::string>& values) {
  tensorflow::BundleEntryProto entry;
  start_entry(name, tensorflow::DT_STRING, shape, &entry);
  // Example: a shape of [2, 2] needs exactly 4 strings.
  if (num_elements(shape) != static_cast<int64_t>(values.size())) {
    throw CheckpointError("[ERROR] checkpoint tensor " + in_quotes(name) + " is given " +
                          std::to_string(values.size()) + " strings; its shape needs " +
                          std::to_string(num_elements(shape)));
  }
  // Example: {"ab", ""} gives 02 00, four CRC bytes, then "ab": 8 bytes in all.
  std::string bytes;
  uint32_t crc = 0;
  for (const auto& v : values) {
    put_varint64(&bytes, v.size());
    crc = extend_with_length(crc, v.size());
  }
  std::string length_check;
  // The masked CRC of the lengths is stored; the running CRC then extends over those stored bytes,
  // which is what read_strings checks.
  put_fixed32(&length_check, crc32c::mask(crc));
  bytes += length_check;
  crc = crc32c::extend(crc, length_check.data(), length_check.size());
  for (const auto& v : values) {
    bytes += v;
    crc = crc32c::extend(crc, v.data(), v.size());
  }
  entry.set_size(static_cast<int64_t>(bytes.size()));
  entry.set_crc32c(crc32c::mask(crc));
  append(bytes);
  entries_.emplace_back(name, std::move(entry));
}

void CheckpointWriter::finish(bool with_state) {
  if (finished_) throw CheckpointError("[ERROR] checkpoint " + prefix_ + " is already written");
  if (!data_) throw CheckpointError("[ERROR] checkpoint " + prefix_ + " failed earlier");
  // Cleared before the index is written, so no tensor can be added afterwards, and a failure below
  // leaves the writer in its failed state with finished_ still false.
  data_ = nullptr;
  as_checkpoint_error([&] {
    // entries_ may be in any order here; encode_index sorts them.
    journal_->add(index_filename(prefix_)).write(encode_index(default_header(), entries_));
    // The state file names the checkpoint, so it moves together with it.
    if (with_state) journal_->add(checkpoint_state_path(prefix_)).write(checkpoint_state_text(prefix_));
    test_points::stop_here("checkpoint-written");
    // Data first, state file last: an index never names a data file that
    // isn't there, and the state file never a checkpoint that isn't.
    journal_->commit();
  });
  // Set only after the commit succeeded.
  finished_ = true;
}

// ---------------------------------------------------------------------------
// State file

std::string checkpoint_state_path(const std::string& prefix) {
  // The state file sits beside the checkpoint: "model" -> "checkpoint", "/model" -> "/checkpoint",
  // "a/model" -> "a/checkpoint".
  const std::string dir = dirname_of(prefix);
  if (dir.empty()) return "checkpoint";
  return dir == "/" ? "/checkpoint" : dir + "/checkpoint";
}

std::string checkpoint_state_text(const std::string& prefix) {
  // An absolute prefix is stored whole and a relative one as its last component only, which
  // latest_checkpoint joins with the state file's directory.
  const std::string path =
      !prefix.empty() && prefix.front() == '/' ? prefix : basename_of(prefix);
  tensorflow::CheckpointState state;
  state.set_model_checkpoint_path(path);
  state.add_all_model_checkpoint_paths(path);
  std::string text;
  if (!google::protobuf::TextFormat::PrintToString(state, &text)) {
    throw CheckpointError("[ERROR] can't format the checkpoint state of " + prefix);
  }
  return text;
}

void write_checkpoint_state(const std::string& prefix) {
  // Replaces the state file on its own, outside any writer's journal.
  as_checkpoint_error([&] { files::replace_whole(checkpoint_state_path(prefix), checkpoint_state_text(prefix)); });
}

std::string latest_checkpoint(const std::string& dir) {
  // The state file inside `dir`, or in the working directory when `dir` is empty; a trailing slash
  // is not doubled.
  const std::string path = dir.empty() ? "checkpoint"
                           : dir.back() == '/' ? dir + "checkpoint"
                                               : dir + "/checkpoint";
  struct stat sb {};
  // No state file means no checkpoint and gives "", not an error; a file that exists but can't be
  // read or parsed throws.
  if (::stat(path.c_str(), &sb) != 0) return "";
  tensorflow::CheckpointState state;
  if (!google::protobuf::TextFormat::ParseFromString(
          read_whole_file(path, "checkpoint state file"), &state)) {
    throw CheckpointError("[ERROR] checkpoint state file " + path + " can't be parsed");
  }
  std::string prefix = state.model_checkpoint_path();
  if (prefix.empty()) return "";
  // A relative name is joined to `dir`: dir "ckpt" with "model" gives "ckpt/model".
  if (prefix.front() != '/' && !dir.empty()) {
    prefix = (dir.back() == '/' ? dir : dir + "/") + prefix;
  }
  // The prefix is returned only when its index file exists.
  if (::stat(index_filename(prefix).c_str(), &sb) != 0) return "";
  return prefix;
}

}  // namespace quarlix::tfcompat
