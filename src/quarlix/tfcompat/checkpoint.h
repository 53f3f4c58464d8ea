// TensorFlow V2 checkpoints ("tensor bundles"): reading and writing.
//
// A checkpoint with prefix P is two files:
//   P.index                  a sorted string table (leveldb's table format):
//                            key "" -> BundleHeaderProto, then one key per
//                            tensor -> BundleEntryProto (dtype, shape, where its
//                            bytes lie in the data file, masked CRC-32C)
//   P.data-00000-of-00001    the tensors' bytes back to back, row-major,
//                            little-endian, no padding
// and beside them the text file "checkpoint" (a CheckpointState) that names the
// latest checkpoint of a directory. What is written here is what TensorFlow's
// own saver writes, byte for byte, so TensorFlow reads it back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarlix/core/errors.h"
#include "quarlix/core/file_journal.h"
#include "quarlix/core/file_replace.h"
#include "tensorflow/core/framework/types.pb.h"
#include "tensorflow/core/protobuf/tensor_bundle.pb.h"

namespace quarlix::tfcompat {

// A checkpoint that can't be read or written; what() says which file and why.
class CheckpointError : public Error {
 public:
  using Error::Error;
};

// The TensorFlow version text this build stands in for ("1.3.0"); it selects
// the freezer and anything else that depends on the framework's version.
const std::string& framework_version();
// Replaces the version text for the rest of the process (tests only).
void set_framework_version(std::string version);

// "P.index"
std::string index_filename(const std::string& prefix);
// "P.journal": the journal of a write in progress or interrupted
// (core/file_journal.h); gone once the write is finished or recovered.
std::string journal_filename(const std::string& prefix);
// "P.data-SSSSS-of-NNNNN" (shard counted from 0)
std::string data_filename(const std::string& prefix, int32_t shard, int32_t num_shards);
// The files a write of the checkpoint `prefix` replaces, by their names in
// its folder: P.index, P.data-<digits>-of-<digits> and the state file
// "checkpoint". The prefix's journal acts on these alone.
files::Targets checkpoint_files(const std::string& prefix);
// How many of them a write of a checkpoint replaces at most: its one data
// file, its index and the state file. Its journal is bounded by it.
inline constexpr std::size_t kCheckpointFilesWritten = 3;

// The name of a type ("DT_FLOAT"); "DataType <n>" for a number that names none.
std::string dtype_name(tensorflow::DataType dtype);

// Bytes of one element of `dtype` as stored in a checkpoint; 0 for types of
// no fixed size (DT_STRING) and for types a checkpoint can't hold.
int64_t dtype_size(tensorflow::DataType dtype);
// Element count of a shape (1 for a scalar); throws CheckpointError for a
// negative size or a count beyond 2^63.
int64_t num_elements(const std::vector<int64_t>& shape);

// One index entry: tensor name and its BundleEntryProto.
using IndexEntry = std::pair<std::string, tensorflow::BundleEntryProto>;

struct IndexContents {
  tensorflow::BundleHeaderProto header;
  std::vector<IndexEntry> entries;  // in key order; the header entry excluded
};

// Parses the bytes of an index file; `what` names it in errors. Checks every
// block checksum, the header entry and the header's version.
IndexContents decode_index(std::string_view bytes, const std::string& what);

// The bytes of an index file holding `header` and `entries` (any order;
// written in key order). An empty or repeated name is refused.
std::string encode_index(const tensorflow::BundleHeaderProto& header,
                         std::vector<IndexEntry> entries);

// The header every single-writer checkpoint carries: one shard, little-endian,
// bundle format version 1.
tensorflow::BundleHeaderProto default_header();

// A tensor's bytes are read from its data file in parts of at most this
// many bytes.
inline constexpr std::size_t kReadChunk = std::size_t{1} << 20;

// Reads a checkpoint. The index is read whole, and the data files it names
// are opened, when the reader is made: the reader reads one version of the
// checkpoint, also while a rebuild replaces it.
class CheckpointReader {
 public:
  // Finishes or undoes first what an interrupted writer left at the prefix
  // (its journal); a journal that is not to be trusted (file_journal.h) is
  // left alone with a warning on standard error. Throws CheckpointError when
  // P.index is missing, unreadable or damaged, or when an interrupted write
  // can't be finished.
  explicit CheckpointReader(std::string prefix);

  const std::string& prefix() const { return prefix_; }
  const tensorflow::BundleHeaderProto& header() const { return index_.header; }
  const std::vector<IndexEntry>& entries() const { return index_.entries; }

