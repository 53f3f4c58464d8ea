// The parts of a compiled "NPUB" container, decoded for end-to-end tests
// (header only: the tests that use it link the command file decoder).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode.h"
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
  DecodedContainer c;
  const uint32_t json_len = be32(file, 4);
  c.head = nlohmann::json::parse(file.substr(8, json_len));
  const std::size_t npu_len = c.head["npu_content_len"], cpu_len = c.head["cpu_prepared_len"],
                    ops_len = c.head["ops_content_len"];
  const std::size_t at = 8 + json_len + 1;
  c.npu = qxfile::decode_npu(bytes(file, at, npu_len));
  c.cpu = bytes(file, at + npu_len, cpu_len);
  c.ops = qxfile::decode_ops(bytes(file, at + npu_len + cpu_len, ops_len));
  return c;
}

}  // namespace qtest
