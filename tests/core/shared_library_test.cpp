// The shared-library loader both run-time libraries go through (the command
// library, the compression library): the module's own directory, binding
// all or nothing, loading once per process with a retry after a failure, and
// refusing a file cut short before the system loader maps it.
#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "quarlix/core/errors.h"
#include "quarlix/core/shared_library.h"
#include "test_helper.h"

namespace quarlix::dynlib {
namespace {

std::string real(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

std::string cmdlib() { return qtest::package_dir() + "/gen_cmd/output/libquarlix.so"; }

std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "no failure";
}

TEST(SharedLibrary, ModuleDirIsTheRealDirectoryOfTheModuleHoldingTheAddress) {
  // This loader lives in the core module, in the package directory.
  EXPECT_EQ(module_dir(reinterpret_cast<void*>(&module_dir), "test"), real(qtest::package_dir()));
}

TEST(SharedLibrary, TheFirstMissingSymbolEndsTheBindingAndFailsTheKeep) {
  int32_t (*before)() = nullptr;
  int32_t (*missing)() = nullptr;
  int32_t (*after)() = nullptr;
  Library lib(cmdlib(), "test");
  lib.bind("ZVNET_CMD_Exit", before);
  lib.bind("ZVNET_CMD_NoSuchCommand", missing);
  lib.bind("ZVNET_CMD_Init", after);
  EXPECT_NE(before, nullptr);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(after, nullptr);
  const std::string message = failure([&] { lib.keep(); });
  EXPECT_NE(message.find("ZVNET_CMD_NoSuchCommand"), std::string::npos) << message;
}

TEST(SharedLibrary, AnOptionalSymbolMayBeMissingAndTheLibraryIsKept) {
  Library lib(cmdlib(), "test");
  int32_t (*exit_)() = nullptr;
  lib.bind("ZVNET_CMD_Exit", exit_);
  EXPECT_EQ(lib.find_optional("ZVNET_CMD_NoSuchCommand"), nullptr);
  EXPECT_NE(lib.keep(), nullptr);
  EXPECT_NE(exit_, nullptr);
}

TEST(SharedLibrary, RelativeOrMissingPathsFailNamingThem) {
  qtest::TempDir dir;
  const std::string missing = dir.file("libnothing.so");
  struct Case {
    std::string path, want;
  } cases[] = {
      {"gen_cmd/output/libquarlix.so", "who: library path must be absolute: gen_cmd/output/libquarlix.so"},
      {"", "who: library path must be absolute: "},
      {missing, missing},
  };
  for (const Case& c : cases) {
    const std::string message = failure([&] { Library lib(c.path, "who"); });
    EXPECT_NE(message.find(c.want), std::string::npos) << c.path << ": " << message;
  }
}

// The command library with its header and program headers changed by
// `patch`, cut to `length` bytes.
std::string damaged(std::size_t length, const std::function<void(Elf64_Ehdr&, Elf64_Phdr*)>& patch = {}) {
  std::string bytes = qtest::read_file(cmdlib());
  auto* header = reinterpret_cast<Elf64_Ehdr*>(bytes.data());
  if (patch) patch(*header, reinterpret_cast<Elf64_Phdr*>(bytes.data() + header->e_phoff));
  return bytes.substr(0, length);
}

// A file that ends before its header, its program header table or a
// loadable segment's bytes is refused before it is mapped (the loader would
// map pages past the end, and touching them is SIGBUS); any other file opens
// or fails just as dlopen alone has it.
TEST(SharedLibrary, AFileCutShortIsRefusedBeforeTheLoaderMapsIt) {
  const std::string whole = damaged(SIZE_MAX);
  Elf64_Ehdr header;
  std::memcpy(&header, whole.data(), sizeof header);
  ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
  const std::size_t table_end = header.e_phoff + header.e_phnum * sizeof(Elf64_Phdr);
  std::size_t segments_end = 0;
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr s;
    std::memcpy(&s, whole.data() + header.e_phoff + i * sizeof s, sizeof s);
    if (s.p_type == PT_LOAD) segments_end = std::max<std::size_t>(segments_end, s.p_offset + s.p_filesz);
  }
  ASSERT_LT(table_end, 3000u);
  ASSERT_LT(segments_end, whole.size());

  const std::string kShort = "file too short", kLoader = "as dlopen has it", kOpens = "opens";
  struct Case {
    const char* what;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"empty", "", kShort},
      {"shorter than the ELF header", damaged(sizeof(Elf64_Ehdr) - 1), kShort},
      {"the header alone", damaged(sizeof(Elf64_Ehdr)), kShort},
      {"one byte short of the program header table", damaged(table_end - 1), kShort},
      {"just past the program header table", damaged(table_end), kShort},
      {"cut to 3000 bytes", damaged(3000), kShort},
      {"one byte short of the last segment", damaged(segments_end - 1), kShort},
      {"ending with the last segment", damaged(segments_end), kOpens},
      {"whole", whole, kOpens},
      {"table offset that wraps around",
       damaged(SIZE_MAX, [](Elf64_Ehdr& h, Elf64_Phdr*) { h.e_phoff = UINT64_MAX - 8; }), kShort},
      {"segment whose end wraps around", damaged(SIZE_MAX, [](Elf64_Ehdr&, Elf64_Phdr* p) {
         p[0].p_offset = UINT64_MAX - 0xfff;
         p[0].p_filesz = 0x2000;
       }), kShort},
      {"not an ELF file", std::string(200, 'x'), kLoader},
      {"a 32-bit ELF file", damaged(SIZE_MAX, [](Elf64_Ehdr& h, Elf64_Phdr*) { h.e_ident[EI_CLASS] = ELFCLASS32; }),
       kLoader},
      {"table entries of another size, cut short",
       damaged(3000, [](Elf64_Ehdr& h, Elf64_Phdr*) { h.e_phentsize = sizeof(Elf64_Phdr) + 8; }), kLoader},
  };
  for (const Case& c : cases) {
    qtest::TempDir dir;
    const std::string path = dir.file("libquarlix.so");
    qtest::write_file(path, c.bytes);
    std::string want = c.want == kOpens ? "no failure" : path + ": " + c.want;
    if (c.want == kLoader) {
      ASSERT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr) << c.what;
      want = dlerror();
    }
    EXPECT_EQ(failure([&] { Library lib(path, "test"); }), want) << c.what;
  }
}

TEST(SharedLibrary, LoadOnceRetriesAfterAFailureAndStopsAfterASuccess) {
  LoadOnce once;
  int runs = 0;
  auto load = [&] {
    ++runs;
    if (runs < 3) throw Error("not yet");
  };
  EXPECT_THROW(once.run(load), Error);
  EXPECT_THROW(once.run(load), Error);
  once.run(load);
  once.run(load);
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace quarlix::dynlib
