// PackCCode: the packager of output type "c_code", a C source file with the
// settings, group offsets, the packed input and output structures and the
// three contents as 4-byte-aligned byte arrays.
//
// Every name declared carries the configured prefix (Config::C_CODE_PREFIX),
// except the element type npu_data_t and the structure members. The prefix
// must be empty or a C identifier; member names come from op names with every
// character outside [0-9a-zA-Z_] replaced by "_", and must then be valid,
// distinct C identifiers. A parcel that cannot make valid C fails with
// "[ERROR] ..." before the file is opened.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quarlix/pack/pack.h"

namespace quarlix {

namespace pack {

// Text gathered in a buffer of `capacity` bytes and handed to `sink` in
// pieces of up to that size (a larger piece goes through on its own).
class TextOut {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit TextOut(Sink sink, std::size_t capacity = std::size_t{1} << 18);
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;

  void add(std::string_view text);
  // Room for `n` (at most the capacity) characters at the end of the text,
  // then commit(k) for the k <= n of them written.
  char* room(std::size_t n);
  void commit(std::size_t k) { used_ += k; }
  // Hands everything gathered to the sink.
  void flush();

 private:
  Sink sink_;
  std::vector<char> buf_;
  std::size_t capacity_;
  std::size_t used_ = 0;
};

}  // namespace pack

class PackCCode : public Pack {
 public:
  PackCCode() = default;

  // Checks the parcel, then writes the text to Config::OUTPUT_FILE as it is
  // made, and prints the memory report.
  void package(const Parcel& parcel) override;

  // The whole C text for `parcel` with the prefix `prefix`.
  std::string build(const Parcel& parcel, const std::string& prefix);

  // `content` followed by the declaration section.
  std::string _pack_c(std::string content, const ParcelHead& info, const GroupList& groups,
                      const OpList& ops, const std::string& prefix);

  // The declaration of one byte array named `array_name` (after the
  // identifier rule) with the declared length `binary_data_len`.
  std::string _xxd_i(std::string_view array_name, std::string_view binary_data,
                     int64_t binary_data_len);
  // The same written to `out`.
  void _xxd_i(pack::TextOut& out, std::string_view array_name, std::string_view binary_data,
              int64_t binary_data_len);
  // The same for a parcel's content, passed on in pieces.
  void _xxd_i(pack::TextOut& out, std::string_view array_name, const ContentBytes& binary_data,
              int64_t binary_data_len);

 private:
  // Every check of the parcel and the prefix, then the declaration section.
  std::string _head(const Parcel& parcel, const std::string& prefix);
  // The byte arrays and the temporary area's declaration.
  void _write_body(pack::TextOut& out, const ParcelHead& head, const std::string& prefix);
};

namespace pack {
// Replaces every character outside [0-9a-zA-Z_] (per code point) by "_".
std::string c_identifier(std::string_view name);
}  // namespace pack

}  // namespace quarlix
