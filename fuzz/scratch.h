// Scratch files of fuzz targets that must give their input to a reader of
// files: in memory (/dev/shm) where there is one, named after the process.
#pragma once

#include <unistd.h>

#include <string>
#include <system_error>
#include <filesystem>

namespace quarlix_fuzz {

inline std::string scratch_path(const std::string& name) {
  std::error_code ec;
  const std::string dir = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
  return dir + "/quarlix_fuzz_" + std::to_string(::getpid()) + "_" + name;
}

}  // namespace quarlix_fuzz
