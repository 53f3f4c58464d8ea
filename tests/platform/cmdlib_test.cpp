// The command library on its own: its files, its checks of what callers give
// it, and the commands whose encoding depends on the device element size.
// Each test runs in a process of its own, so the library starts fresh.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmdlib.h"
#include "decode.h"
#include "test_helper.h"

namespace {

using qtest::CmdLib;

struct Session {
  CmdLib lib;
  qtest::TempDir dir;
  std::string npu = dir.file("npu.bin"), cpu = dir.file("cpu.bin"), op = dir.file("op.bin");
  CmdConfig cfg{{16, 16, 16, 0}, 0, 0, 0, -1, 0, 1};

  int32_t init() { return lib.init(npu.c_str(), cpu.c_str(), op.c_str(), &cfg); }
  int32_t flush() {
    CmdFlushInfo info{};
    return lib.flush(&info);
  }
  std::vector<qxfile::Command> commands() { return qxfile::decode_npu(qxfile::read_file(npu)); }
  qxfile::OpStream ops() { return qxfile::decode_ops(qxfile::read_file(op)); }
};

mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(CmdLibFiles, InitCreatesThePrivateFilesAndFlushCompletesThem) {
  Session s;
  ASSERT_EQ(s.init(), 0);
  for (const auto& p : {s.npu, s.cpu, s.op}) {
    EXPECT_TRUE(qtest::file_exists(p));
    EXPECT_EQ(mode_of(p), 0600u) << p;
  }
  int32_t tail = -1;
  CmdContent c{0, 0, &tail};
  const int32_t n = s.lib.mcu(53, &c, 0);
  ASSERT_GT(n, 0);
  ASSERT_EQ(s.flush(), 0);
  EXPECT_EQ(qxfile::read_file(s.npu).size(), static_cast<size_t>(n));
  EXPECT_EQ(s.ops().records.size(), 0u);
  EXPECT_EQ(s.lib.exit(), 0);
  EXPECT_TRUE(qtest::file_exists(s.npu));  // the caller removes them
}

TEST(CmdLibFiles, AStaleFileOfOurOwnIsReplaced) {
  Session s;
  qtest::write_file(s.cpu, "stale content");
  chmod(s.cpu.c_str(), 0644);
  ASSERT_EQ(s.init(), 0);
  EXPECT_EQ(mode_of(s.cpu), 0600u);
  ASSERT_EQ(s.flush(), 0);
  EXPECT_EQ(qtest::read_file(s.cpu), "");
}

TEST(CmdLibFiles, InitRefusesASymlinkOrDirectoryInThePlaceOfAFile) {
  Session s;
  const std::string target = s.dir.file("victim");
  qtest::write_file(target, "keep me");
  ASSERT_EQ(symlink(target.c_str(), s.op.c_str()), 0);
  EXPECT_NE(s.init(), 0);
  EXPECT_EQ(qtest::read_file(target), "keep me");
  // The files it had already created are gone again; the link is untouched.
  EXPECT_FALSE(qtest::file_exists(s.npu));
  EXPECT_FALSE(qtest::file_exists(s.cpu));
  EXPECT_TRUE(qtest::file_exists(s.op));

  ASSERT_EQ(unlink(s.op.c_str()), 0);
  ASSERT_EQ(mkdir(s.op.c_str(), 0700), 0);
  EXPECT_NE(s.init(), 0);

  // No session is open after a failed init.
  CmdFlushInfo info{};
  EXPECT_NE(s.lib.flush(&info), 0);
}

// Every bad call is refused without writing anything and makes Flush report
// failure.
struct BadCall {
  const char* name;
  std::function<void(Session&)> call;
};

TEST(CmdLibChecks, BadCallsAreRefusedAndReportedByFlush) {
  float data[4] = {1, 2, 3, 4};
  const BadCall cases[] = {
      {"const into the output region",
       [&](Session& s) {
         CmdVector v{QX_CPU_OUT_ADDR, 0, 4, data};
         s.lib.cnst(&v);
       }},
      {"const at a negative offset",
       [&](Session& s) {
         CmdVector v{QX_CPU_COMMON_ADDR, -8, 4, data};
         s.lib.cnst(&v);
       }},
      {"const without data",
       [&](Session& s) {
         CmdVector v{QX_CPU_COMMON_ADDR, 0, 4, nullptr};
         s.lib.cnst(&v);
       }},
      {"command overlapping an earlier one",
       [&](Session& s) {
         int32_t tail = -1;
         CmdContent c{0, 0, &tail};
         ASSERT_GT(s.lib.mcu(1, &c, 0), 0);
         CmdContent again{4, 1, &tail};
         EXPECT_EQ(s.lib.mcu(2, &again, 0), 0);
       }},
      {"command without a tail cell",
       [&](Session& s) {
         CmdContent c{0, 0, nullptr};
         EXPECT_EQ(s.lib.firmware(&c, 0), 0);
       }},
      {"NPU_ADDR operand without data",
       [&](Session& s) {
         int32_t tail = -1;
         CmdContent c{0, 0, &tail};
         CmdMatrix in{QX_CPU_IN_ADDR, 0, 2, 2, nullptr}, w{QX_NPU_ADDR, -1, 2, 2, nullptr},
             out{QX_CPU_OUT_ADDR, 0, 2, 2, nullptr};
         EXPECT_EQ(s.lib.matmul(&in, &w, &out, &c), 0);
       }},
      {"unknown address type",
       [&](Session& s) {
         int32_t tail = -1;
         CmdContent c{0, 0, &tail};
         CmdVector a{5, 0, 4, nullptr};
         EXPECT_EQ(s.lib.add(&a, &a, &a, &c), 0);
       }},
      {"block copy outside its destination",
       [&](Session& s) {
         int32_t tail = -1;
         CmdContent c{0, 0, &tail};
         CmdMatrix src{QX_CPU_COMMON_ADDR, 0, 2, 2, nullptr}, dst{QX_CPU_COMMON_ADDR, 64, 3, 3, nullptr};
         EXPECT_EQ(s.lib.matrix_copy(&src, &dst, 2, 0, &c), 0);
       }},
      {"link from an offset where no command starts",
       [&](Session& s) {
         int32_t tail = -1;
         CmdContent c{0, 0, &tail};
         ASSERT_GT(s.lib.mcu(1, &c, 0), 0);
         int32_t from = 4, to = -1;
         s.lib.update_next(&from, &to);
       }},
      {"link to an offset where no command starts",
       [&](Session& s) {
         int32_t tail = -1;
         CmdContent c{0, 0, &tail};
         ASSERT_GT(s.lib.mcu(1, &c, 0), 0);
         int32_t to = 12;
         s.lib.update_next(&tail, &to);
       }},
      {"vacancy info with no record written",
       [&](Session& s) {
         VacancyInfo info{};
         s.lib.vacancy_info(&info);
       }},
      {"patch of a slot outside every record",
       [&](Session& s) {
         int32_t in = 7;
         CmdCommonOp op{1, 16, 1, &in, 0, 0, nullptr, 0, nullptr, 0xFFFFFFFFu, 1};
         s.lib.writeop(&op);
         VacancyInfo info{};
         s.lib.vacancy_info(&info);
         VacancyData d{};
         d.op_input_ops_num = 1;
         d.op_offset_addr[0] = info.op_input_ops_base_offset + 4;  // past the one slot
         d.op_input_ops_offset[0] = info.op_offset;
         s.lib.fill_vacancy(&d);
       }},
      {"patch with a value that is no record",
       [&](Session& s) {
         int32_t in = 7;
         CmdCommonOp op{1, 16, 1, &in, 0, 0, nullptr, 0, nullptr, 0xFFFFFFFFu, 1};
         s.lib.writeop(&op);
         VacancyInfo info{};
         s.lib.vacancy_info(&info);
         VacancyData d{};
         d.op_input_ops_num = 1;
         d.op_offset_addr[0] = info.op_input_ops_base_offset;
         d.op_input_ops_offset[0] = info.op_offset + 4;
         s.lib.fill_vacancy(&d);
       }},
      {"attribute patch larger than the record's attributes",
       [&](Session& s) {
         uint32_t attr[1] = {0};
         CmdCommonOp op{1, 16, 0, nullptr, 0, 0, nullptr, 4, attr, 0xFFFFFFFFu, 1};
         s.lib.writeop(&op);
         VacancyInfo info{};
         s.lib.vacancy_info(&info);
         VacancyData d{};
         d.op_attr_offset = info.op_attr_offset;
         d.op_attr_size = 8;
         s.lib.fill_vacancy(&d);
       }},
      {"op record with attribute bytes that are no whole words",
       [&](Session& s) {
         uint32_t attr[1] = {0};
         CmdCommonOp op{1, 16, 0, nullptr, 0, 0, nullptr, 3, attr, 0xFFFFFFFFu, 1};
         s.lib.writeop(&op);
       }},
  };
  for (const BadCall& bc : cases) {
    SCOPED_TRACE(bc.name);
    Session s;
    ASSERT_EQ(s.init(), 0);
    testing::internal::CaptureStderr();
    bc.call(s);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("libquarlix: "), std::string::npos);
    EXPECT_NE(s.flush(), 0);
    // Whatever was refused left no trace: records only from the good calls.
    if (std::string(bc.name).find("patch") != std::string::npos) {
      const auto ops = s.ops();
      ASSERT_EQ(ops.records.size(), 1u);
      for (int32_t slot : ops.records[0].input_slots) EXPECT_EQ(slot, -1);
      for (uint32_t a : ops.records[0].attr) EXPECT_EQ(a, 0u);
    }
    EXPECT_EQ(qxfile::read_file(s.cpu).size(), 0u);
    s.lib.exit();
  }
}

