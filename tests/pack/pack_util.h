// Parcels, ops and output checks for the packaging tests.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../grouping/test_op.h"
#include "quarlix/pack/pack.h"
#include "test_helper.h"

namespace qtest {

// The head of a compile that produced nothing: every length 0, one group.
inline quarlix::ParcelHead empty_head() {
  quarlix::ParcelHead h;
  h.version = "1.0.3";
  h.pb_md5 = "";
  h.secure = quarlix::Value(false);
  h.compress = quarlix::Value(false);
  h.compress_bits = quarlix::Value();
  h.debug_info_enable = quarlix::Value(false);
  h.group_num = 1;
  return h;
}

inline quarlix::GroupList groups_at(const std::vector<int64_t>& offsets) {
  quarlix::GroupList out;
  for (int64_t o : offsets) {
    auto g = std::make_shared<quarlix::Group>();
    g->set_npu_offs(o);
    out.push_back(g);
  }
  return out;
}

// An op with a role, a shape (none when `shape` is null) and a CPU address.
inline quarlix::OpRef<TestOp> io_op(const std::string& name, const std::string& role,
                                    std::optional<quarlix::Shape> shape, int64_t cpu_addr = 0) {
  auto op = new_op(name);
  op->set_io_type(role);
  op->_shape = std::move(shape);
  op->_cpu_addr = cpu_addr;
  return op;
}

inline void set_content(quarlix::ContentBytes& content, int64_t& len, const std::string& bytes) {
  content = bytes;
  len = static_cast<int64_t>(bytes.size());
}

// Compiles a C file with the system compiler; returns its diagnostics.
inline RunResult compile_c(const TempDir& dir, const std::string& c_file) {
  return run_program("cc", {"-std=c99", "-Wall", "-Werror", "-include", "stddef.h", "-c", c_file,
                            "-o", dir.file("out.o")});
}

}  // namespace qtest
