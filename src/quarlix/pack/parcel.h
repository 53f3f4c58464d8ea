// Parcel: the result of one compile, as the packagers receive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarlix/core/value.h"
#include "quarlix/grouping/group.h"
#include "quarlix/ops/core/ops_base.h"

namespace quarlix {

// The bytes of one content: held in memory, or a read-only map of a whole
// file (which stays readable while any copy of them lives, even once the
// file is removed).
class ContentBytes {
 public:
  ContentBytes() = default;
  ContentBytes(std::string bytes) : _own(std::move(bytes)) {}
  ContentBytes& operator=(std::string bytes) {
    _map.reset();
    _own = std::move(bytes);
    return *this;
  }
  // The whole file at `path`, opened without following a symlink: read into
  // memory when it is small (the heap's memory given back serves again),
  // mapped when the heap would take fresh memory of its own for it. Fails
  // with quarlix::Error "[Errno N] <reason>: '<path>'".
  static ContentBytes of_file(const std::string& path);

  const char* data() const { return _map ? _map->data : _own.data(); }
  std::size_t size() const { return _map ? _map->size : _own.size(); }
  bool empty() const { return size() == 0; }
  operator std::string_view() const { return {data(), size()}; }

  // Passes every byte to `take`, in order, in pieces of `piece` bytes (the
  // last one may be shorter). A mapped file's pages are given back once
  // passed on, so a large content is not resident all at once while it is
  // written out; a later read maps them again from the file.
  void in_pieces(std::size_t piece, const std::function<void(std::string_view)>& take) const;

 private:
  // Bytes held outside _own: a mapping of the file, or (`read` set) a
  // block the file was read into, without zeroing it first.
  struct Map {
    Map(const char* d, std::size_t n) : data(d), size(n) {}
    Map(std::unique_ptr<char[]> bytes, std::size_t n) : data(bytes.get()), size(n), read(std::move(bytes)) {}
    Map(const Map&) = delete;
    Map& operator=(const Map&) = delete;
    ~Map();
    const char* data;
    std::size_t size;
    std::unique_ptr<char[]> read;
  };
  std::string _own;
  std::shared_ptr<const Map> _map;
};

// The parcel's head: the settings every output carries, the three contents,
// their lengths and the region sizes. Contents are byte strings.
struct ParcelHead {
  std::string version;           // "version"
  std::string pb_md5;            // "pb_md5"
  Value secure;                  // "secure" (true or false)
  Value compress;                // "compress" (true or false)
  Value compress_bits;           // "compress_bits" (as configured; may hold no value)
  Value debug_info_enable;       // "debug_info_enable" (tested for truth)
  ContentBytes npu_content;      // "npu_content"
  int64_t npu_content_len = 0;   // "npu_content_len"
  ContentBytes cpu_prepared_content;  // "cpu_prepared_content"
  int64_t cpu_prepared_len = 0;  // "cpu_prepared_len"
  int64_t cpu_content_len = 0;   // "cpu_content_len": the whole common CPU region
  ContentBytes ops_content;      // "ops_content"
  int64_t ops_content_len = 0;   // "ops_content_len"
  int64_t cpu_in_len = 0;        // "cpu_in_len"
  int64_t cpu_out_len = 0;       // "cpu_out_len"
  int64_t tmp_content_len = 0;   // "tmp_content_len" (0 for none)
  int64_t group_num = 0;         // "group_num"
};

// The groups and ops are the pipeline's own objects, shared, not copied.
struct Parcel {
  // The debug information is the compressed listing of `groups_`, made from
  // the groups and their ops on first use (only a container with debug
  // information reads it).
  Parcel(ParcelHead head_, GroupList groups_, OpList ops_)
      : head(std::move(head_)), groups(std::move(groups_)), ops(std::move(ops_)) {}
  // The debug information given as it is.
  Parcel(ParcelHead head_, GroupList groups_, OpList ops_, std::string external_info_)
      : head(std::move(head_)),
        groups(std::move(groups_)),
        ops(std::move(ops_)),
        _external_info(std::move(external_info_)) {}

  // The zlib-compressed group listing (or what the parcel was given).
  const std::string& external_info() const;

  ParcelHead head;
  GroupList groups;           // in the group manager's order
  OpList ops;                 // in program order

 private:
  mutable std::optional<std::string> _external_info;
};

// The group listing compressed for the parcel: zlib format (RFC 1950),
// level 9, of the listing's UTF-8 bytes.
std::string compress_group_listing(const std::string& listing);

}  // namespace quarlix