// Exactly the seven address types are known: a type one word wider (a
// known one plus 32) or far off is refused like any other.
TEST(CmdLibChecks, OnlyTheKnownAddressTypesAreTaken) {
  const struct Case {
    uint32_t type;
    bool known;
  } cases[] = {
      {QX_MCU_ADDR, true},        {QX_CPU_COMMON_ADDR, true}, {QX_NPU_ADDR, true},  {QX_CPU_IN_ADDR, true},
      {QX_CPU_OUT_ADDR, true},    {QX_FIRMWARE_ADDR, true},   {QX_CPU_SEC_AXI_ADDR, true},
      {5, false},                 {6, false},                 {7, false},           {10, false},
      {31, false},                {32, false},                {33, false},          {40, false},
      {41, false},                {0x80000001u, false},       {0xFFFFFFFFu, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Session s;
    ASSERT_EQ(s.init(), 0);
    int32_t tail = -1;
    CmdContent content{0, 0, &tail};
    // No elements: an NPU_ADDR operand carries no data.
    CmdVector v{c.type, 0, 0, nullptr};
    testing::internal::CaptureStderr();
    const int32_t n = s.lib.add(&v, &v, &v, &content);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.known) {
      EXPECT_GT(n, 0);
      EXPECT_EQ(err, "");
      EXPECT_EQ(s.flush(), 0);
    } else {
      EXPECT_EQ(n, 0);
      EXPECT_NE(err.find("unknown address type"), std::string::npos) << err;
      EXPECT_NE(s.flush(), 0);
      EXPECT_TRUE(s.commands().empty());
    }
    s.lib.exit();
  }
}

TEST(CmdLibCommands, TransposeIsRefusedBeyondTheDeviceBuffer) {
  struct Case {
    int32_t elem, row, col;
    bool written;
  };
  const Case cases[] = {
      {4, 128, 128, true},  {4, 128, 129, false}, {2, 128, 256, true}, {2, 129, 256, false},
      {4, 0, 5, false},     {4, 5, -1, false},    {4, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.elem << " bytes, " << c.row << " x " << c.col);
    Session s;
    ASSERT_EQ(s.lib.set_elem(c.elem), 0);
    ASSERT_EQ(s.init(), 0);
    int32_t first_tail = -1;
    CmdContent first{0, 0, &first_tail};
    const int32_t head = s.lib.mcu(7, &first, 0);
    int32_t tail = -1;
    CmdContent content{head, 1, &tail};
    CmdMatrix in{QX_CPU_COMMON_ADDR, 0, c.row, c.col, nullptr};
    CmdMatrix out{QX_CPU_COMMON_ADDR, 1 << 20, c.col, c.row, nullptr};
    const int32_t n = s.lib.transpose(&in, &out, &content);
    CmdFlushInfo info{};
    ASSERT_EQ(s.lib.flush(&info), 0);
    const auto cmds = s.commands();
    if (c.written) {
      EXPECT_GT(n, 0);
      EXPECT_EQ(tail, head);
      ASSERT_EQ(cmds.size(), 2u);
      EXPECT_EQ(cmds[1].name, "Transpose");
      EXPECT_EQ(cmds[0].next, head);
      EXPECT_EQ(info.tmp_content_size, c.row * c.col * c.elem);
    } else {
      EXPECT_EQ(n, 0);
      EXPECT_EQ(tail, -1);
      ASSERT_EQ(cmds.size(), 1u);
      EXPECT_EQ(cmds[0].next, -1);
      EXPECT_EQ(info.tmp_content_size, 0);
    }
    s.lib.exit();
  }
}

