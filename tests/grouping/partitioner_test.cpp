/*
 * Checks GroupManagerFactory and the two managers it builds. get_partitioner with no argument or
 * "common" gives a new GroupManagerSimple on each call, "dev" gives a GroupManagerByDev, and any
 * other string, matched exactly, gives nullptr. The simple manager appends every op to one group
 * in input order with no checks. The by-device manager walks the ops in order and extends the
 * producer's open group, starts new groups on fan-out or a device change, and merges open groups
 * at a join. It requires each producer to be placed earlier and to be the last op of its group;
 * simplify_groups then drops some groups.
 */
#include "quarlix/grouping/partitioner.h"

#include <gtest/gtest.h>

#include "quarlix/core/errors.h"
#include "test_op.h"

using namespace quarlix;
using qtest::connect;
using qtest::new_op;

namespace {

// The names of a group's ops, joined by blanks.
std::string names(const GroupPtr& g) {
  std::string out;
  for (const auto& op : g->ops()) out += (out.empty() ? "" : " ") + op->name();
  return out;
}

}  // namespace

TEST(GroupManagerFactory, Kinds) {
  auto a = GroupManagerFactory::get_partitioner();
  auto b = GroupManagerFactory::get_partitioner("common");
  EXPECT_NE(dynamic_cast<GroupManagerSimple*>(a.get()), nullptr);
  EXPECT_NE(dynamic_cast<GroupManagerSimple*>(b.get()), nullptr);
  // Each call builds a separate manager.
  EXPECT_NE(a.get(), b.get());
  EXPECT_NE(dynamic_cast<GroupManagerByDev*>(GroupManagerFactory::get_partitioner("dev").get()),
            nullptr);
  for (const char* other : {"npu", "Common", " common", ""})
    EXPECT_EQ(GroupManagerFactory::get_partitioner(other), nullptr) << other;
}

TEST(GroupManagerSimple, EveryOpInOneGroupInOrder) {
  auto m = GroupManagerFactory::get_partitioner("common");
  // Even an empty op list yields one group, which has no ops.
  m->assign_ops_to_group({});
  ASSERT_EQ(m->groups().size(), 1u);
  EXPECT_TRUE(m->groups()[0]->ops().empty());

  // Mixed devices and a fan-out: nothing fails, nothing is checked.
  auto a = new_op("a", "Test", "cpu");
  auto b = new_op("b", "Test", "npu");
  auto c = new_op("c", "Test", "cpu_npu");
  connect(a, b);
  connect(a, c);
  m->assign_ops_to_group({a, b, c});
  m->simplify_groups();
  ASSERT_EQ(m->groups().size(), 1u);
  const GroupPtr& g = m->groups()[0];
  EXPECT_EQ(names(g), "a b c");
  EXPECT_EQ(g->index(), 1);
  EXPECT_TRUE(g->extended());
  // The device stays "ignore" and the group stays open, as when ops are appended straight to the
  // list, although a fans out and the devices differ.
  EXPECT_EQ(g->device(), "ignore");
  for (const auto& op : {a, b, c}) EXPECT_EQ(op->group_id(), 1);
}

TEST(GroupManagerByDev, ChainFanOutAndJoin) {
  {
    auto m = GroupManagerFactory::get_partitioner("dev");
    auto a = new_op("a"), b = new_op("b"), c = new_op("c");
    connect(a, b);
    connect(b, c);
    m->assign_ops_to_group({a, b, c});
    ASSERT_EQ(m->groups().size(), 1u);
    EXPECT_EQ(names(m->groups()[0]), "a b c");
    EXPECT_EQ(m->groups()[0]->device(), "npu");
  }
  {
    // Fan-out: the producer's group closes, each consumer starts its own.
    auto m = GroupManagerFactory::get_partitioner("dev");
    auto p = new_op("p"), x = new_op("x"), y = new_op("y");
    connect(p, x);
    connect(p, y);
    m->assign_ops_to_group({p, x, y});
    // p closes its group because it has two consumers, so x and y each start their own group.
    ASSERT_EQ(m->groups().size(), 3u);
    EXPECT_EQ(names(m->groups()[0]), "p");
    EXPECT_EQ(names(m->groups()[1]), "x");
    EXPECT_EQ(names(m->groups()[2]), "y");
  }
  {
    // Join of two open groups of the op's device: one new merged group.
    auto m = GroupManagerFactory::get_partitioner("dev");
    auto u = new_op("u"), v = new_op("v"), w = new_op("w"), j = new_op("j");
    connect(u, v);
    connect(v, j);
    connect(w, j);
    // u opens G1 and v extends it, w has no producer and opens G2, and j's producers are the last
    // ops of two open npu groups, so both are merged into one new group holding all four ops with
    // updated group ids.
    m->assign_ops_to_group({u, v, w, j});
    ASSERT_EQ(m->groups().size(), 1u);
    const GroupPtr& g = m->groups()[0];
    EXPECT_EQ(names(g), "u v w j");
    EXPECT_EQ(g->device(), "npu");
    for (const auto& op : g->ops()) EXPECT_EQ(op->group_id(), g->index());
  }
}

