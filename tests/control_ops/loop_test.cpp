// Loop frame ops: types, the frame table that pairs Exits with Enters, the
// Exit's execution mark; LoopWait without a command.
#include <gtest/gtest.h>

#include "op_builders.h"

using namespace optest;
using namespace quarlix;

TEST(LoopFrame, ClassesAreAliasesOfTheirInput) {
  struct Case {
    OpMaker make;
    const char* type;
    int32_t id;
  };
  // An Enter under frame "f" is made before the loop because the Exit case, named "f/op", looks up
  // its frame when it is constructed. Without an Enter for that frame, that maker fails as in
  // ExitBeforeAnyEnterOfItsFrameFails.
  auto enter = make_op<OpsEnter>("f/Enter", nullptr);  // so that the Exit finds its frame
  const Case cases[] = {
      {&make_op_of<OpsEnter>, "Enter", 62},          {&make_op_of<OpsExit>, "Exit", 63},
      {&make_op_of<OpsLoopCond>, "LoopCond", 64},    {&make_op_of<OpsNextIteration>, "NextIteration", 65},
      {&make_op_of<OpsStopGradient>, "StopGradient", 70},
  };
  Session session;
  // Each case feeds a fresh two-float constant and checks that the op becomes an alias of it:
  // ref_op is the constant, and it has the constant's shape {2} and prepared values {3, 4}.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto k = konst("k", floats_tensor({2}, {3.0, 4.0}));
    OpPtr op = c.make("f/op", nullptr);
    feed(op, {k});
    EXPECT_EQ(op->type(), c.type);
    EXPECT_EQ(op->type_id(), c.id);
    EXPECT_EQ(op->device(), "skip");
    EXPECT_EQ(op->input_num(), 1);
    infer({k, op});
    EXPECT_EQ(op->ref_op(), k);
    EXPECT_EQ(op->shape(), Shape{2});
    EXPECT_TRUE(op->content_prepared());
    EXPECT_EQ(values(op), (std::vector<double>{3.0, 4.0}));
  }
  (void)enter;
}

// The frame is the name up to its last '/'. An Exit binds the Enter of its frame made most
// recently before it, so it gets e1 rather than e0. FRAMES moves on to later Enters such as e2,
// but the Exit keeps e1.
TEST(LoopFrame, ExitsBindTheLastEnterOfTheirFrame) {
  auto e0 = make_op<OpsEnter>("while/Enter", nullptr);
  auto e1 = make_op<OpsEnter>("while/Enter_1", nullptr);
  auto exit = make_op<OpsExit>("while/Exit", nullptr);
  auto e2 = make_op<OpsEnter>("while/Enter_2", nullptr);
  EXPECT_EQ(exit->_enter_op.get(), e1.get());
  EXPECT_EQ(OpsBase::FRAMES.at("while").get(), e2.get());
  auto inner = make_op<OpsEnter>("outer/inner/Enter", nullptr);
  auto outer = make_op<OpsEnter>("outer/Enter", nullptr);
  EXPECT_EQ(OpsBase::FRAMES.at("outer/inner").get(), inner.get());
  EXPECT_EQ(OpsBase::FRAMES.at("outer").get(), outer.get());
  // "loop/x" registers frame "loop". The Exit named "loop" has no '/', so its whole name is its
  // frame, and it finds loop_x.
  auto loop_x = make_op<OpsEnter>("loop/x", nullptr);
  EXPECT_EQ(make_op<OpsExit>("loop", nullptr)->_enter_op.get(), loop_x.get());
  EXPECT_EQ(loop_frame_name("a/b/c"), "a/b");
  EXPECT_EQ(loop_frame_name("abc"), "abc");
  (void)e0;
}

TEST(LoopFrame, ExitBeforeAnyEnterOfItsFrameFails) {
  make_op<OpsEnter>("other/Enter", nullptr);
  EXPECT_EQ(error_of([] { make_op<OpsExit>("while/Exit", nullptr); }),
            "[BUG] Exit enter op and exit op are mismatch");
}

// The Exit's mark follows its Enter, not its input. With the input at "exe" and the Enter
// unmarked, set_exe_info answers false and stays "unknown". After the Enter is set to "no_exe",
// the Exit copies that mark.
TEST(LoopFrame, ExitTakesItsEntersMark) {
  auto enter = make_op<OpsEnter>("w/Enter", nullptr);
  auto exit = make_op<OpsExit>("w/Exit", nullptr);
  auto in = device_op("in", {1});
  in->assign_exe_info("exe");
  feed(exit, {in});
  EXPECT_FALSE(exit->set_exe_info());
  EXPECT_EQ(exit->exe_info(), "unknown");
  enter->assign_exe_info("no_exe");
  EXPECT_TRUE(exit->set_exe_info());
  EXPECT_EQ(exit->exe_info(), "no_exe");
}

// No command was emitted for the wait, so set_next_exec_op has no address to link and leaves both
// offsets at -1.
TEST(LoopWait, WithoutACommandItLinksNothing) {
  Session session;
  auto wait = make_op<OpsLoopWait>("sLoopWait", nullptr);
  EXPECT_EQ(wait->type_id(), 5011);
  EXPECT_EQ(wait->device(), "cpu");
  EXPECT_EQ(wait->input_num(), 0);
  auto target = device_op("t", {1});
  wait->set_next_exec_op(target);
  EXPECT_EQ(wait->_next_cmd_offset, -1);
  EXPECT_EQ(wait->_exit_loop_offset, -1);
}