TEST(CmdLibCommands, OneMultiplierTakesAFloatOrASixteenBitPattern) {
  for (int elem : {4, 2}) {
    SCOPED_TRACE(elem);
    Session s;
    ASSERT_EQ(s.lib.set_elem(elem), 0);
    ASSERT_EQ(s.init(), 0);
    EXPECT_EQ(s.lib.set_elem(6 - elem), -1);  // fixed while a session is open
    int32_t tail = -1;
    CmdContent c{0, 0, &tail};
    CmdVector in{QX_CPU_IN_ADDR, 8, 10, nullptr}, out{QX_CPU_OUT_ADDR, 24, 10, nullptr};
    const int32_t n = elem == 4 ? s.lib.onemul_f32(&in, -1.0f, &out, &c)
                                : s.lib.onemul_u16(&in, 0xBC00, &out, &c);
    ASSERT_GT(n, 0);
    EXPECT_EQ(tail, 0);
    ASSERT_EQ(s.flush(), 0);
    const auto cmds = s.commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].name, "OneMultiplier");
    EXPECT_EQ(cmds[0].elem_bytes, static_cast<uint32_t>(elem));
    EXPECT_EQ(cmds[0].multiplier, elem == 4 ? std::bit_cast<uint32_t>(-1.0f) : 0xBC00u);
    ASSERT_EQ(cmds[0].operands.size(), 2u);
    EXPECT_EQ(cmds[0].operands[0].addr_type, static_cast<uint32_t>(QX_CPU_IN_ADDR));
    EXPECT_EQ(cmds[0].operands[0].offset, 8);
    EXPECT_EQ(cmds[0].operands[1].offset, 24);
    EXPECT_EQ(cmds[0].operands[1].length, 10u);
    s.lib.exit();
  }
}

// Data carried with NPU_ADDR operands lands after each operand's own
// descriptor, padded to a word, in both element sizes: odd counts, an
// operand that carries nothing between two that do, and weights larger
// than a stream block, followed by a command that must still decode.
TEST(CmdLibCommands, CarriedDataFollowsEachOperandInOrder) {
  for (int elem : {4, 2}) {
    SCOPED_TRACE(elem);
    Session s;
    ASSERT_EQ(s.lib.set_elem(elem), 0);
    ASSERT_EQ(s.init(), 0);
    auto pattern = [](size_t n, uint8_t seed) {
      std::vector<uint8_t> v(n);
      for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + 7 * i + (i >> 8));
      return v;
    };
    const auto e = static_cast<size_t>(elem);
    std::vector<uint8_t> a = pattern(3 * e, 1), b = pattern(5 * e, 2);
    const int32_t rows = 700, cols = 600;  // over a MiB in either size
    std::vector<uint8_t> w = pattern(static_cast<size_t>(rows) * cols * e, 3);
    int32_t tail = -1, offset = 0;
    CmdVector va{QX_NPU_ADDR, -1, 3, a.data()}, vb{QX_NPU_ADDR, -1, 5, b.data()},
        vout{QX_CPU_OUT_ADDR, 0, 5, nullptr};
    CmdContent c{offset, 0, &tail};
    const int32_t n1 = s.lib.add(&va, &vb, &vout, &c);
    ASSERT_GT(n1, 0);
    CmdMatrix in{QX_CPU_IN_ADDR, 0, 1, rows, nullptr}, mw{QX_NPU_ADDR, -1, rows, cols, w.data()},
        mout{QX_CPU_OUT_ADDR, 64, 1, cols, nullptr};
    offset += n1;
    c = CmdContent{offset, 1, &tail};
    const int32_t n2 = s.lib.matmul(&in, &mw, &mout, &c);
    ASSERT_GT(n2, 0);
    offset += n2;
    c = CmdContent{offset, 1, &tail};
    ASSERT_EQ(s.lib.mcu(42, &c, 5), 20);
    ASSERT_EQ(s.flush(), 0);

    const auto cmds = s.commands();
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[0].name, "Add");
    EXPECT_EQ(cmds[0].size, static_cast<uint32_t>(n1));
    ASSERT_EQ(cmds[0].operands.size(), 3u);
    EXPECT_TRUE(cmds[0].operands[0].data == a);
    EXPECT_TRUE(cmds[0].operands[1].data == b);
    EXPECT_TRUE(cmds[0].operands[2].data.empty());
    EXPECT_EQ(cmds[0].next, n1);
    EXPECT_EQ(cmds[1].name, "MatMul");
    ASSERT_EQ(cmds[1].operands.size(), 3u);
    EXPECT_TRUE(cmds[1].operands[0].data.empty());
    EXPECT_TRUE(cmds[1].operands[1].data == w);
    EXPECT_EQ(cmds[1].operands[2].col, cols);
    EXPECT_EQ(cmds[1].next, n1 + n2);
    EXPECT_EQ(cmds[2].name, "Mcu");
    EXPECT_EQ(cmds[2].aux, 42u);
    ASSERT_EQ(cmds[2].ints.size(), 1u);
    EXPECT_EQ(cmds[2].ints[0], 5);
    s.lib.exit();
  }
}

