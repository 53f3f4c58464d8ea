// The parts of a compiled "NPUB" container, decoded for end-to-end tests
// (header only: the tests that use it link the command file decoder).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode.h"
#include "program_check.h"
#include "test_helper.h"

namespace qtest {

struct DecodedContainer {
  nlohmann::json head;
  std::vector<qxfile::Command> npu;
  qxfile::OpStream ops;
  std::vector<uint8_t> cpu;  // the prepared CPU image
};

// Decodes the container bytes `file`.
inline DecodedContainer decode_container(const std::string& file) {
  qcheck::Program p = qcheck::read_container(file);
  return DecodedContainer{std::move(p.head), std::move(p.npu), std::move(p.ops), std::move(p.cpu)};
}

}  // namespace qtest
