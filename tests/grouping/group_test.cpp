/*
 * Checks Group: indices drawn from the static counter Group::INDEX, the closing of a group by an
 * op with more than one consumer edge, the device rules of add, direct access to the ops list that
 * skips those rules, and the text form with groups_listing. Ops come from new_op and connect in
 * test_op.h. The expected indices of the whole-group checks assume the counter is zero when each
 * test starts.
 */
#include "quarlix/grouping/group.h"

#include <gtest/gtest.h>

#include "quarlix/core/errors.h"
#include "test_op.h"

using namespace quarlix;
using qtest::connect;
using qtest::new_op;

namespace {

// First line of Group::str(): index, the open flag as 0 or 1, then the device; header(3, 1,
// "ignore") gives "Group index: 3, extended: 1, device: ignore\n".
std::string header(int64_t index, int extended, const std::string& device) {
  return "Group index: " + std::to_string(index) + ", extended: " + std::to_string(extended) +
         ", device: " + device + "\n";
}

}  // namespace

TEST(Group, IndicesCountFromOneAndAreNeverReused) {
  EXPECT_EQ(Group::INDEX, 0);
  auto a = std::make_shared<Group>();
  {
    // This group takes index 2, and destroying it does not give the number back, so c gets 3.
    Group dropped;
    EXPECT_EQ(dropped.index(), 2);
  }
  Group c;
  EXPECT_EQ(a->index(), 1);
  EXPECT_EQ(c.index(), 3);
  EXPECT_EQ(Group::INDEX, 3);
  // A fresh group with no ops is open and has device "ignore".
  EXPECT_EQ(c.str(), header(3, 1, "ignore"));
  EXPECT_EQ(c.npu_offs(), 0);
}

TEST(Group, OpWithSeveralConsumerEdgesClosesTheGroup) {
  // Two distinct consumers, and one consumer taking the op twice.
  for (bool same_consumer : {false, true}) {
    auto p = new_op("p");
    auto c1 = new_op("c1");
    auto c2 = new_op("c2");
    connect(p, c1);
    // With same_consumer set, p has two output edges to c1, so edges are counted, not distinct
    // consumers.
    connect(p, same_consumer ? c1 : c2);
    Group g;
    g.add(p);
    EXPECT_FALSE(g.extended());
    // Only the header prefix is compared because the op lines follow it; p set the device to "npu"
    // and closed the group.
    EXPECT_EQ(g.str().substr(0, header(g.index(), 0, "npu").size()), header(g.index(), 0, "npu"));
    try {
      g.add(c1);
      FAIL() << "a closed group took an op";
    } catch (const CompileError& e) {
      EXPECT_STREQ(e.what(), "[BUG] this group cannot be extended!");
    }
    // The refused add leaves the ops list unchanged.
    EXPECT_EQ(g.ops().size(), 1u);
  }
}

TEST(Group, DeviceRules) {
  // skip and ignore ops leave the group without a device and open.
  Group g1;
  g1.add(new_op("s", "Test", "skip"));
  g1.add(new_op("i", "Test", "ignore"));
  EXPECT_EQ(g1.device(), "ignore");
  EXPECT_TRUE(g1.extended());

  // cpu_npu gives "npu"; npu then joins; cpu is refused and not appended.
  Group g2;
  g2.add(new_op("cn", "Test", "cpu_npu"));
  EXPECT_EQ(g2.device(), "npu");
  g2.add(new_op("n", "Test", "npu"));
  auto cpu = new_op("c", "Test", "cpu");
  try {
    g2.add(cpu);
    FAIL();
  } catch (const CompileError& e) {
    EXPECT_STREQ(e.what(), "[BUG] group device is not equal to op device");
  }
  EXPECT_EQ(g2.ops().size(), 2u);
  // cpu_npu meets an npu group: refused too.
  EXPECT_THROW(g2.add(new_op("cn2", "Test", "cpu_npu")), CompileError);

  // A refused op with two consumers still closes the group.
  Group g4;
  g4.add(new_op("n4", "Test", "npu"));
  // The device check refuses this cpu op, yet its two consumers still close the group, so the
  // fan-out rule is applied even on failure.
  auto wide = new_op("wide", "Test", "cpu");
  connect(wide, new_op("w1"));
  connect(wide, new_op("w2"));
  EXPECT_THROW(g4.add(wide), CompileError);
  EXPECT_FALSE(g4.extended());

  // skip joins a cpu group without a device check.
  Group g3;
  g3.add(new_op("c3", "Test", "cpu"));
  g3.add(new_op("s3", "Test", "skip"));
  EXPECT_EQ(g3.device(), "cpu");
  EXPECT_EQ(g3.ops().size(), 2u);
}

TEST(Group, OpsListBypassesTheRules) {
  Group g;
  auto p = new_op("p", "Test", "cpu");
  connect(p, new_op("a"));
  connect(p, new_op("b"));
  // Appending straight to the list skips both the fan-out and device rules, so the group stays
  // open with device "ignore"; the setters then write the fields directly.
  g.ops().push_back(p);
  EXPECT_TRUE(g.extended());
  EXPECT_EQ(g.device(), "ignore");
  g.set_device("cpu");
  g.set_npu_offs(64);
  EXPECT_EQ(g.device(), "cpu");
  EXPECT_EQ(g.npu_offs(), 64);
}

TEST(Group, TextFormAndListing) {
  auto x = new_op("x");
  auto y = new_op("y");
  connect(x, y);
  Group g;
  g.add(x);
  g.add(y);
  // str() is the header followed by each op's own text and a newline, in the order the ops were
  // added.
  const std::string expected = header(1, 1, "npu") + x->str() + "\n" + y->str() + "\n";
  EXPECT_EQ(g.str(), expected);
  EXPECT_EQ(x->str().substr(0, 30), "op_name: x, index: 0, type: Te");

  auto empty = std::make_shared<Group>();
  GroupList groups{empty};
  // Each group's text is followed by an empty line, then the total count.
  EXPECT_EQ(groups_listing(groups), header(2, 1, "ignore") + "\ntotal groups: 1\n");
  EXPECT_EQ(groups_listing({}), "total groups: 0\n");
}
