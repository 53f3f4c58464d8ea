// A real command-library session for the emission tests: the library is
// loaded from the package directory, writes its three files into a private
// temporary directory, and the test reads them back with the decoder.
#pragma once

#include <string>

#include "decode.h"
#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "test_helper.h"

namespace optest {

class LibSession {
 public:
  // `zrk`: the 16-bit data mode (set before the library is loaded).
  explicit LibSession(bool zrk = false) {
    if (zrk) {
      quarlix::Config::ZRK = quarlix::Value(true);
      quarlix::Config::FLOAT_SIZE = 2;
      quarlix::Config::FLOAT_ELEMENT_TYPE = quarlix::ElementType::UInt16;
    } else {
      quarlix::Config::FLOAT_SIZE = 4;
    }
    quarlix::cmdlink::load();
    using namespace quarlix::cmdlink;
    if (zvnet_cmd_set_data_element_size) zvnet_cmd_set_data_element_size(zrk ? 2 : 4);
    CmdConfig cfg{};
    cfg.unit_size = CmdNpuUnitSize{32, 32, 32, 0};
    cfg.float16_exp_bits = 5;
    const int rc = zvnet_cmd_init(npu().c_str(), cpu().c_str(), ops().c_str(), &cfg);
    if (rc != 0) throw std::runtime_error("zvnet_cmd_init failed");
  }
  ~LibSession() {
    if (open_) quarlix::cmdlink::zvnet_cmd_exit();
  }

  std::string npu() const { return dir_.file("npu.bin"); }
  std::string cpu() const { return dir_.file("cpu.bin"); }
  std::string ops() const { return dir_.file("op.bin"); }

  // Flushes and reads the three files back; the flush must report no bad call.
  void flush() {
    quarlix::cmdlink::CmdFlushInfo info{};
    const int rc = quarlix::cmdlink::zvnet_cmd_flush(&info);
    EXPECT_EQ(rc, 0) << "the command library reported a bad call";
    quarlix::cmdlink::zvnet_cmd_exit();
    open_ = false;
    npu_cmds = qxfile::decode_npu(qxfile::read_file(npu()));
    op_stream = qxfile::decode_ops(qxfile::read_file(ops()));
    cpu_image = qxfile::read_file(cpu());
  }

  std::vector<qxfile::Command> npu_cmds;
  qxfile::OpStream op_stream;
  std::vector<uint8_t> cpu_image;

 private:
  qtest::TempDir dir_;
  bool open_ = true;
};

}  // namespace optest
