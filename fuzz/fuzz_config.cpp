// Fuzz target: the configuration reader. The input is the text of a
// configuration file; it is read and checked as `quarlix compile` does before
// it loads the model. Refusals are quarlix errors; anything else (another
// exception, a crash, undefined behaviour) is a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/value.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = quarlix_fuzz::scratch_path("config.yaml");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  const bool written = std::fwrite(data, 1, size, f) == size;
  std::fclose(f);
  if (!written) return 0;

  quarlix::Mapping para;
  para.set("VERBOSE", false);
  try {
    quarlix::Config::parse_config(path, quarlix::Value(std::move(para)));
    quarlix::Config::check_config();
  } catch (const quarlix::Error&) {
  }
  ::unlink(path.c_str());
  return 0;
}
