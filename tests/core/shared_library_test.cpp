// The shared-library loader both run-time libraries go through (the command
// library, the compression library): the module's own directory, binding
// all or nothing, and loading once per process with a retry after a failure.
#include <climits>
#include <cstdint>
#include <cstdlib>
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
