// Loading the command library and binding it, and the session settings
// record.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "config_test_util.h"
#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/core/errors.h"

namespace quarlix::cmdlink {
namespace {

// Tests load() and load_library, which open libquarlix.so from the package directory and bind the
// zvnet_* entry points, and get_cmd_para, which builds the CmdConfig record for zvnet_cmd_init
// from the loaded configuration. real and file_of resolve paths through realpath and dladdr, so
// the tests can show that bound functions come from lib_path() whatever the working directory is.
// A failed load throws an Error naming the cause and leaves loaded() false with the checked
// pointers null. The settings tests load YAML into a fresh temporary directory for each case and
// compare the whole record byte for byte.
std::string real(const std::string& p) {
  char buf[PATH_MAX];
  // realpath resolves symbolic links and relative parts; when it fails the result is an empty
  // string, so a path comparison fails instead of crashing.
  return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

std::string file_of(void* fn) {
  Dl_info info{};
  // dladdr returns 0 when the address lies in no loaded object; the test then records a failure
  // and resolves whatever name it got.
  EXPECT_NE(dladdr(fn, &info), 0);
  return real(info.dli_fname);
}

TEST(CmdLinkLoad, OpensTheLibraryOfThePackageFromAnyWorkingDirectory) {
  qtest::TempDir elsewhere;
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The working directory moves elsewhere before load(), so a lookup relative to the current
  // directory would fail; it is restored straight after, before any check.
  ASSERT_EQ(chdir(elsewhere.path().c_str()), 0);
  load();
  ASSERT_EQ(chdir(cwd), 0);

  EXPECT_EQ(package_dir(), real(qtest::package_dir()));
  // The library sits at a fixed path under the package directory.
  EXPECT_EQ(lib_path(), package_dir() + "/gen_cmd/output/libquarlix.so");
  // Function pointers are cast to void* for dladdr, which then reports the shared object holding
  // the code they point to.
  EXPECT_EQ(file_of(reinterpret_cast<void*>(zvnet_cmd_init)), lib_path());
  EXPECT_EQ(file_of(reinterpret_cast<void*>(zvnet_float_16_to_32)), lib_path());
  EXPECT_TRUE(loaded());
  const void* bound[] = {
      reinterpret_cast<void*>(zvnet_cmd_has_maclaurin_para), reinterpret_cast<void*>(zvnet_cmd_get_vacancy_info),
      reinterpret_cast<void*>(zvnet_cmd_fill_vacancy_data), reinterpret_cast<void*>(zvnet_cmd_update_next_cmd_offset),
      reinterpret_cast<void*>(zvnet_cmd_init), reinterpret_cast<void*>(zvnet_cmd_flush),
      reinterpret_cast<void*>(zvnet_cmd_exit), reinterpret_cast<void*>(zvnet_writeop),
      reinterpret_cast<void*>(zvnet_const), reinterpret_cast<void*>(zvnet_matmul),
      reinterpret_cast<void*>(zvnet_add), reinterpret_cast<void*>(zvnet_sub),
      reinterpret_cast<void*>(zvnet_mul), reinterpret_cast<void*>(zvnet_maclaurin),
      reinterpret_cast<void*>(zvnet_conv2d), reinterpret_cast<void*>(zvnet_conv2d_add),
      reinterpret_cast<void*>(zvnet_pool), reinterpret_cast<void*>(zvnet_sumall),
      reinterpret_cast<void*>(zvnet_sum), reinterpret_cast<void*>(zvnet_mean),
      reinterpret_cast<void*>(zvnet_matrix_copy), reinterpret_cast<void*>(zvnet_divscalar),
      reinterpret_cast<void*>(zvnet_square), reinterpret_cast<void*>(zvnet_transpose),
      reinterpret_cast<void*>(zvnet_onemultipilier_f32), reinterpret_cast<void*>(zvnet_mcu),
      reinterpret_cast<void*>(zvnet_firmware), reinterpret_cast<void*>(zvnet_float_32_to_16),
      reinterpret_cast<void*>(zvnet_float_16_to_32), reinterpret_cast<void*>(zvnet_cmd_set_data_element_size)};
  // After a successful load every listed entry point is non-null.
  for (const void* p : bound) EXPECT_NE(p, nullptr);
}

TEST(CmdLinkLoad, ASecondLoadChangesNothing) {
  load();
  auto* init = zvnet_cmd_init;
  // Changes the configured element type between two loads.
  Config::FLOAT_ELEMENT_TYPE = ElementType::UInt16;
  load();
  // The second load keeps the bindings the first one made.
  EXPECT_EQ(zvnet_cmd_init, init);
  // The element type fixed by the earlier load stays Float32 despite the change, and the 16-bit
  // onemultipilier variant stays unbound.
  EXPECT_EQ(float_element_type(), ElementType::Float32);
  EXPECT_EQ(zvnet_onemultipilier_u16, nullptr);
}

TEST(CmdLinkLoad, ALibraryMissingOneSymbolBindsNothing) {
  try {
    // The macro names a library that lacks the ZVNET_PARA_16_TO_32 symbol, and the error message
    // must name that symbol.
    load_library(QUARLIX_MISSING_SYMBOL_LIB);
    FAIL() << "load succeeded";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("ZVNET_PARA_16_TO_32"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(loaded());
  EXPECT_EQ(zvnet_cmd_init, nullptr);
  EXPECT_EQ(zvnet_float_32_to_16, nullptr);
  // With nothing loaded, asking for the element type throws a CompileError.
  EXPECT_THROW(float_element_type(), CompileError);
}

TEST(CmdLinkLoad, AMissingOrRelativeLibraryFailsNamingIt) {
  qtest::TempDir dir;
  const std::string missing = dir.file("libquarlix.so");
  try {
    load_library(missing);
    FAIL() << "load succeeded";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
  // A relative path is refused even when it is the package's own relative library path.
  EXPECT_THROW(load_library("gen_cmd/output/libquarlix.so"), Error);
  EXPECT_FALSE(loaded());
}

TEST(CmdLinkSettings, DefaultsGiveTheSmallestUnit) {
  qtest::TempDir dir;
  cfgtest::load_config(dir, cfgtest::yaml_of(cfgtest::valid_settings("NPU16")));
  // NPU16 with no other settings gives units 16, 16 and 16, no second SRAM, LINEAR compression
  // (0), a block size of -1 and fix_cache 1.
  const CmdConfig c = get_cmd_para();
  EXPECT_EQ(c.unit_size.col, 16u);
  EXPECT_EQ(c.unit_size.row, 16u);
  EXPECT_EQ(c.unit_size.maclaurin, 16u);
  EXPECT_EQ(c.unit_size.second_axi_sram, 0u);
  EXPECT_EQ(c.secure_enable, 0);
  EXPECT_EQ(c.compress_quant_bits, 0);
  EXPECT_EQ(c.compress_type, LINEAR);
  EXPECT_EQ(c.quant_block_size, -1);
  EXPECT_EQ(c.float16_exp_bits, 0);
  EXPECT_EQ(c.fix_cache, 1);
}

TEST(CmdLinkSettings, EachSettingReachesItsField) {
  struct Case {
    std::map<std::string, std::string> yaml;
    CmdConfig want;
  };
  // Values follow the CmdConfig field order: unit col, row, maclaurin, second_axi_sram, then
  // secure_enable, compress_quant_bits, compress_type, quant_block_size, float16_exp_bits,
  // fix_cache. GAUSSIAN gives 2 and TRIANGLE gives 1. FLOAT16_EXP_BITS only counts when FLOAT16 is
  // true, and a quoted string for FIX_CACHE leaves the default of 1. 4294967297 is 2^32 + 1, so a
  // block size of 1 is stored.
  const Case cases[] = {
      {{{"NPU_UNIT", "NPU32"}}, {{32, 32, 64, 32768}, 0, 0, 0, -1, 0, 1}},
      {{{"NPU_UNIT", "NPU64"}, {"SECURE", "true"}}, {{64, 64, 64, 65536}, 1, 0, 0, -1, 0, 1}},
      {{{"COMPRESS", "true"}, {"COMPRESS_QUANT_BITS", "6"}, {"COMPRESS_TYPE", "GAUSSIAN"}},
       {{16, 16, 16, 0}, 0, 6, 2, -1, 0, 1}},
      // Compression off: no bits, but the curve and block size still pass.
      {{{"COMPRESS_QUANT_BITS", "99"}, {"COMPRESS_TYPE", "TRIANGLE"}, {"QUANT_BLOCK_SIZE", "64"}},
       {{16, 16, 16, 0}, 0, 0, 1, 64, 0, 1}},
      {{{"FLOAT16", "true"}, {"FLOAT16_EXP_BITS", "6"}}, {{16, 16, 16, 0}, 0, 0, 0, -1, 6, 1}},
      {{{"FLOAT16_EXP_BITS", "6"}}, {{16, 16, 16, 0}, 0, 0, 0, -1, 0, 1}},
      {{{"FIX_CACHE", "0"}}, {{16, 16, 16, 0}, 0, 0, 0, -1, 0, 0}},
      {{{"FIX_CACHE", "\"no\""}}, {{16, 16, 16, 0}, 0, 0, 0, -1, 0, 1}},
      // Beyond 32 bits: stored modulo 2^32.
      {{{"QUANT_BLOCK_SIZE", "4294967297"}}, {{16, 16, 16, 0}, 0, 0, 0, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    qtest::TempDir dir;
    cfgtest::load_config(dir, cfgtest::yaml_of(cfgtest::valid_settings("NPU16"), c.yaml));
    const CmdConfig got = get_cmd_para();
    // std::map orders its keys, so the trace names the alphabetically first key of the case.
    SCOPED_TRACE(testing::Message() << "case with " << c.yaml.begin()->first);
    // memcmp compares all 40 bytes; the record has no gaps (16 bytes of unit size plus six 4-byte
    // fields), so no padding bytes enter the comparison.
    EXPECT_EQ(std::memcmp(&got, &c.want, sizeof got), 0)
        << got.unit_size.col << " " << got.unit_size.maclaurin << " " << got.secure_enable << " "
        << got.compress_quant_bits << " " << got.compress_type << " " << got.quant_block_size
        << " " << got.float16_exp_bits << " " << got.fix_cache;
    const CmdConfig again = get_cmd_para();
    EXPECT_EQ(std::memcmp(&got, &again, sizeof got), 0);  // nothing cached, nothing changed
  }
}

TEST(CmdLinkSettings, ValuesTheRecordCannotTakeAreRefused) {
  qtest::TempDir dir;
  cfgtest::load_config(dir, cfgtest::yaml_of(cfgtest::valid_settings("NPU16")));
  // A value that is not an integer cannot become the 32-bit field and throws a TypeError.
  Config::QUANT_BLOCK_SIZE = Value(2.5);
  EXPECT_THROW(get_cmd_para(), TypeError);
  Config::QUANT_BLOCK_SIZE = Value(true);
  EXPECT_EQ(get_cmd_para().quant_block_size, 1);  // a bool counts as 0/1
  Config::COMPRESS_QUANT_BITS = Value(4.5);  // not read while compression is off
  EXPECT_EQ(get_cmd_para().compress_quant_bits, 0);
  Config::COMPRESS_ENABLE = Value(true);
  // Once compression is on, the 4.5 bit count is read and refused.
  EXPECT_THROW(get_cmd_para(), TypeError);
  Config::NPU_UNIT = Value("npu16");
  // Unit names are case-sensitive: "npu16" is unknown and throws a CompileError.
  EXPECT_THROW(get_cmd_para(), CompileError);
}

}  // namespace
}  // namespace quarlix::cmdlink
