// Program order: numbering, insertion next to an op, first-entry ids, and the
// position index against a plain list under many random insertions.
#include <algorithm>
#include <random>
#include <unordered_map>

#include "op_links.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/core/program_order.h"

using namespace optest;
using quarlix::CompileError;
using quarlix::OpsBase;
using strings = std::vector<std::string>;

TEST(OpsCoreProgramOrder, AfterAndBeforeInsertions) {
  auto a = op("A"), b = op("B"), c = op("C");
  a->gen_op_id();
  b->gen_op_id();
  c->gen_op_id();
  EXPECT_EQ(a->op_id(), 0);
  EXPECT_EQ(b->op_id(), 1);
  EXPECT_EQ(c->op_id(), 2);

  auto d = op("D"), e = op("E");
  d->gen_op_id(a, "AFTER");
  EXPECT_EQ(sequence_names(), (strings{"A", "D", "B", "C"}));
  e->gen_op_id(a);  // "AFTER" is the default
  EXPECT_EQ(sequence_names(), (strings{"A", "E", "D", "B", "C"}));

  auto f = op("F"), g = op("G");
  f->gen_op_id(c, "BEFORE");
  g->gen_op_id(c, "BEFORE");
  EXPECT_EQ(sequence_names(), (strings{"A", "E", "D", "B", "F", "G", "C"}));
  EXPECT_EQ(c->op_id(), 6);
  EXPECT_EQ(c->_index(), 6);
  EXPECT_EQ(d->op_id(), 2);

  // Next to the op entered last, which is not the last in the order.
  auto h = op("H"), i = op("I");
  h->gen_op_id(g, "AFTER");
  i->gen_op_id(g, "BEFORE");
  EXPECT_EQ(sequence_names(), (strings{"A", "E", "D", "B", "F", "I", "G", "H", "C"}));
  EXPECT_EQ(h->op_id(), 7);
  EXPECT_EQ(c->op_id(), 8);
}

TEST(OpsCoreProgramOrder, BeforeShiftsLaterIds) {
  auto a = op("A"), b = op("B"), c = op("C"), d = op("D");
  a->gen_op_id();
  b->gen_op_id();
  c->gen_op_id();
  d->gen_op_id(b, "BEFORE");
  EXPECT_EQ(a->op_id(), 0);
  EXPECT_EQ(d->op_id(), 1);
  EXPECT_EQ(b->op_id(), 2);
  EXPECT_EQ(c->op_id(), 3);
}

TEST(OpsCoreProgramOrder, BadPositionFailsOnlyWithARelativeOp) {
  auto a = op("A"), x = op("X"), y = op("Y");
  a->gen_op_id();
  try {
    x->gen_op_id(a, "SIDE");
    FAIL() << "no failure";
  } catch (const CompileError& e) {
    EXPECT_STREQ(e.what(), "gen_op_id error, position must be AFTER or BEFORE");
  }
  EXPECT_EQ(sequence_names(), (strings{"A"}));
  y->gen_op_id(nullptr, "SIDE");  // no relative op: appended, position ignored
  EXPECT_EQ(sequence_names(), (strings{"A", "Y"}));
}

TEST(OpsCoreProgramOrder, UnnumberedOpsFailClearly) {
  auto a = op("A"), lone = op("lone"), x = op("X");
  a->gen_op_id();
  EXPECT_THROW(lone->op_id(), CompileError);
  EXPECT_THROW(x->gen_op_id(lone, "AFTER"), CompileError);
  EXPECT_EQ(OpsBase::OPS_SEQUENCE.size(), 1u);
}

TEST(OpsCoreProgramOrder, SameNameOpsAreDistinctAndFirstEntryWins) {
  auto a = op("same"), b = op("same");
  a->gen_op_id();
  b->gen_op_id();
  EXPECT_EQ(a->op_id(), 0);
  EXPECT_EQ(b->op_id(), 1);
  // Nothing stops an op from being numbered twice: its id is its first entry.
  a->gen_op_id();
  auto c = op("C");
  c->gen_op_id(a, "BEFORE");
  EXPECT_EQ(sequence_names(), (strings{"C", "same", "same", "same"}));
  EXPECT_EQ(a->op_id(), 1);
  EXPECT_EQ(b->op_id(), 2);
}