TEST(CmdLibCommands, SeriesTablesAreRememberedPerTypeAndIndex) {
  for (int elem : {4, 2}) {
    SCOPED_TRACE(elem);
    Session s;
    ASSERT_EQ(s.lib.set_elem(elem), 0);
    ASSERT_EQ(s.init(), 0);
    MaclaurinParaF32 f{};
    MaclaurinParaU16 h{};
    for (int i = 0; i < 36; ++i) f.p_value[i] = h.p_value[i] = 0.5f * i;
    for (int i = 0; i < 4; ++i) {
      f.span[i] = static_cast<float>(i);
      h.span[i] = static_cast<uint16_t>(0x3C00 + i);
    }
    f.type_id = h.type_id = 24;
    f.index = h.index = 1.0f;
    f.rank = h.rank = 5;
    void* para = elem == 4 ? static_cast<void*>(&f) : static_cast<void*>(&h);
    MaclaurinParaHead head{24, 1.0f};
    EXPECT_EQ(s.lib.has_table(&head), 0);
    CmdVector in{QX_CPU_COMMON_ADDR, 0, 8, nullptr}, out{QX_CPU_COMMON_ADDR, 64, 8, nullptr};
    int32_t tail = -1;
    int32_t offset = 0;
    CmdContent c1{offset, 0, &tail};
    offset += s.lib.maclaurin(&in, para, &out, 0, &c1);
    EXPECT_NE(s.lib.has_table(&head), 0);
    MaclaurinParaHead other{24, 2.0f};
    EXPECT_EQ(s.lib.has_table(&other), 0);
    CmdContent c2{offset, 1, &tail};
    s.lib.maclaurin(&in, para, &out, 1, &c2);
    ASSERT_EQ(s.flush(), 0);
    const auto cmds = s.commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_TRUE(cmds[0].table_carried);
    EXPECT_FALSE(cmds[1].table_carried);
    EXPECT_EQ(cmds[0].aux, 0u);
    EXPECT_EQ(cmds[1].aux, 1u);  // the limit flag
    EXPECT_EQ(cmds[0].rank, 5);
    EXPECT_EQ(cmds[0].p_value[35], 17.5f);
    ASSERT_EQ(cmds[0].span.size(), static_cast<size_t>(4 * elem));
    if (elem == 2) {
      EXPECT_EQ(cmds[0].span[6] | (cmds[0].span[7] << 8), 0x3C03);
    } else {
      float last;
      std::memcpy(&last, cmds[0].span.data() + 12, 4);
      EXPECT_EQ(last, 3.0f);
    }
    s.lib.exit();
  }
}

TEST(CmdLibCommands, LongChainsStayIntactAcrossMegabytes) {
  Session s;
  ASSERT_EQ(s.init(), 0);
  const int count = 60000;  // 20 bytes each: well past one MiB
  int32_t offset = 0, tail = -1, straddling = -1;
  for (int i = 0; i < count; ++i) {
    CmdContent c{offset, i == 0 ? 0 : 1, &tail};
    const int32_t n = s.lib.mcu(static_cast<uint32_t>(i), &c, 0);
    ASSERT_EQ(n, 20);
    if (offset < (1 << 20) && offset + n > (1 << 20) - 4) straddling = offset;
    offset += n;
  }
  ASSERT_GE(straddling, 0);
  int32_t from = straddling, to = 0;
  s.lib.update_next(&from, &to);
  ASSERT_EQ(s.flush(), 0);
  const auto cmds = s.commands();
  ASSERT_EQ(cmds.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(cmds[i].aux, static_cast<uint32_t>(i));
    const int32_t want = cmds[i].offset == straddling ? 0 : (i + 1 < count ? cmds[i].offset + 20 : -1);
    ASSERT_EQ(cmds[i].next, want) << i;
  }
}

// Links set long after their commands were written: most of the commands
// have left memory for the file by then, yet every link reaches it, the
// last one set for a command winning.
TEST(CmdLibCommands, LinksSetAfterTheirCommandsLeftMemoryReachTheFile) {
  Session s;
  ASSERT_EQ(s.init(), 0);
  const int count = 160000;  // 20 bytes each: past three MiB
  constexpr int32_t kBlock = 1 << 20;
  int32_t tail = -1;
  for (int i = 0; i < count; ++i) {
    CmdContent c{20 * i, 0, &tail};
    ASSERT_EQ(s.lib.mcu(static_cast<uint32_t>(i), &c, 0), 20);
  }
  // The last command whose link word lies in the first MiB; the next one's
  // lies in the second.
  const int last_in_first = (kBlock - 8) / 20;
  ASSERT_LT(20 * last_in_first + 4, kBlock);
  ASSERT_GE(20 * (last_in_first + 1) + 4, kBlock);
  const struct Link {
    int from;
    int to;  // -1: none
  } links[] = {
      {0, count - 1},
      {1, 0},
      {last_in_first, last_in_first + 1},
      {last_in_first + 1, -1},
      {last_in_first + 1, 5},  // set again: this one holds
      {100000, 7},
      {count - 2, 1},  // still in memory
      {count - 1, 100000},
      {1, 2},  // set again
  };
  std::vector<int32_t> want(count, -1);
  for (const Link& l : links) {
    int32_t from = 20 * l.from, to = l.to < 0 ? -1 : 20 * l.to;
    ASSERT_EQ(s.lib.update_next(&from, &to), 0);
    want[static_cast<size_t>(l.from)] = to;
  }
  ASSERT_EQ(s.flush(), 0);
  const auto cmds = s.commands();
  ASSERT_EQ(cmds.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(cmds[i].aux, static_cast<uint32_t>(i));
    ASSERT_EQ(cmds[i].next, want[static_cast<size_t>(i)]) << i;
  }
}

// Many more late links than one batch of kept changes holds, set in an
// order unlike the commands' and some set twice: each reaches the file, and
// of two links set for one command the later holds.
TEST(CmdLibCommands, ThousandsOfLateLinksReachTheFileInTheOrderSet) {
  Session s;
  ASSERT_EQ(s.init(), 0);
  const int count = 160000;  // 20 bytes each: past three MiB
  int32_t tail = -1;
  for (int i = 0; i < count; ++i) {
    CmdContent c{20 * i, 0, &tail};
    ASSERT_EQ(s.lib.mcu(static_cast<uint32_t>(i), &c, 0), 20);
  }
  const struct Pass {
    int first;  // from the last command down, every `step`th
    int step;
    int shift;  // each links to the command this far on (wrapping)
  } passes[] = {
      {count - 1, 7, 3},    // some 23000 links, newest first
      {count - 1, 14, 11},  // half of them again: these hold
      {count - 5, 9, 1},
  };
  std::vector<int32_t> want(count, -1);
  for (const Pass& p : passes) {
    for (int i = p.first; i >= 0; i -= p.step) {
      const int to_cmd = (i + p.shift) % count;
      int32_t from = 20 * i, to = 20 * to_cmd;
      ASSERT_EQ(s.lib.update_next(&from, &to), 0);
      want[static_cast<size_t>(i)] = to;
    }
  }
  ASSERT_EQ(s.flush(), 0);
  const auto cmds = s.commands();
  ASSERT_EQ(cmds.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) ASSERT_EQ(cmds[i].next, want[static_cast<size_t>(i)]) << i;
}

