// PackHeadJsonBinary: the packager of output type "raw", the "NPUB" container.
//
// Layout, with no padding: "NPUB", the header length L (big-endian 32-bit),
// the JSON header (L ASCII bytes), one 00 byte, the NPU commands, the prepared
// CPU data, the op records, the check field FF FF FF FF, and, when the parcel
// asks for it, the compressed group listing up to the end of the file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "quarlix/core/value.h"
#include "quarlix/pack/pack.h"

namespace quarlix {

class PackHeadJsonBinary : public Pack {
 public:
  PackHeadJsonBinary() = default;

  // Writes the container to Config::OUTPUT_FILE and prints the memory
  // report. Nothing is written when the parcel cannot
  // make a valid container.
  void package(const Parcel& parcel) override;

  // The container's bytes for `parcel`.
  std::string build(const Parcel& parcel);
  // Hands the container's bytes to `write`, in order, piece by piece. Throws
  // before the first piece when the parcel cannot make a valid container.
  void write_to(const Parcel& parcel, const std::function<void(std::string_view)>& write);

  // Fills `root` (a mapping) with the JSON header's members.
  void _pack_json(Value& root, const ParcelHead& info, const GroupList& groups,
                  const OpList& ops);
};

}  // namespace quarlix
