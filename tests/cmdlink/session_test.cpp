// A whole library session driven through cmdlink the way the pipeline drives
// it, checked by decoding the three files.
#include <bit>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_test_util.h"
#include "decode.h"
#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/support/numerics.h"

namespace quarlix::cmdlink {
namespace {

struct Files {
  qtest::TempDir dir;
  std::string npu = dir.file("npu_1.bin"), cpu = dir.file("cpu_1.bin"), op = dir.file("op_1.bin");
  void init() {
    ASSERT_NE(zvnet_cmd_set_data_element_size, nullptr);
    ASSERT_EQ(zvnet_cmd_set_data_element_size(static_cast<int32_t>(Config::FLOAT_SIZE)), 0);
    CmdConfig cfg = get_cmd_para();
    ASSERT_EQ(zvnet_cmd_init(npu.c_str(), cpu.c_str(), op.c_str(), &cfg), 0);
  }
};

// One op's library state, as the op model keeps it.
struct Op {
  int32_t op_id;
  int32_t tail = -1;
  VacancyInfo info{};
  VacancyData data{};
};

void write_record(Op& op, int32_t type_id, std::vector<int32_t> inputs, std::vector<int32_t> shape,
                  std::vector<uint32_t> attr, int32_t cpu_addr, int32_t npu_addr, uint32_t addr_type) {
  CmdCommonOp rec{op.op_id,
                  type_id,
                  static_cast<int32_t>(inputs.size()),
                  inputs.empty() ? nullptr : inputs.data(),
                  static_cast<uint32_t>(cpu_addr),
                  static_cast<int32_t>(shape.size()),
                  shape.empty() ? nullptr : shape.data(),
                  static_cast<uint32_t>(4 * attr.size()),
                  attr.empty() ? nullptr : attr.data(),
                  static_cast<uint32_t>(npu_addr),
                  addr_type};
  zvnet_writeop(&rec);
  zvnet_cmd_get_vacancy_info(&op.info);
}

TEST(CmdLinkSession, CommandsDataAndOpRecordsRoundTrip) {
  qtest::TempDir cfgdir;
  cfgtest::load_config(cfgdir, cfgtest::yaml_of(cfgtest::valid_settings("NPU16")));
  load();
  Files f;
  f.init();

  // Prepared data of a constant op (id 0) at common offset 16.
  Op c{0}, add{1}, mcu{2};
  DeviceArray values(numerics::float32_to_floattype(std::vector<double>{1.5, -2, 3}));
  CmdVector data{CPU_COMMON_ADDR, 16, 3, values.data()};
  EXPECT_EQ(zvnet_const(&data), 16);

  // Op 1: one Add, first command of the group (append 0).
  int32_t offs = 0;
  CmdVector in0{CPU_IN_ADDR, 0, 4}, in1{CPU_COMMON_ADDR, 16, 4}, out1{CPU_COMMON_ADDR, 32, 4};
  CmdContent c1{offs, 0, &add.tail};
  const int32_t add_bytes = zvnet_add(&in0, &in1, &out1, &c1);
  ASSERT_GT(add_bytes, 0);
  EXPECT_EQ(add.tail, 0);
  const int32_t add_npu = offs;
  offs += add_bytes;

  // Op 2: an MCU step and a matrix product with carried weights, chained.
  const int32_t mcu_npu = offs;
  CmdContent c2{offs, 1, &mcu.tail};
  offs += zvnet_mcu(53, &c2, 0);
  DeviceArray w(std::vector<double>{1, 2, 3, 4, 5, 6});
  CmdMatrix mi{CPU_COMMON_ADDR, 32, 1, 2}, mw{NPU_ADDR, -1, 2, 3, w.data()},
      mo{CPU_OUT_ADDR, 0, 1, 3};
  CmdContent c3{offs, 1, &mcu.tail};
  const int32_t mm_offset = offs;
  offs += zvnet_matmul(&mi, &mw, &mo, &c3);
  EXPECT_EQ(mcu.tail, mm_offset);

  // Op records: op 1 reads op 0 and op 2 (not written yet); op 2 reads op 1
  // and carries two attribute words to patch.
  write_record(c, 16, {}, {3}, {}, 16, -1, CPU_COMMON_ADDR);
  write_record(add, 17, {0, 2}, {1, 4}, {}, 32, add_npu, CPU_COMMON_ADDR);
  EXPECT_EQ(add.info.op_input_ops_index[0], 0);
  EXPECT_EQ(add.info.op_input_ops_index[1], 1);
  write_record(mcu, 53, {1}, {1, 3}, {0, 0}, 0, mcu_npu, CPU_OUT_ADDR);
  EXPECT_EQ(mcu.info.op_input_ops_index[0], 0);
  EXPECT_EQ(mcu.info.op_offset, add.info.op_offset + 36 + 8 + 8);

  // Execution order: op 1 then op 2, then nothing.
  int32_t next = mcu_npu;
  zvnet_cmd_update_next_cmd_offset(&add.tail, &next);
  int32_t none = -1;
  zvnet_cmd_update_next_cmd_offset(&mcu.tail, &none);

  // Patches: op 1's forward slot, op 2's attribute words.
  add.data.op_input_ops_num = 2;
  add.data.op_offset_addr[1] = add.info.op_input_ops_base_offset + 4;
  add.data.op_input_ops_offset[1] = mcu.info.op_offset;
  zvnet_cmd_fill_vacancy_data(&add.data);
  mcu.data.op_attr_offset = mcu.info.op_attr_offset;
  mcu.data.op_attr[0] = add_npu;
  mcu.data.op_attr[1] = 77;
  mcu.data.op_attr_size = 8;
  mcu.data.op_input_ops_num = 1;
  zvnet_cmd_fill_vacancy_data(&mcu.data);

  CmdFlushInfo flush{};
  ASSERT_EQ(zvnet_cmd_flush(&flush), 0);
  EXPECT_EQ(flush.tmp_content_size, 0);
  EXPECT_EQ(zvnet_cmd_exit(), 0);

  // NPU stream: three commands back to back, linked in execution order.
  const auto npu_bytes = qxfile::read_file(f.npu);
  EXPECT_EQ(static_cast<int32_t>(npu_bytes.size()), offs);
  const auto cmds = qxfile::decode_npu(npu_bytes);
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0].name, "Add");
  EXPECT_EQ(cmds[0].offset, 0);
  EXPECT_EQ(cmds[0].next, mcu_npu);
  EXPECT_EQ(cmds[0].operands[1].addr_type, CPU_COMMON_ADDR);
  EXPECT_EQ(cmds[0].operands[1].offset, 16);
  EXPECT_EQ(cmds[0].operands[2].offset, 32);
  EXPECT_EQ(cmds[1].name, "Mcu");
  EXPECT_EQ(cmds[1].offset, mcu_npu);
  EXPECT_EQ(cmds[1].aux, 53u);
  EXPECT_EQ(cmds[1].ints, std::vector<int32_t>{0});
  EXPECT_EQ(cmds[1].next, mm_offset);  // chained by append
  EXPECT_EQ(cmds[2].name, "MatMul");
  EXPECT_EQ(cmds[2].next, -1);
  EXPECT_EQ(cmds[2].operands[1].f32(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(cmds[2].operands[1].row, 2);
  EXPECT_EQ(cmds[2].operands[2].addr_type, CPU_OUT_ADDR);

  // Prepared data: an image of the common region.
  const auto cpu = qxfile::read_file(f.cpu);
  ASSERT_EQ(cpu.size(), 28u);
  EXPECT_EQ(qxfile::cpu_f32(cpu, 0, 4), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(qxfile::cpu_f32(cpu, 16, 3), (std::vector<float>{1.5f, -2, 3}));

  // Op records, with every input slot resolved to its input's record.
  const auto ops = qxfile::decode_ops(qxfile::read_file(f.op));
  ASSERT_EQ(ops.records.size(), 3u);
  const auto& r0 = ops.records[0];
  const auto& r1 = ops.records[1];
  const auto& r2 = ops.records[2];
  EXPECT_EQ(r0.offset, c.info.op_offset);
  EXPECT_EQ(r0.cmd_addr, 0xFFFFFFFFu);
  EXPECT_EQ(r0.shape, std::vector<int32_t>{3});
  EXPECT_EQ(r1.input_slots, (std::vector<int32_t>{r0.offset, r2.offset}));
  EXPECT_EQ(r1.op_type_id, 17);
  EXPECT_EQ(r1.cmd_addr, static_cast<uint32_t>(add_npu));
  EXPECT_EQ(r2.input_slots, std::vector<int32_t>{r1.offset});
  EXPECT_EQ(r2.attr, (std::vector<uint32_t>{static_cast<uint32_t>(add_npu), 77}));
  EXPECT_EQ(r2.addr_type, CPU_OUT_ADDR);
  EXPECT_EQ(r2.shape, (std::vector<int32_t>{1, 3}));
}

TEST(CmdLinkSession, SixteenBitModeCarriesPatterns) {
  qtest::TempDir cfgdir;
  cfgtest::load_config(cfgdir, cfgtest::yaml_of(cfgtest::valid_settings("NPU16"), {{"ZRK", "true"}}));
  load();
  ASSERT_EQ(float_element_type(), ElementType::UInt16);
  Files f;
  f.init();

  DeviceArray values(numerics::float32_to_floattype(std::vector<double>{1.0, -2.0}));
  CmdVector data{CPU_COMMON_ADDR, 4, 2, values.data()};
  zvnet_const(&data);

  // Group firmware, then a Neg-like scaling by the device form of -1.0.
  int32_t fw_cell = -1, tail = -1;
  CmdContent fw{0, 0, &fw_cell};
  int32_t offs = zvnet_firmware(&fw, 0);
  CmdVector in{CPU_COMMON_ADDR, 4, 2}, out{CPU_OUT_ADDR, 0, 2};
  CmdContent c{offs, 0, &tail};
  offs += zvnet_onemultipilier(&in, numerics::device_scalar(-1.0), &out, &c);

  // A series command with its table in the 168-byte layout.
  MaclaurinParaHead head{24, 1.0f};
  EXPECT_EQ(zvnet_cmd_has_maclaurin_para(&head), 0);
  MaclaurinPara para = MaclaurinPara::make(
      24, 1.0f, numerics::float32_to_floattype(std::vector<double>{-8, -1, 1, 8}), {0.5f, 0.25f}, 2);
  CmdContent c2{offs, 1, &tail};
  offs += zvnet_maclaurin(&in, &para, &out, 0, &c2);
  EXPECT_NE(zvnet_cmd_has_maclaurin_para(&head), 0);

  CmdFlushInfo flush{};
  ASSERT_EQ(zvnet_cmd_flush(&flush), 0);
  zvnet_cmd_exit();

  const auto cpu = qxfile::read_file(f.cpu);
  EXPECT_EQ(qxfile::cpu_u16(cpu, 4, 2), (std::vector<uint16_t>{0x3C00, 0xC000}));
  const auto cmds = qxfile::decode_npu(qxfile::read_file(f.npu));
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0].name, "Firmware");
  EXPECT_EQ(cmds[0].aux, 0u);
  EXPECT_EQ(cmds[0].next, -1);  // the scaling starts a chain of its own
  EXPECT_EQ(cmds[1].multiplier, 0xBC00u);
  EXPECT_EQ(cmds[1].next, cmds[2].offset);
  EXPECT_TRUE(cmds[2].table_carried);
  ASSERT_EQ(cmds[2].span.size(), 8u);
  EXPECT_EQ(cmds[2].span[0] | (cmds[2].span[1] << 8), 0xC800);  // -8.0 in binary16
  EXPECT_EQ(cmds[2].p_value[1], 0.25f);
  EXPECT_EQ(cmds[2].rank, 2);
  EXPECT_EQ(static_cast<int32_t>(qxfile::read_file(f.npu).size()), offs);
}

}  // namespace
}  // namespace quarlix::cmdlink
