// Output packaging: the packager base with the memory report and the raw
// content dump, and the choice of packager for an output type.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quarlix/core/value.h"
#include "quarlix/pack/parcel.h"

namespace quarlix {

class Pack {
 public:
  Pack() = default;
  virtual ~Pack() = default;
  Pack(const Pack&) = delete;
  Pack& operator=(const Pack&) = delete;

  // Writes the output file for `parcel` and prints the memory report. The
  // base writes nothing and prints nothing.
  virtual void package(const Parcel& parcel);

  // Writes the three contents as "0.bin" (op records), "1.bin" (prepared CPU
  // data) and "2.bin" (NPU commands) in the working directory.
  virtual void dump_content(const ParcelHead& info);

  // Prints the memory report: "Memory allocation info:", one line per
  // region, the total and a rule of 24 hyphens.
  virtual void print_parcel_len(const ParcelHead& info);
};

class PackFactory {
 public:
  PackFactory() = delete;
  // A new PackHeadJsonBinary for exactly "raw", a new PackCCode for exactly
  // "c_code", null for anything else.
  static std::unique_ptr<Pack> get_packager(std::string_view pack_type = "raw");
};

namespace pack {

// The piece in which the writers pass a content on (ContentBytes::in_pieces):
// a whole number of pages, and of the C source's lines of ten bytes.
inline constexpr std::size_t kContentPiece = std::size_t{10} << 20;

// The configured output path (Config::OUTPUT_FILE); fails with "[ERROR] ..."
// when it is not a text.
std::string output_path();

// Replaces `path` with a file holding the bytes that `produce` hands, piece
// by piece, to the writer it is given. The file is written beside `path` and
// moved into place only when complete: when `produce` throws, or writing
// fails, `path` is left as it was and no new file remains. Fails with the
// system's error ("[Errno N] <reason>: '<path>'").
void write_file_streamed(const std::string& path,
                         const std::function<void(const std::function<void(std::string_view)>&)>& produce);

}  // namespace pack
}  // namespace quarlix