// Streams of several megabytes: only their newest part stays in memory, yet
// every later change to their oldest bytes reaches the files, over two
// flushes of one session.
TEST(CmdLibFiles, LateChangesToLongStreamsReachTheFiles) {
  Session s;
  ASSERT_EQ(s.init(), 0);
  int32_t offset = 0, tail = -1;
  auto chain = [&](int count) {
    for (int i = 0; i < count; ++i) {
      CmdContent c{offset, offset == 0 ? 0 : 1, &tail};
      ASSERT_EQ(s.lib.mcu(static_cast<uint32_t>(offset / 20), &c, 0), 20);
      offset += 20;
    }
  };
  // Prepared data: a const far out, then ones over the first megabyte
  // boundary and at the very start, written after it.
  std::vector<float> far(1000, 7.0f);
  const float across[4] = {1, 2, 3, 4};
  const float start[1] = {9};
  struct Const {
    int32_t offset;
    const float* data;
    uint32_t length;
  };
  const std::vector<Const> consts = {
      {5 << 20, far.data(), 1000}, {(1 << 20) - 8, across, 4}, {0, start, 1}, {(3 << 20) + 4, across, 2}};
  for (const Const& k : consts) {
    CmdVector v{QX_CPU_COMMON_ADDR, k.offset, k.length, const_cast<float*>(k.data)};
    ASSERT_EQ(s.lib.cnst(&v), k.offset);
  }
  chain(170000);  // 3.4 MB of commands
  // Commands far behind the end jump elsewhere: (command, target).
  std::vector<std::pair<int32_t, int32_t>> jumps = {{0, 400}, {20 * 1000, 20}, {20 * 100000, 0}, {20 * 169999, 20 * 5}};
  for (auto [from, to] : jumps) ASSERT_EQ(s.lib.update_next(&from, &to), 0);
  ASSERT_EQ(s.flush(), 0);
  // The second round: more commands, and the first one jumps again.
  chain(10000);
  jumps.emplace_back(20 * 169999, 20 * 170000);  // the former last one leads on again
  jumps.emplace_back(0, 20 * 179999);
  for (auto it = jumps.end() - 2; it != jumps.end(); ++it) {
    auto [from, to] = *it;
    ASSERT_EQ(s.lib.update_next(&from, &to), 0);
  }
  ASSERT_EQ(s.flush(), 0);

  const auto cmds = s.commands();
  ASSERT_EQ(cmds.size(), 180000u);
  std::vector<int32_t> next(cmds.size());
  for (size_t i = 0; i < next.size(); ++i) next[i] = i + 1 < next.size() ? static_cast<int32_t>(20 * (i + 1)) : -1;
  for (auto [from, to] : jumps) next[static_cast<size_t>(from / 20)] = to;
  for (size_t i = 0; i < cmds.size(); ++i) {
    ASSERT_EQ(cmds[i].offset, static_cast<int32_t>(20 * i));
    ASSERT_EQ(cmds[i].aux, static_cast<uint32_t>(i));
    ASSERT_EQ(cmds[i].next, next[i]) << i;
  }
  std::vector<uint8_t> cpu(size_t{(5 << 20) + 4000}, 0);
  for (const Const& k : consts) std::memcpy(cpu.data() + k.offset, k.data, 4 * k.length);
  EXPECT_TRUE(qxfile::read_file(s.cpu) == cpu);
}

// Records long written to the file still take changes, each inside its own
// attribute words and input slots: not into the record after it, nor past
// the end of the stream.
TEST(CmdLibOps, EarlyRecordsTakeChangesOnlyWithinTheirOwnBounds) {
  Session s;
  ASSERT_EQ(s.init(), 0);
  // Records i of i % 3 input slots (all unresolved), i % 2 dimensions and
  // i % 4 attribute words: about 3 MB of op stream. Every i % 12 == 11 has
  // two slots and three attribute words, the last one among them.
  constexpr int kRecords = 60000;
  std::vector<VacancyInfo> info(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    std::vector<int32_t> inputs(static_cast<size_t>(i % 3), -5);
    int32_t dim = 4;
    std::vector<uint32_t> attr(static_cast<size_t>(i % 4), 0u);
    CmdCommonOp op{i, 16, i % 3, inputs.data(), 0, i % 2, &dim, static_cast<uint32_t>(4 * attr.size()),
                   attr.data(), 0, 1};
    ASSERT_EQ(s.lib.writeop(&op), 0);
    ASSERT_EQ(s.lib.vacancy_info(&info[i]), 0);
  }
  int across = 11;  // the first such record that ends past the first megabyte
  while (info[across + 1].op_offset <= (1 << 20)) across += 12;
  struct Change {
    int record;
    int attr_words;  // written from its first attribute word on
    int slot;        // the input slot written, or -1
    bool taken;
  };
  const std::vector<Change> changes = {
      {11, 3, 1, true},
      {across, 3, 0, true},
      {kRecords - 1, 3, 1, true},
      {23, 4, -1, false},             // into the next record's header
      {8, 0, 2, false},               // past its two slots: the next record
      {kRecords - 13, 0, 2, false},   // past its two slots: its dimension
      {kRecords - 1, 4, -1, false},   // past the end of the stream
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.record);
    VacancyData d{};
    d.op_attr_offset = info[c.record].op_attr_offset;
    d.op_attr_size = 4 * c.attr_words;
    for (int w = 0; w < c.attr_words; ++w) d.op_attr[w] = 100 * c.record + w;
    if (c.slot >= 0) {
      d.op_input_ops_num = 1;
      d.op_offset_addr[0] = info[c.record].op_input_ops_base_offset + 4 * c.slot;
      d.op_input_ops_offset[0] = info[0].op_offset;
    }
    testing::internal::CaptureStderr();
    const int32_t rc = s.lib.fill_vacancy(&d);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc == 0, c.taken) << err;
    EXPECT_EQ(err.empty(), c.taken) << err;
  }
  EXPECT_NE(s.flush(), 0);  // the refused changes are reported

  const auto ops = s.ops();
  ASSERT_EQ(ops.count, static_cast<uint32_t>(kRecords));
  ASSERT_EQ(ops.records.size(), static_cast<size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    const auto& r = ops.records[static_cast<size_t>(i)];
    ASSERT_EQ(r.offset, info[i].op_offset);
    std::vector<int32_t> slots(static_cast<size_t>(i % 3), -1);
    std::vector<uint32_t> attr(static_cast<size_t>(i % 4), 0u);
    for (const Change& c : changes) {
      if (c.record != i || !c.taken) continue;
      for (int w = 0; w < c.attr_words; ++w) attr[static_cast<size_t>(w)] = static_cast<uint32_t>(100 * i + w);
      if (c.slot >= 0) slots[static_cast<size_t>(c.slot)] = info[0].op_offset;
    }
    ASSERT_EQ(r.op_id, i);
    ASSERT_EQ(r.input_slots, slots) << i;
    ASSERT_EQ(r.attr, attr) << i;
  }
}