// The position index agrees with a plain list over thousands of appends and
// insertions before/after random ops, duplicates included; positions are
// asked for between the changes too (in runs of appends, of insertions, and
// in bursts long enough that the order keeps a table of them).
namespace {

void check_against_a_plain_list(quarlix::ProgramOrder& order) {
  std::vector<OpsBase*> reference;
  OpList ops;
  std::mt19937 rng(12345);
  auto check_all = [&](int step) {
    std::unordered_map<const OpsBase*, std::size_t> first;
    for (std::size_t i = 0; i < reference.size(); ++i) first.emplace(reference[i], i);
    for (const OpPtr& o : ops) ASSERT_EQ(order.position(o.get()), first.at(o.get())) << o->name() << " at " << step;
    // The whole order and single places, in the middle of a run of appends too.
    const auto all = order.to_vector();
    ASSERT_EQ(all.size(), reference.size());
    for (std::size_t i = 0; i < reference.size(); ++i) ASSERT_EQ(all[i].get(), reference[i]) << i << " at " << step;
    for (std::size_t i = 0; i < reference.size(); i += 37) ASSERT_EQ(order.at(i).get(), reference[i]) << i;
    ASSERT_EQ(order.at(reference.size() - 1).get(), reference.back());
  };
  for (int i = 0; i < 4000; ++i) {
    // Runs of 200 steps that only append, then of 200 that mostly insert.
    const bool appending = (i / 200) % 2 == 0;
    const int action = appending ? 0 : static_cast<int>(rng() % 4);
    OpPtr o = (!ops.empty() && rng() % 10 == 0) ? ops[rng() % ops.size()] : op("n" + std::to_string(i));
    if (action == 0 || reference.empty()) {
      order.append(o);
      reference.push_back(o.get());
    } else if (action == 3) {
      // Next to an op's first entry, the way ops are spliced in; often the
      // op entered last, wherever it stands.
      const OpsBase* rel = rng() % 4 == 0 ? ops.back().get() : ops[rng() % ops.size()].get();
      const bool after = rng() % 2 == 0;
      const auto at = std::find(reference.begin(), reference.end(), rel) - reference.begin() + (after ? 1 : 0);
      ASSERT_TRUE(order.insert_next_to(rel, after, o));
      reference.insert(reference.begin() + at, o.get());
    } else {
      const std::size_t pos = rng() % (reference.size() + 1);
      order.insert(pos, o);
      reference.insert(reference.begin() + static_cast<std::ptrdiff_t>(pos), o.get());
    }
    ops.push_back(o);
    if (i % 7 == 0) {
      // A single look-up: counted up the tree or read from the table.
      const OpPtr& probe = ops[rng() % ops.size()];
      const auto at = std::find(reference.begin(), reference.end(), probe.get()) - reference.begin();
      ASSERT_EQ(order.position(probe.get()), static_cast<std::size_t>(at)) << probe->name() << " at " << i;
    }
    if (i % 450 == 0 || i % 200 == 150) check_all(i);
  }
  ASSERT_EQ(order.size(), reference.size());
  const auto all = order.to_vector();
  for (std::size_t i = 0; i < reference.size(); ++i) {
    ASSERT_EQ(all[i].get(), reference[i]) << i;
    ASSERT_EQ(order.at(i).get(), reference[i]) << i;
  }
  check_all(4000);
  EXPECT_FALSE(order.position(op("absent").get()).has_value());
  EXPECT_FALSE(order.insert_next_to(op("absent").get(), true, op("lost")));
  EXPECT_EQ(order.size(), reference.size());
  EXPECT_THROW(order.insert(order.size() + 1, op("far")), CompileError);
}

}  // namespace

TEST(OpsCoreProgramOrder, IndexMatchesAPlainList) {
  quarlix::ProgramOrder order;
  check_against_a_plain_list(order);
}

// The same with each op's first entry noted in the op, as OPS_SEQUENCE keeps it.
TEST(OpsCoreProgramOrder, NotesInOpsMatchAPlainList) {
  quarlix::ProgramOrder order(quarlix::ProgramOrder::kNotesInOps);
  check_against_a_plain_list(order);
}

