// What the tests of files changed under the program share: the lines of its
// output that hold a text, a folder as a user of a checkpoint leaves it, and
// the records of a replace journal.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "quarlix/core/crc32c.h"
#include "quarlix/tfcompat/checkpoint.h"
#include "test_helper.h"

namespace qtest_app {

inline std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    if (line.find(part) != std::string::npos) found.push_back(line);
    at = end + 1;
  }
  return found;
}

// The checkpoint of the ckpt_e2e graph at `prefix`: its target shape.
inline void write_checkpoint(const std::string& prefix, std::initializer_list<int32_t> target_shape) {
  std::string bytes(target_shape.size() * 4, '\0');
  std::memcpy(bytes.data(), std::data(target_shape), bytes.size());
  quarlix::tfcompat::CheckpointWriter w(prefix);
  w.add("target_shape", tensorflow::DT_INT32, {2}, bytes);
  w.finish();
}

// The ckpt_e2e graph (graph.pb) with its checkpoint "wt" and a compile
// configuration reading them (net.yaml); the weightpack model (model.pb)
// and rebuild settings writing its weights to "wt" (rebuild.yaml).
inline void checkpoint_folder(const qtest::TempDir& dir) {
  qtest::copy_fixture(dir, "ckpt_e2e", "graph.pb");
  qtest::copy_fixture(dir, "weightpack_model", "model.pb");
  write_checkpoint(dir.file("wt"), {3, 2});
  qtest::write_config(dir, "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nINPUT_OPS: {input: [2, 3]}\n"
                           "OUTPUT_OPS: [out]\nINPUT_GRAPH: graph.pb\nINPUT_CKPT: wt\nOUTPUT_FILE: out.bin\n");
  qtest::write_file(dir.file("rebuild.yaml"),
                    "graph_file: model.pb\nnpu_unit: [2, 4]\ncompress_type: LINEAR\nquant_block_size: -1\n"
                    "mode: float16\nmode_bits: 5\noutput_data_type: float32\noutput_ckpt: wt\n"
                    "expected_ops_name: {dense/bias: layer/bias}\n");
}

inline std::string u32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// A journal record as the program writes it: whole, with its checksum.
inline std::string record(char kind, const std::string& a = "", const std::string& b = "") {
  std::string r = std::string(1, kind) + u32(static_cast<uint32_t>(a.size())) + a +
                  u32(static_cast<uint32_t>(b.size())) + b;
  return r + u32(quarlix::crc32c::mask(quarlix::crc32c::value(r)));
}

inline const std::string kJournalMagic = "quarlix replace journal 1\n";

}  // namespace qtest_app