// Each change finds the record it falls in, and the record its input slot
// names, whatever record was asked about before it: the next one, the same,
// one just before, one far off on either side, the first and the last.
TEST(CmdLibOps, ChangesFindTheirRecordInAnyOrder) {
  Session s;
  ASSERT_EQ(s.init(), 0);
  // Record i has one open input slot and i % 3 + 1 attribute words (and
  // 10000 records pass a stream block).
  constexpr int kRecords = 10000;
  auto words = [](int i) { return i % 3 + 1; };
  std::vector<VacancyInfo> info(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    std::vector<uint32_t> attr(static_cast<size_t>(words(i)), 0u);
    int32_t input = -7;
    CmdCommonOp op{i, 16, 1, &input, 0, 0, nullptr, static_cast<uint32_t>(4 * attr.size()), attr.data(), 0, 1};
    ASSERT_EQ(s.lib.writeop(&op), 0);
    ASSERT_EQ(s.lib.vacancy_info(&info[i]), 0);
  }
  const int order[] = {0,    1,    1,    2,    3,    5,    4,    8,    9,    40,   39,   100,  101,  164,
                       165,  229,  230,  9999, 9998, 0,    9999, 5000, 5001, 5064, 5128, 4097, 4095, 4096,
                       7000, 6999, 1,    9990, 9999, 9997, 9999, 4,    9999};
  std::vector<std::vector<uint32_t>> attr(kRecords);
  std::vector<int32_t> slot(kRecords, -1);
  for (int i = 0; i < kRecords; ++i) attr[static_cast<size_t>(i)].assign(static_cast<size_t>(words(i)), 0u);
  int n = 0;
  int before = kRecords - 1;
  for (const int r : order) {
    SCOPED_TRACE(r);
    // All its words are taken; one word more reaches past them and is
    // refused. The slot names the record asked about before.
    for (const int extra : {0, 1}) {
      VacancyData d{};
      d.op_attr_offset = info[r].op_attr_offset;
      d.op_attr_size = 4 * (words(r) + extra);
      for (int w = 0; w < words(r) + extra; ++w) d.op_attr[w] = ++n;
      d.op_input_ops_num = 1;
      d.op_offset_addr[0] = info[r].op_input_ops_base_offset;
      d.op_input_ops_offset[0] = info[before].op_offset;
      testing::internal::CaptureStderr();
      const int32_t rc = s.lib.fill_vacancy(&d);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(rc == 0, extra == 0) << err;
      if (rc != 0) continue;
      for (int w = 0; w < words(r); ++w)
        attr[static_cast<size_t>(r)][static_cast<size_t>(w)] = static_cast<uint32_t>(d.op_attr[w]);
      slot[static_cast<size_t>(r)] = info[before].op_offset;
    }
    before = r;
  }
  EXPECT_NE(s.flush(), 0);  // the refused changes are reported
  const auto ops = s.ops();
  ASSERT_EQ(ops.records.size(), static_cast<size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    const auto& rec = ops.records[static_cast<size_t>(i)];
    ASSERT_EQ(rec.attr, attr[static_cast<size_t>(i)]) << i;
    ASSERT_EQ(rec.input_slots, std::vector<int32_t>{slot[static_cast<size_t>(i)]}) << i;
  }
}

// Changes to bytes long written out, small and large and overlapping one
// another, land in the order they were made.
TEST(CmdLibFiles, OverlappingLateChangesLandInTheOrderMade) {
  Session s;
  ASSERT_EQ(s.init(), 0);
  const float tail[1] = {8};
  CmdVector far{QX_CPU_COMMON_ADDR, 3 << 20, 1, const_cast<float*>(tail)};
  ASSERT_EQ(s.lib.cnst(&far), 3 << 20);
  // (offset in floats, values), in the order written; the first block is
  // no longer in memory.
  const std::vector<std::pair<int32_t, std::vector<float>>> writes = {
      {0, {1, 2, 3, 4}}, {1, {9}}, {0, {5, 6}}, {2, {7}}, {3, {10, 11, 12}}, {5, {13}}, {1, {14, 15, 16, 17, 18}}};
  std::vector<float> want(7, 0.0f);
  for (const auto& [at, values] : writes) {
    std::vector<float> v = values;
    CmdVector c{QX_CPU_COMMON_ADDR, 4 * at, static_cast<uint32_t>(v.size()), v.data()};
    ASSERT_EQ(s.lib.cnst(&c), 4 * at);
    std::copy(values.begin(), values.end(), want.begin() + at);
  }
  ASSERT_EQ(s.flush(), 0);
  const std::vector<uint8_t> cpu = qxfile::read_file(s.cpu);
  ASSERT_EQ(cpu.size(), size_t{(3 << 20) + 4});
  std::vector<float> got(want.size());
  std::memcpy(got.data(), cpu.data(), 4 * got.size());
  EXPECT_EQ(got, want);
  float last = 0;
  std::memcpy(&last, cpu.data() + (3 << 20), 4);
  EXPECT_EQ(last, 8.0f);
}

