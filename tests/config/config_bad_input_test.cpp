// Every configuration and model error of a compile, loaded in process as
// the program loads it: exactly its one line, and nothing written.
#include <unistd.h>

#include <gtest/gtest.h>

#include "bad_input_cases.h"
#include "config_test_util.h"

TEST(ConfigBadInput, EachErrorIsItsOneLineAndWritesNothing) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  for (const qtest::BadInputCase& c : qtest::bad_input_cases()) {
    qtest::TempDir dir;
    qtest::lay_out_bad_input(dir, c);
    const auto before = qtest::listing(dir.path());
    // The config name is given relative to the case's folder.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    const std::string text = cfgtest::load_all(c.config_name);
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(text, c.line) << c.what;
    EXPECT_EQ(qtest::listing(dir.path()), before) << c.what << ": wrote something";
  }
}