  // The entry of `name`, or nullptr.
  const tensorflow::BundleEntryProto* find(const std::string& name) const;
  bool contains(const std::string& name) const { return find(name) != nullptr; }
  // The entry of `name`; throws CheckpointError when absent.
  const tensorflow::BundleEntryProto& entry(const std::string& name) const;
  // The shape of `name` as a list of sizes.
  std::vector<int64_t> shape(const std::string& name) const;

  // The bytes of a tensor of fixed-size elements, row-major and little-endian
  // (swapped when the checkpoint was written big-endian), after checking its
  // size and CRC. Throws CheckpointError for a missing or short data file, a
  // checksum mismatch, a string tensor or a partitioned one.
  std::string read(const std::string& name) const;
  // The elements of a DT_STRING tensor, checked like read().
  std::vector<std::string> read_strings(const std::string& name) const;

 private:
  struct DataFiles;
  // The stored bytes of a tensor, read straight into memory of their size;
  // with `crc_out`, their CRC-32C (unmasked) computed as they are read.
  std::string read_span(const std::string& name, const tensorflow::BundleEntryProto& e,
                        uint32_t* crc_out) const;

  std::string prefix_;
  IndexContents index_;
  std::shared_ptr<const DataFiles> data_;  // shared by copies of the reader
};

// Writes a checkpoint at a prefix, as TensorFlow's saver does: the data file
// in the order the tensors are added, the index in key order. Nothing appears
// under the final names before finish(): the files are written under unique
// temporary names beside them and moved into place together (data file
// first) through the prefix's journal (core/file_journal.h), so a failed or
// abandoned write leaves no new file behind, and an existing checkpoint at the
// prefix is either whole as it was or wholly replaced, also after a crash in
// the middle of the moves, once the next writer or reader of the prefix has
// recovered the journal. The prefix's directory is created when missing.
class CheckpointWriter {
 public:
  explicit CheckpointWriter(std::string prefix);
  ~CheckpointWriter();  // without finish(): removes what was written
  CheckpointWriter(const CheckpointWriter&) = delete;
  CheckpointWriter& operator=(const CheckpointWriter&) = delete;

  // Adds a tensor of fixed-size elements; `bytes` are its elements in
  // row-major order, little-endian, exactly num_elements(shape) *
  // dtype_size(dtype) of them. An empty name, a name added before, a string
  // or reference type, or a wrong byte count throws CheckpointError.
  void add(const std::string& name, tensorflow::DataType dtype, const std::vector<int64_t>& shape,
           std::string_view bytes);
  // Adds a DT_STRING tensor with one text per element.
  void add_strings(const std::string& name, const std::vector<int64_t>& shape,
                   const std::vector<std::string>& values);

  // Writes the index and moves both files into place; with `with_state`, the
  // directory's state file (write_checkpoint_state) is replaced along with
  // them, all or none.
  void finish(bool with_state = false);

  const std::string& prefix() const { return prefix_; }

 private:
  void start_entry(const std::string& name, tensorflow::DataType dtype,
                   const std::vector<int64_t>& shape, tensorflow::BundleEntryProto* entry);
  void append(std::string_view bytes);

  std::string prefix_;
  std::unique_ptr<files::JournaledReplace> journal_;
  files::TempFile* data_ = nullptr;  // the journal's; null once failed or finished
  int64_t data_size_ = 0;
  bool finished_ = false;
  std::vector<IndexEntry> entries_;
};

// Path of the state file of the directory that holds checkpoint `prefix`:
// dirname(prefix) + "/checkpoint" ("checkpoint" for a prefix with no directory).
std::string checkpoint_state_path(const std::string& prefix);

// The text of the state file naming `prefix` (see write_checkpoint_state).
std::string checkpoint_state_text(const std::string& prefix);

// Writes the state file beside `prefix`, naming it as the directory's latest
// (and only) checkpoint, in the text form TensorFlow writes:
//   model_checkpoint_path: "<p>"
//   all_model_checkpoint_paths: "<p>"
// where <p> is the prefix's last component for a relative prefix and the
// prefix itself for an absolute one. Replaces an existing state file.
void write_checkpoint_state(const std::string& prefix);

// The prefix of the latest checkpoint named by `dir`/checkpoint, joined with
// `dir` when relative, provided its index file exists; "" otherwise.
std::string latest_checkpoint(const std::string& dir);

}  // namespace quarlix::tfcompat