TEST(CmdLibOps, OnlyForwardReferencesInTheFirst32SlotsAreFlagged) {
  Session s;
  ASSERT_EQ(s.init(), 0);
  CmdCommonOp a{5, 16, 0, nullptr, 0, 0, nullptr, 0, nullptr, 0xFFFFFFFFu, 1};
  s.lib.writeop(&a);
  VacancyInfo ia{};
  s.lib.vacancy_info(&ia);
  // 34 inputs: slot 0 reads op 5 (written), the others read ops not yet written.
  std::vector<int32_t> inputs(34, 9);
  inputs[0] = 5;
  CmdCommonOp b{6, 17, 34, inputs.data(), 0, 0, nullptr, 0, nullptr, 0, 1};
  s.lib.writeop(&b);
  VacancyInfo ib{};
  s.lib.vacancy_info(&ib);
  EXPECT_EQ(ib.op_input_ops_index[0], 0);
  for (int i = 1; i < 32; ++i) EXPECT_EQ(ib.op_input_ops_index[i], 1) << i;
  EXPECT_EQ(ib.op_input_ops_base_offset, ib.op_offset + 36);
  ASSERT_EQ(s.flush(), 0);
  const auto ops = s.ops();
  ASSERT_EQ(ops.records.size(), 2u);
  EXPECT_EQ(ops.records[1].input_slots[0], ia.op_offset);
  EXPECT_EQ(ops.records[1].input_slots[33], -1);
}

// Every field of a record lands where the format puts it, for small records
// and for records of many inputs, dimensions and attribute words alike.
TEST(CmdLibOps, RecordsOfEverySizeAreWrittenWhole) {
  struct Case {
    int inputs;
    int dims;
    int attr_words;
  };
  const std::vector<Case> cases = {{0, 0, 0}, {2, 4, 3}, {300, 6, 40}, {1, 500, 0}, {0, 0, 1000}, {1, 2, 2}};
  Session s;
  ASSERT_EQ(s.init(), 0);
  CmdCommonOp first{1, 16, 0, nullptr, 0x40, 0, nullptr, 0, nullptr, 0, 1};
  ASSERT_EQ(s.lib.writeop(&first), 0);
  std::vector<VacancyInfo> info(cases.size());
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    std::vector<int32_t> inputs(static_cast<size_t>(c.inputs));
    for (int i = 0; i < c.inputs; ++i) inputs[static_cast<size_t>(i)] = i % 2 == 0 ? 1 : 1000 + i;  // written / not
    std::vector<int32_t> shape(static_cast<size_t>(c.dims));
    for (int i = 0; i < c.dims; ++i) shape[static_cast<size_t>(i)] = -3 + 7 * i;
    std::vector<uint32_t> attr(static_cast<size_t>(c.attr_words));
    for (int i = 0; i < c.attr_words; ++i) attr[static_cast<size_t>(i)] = 0x80000000u + static_cast<uint32_t>(i);
    CmdCommonOp op{static_cast<int32_t>(10 + k), static_cast<int32_t>(20 + k), c.inputs, inputs.data(),
                   0x1000u + static_cast<uint32_t>(k), c.dims, shape.data(), static_cast<uint32_t>(4 * c.attr_words),
                   attr.data(), 0xFFFFFFF0u, 1};
    ASSERT_EQ(s.lib.writeop(&op), 0) << k;
    ASSERT_EQ(s.lib.vacancy_info(&info[k]), 0);
  }
  ASSERT_EQ(s.flush(), 0);
  const auto ops = s.ops();
  ASSERT_EQ(ops.records.size(), cases.size() + 1);
  const int32_t first_offset = ops.records[0].offset;
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    const Case& c = cases[k];
    const auto& r = ops.records[k + 1];
    EXPECT_EQ(r.offset, info[k].op_offset);
    EXPECT_EQ(r.size, static_cast<uint32_t>(36 + 4 * (c.inputs + c.dims + c.attr_words)));
    EXPECT_EQ(r.op_id, static_cast<int32_t>(10 + k));
    EXPECT_EQ(r.op_type_id, static_cast<int32_t>(20 + k));
    EXPECT_EQ(r.output_addr, 0x1000u + k);
    EXPECT_EQ(r.cmd_addr, 0xFFFFFFF0u);
    EXPECT_EQ(r.addr_type, 1u);
    ASSERT_EQ(r.input_slots.size(), static_cast<size_t>(c.inputs));
    for (int i = 0; i < c.inputs; ++i) {
      EXPECT_EQ(r.input_slots[static_cast<size_t>(i)], i % 2 == 0 ? first_offset : -1) << i;
      if (i < 32) {
        EXPECT_EQ(info[k].op_input_ops_index[i], i % 2) << i;
      }
    }
    ASSERT_EQ(r.shape.size(), static_cast<size_t>(c.dims));
    for (int i = 0; i < c.dims; ++i) EXPECT_EQ(r.shape[static_cast<size_t>(i)], -3 + 7 * i) << i;
    ASSERT_EQ(r.attr.size(), static_cast<size_t>(c.attr_words));
    for (int i = 0; i < c.attr_words; ++i) EXPECT_EQ(r.attr[static_cast<size_t>(i)], 0x80000000u + i) << i;
    EXPECT_EQ(info[k].op_attr_offset, r.offset + 36 + 4 * (c.inputs + c.dims));
  }
}

