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
  const auto t0 = Clock::now();
  SubInfo::set_and_start_info(SubInfo::CONTINUE, ".");
  sleep_ms(2500);
  const double ran = std::chrono::duration<double>(Clock::now() - t0).count();
  const double exit_seconds = stop_and_time_exit();
  const std::string out = testing::internal::GetCapturedStdout();
  // One dot a second (the first pass at once), one more at the last pass;
  // a loaded machine may oversleep, so the count follows the time that ran.
  ASSERT_GE(out.size(), 3u) << out;
  EXPECT_EQ(out.back(), '\n') << out;
  const std::string dots = out.substr(0, out.size() - 1);
  EXPECT_EQ(dots.find_first_not_of('.'), std::string::npos) << out;
  EXPECT_GE(dots.size(), 2u) << out;
  EXPECT_LE(dots.size(), static_cast<std::size_t>(ran) + 2) << out;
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
  // "a" at the first pass, again each second a loaded machine oversleeps and
  // maybe at the last pass; then "b" exactly once.
  ASSERT_GE(out.size(), 3u) << out;
  EXPECT_EQ(out.front(), '\n') << out;
  EXPECT_EQ(out.back(), 'b') << out;
  const std::string as = out.substr(1, out.size() - 2);
  EXPECT_FALSE(as.empty()) << out;
  EXPECT_EQ(as.find_first_not_of('a'), std::string::npos) << out;
}

}  // namespace
