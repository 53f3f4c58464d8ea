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

#include <string>
#include <string_view>

#include "quarlix/pack/pack.h"

namespace quarlix {

class PackCCode : public Pack {
 public:
  PackCCode() = default;

  // Builds the text, writes it to Config::OUTPUT_FILE and prints the memory
  // report.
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
};

namespace pack {
// Replaces every character outside [0-9a-zA-Z_] (per code point) by "_".
std::string c_identifier(std::string_view name);
}  // namespace pack

}  // namespace quarlix