// A record meets the end of a stream block in every way: starting on it,
// ending on it, crossing it small or large. Each is written whole, and so is
// the record after it.
TEST(CmdLibOps, RecordsAtTheEndOfABlockAreWrittenWhole) {
  constexpr int32_t kBlock = 1 << 20;
  struct Case {
    int32_t room;  // bytes left in the block where the record starts
    int inputs;
    int dims;
    int attr_words;
  };
  // (36 bytes of header, then four bytes for each input, dimension and word.)
  const std::vector<Case> cases = {
      {0, 1, 2, 0},       // starts the next block
      {4, 0, 1, 0},       // crosses with all but one word
      {48, 1, 1, 1},      // ends on the block's end
      {52, 1, 1, 1},      // leaves one word behind
      {100, 3, 4, 2000},  // large, crossing far
  };
  Session s;
  ASSERT_EQ(s.init(), 0);
  int32_t end = 16;  // the stream header
  int32_t next_id = 0;
  auto write = [&](int inputs, int dims, int attr_words, int32_t id) {
    std::vector<int32_t> in(static_cast<size_t>(inputs));
    for (int i = 0; i < inputs; ++i) in[static_cast<size_t>(i)] = i % 2 == 0 ? 0 : 1 << 30;  // written / not
    std::vector<int32_t> shape(static_cast<size_t>(dims));
    for (int i = 0; i < dims; ++i) shape[static_cast<size_t>(i)] = id + i;
    std::vector<uint32_t> attr(static_cast<size_t>(attr_words));
    for (int i = 0; i < attr_words; ++i) attr[static_cast<size_t>(i)] = static_cast<uint32_t>(id) * 7u + i;
    CmdCommonOp op{id, 5, inputs, in.data(), static_cast<uint32_t>(id), dims, shape.data(),
                   static_cast<uint32_t>(4 * attr_words), attr.data(), 0, 1};
    ASSERT_EQ(s.lib.writeop(&op), 0);
    end += 36 + 4 * (inputs + dims + attr_words);
  };
  std::vector<int32_t> case_ids;
  for (size_t k = 0; k < cases.size(); ++k) {
    // Plain records up to the place, the last with attribute words to fit.
    const int32_t at = static_cast<int32_t>(k + 1) * kBlock - cases[k].room;
    while (at - end >= 72) write(0, 0, 0, next_id++);
    write(0, 0, (at - end - 36) / 4, next_id++);
    ASSERT_EQ(end, at);
    case_ids.push_back(next_id);
    write(cases[k].inputs, cases[k].dims, cases[k].attr_words, next_id++);
    write(1, 1, 1, next_id++);
  }
  ASSERT_EQ(s.flush(), 0);
  const auto ops = s.ops();
  ASSERT_EQ(ops.records.size(), static_cast<size_t>(next_id));
  ASSERT_EQ(ops.records.back().offset + static_cast<int32_t>(ops.records.back().size), end);
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    const Case& c = cases[k];
    for (int j = 0; j < 2; ++j) {
      const int32_t id = case_ids[k] + j;
      const auto& r = ops.records[static_cast<size_t>(id)];
      const int inputs = j == 0 ? c.inputs : 1, dims = j == 0 ? c.dims : 1, words = j == 0 ? c.attr_words : 1;
      const auto& before = ops.records[static_cast<size_t>(id - 1)];
      EXPECT_EQ(r.offset, before.offset + static_cast<int32_t>(before.size));
      if (j == 0) {
        EXPECT_EQ(r.offset, static_cast<int32_t>(k + 1) * kBlock - c.room);
      }
      EXPECT_EQ(r.op_id, id);
      EXPECT_EQ(r.op_type_id, 5);
      EXPECT_EQ(r.output_addr, static_cast<uint32_t>(id));
      ASSERT_EQ(r.input_slots.size(), static_cast<size_t>(inputs));
      for (int i = 0; i < inputs; ++i)
        EXPECT_EQ(r.input_slots[static_cast<size_t>(i)], i % 2 == 0 ? ops.records[0].offset : -1) << i;
      ASSERT_EQ(r.shape.size(), static_cast<size_t>(dims));
      for (int i = 0; i < dims; ++i) EXPECT_EQ(r.shape[static_cast<size_t>(i)], id + i) << i;
      ASSERT_EQ(r.attr.size(), static_cast<size_t>(words));
      for (int i = 0; i < words; ++i) EXPECT_EQ(r.attr[static_cast<size_t>(i)], static_cast<uint32_t>(id) * 7u + i) << i;
    }
  }
}

// Each answer flags exactly the open slots of the record just written: the
// flags of a record before it, with more open slots or others, never stay
// behind.
TEST(CmdLibOps, EachAnswerFlagsOnlyItsOwnRecordsOpenSlots) {
  Session s;
  ASSERT_EQ(s.init(), 0);
  CmdCommonOp written{1, 16, 0, nullptr, 0, 0, nullptr, 0, nullptr, 0, 1};
  ASSERT_EQ(s.lib.writeop(&written), 0);
  // One entry per record: its inputs, 'w' reading the record written above
  // and 'o' an op not yet written (an open slot).
  const std::vector<std::string> records = {
      std::string(40, 'o'), "w", "", "owwo", std::string(31, 'w') + "o", "wo", std::string(33, 'o'), "wwww", "o"};
  for (const std::string& inputs : records) {
    SCOPED_TRACE(inputs);
    std::vector<int32_t> ids;
    for (char c : inputs) ids.push_back(c == 'w' ? 1 : 9);
    CmdCommonOp op{2, 17, static_cast<int32_t>(ids.size()), ids.data(), 0, 0, nullptr, 0, nullptr, 0, 1};
    ASSERT_EQ(s.lib.writeop(&op), 0);
    VacancyInfo info{};
    ASSERT_EQ(s.lib.vacancy_info(&info), 0);
    for (size_t i = 0; i < 32; ++i) {
      const bool open = i < inputs.size() && inputs[i] == 'o';
      EXPECT_EQ(info.op_input_ops_index[i], open ? 1 : 0) << i;
    }
    EXPECT_EQ(info.op_input_ops_base_offset, info.op_offset + 36);
  }
  ASSERT_EQ(s.flush(), 0);
}

// An input slot takes the first record written for its op id, whatever the
// id: small, negative, far beyond the number of records, or written twice
// (5000 again once 4000 and 4100 have brought the ids near it).
TEST(CmdLibOps, InputSlotsTakeTheFirstRecordOfTheirOpId) {
  Session s;
  ASSERT_EQ(s.init(), 0);
  const std::vector<int32_t> ids = {0, 3, -7, INT32_MAX, 100000, 3, INT32_MIN, 5000, 1, 4000, 4100, 5000};
  std::vector<std::pair<int32_t, int32_t>> first;  // id, offset of its first record
  for (int32_t id : ids) {
    CmdCommonOp r{id, 16, 0, nullptr, 0, 0, nullptr, 0, nullptr, 0, 1};
    s.lib.writeop(&r);
    VacancyInfo info{};
    ASSERT_EQ(s.lib.vacancy_info(&info), 0);
    bool known = false;
    for (const auto& [k, offset] : first) known = known || k == id;
    if (!known) first.emplace_back(id, info.op_offset);
  }
  std::vector<int32_t> inputs;
  std::vector<int32_t> expected;
  for (const auto& [id, offset] : first) {
    inputs.push_back(id);
    expected.push_back(offset);
  }
  for (int32_t never : {2, -1, 4096, INT32_MAX - 1}) {
    inputs.push_back(never);
    expected.push_back(-1);
  }
  CmdCommonOp reader{77, 17, static_cast<int32_t>(inputs.size()), inputs.data(), 0, 0, nullptr, 0, nullptr, 0, 1};
  s.lib.writeop(&reader);
  ASSERT_EQ(s.flush(), 0);
  const auto ops = s.ops();
  ASSERT_EQ(ops.records.size(), ids.size() + 1);
  EXPECT_EQ(ops.records.back().input_slots, expected);
}

}  // namespace