TEST(GroupManagerByDev, DeviceChangeStartsANewGroup) {
  auto m = GroupManagerFactory::get_partitioner("dev");
  auto n1 = new_op("n1", "Test", "npu");
  auto c1 = new_op("c1", "Test", "cpu");      // only producer in an open npu group
  auto n2 = new_op("n2", "Test", "npu");
  auto cn = new_op("cn", "Test", "cpu_npu");  // only producer in an open npu group
  connect(n1, c1);
  connect(n2, cn);
  m->assign_ops_to_group({n1, c1, n2, cn});
  // c1 differs from n1's npu group and starts a cpu group; cn's cpu_npu device is refused by the
  // npu group of n2, so cn starts a new group whose device becomes "npu".
  ASSERT_EQ(m->groups().size(), 4u);
  EXPECT_EQ(names(m->groups()[1]), "c1");
  EXPECT_EQ(m->groups()[1]->device(), "cpu");
  EXPECT_EQ(names(m->groups()[3]), "cn");
  EXPECT_EQ(m->groups()[3]->device(), "npu");
  EXPECT_EQ(cn->group_id(), m->groups()[3]->index());
}

TEST(GroupManagerByDev, ContinuedGroupMovesToTheEnd) {
  auto m = GroupManagerFactory::get_partitioner("dev");
  auto a = new_op("a"), b = new_op("b"), a2 = new_op("a2");
  connect(a, a2);
  m->assign_ops_to_group({a, b});
  EXPECT_EQ(names(m->groups()[0]), "a");
  // b had no producer and got its own group after a's; extending a's group with a2 moves that
  // group behind b's.
  m->assign_ops_to_group({a2});
  ASSERT_EQ(m->groups().size(), 2u);
  EXPECT_EQ(names(m->groups()[0]), "b");
  EXPECT_EQ(names(m->groups()[1]), "a a2");
}

TEST(GroupManagerByDev, ProducerNotPlacedYet) {
  auto m = GroupManagerFactory::get_partitioner("dev");
  auto p = new_op("p"), c = new_op("c");
  connect(p, c);
  try {
    // c comes before its producer p, so the failure happens on the first op and no group is
    // created.
    m->assign_ops_to_group({c, p});
    FAIL();
  } catch (const CompileError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("[BUG] get input op group error: ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(m->groups().empty());
}

TEST(GroupManagerByDev, ProducerNotLastOfItsGroup) {
  auto m = GroupManagerFactory::get_partitioner("dev");
  auto a = new_op("a"), b = new_op("b"), c = new_op("c");
  connect(a, b);
  m->assign_ops_to_group({a, b});
  // a now has two consumers, and its group ends with b rather than a, so placing c fails.
  connect(a, c);  // a is no longer the last op of its group
  try {
    m->assign_ops_to_group({c});
    FAIL();
  } catch (const CompileError& e) {
    EXPECT_STREQ(e.what(), "[BUG] last group op is not equal to input_op");
  }
}

TEST(GroupManagerByDev, SimplifyGroups) {
  struct Case {
    std::vector<std::pair<std::string, int64_t>> groups;  // device, offset
    std::vector<size_t> kept;                             // positions kept
  };
  const std::vector<Case> cases = {
      {{{"ignore", 0}, {"npu", 0}, {"npu", 0}, {"cpu", 64}}, {1, 3}},
      {{{"npu", 0}, {"npu", 64}, {"npu", 0}}, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    GroupManagerByDev m;
    GroupList made;
    for (const auto& [dev, offs] : c.groups) {
      auto g = std::make_shared<Group>();
      g->set_device(dev);
      g->set_npu_offs(offs);
      m.groups().push_back(g);
      made.push_back(g);
    }
    m.simplify_groups();
    ASSERT_EQ(m.groups().size(), c.kept.size());
    // Pointers are compared, so the kept groups are the same objects, in their original order.
    for (size_t i = 0; i < c.kept.size(); ++i) EXPECT_EQ(m.groups()[i], made[c.kept[i]]);
  }
}
