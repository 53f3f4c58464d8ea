// The last look at a compiled loop's variables: a loop (i, x, y) ->
// (i + 1, x + y, x) compiled in this process through the real command
// library, then one address or one command link moved so that a head
// Merge's next value lies where a Merge that runs before it writes. The
// compile itself copies y's next value (x's current one) into a buffer of
// its own; moving that buffer back into x's is the fault the look must find.
// And a loop whose next value is a row an Unpack takes of another
// variable's current value: the row is copied out of that variable's buffer,
// and put back where the view stood, the look refuses it. And a loop of six
// variables with several next values moved at once: the look names the
// first clash in the order the Merges run.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_test_util.h"
#include "error_text.h"
#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/pipeline/ops_manager.h"
#include "quarlix/sequencer/loop_values.h"
#include "test_helper.h"

namespace {

using quarlix::Config;
using quarlix::OpPtr;
using quarlix::OpsBase;

// A loop fixture compiled in this process (NPU32).
class CompiledLoop : public testing::Test {
 protected:
  void compile(const char* fixture, const std::string& inputs) {
    cfgtest::load_config(dir, std::string(cfgtest::kBaseYaml) + "INPUT_OPS: " + inputs + "\nOUTPUT_OPS: [out]\n",
                         fixture);
    manager = std::make_unique<quarlix::OpsManager>();
    ASSERT_EQ(qtest::error_text<std::exception>([&] {
                manager->process_ops(Config::GRAPH_DEF->node(), Config::INPUT_OPS, Config::OUTPUT_OPS,
                                     Config::INPUT_DATA);
              }),
              "");
  }
  void TearDown() override {
    if (manager) manager->close();
  }

  OpsBase& op(const std::string& name) const {
    for (const OpPtr& o : manager->ops())
      if (o->name() == name) return *o;
    throw std::runtime_error("no op " + name);
  }
  // The op that holds the data a back edge names.
  OpsBase& data_of(const std::string& next) const {
    const OpsBase& owner = op(next).alias_owner(OpsBase::AliasChain::Data);
    for (const OpPtr& o : manager->ops())
      if (o.get() == &owner) return *o;
    throw std::runtime_error("the data of " + next + " is not in the op list");
  }
  // What the look says of the ops as they are now ("" when it lets them be).
  std::string look() const {
    quarlix::OpsConnectManager list(manager->ops());
    list._init_gates();
    return qtest::error_text<std::exception>([&] { quarlix::check_loop_variable_reads(list); });
  }

