// The progress printer: what it writes, when, and how it stops. Each test
// runs in a process of its own, so each starts with no printer thread.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quarlix/driver/progress.h"

namespace {

using quarlix::SubInfo;
using Clock = std::chrono::steady_clock;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Stops the printer and says how long exit() took, in seconds.
double stop_and_time_exit() {
  SubInfo::stop_print_info();
  const auto t0 = Clock::now();
  SubInfo::exit();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

TEST(Progress, DotsEverySecondThenALineBreakAndAPromptStop) {
  testing::internal::CaptureStdout();
  SubInfo::set_and_start_info(SubInfo::CONTINUE, ".");
  sleep_ms(2500);
  const double exit_seconds = stop_and_time_exit();
  const std::string out = testing::internal::GetCapturedStdout();
  // The first pass may still see the state from before the call.
  EXPECT_TRUE(out == "..\n" || out == "...\n") << out;
  EXPECT_LT(exit_seconds, 0.5);  // the sleep is cut short
  EXPECT_FALSE(SubInfo::is_thread_running());
}

TEST(Progress, OnceIsWrittenOnceAndOtherStatesWriteNothing) {
  testing::internal::CaptureStdout();
  SubInfo::set_and_start_info(SubInfo::ONCE, "x");
  sleep_ms(1500);
  EXPECT_EQ(SubInfo::info().state, SubInfo::IDLE);
  SubInfo::set_and_start_info(7, "y");  // no second thread; prints nothing
  sleep_ms(1200);
  EXPECT_TRUE(SubInfo::is_thread_running());
  SubInfo::set_and_start_info(SubInfo::CONTINUE, "");
  sleep_ms(100);
  stop_and_time_exit();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "x\n");
}

TEST(Progress, ExitWithoutAThreadAndRestartAfterExit) {
  testing::internal::CaptureStdout();
  SubInfo::exit();
  SubInfo::exit();
  SubInfo::stop_print_info();  // only the line break
  SubInfo::set_and_start_info(SubInfo::CONTINUE, "a");
  sleep_ms(300);
  SubInfo::exit();
  SubInfo::exit();
  EXPECT_FALSE(SubInfo::is_thread_running());
  SubInfo::set_and_start_info(SubInfo::ONCE, "b");  // a new thread
  sleep_ms(1300);
  SubInfo::exit();
  const std::string out = testing::internal::GetCapturedStdout();
  // "a" at the first pass, maybe once more at the last; then "b" once.
  EXPECT_TRUE(out == "\nab" || out == "\naab") << out;
}

}  // namespace