// Insertions next to ops that come in runs with nothing asked in between wait
// until the next question; whatever asks first (a position, the op at a
// place, the whole order, an insertion at a place) must see them all in
// place, short runs and runs long enough to outnumber the order alike, with
// appends among them and insertions next to ops that are still waiting.
TEST(OpsCoreProgramOrder, RunsOfInsertionsSettleOnTheFirstQuestion) {
  struct Case {
    int start;     // ops appended first
    int run;       // changes in each run
    int runs;
    int question;  // what asks after a run: 0 position, 1 at, 2 whole order, 3 insert at a place
  };
  const Case cases[] = {
      {1, 1, 40, 0},   {50, 3, 30, 1},   {200, 5, 20, 0},  {200, 150, 6, 2},
      {20, 300, 4, 0}, {500, 900, 3, 1}, {3, 2000, 2, 3},  {1000, 40, 10, 3},
      // Appends that wait at the end over more than one block of nodes.
      {5000, 3000, 2, 0}, {4095, 2, 3, 1},
  };
  for (const Case& c : cases) {
    for (const bool notes_in_ops : {false, true}) {
      SCOPED_TRACE("start " + std::to_string(c.start) + " run " + std::to_string(c.run) + " question " +
                   std::to_string(c.question) + (notes_in_ops ? " (notes in ops)" : ""));
      quarlix::ProgramOrder own;
      quarlix::ProgramOrder noted(quarlix::ProgramOrder::kNotesInOps);
      quarlix::ProgramOrder& order = notes_in_ops ? noted : own;
      std::vector<OpsBase*> reference;
      OpList ops;
      std::mt19937 rng(777 + c.run);
      int made = 0;
      auto fresh = [&] { return op("r" + std::to_string(made++)); };
      for (int i = 0; i < c.start; ++i) {
        ops.push_back(fresh());
        order.append(ops.back());
        reference.push_back(ops.back().get());
      }
      for (int r = 0; r < c.runs; ++r) {
        for (int i = 0; i < c.run; ++i) {
          const unsigned pick = rng() % 16;
          // Now and then an op entered again: an op with two entries is
          // placed by its first.
          const OpPtr o = pick == 15 ? ops[rng() % ops.size()] : fresh();
          if (pick % 8 == 0 || pick == 15) {
            order.append(o);
            reference.push_back(o.get());
          } else {
            // Often next to an op added in this run, still waiting.
            const OpsBase* rel = pick % 8 < 3 ? ops.back().get() : ops[rng() % ops.size()].get();
            const bool after = rng() % 2 == 0;
            const auto at = std::find(reference.begin(), reference.end(), rel) - reference.begin() + (after ? 1 : 0);
            ASSERT_TRUE(order.insert_next_to(rel, after, o));
            reference.insert(reference.begin() + at, o.get());
          }
          ops.push_back(o);
        }
        ASSERT_EQ(order.size(), reference.size());
        switch (c.question) {
          case 0: {
            const OpPtr& probe = ops[rng() % ops.size()];
            const auto at = std::find(reference.begin(), reference.end(), probe.get()) - reference.begin();
            ASSERT_EQ(order.position(probe.get()), static_cast<std::size_t>(at)) << r;
            break;
          }
          case 1: {
            const std::size_t at = rng() % reference.size();
            ASSERT_EQ(order.at(at).get(), reference[at]) << r;
            break;
          }
          case 2:
            break;
          default: {
            const std::size_t at = rng() % reference.size();
            const OpPtr o = fresh();
            order.insert(at, o);
            reference.insert(reference.begin() + static_cast<std::ptrdiff_t>(at), o.get());
            ops.push_back(o);
          }
        }
        const auto all = order.to_vector();
        ASSERT_EQ(all.size(), reference.size());
        for (std::size_t i = 0; i < reference.size(); ++i) ASSERT_EQ(all[i].get(), reference[i]) << i << " run " << r;
      }
      for (std::size_t i = 0; i < reference.size(); ++i) {
        const auto first = std::find(reference.begin(), reference.end(), reference[i]) - reference.begin();
        ASSERT_EQ(order.position(reference[i]), static_cast<std::size_t>(first)) << i;
        ASSERT_EQ(order.at(i).get(), reference[i]) << i;
      }
    }
  }
}

// Two ops' order asked while insertions next to ops wait to be linked in (as
// an expansion pass compares ids between splices): the answer is the order of
// their first entries in the whole list, for ops linked in already, ops that
// wait, and ops entered twice (placed by their first entry, which may wait).
TEST(OpsCoreProgramOrder, FirstBeforeMatchesTheListWhileInsertionsWait) {
  for (const bool notes_in_ops : {false, true}) {
    SCOPED_TRACE(notes_in_ops ? "notes in ops" : "own index");
    quarlix::ProgramOrder own;
    quarlix::ProgramOrder noted(quarlix::ProgramOrder::kNotesInOps);
    quarlix::ProgramOrder& order = notes_in_ops ? noted : own;
    std::vector<OpsBase*> reference;
    OpList ops;
    std::mt19937 rng(4242);
    for (int i = 0; i < 300; ++i) {
      ops.push_back(op("f" + std::to_string(i)));
      order.append(ops.back());
      reference.push_back(ops.back().get());
    }
    auto first_at = [&](const OpsBase* o) { return std::find(reference.begin(), reference.end(), o) - reference.begin(); };
    for (int i = 0; i < 3000; ++i) {
      const unsigned pick = rng() % 16;
      const OpPtr o = pick == 15 ? ops[rng() % ops.size()] : op("g" + std::to_string(i));
      if (pick == 0 || pick == 15) {
        order.append(o);
        reference.push_back(o.get());
      } else {
        const OpsBase* rel = pick < 4 ? ops.back().get() : ops[rng() % ops.size()].get();
        const bool after = rng() % 2 == 0;
        const auto at = first_at(rel) + (after ? 1 : 0);
        ASSERT_TRUE(order.insert_next_to(rel, after, o));
        reference.insert(reference.begin() + at, o.get());
      }
      ops.push_back(o);
      // A few pairs between insertions; now and then a position, which
      // settles what waits.
      for (int q = 0; q < 2; ++q) {
        const OpsBase* a = (q == 0 ? ops.back() : ops[rng() % ops.size()]).get();
        const OpsBase* b = ops[rng() % ops.size()].get();
        ASSERT_EQ(order.first_before(a, b), first_at(a) < first_at(b)) << a->name() << " " << b->name() << " at " << i;
      }
      if (i % 97 == 0) {
        ASSERT_TRUE(order.position(ops[rng() % ops.size()].get()).has_value());
      }
    }
    const OpPtr absent = op("absent");
    EXPECT_FALSE(order.first_before(absent.get(), ops.front().get()).has_value());
    EXPECT_FALSE(order.first_before(ops.front().get(), absent.get()).has_value());
  }
}