  qtest::TempDir dir;
  std::unique_ptr<quarlix::OpsManager> manager;
};

// The shift loop (x and y of [1, 4]).
class ShiftLoop : public CompiledLoop {
 protected:
  void SetUp() override { compile("loop_vars_shift", "{x: [1, 4], y: [1, 4], n: [1]}"); }
};

std::string refusal(const std::string& merge, const std::string& next, const std::string& earlier) {
  return "[ERROR] Merge " + merge + " of a while loop takes its next value " + next + " from data that Merge " +
         earlier + " of the same loop overwrites before it in each pass: the loop's variables cannot all take "
         "their next values";
}

TEST_F(ShiftLoop, ANextValueWhereAnEarlierMergeWritesIsRefused) {
  // As compiled: y's next value has a buffer of its own.
  ASSERT_EQ(look(), "");
  ASSERT_EQ(data_of("while/NextIteration_2").name(), "while/NextIteration_2(value_copy)");
  const int64_t elem = Config::FLOAT_SIZE;
  struct Case {
    const char* what;
    const char* next;   // the back edge whose data moves
    const char* merge;  // to that Merge's buffer ...
    int64_t shift;      // ... this many elements on
    bool other_region;  // in another region
    std::string error;
  };
  // (i's Merge runs first, and nothing of the loop lies below its buffer.)
  const std::string y_after_x = refusal("while/Merge_2", "while/NextIteration_2", "while/Merge_1");
  const std::string y_after_i = refusal("while/Merge_2", "while/NextIteration_2", "while/Merge");
  const std::vector<Case> cases = {
      {"y's next value in x's buffer", "while/NextIteration_2", "while/Merge_1", 0, false, y_after_x},
      {"starting one element into x's buffer", "while/NextIteration_2", "while/Merge_1", 1, false, y_after_x},
      {"in i's buffer", "while/NextIteration_2", "while/Merge", 0, false, y_after_i},
      {"its last element on i's buffer", "while/NextIteration_2", "while/Merge", -3, false, y_after_i},
      {"x's next value in i's buffer", "while/NextIteration_1", "while/Merge", 0, false,
       refusal("while/Merge_1", "while/NextIteration_1", "while/Merge")},
      // The Merge itself, or one that takes its value later, reads first.
      {"y's next value in its own buffer", "while/NextIteration_2", "while/Merge_2", 0, false, ""},
      {"x's next value in y's buffer", "while/NextIteration_1", "while/Merge_2", 0, false, ""},
      {"y's next value ending right where i's buffer starts", "while/NextIteration_2", "while/Merge", -4, false, ""},
      {"at x's offset in another region", "while/NextIteration_2", "while/Merge_1", 0, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpsBase& data = data_of(c.next);
    const int64_t addr = data._cpu_addr;
    const int8_t region = data._cpu_addr_type;
    data._cpu_addr = op(c.merge).cpu_addr() + c.shift * elem;
    if (c.other_region) data._cpu_addr_type = quarlix::cmdlink::CPU_OUT_ADDR;
    EXPECT_EQ(look(), c.error);
    data._cpu_addr = addr;
    data._cpu_addr_type = region;
  }
}

TEST_F(ShiftLoop, TheMergesAreTakenInTheOrderTheirCommandsRun) {
  // x's Merge's command leads to y's, and y's to what follows: linked the
  // other way round, y's Merge takes its value first, and it is x's next
  // value that must not lie in y's buffer.
  OpsBase& i = op("while/Merge");
  OpsBase& x = op("while/Merge_1");
  OpsBase& y = op("while/Merge_2");
  ASSERT_EQ(i._next_cmd_offset, x.npu_addr());
  ASSERT_EQ(x._next_cmd_offset, y.npu_addr());
  const int64_t after = y._next_cmd_offset;
  i._next_cmd_offset = y.npu_addr();
  y._next_cmd_offset = x.npu_addr();
  x._next_cmd_offset = after;
  data_of("while/NextIteration_2")._cpu_addr = x.cpu_addr();
  EXPECT_EQ(look(), "");
  data_of("while/NextIteration_1")._cpu_addr = y.cpu_addr();
  EXPECT_EQ(look(), refusal("while/Merge_1", "while/NextIteration_1", "while/Merge_2"));
}

TEST_F(CompiledLoop, AnUnpackRowThatIsANextValueIsCopiedOutOfItsVariablesBuffer) {
  // y's next value is row 1 of x's current value, taken by Unpack: as a view
  // it lay in x's Merge buffer, which x's Merge overwrites before y's Merge
  // reads it (the device gave twice TensorFlow's values). The Unpack copies.
  compile("loop_vars_unpack_row", "{x: [2, 4], y: [4], n: [1]}");
  ASSERT_EQ(look(), "");
  OpsBase& row = data_of("while/NextIteration_2");
  const OpsBase& x = op("while/Merge_1");
  EXPECT_NE(&row, &x);
  EXPECT_FALSE(row.cpu_addr_type() == x.cpu_addr_type() && row.cpu_addr() < x.cpu_addr() + x.size() &&
               x.cpu_addr() < row.cpu_addr() + row.size()) << row.name() << " lies in " << x.name() << "'s buffer";
  // Where the view stood, the look refuses it.
  row._cpu_addr = x.cpu_addr() + 4 * Config::FLOAT_SIZE;
  row._cpu_addr_type = static_cast<int8_t>(x.cpu_addr_type());
  EXPECT_EQ(look(), refusal("while/Merge_2", "while/NextIteration_2", "while/Merge_1"));
}

// The rotation loop: six variables, each value's next value the one after
// it (a copy, as the compile makes it).
class RotateLoop : public CompiledLoop {
 protected:
  void SetUp() override { compile("loop_vars_rotate", "{x: [1, 4], n: [1]}"); }
};

TEST_F(RotateLoop, TheFirstMergeInRunOrderWhoseNextValueIsOverwrittenIsNamedWithTheFirstMergeThatOverwritesIt) {
  // The Merges run in list order (i, a, b, c, d, e). Several next values
  // moved at once: the look names the first Merge whose next value lies
  // where an earlier one writes, and of those earlier ones the first.
  ASSERT_EQ(look(), "");
  struct Move {
    const char* op;       // a back edge (its data moves) or a Merge
    const char* onto;     // to that Merge's buffer ...
    int64_t shift = 0;    // ... this many elements on
    bool other_region = false;
  };
  struct Case {
    const char* what;
    std::vector<Move> moves;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"e's next value in a's buffer, d's in b's: d's is found first",
       {{"while/NextIteration_5", "while/Merge_1"}, {"while/NextIteration_4", "while/Merge_2"}},
       refusal("while/Merge_4", "while/NextIteration_4", "while/Merge_2")},
      {"a's buffer moved onto b's, c's next value there: a is named",
       {{"while/Merge_1", "while/Merge_2"}, {"while/NextIteration_3", "while/Merge_2", 1}},
       refusal("while/Merge_3", "while/NextIteration_3", "while/Merge_1")},
      {"c's next value in e's buffer (later) and e's in i's",
       {{"while/NextIteration_3", "while/Merge_5"}, {"while/NextIteration_5", "while/Merge"}},
       refusal("while/Merge_5", "while/NextIteration_5", "while/Merge")},
      {"every next value in its own Merge's buffer",
       {{"while/NextIteration_1", "while/Merge_1"}, {"while/NextIteration_2", "while/Merge_2"},
        {"while/NextIteration_3", "while/Merge_3"}, {"while/NextIteration_4", "while/Merge_4"},
        {"while/NextIteration_5", "while/Merge_5"}},
       ""},
      {"each next value in the buffer of the Merge after its own",
       {{"while/NextIteration_1", "while/Merge_2"}, {"while/NextIteration_2", "while/Merge_3"},
        {"while/NextIteration_3", "while/Merge_4"}, {"while/NextIteration_4", "while/Merge_5"}},
       ""},
      {"d's next value at a's offset in another region, e's at b's",
       {{"while/NextIteration_4", "while/Merge_1", 0, true}, {"while/NextIteration_5", "while/Merge_2", 0, true}},
       ""},
      {"the same with e's in b's region",
       {{"while/NextIteration_4", "while/Merge_1", 0, true}, {"while/NextIteration_5", "while/Merge_2"}},
       refusal("while/Merge_5", "while/NextIteration_5", "while/Merge_2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct Saved {
      OpsBase* op;
      int64_t addr;
      int8_t region;
    };
    std::vector<Saved> saved;
    for (const Move& m : c.moves) {
      OpsBase& moved = std::string(m.op).find("NextIteration") != std::string::npos ? data_of(m.op) : op(m.op);
      saved.push_back({&moved, moved._cpu_addr, moved._cpu_addr_type});
      const OpsBase& onto = op(m.onto);
      moved._cpu_addr = onto.cpu_addr() + m.shift * Config::FLOAT_SIZE;
      moved._cpu_addr_type = static_cast<int8_t>(m.other_region ? quarlix::cmdlink::CPU_OUT_ADDR
                                                               : static_cast<uint32_t>(onto.cpu_addr_type()));
    }
    EXPECT_EQ(look(), c.error);
    for (auto s = saved.rbegin(); s != saved.rend(); ++s) {
      s->op->_cpu_addr = s->addr;
      s->op->_cpu_addr_type = s->region;
    }
  }
}

}  // namespace
