// The private firmware command, written through the real library.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_test_util.h"
#include "decode.h"
#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/core/errors.h"
#include "quarlix/support/firmware_op.h"
#include "quarlix/support/memmap.h"

namespace quarlix {
namespace {

using namespace cmdlink;

// Tests that OpsFirmware::write_priv_firmware writes a private firmware command through the real
// command library, and checks each result by decoding the NPU file. The fixture loads a 16-bit
// configuration with ZRK set, starts a library session, writes the group's public firmware command
// at offset 0 and records its byte count as NPU_SIZE. npu_offs reads the running NPU offset from
// AddrManager, which the tests expect write_priv_firmware to advance by exactly the bytes it
// writes. The tests cover chaining by the append flag, exact matching of the op type name, and the
// CompileError raised for a command of zero bytes.
int64_t npu_offs() { return AddrManager::get_addr({"NPU_OFFS"}).at("NPU_OFFS"); }

class PrivateFirmware : public testing::Test {
 protected:
  void SetUp() override {
    // With ZRK set the element type is 16 bits, which is why the element size passed to the
    // library below is 2.
    cfgtest::load_config(cfg_, cfgtest::yaml_of(cfgtest::valid_settings("NPU16"), {{"ZRK", "true"}}));
    // Binds the zvnet_* entry points, which must happen before any of them is called.
    load();
    ASSERT_EQ(zvnet_cmd_set_data_element_size(2), 0);
    CmdConfig c = get_cmd_para();
    ASSERT_EQ(zvnet_cmd_init(npu_.c_str(), cpu_.c_str(), op_.c_str(), &c), 0);
    // The group opens with its public firmware command.
    int32_t cell = -1;
    // Offset 0 and append 0: the group's firmware starts the NPU stream and begins a chain of its
    // own.
    CmdContent content{0, 0, &cell};
    const int32_t n = zvnet_firmware(&content, 0);
    AddrManager::assign_size({{"NPU_SIZE", n}});
  }
  // The file is read only after flush and exit, so the session ends here and flush can run only
  // once per test.
  std::vector<qxfile::Command> flush() {
    CmdFlushInfo info{};
    EXPECT_EQ(zvnet_cmd_flush(&info), 0);
    zvnet_cmd_exit();
    return qxfile::decode_npu(qxfile::read_file(npu_));
  }
  qtest::TempDir cfg_, dir_;
  // These members are initialised in declaration order, so dir_ on the line above already exists
  // when its file() builds the three paths.
  std::string npu_ = dir_.file("npu.bin"), cpu_ = dir_.file("cpu.bin"), op_ = dir_.file("op.bin");
};

TEST_F(PrivateFirmware, ATransposeGetsOneBeforeItsOwnCommands) {
  const int64_t start = npu_offs();
  // Append 1 chains the private command behind the group's firmware, so the group firmware's next
  // field must point at start.
  OpsFirmware::write_priv_firmware("Transpose", 10016, 1);
  const int64_t after = npu_offs();
  EXPECT_GT(after, start);
  // The op's own first command goes right behind it.
  int32_t tail = -1;
  // Starting at after with append 1 places the op's own command right behind the private one,
  // which gives cmds[1].next == after.
  CmdContent own{static_cast<int32_t>(after), 1, &tail};
  zvnet_mcu(10016, &own, 0);
  const auto cmds = flush();
  // The three commands are the group firmware, the private firmware and the op's MCU command.
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[1].name, "Firmware");
  EXPECT_EQ(cmds[1].aux, 10016u);
  EXPECT_EQ(cmds[1].offset, start);
  EXPECT_EQ(cmds[0].next, start);  // chained after the group's firmware
  EXPECT_EQ(cmds[1].next, after);
  // The size recorded in the command equals the distance npu_offs moved.
  EXPECT_EQ(static_cast<int64_t>(cmds[1].size), after - start);
}

TEST_F(PrivateFirmware, TwoTransposesGetOneEachAndAppendDefaultsToZero) {
  // The first call uses the default append of 0, so the group firmware's chain ends there and the
  // first private command starts a new one; the second call, with append 1, links behind the
  // first.
  OpsFirmware::write_priv_firmware("Transpose", 10016);
  OpsFirmware::write_priv_firmware("Transpose", 10016, 1);
  const auto cmds = flush();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0].next, -1);  // append 0: a chain of its own
  EXPECT_EQ(cmds[1].next, cmds[2].offset);
  // After two writes npu_offs sits exactly at the end of the last command written.
  EXPECT_EQ(npu_offs(), cmds[2].offset + static_cast<int64_t>(cmds[2].size));
}

int g_fw_calls = 0;
// Stands in for the bound zvnet_firmware: it counts calls and returns 16, so any call would show
// up both in g_fw_calls and as a moved offset.
int32_t counting_firmware(CmdContent*, int32_t) {
  ++g_fw_calls;
  return 16;
}
// Reports zero bytes written, which drives write_priv_firmware into its error path.
int32_t empty_firmware(CmdContent*, int32_t) { return 0; }

TEST_F(PrivateFirmware, OtherTypesWriteNothing) {
  zvnet_firmware = counting_firmware;
  const int64_t before = npu_offs();
  // The match is exact and case-sensitive: a prefix, a lowercase name, a suffix, another op and
  // the empty name all write nothing.
  for (const char* type : {"MyTranspose", "transpose", "Transpose_1", "Add", ""})
    OpsFirmware::write_priv_firmware(type, 10016, 1);
  EXPECT_EQ(g_fw_calls, 0);
  EXPECT_EQ(npu_offs(), before);
  EXPECT_EQ(OpsFirmware::PRIVATE_FIRMWARE_TYPE, std::vector<std::string>{"Transpose"});
  EXPECT_EQ(OpsFirmware::DOC, " used in ZRK ");
}

TEST_F(PrivateFirmware, ACommandOfNoBytesIsABug) {
  zvnet_firmware = empty_firmware;
  const int64_t before = npu_offs();
  try {
    OpsFirmware::write_priv_firmware("Transpose", 10016, 1);
    FAIL() << "no failure";
  } catch (const CompileError& e) {
    // rfind with position 0 only matches at the very start, so the message must begin with the
    // "[BUG] " tag.
    EXPECT_EQ(std::string(e.what()).rfind("[BUG] ", 0), 0u) << e.what();
  }
  // The failed write leaves the NPU offset where it was.
  EXPECT_EQ(npu_offs(), before);
}

}  // namespace
}  // namespace quarlix
