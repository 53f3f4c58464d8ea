// Fuzz target: the checkpoint reader. The input is one checkpoint: a 4-byte
// little-endian length n, then n bytes of index file, then the data file.
// Both are written under a private prefix and read back whole, every tensor
// included; refusals are CheckpointErrors (quarlix errors).
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "quarlix/tfcompat/checkpoint.h"
#include "scratch.h"

namespace {

bool write_file(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace tf = quarlix::tfcompat;
  if (size < 4) return 0;
  const uint32_t n = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  const std::string_view index = rest.substr(0, std::min<size_t>(n, rest.size()));
  const std::string_view body = rest.substr(index.size());

  static const std::string prefix = quarlix_fuzz::scratch_path("ckpt");
  const std::string index_file = tf::index_filename(prefix);
  const std::string data_file = tf::data_filename(prefix, 0, 1);
  if (write_file(index_file, index) && write_file(data_file, body)) {
    try {
      (void)tf::decode_index(index, "index");
      const tf::CheckpointReader reader(prefix);
      for (const auto& [name, entry] : reader.entries()) {
        try {
          if (entry.dtype() == tensorflow::DT_STRING)
            (void)reader.read_strings(name);
          else
            (void)reader.read(name);
          (void)reader.shape(name);
        } catch (const quarlix::Error&) {
        }
      }
    } catch (const quarlix::Error&) {
    }
  }
  ::unlink(index_file.c_str());
  ::unlink(data_file.c_str());
  return 0;
}
