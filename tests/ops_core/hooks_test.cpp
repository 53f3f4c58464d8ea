// The op object's start values and the base compile hooks: execution marks,
// shape and value readiness, CPU address types and command levels.
#include <stdexcept>

#include "op_links.h"
#include "quarlix/cmdlink/records.h"
#include "quarlix/core/errors.h"

using namespace optest;
using quarlix::CompileError;
using quarlix::OpsBase;
using quarlix::Value;

TEST(OpsCoreOpObject, StartValues) {
  auto a = op("A");
  auto b = op("A");
  EXPECT_EQ(a->name(), "A");
  EXPECT_EQ(a->type(), "");
  EXPECT_EQ(a->device(), "");
  EXPECT_EQ(a->io_type(), "");
  EXPECT_EQ(a->cmd_level(), "");
  EXPECT_EQ(a->exe_info(), "unknown");
  EXPECT_EQ(a->type_id(), -1);
  EXPECT_EQ(a->group_id(), -1);
  EXPECT_EQ(a->npu_addr(), -1);
  EXPECT_EQ(a->cpu_addr(), -1);
  EXPECT_EQ(a->cpu_start_addr(), -1);
  EXPECT_EQ(a->cpu_addr_type(), 1);
  EXPECT_EQ(a->size(), 0);
  EXPECT_FALSE(a->shape().has_value());
  EXPECT_FALSE(a->value().has_value());
  EXPECT_EQ(a->ref_op(), nullptr);
  EXPECT_TRUE(a->input_ops().empty());
  EXPECT_TRUE(a->output_ops().empty());
  EXPECT_TRUE(a->ops_ref_self().empty());
  EXPECT_EQ(a->tail_cmd_offset(), -1);
  EXPECT_EQ(a->_next_cmd_offset, -1);
  EXPECT_FALSE(a->content_prepared());
  EXPECT_FALSE(a->need_expand());
  EXPECT_EQ(a->yk_expand_factory(), nullptr);
  EXPECT_EQ(a->input_num(), 0);
  EXPECT_EQ(a->vacancy_info().op_offset, 0);
  EXPECT_EQ(a->vacancy_info().open_slots, 0u);  // no input slot open
  EXPECT_EQ(a->rare()._vacancy_data, nullptr);  // made only when a patch is asked for
  // Each op owns its own cell and records.
  EXPECT_NE(&a->tail_cmd_offset(), &b->tail_cmd_offset());
  EXPECT_NE(&a->vacancy_info(), &b->vacancy_info());
}

TEST(OpsCoreOpObject, SetTypeTakesTheTypeId) {
  auto a = op("A", "Conv2D");
  EXPECT_EQ(a->type(), "Conv2D");
  EXPECT_EQ(a->type_id(), 35);
  auto t = op("T", "Transpose");
  EXPECT_EQ(t->type_id(), 10016);
  auto u = op("U", "NoSuchType");
  EXPECT_EQ(u->type_id(), -1);
}

// The op keeps which of the 32 input slots of the library's vacancy record
// are open (flag exactly 1); each record taken replaces the one before.
TEST(OpsCoreOpObject, VacancyKeepsTheOpenSlots) {
  struct Case {
    std::vector<std::pair<int, int32_t>> flags;
    std::vector<int> open;
  };
  std::vector<Case> cases = {
      {{}, {}},
      {{{0, 1}, {31, 1}}, {0, 31}},
      {{{5, 2}, {6, -1}, {7, 1}, {8, 0}}, {7}},
      {{}, {}},
  };
  Case all;
  for (int i = 0; i < 32; ++i) {
    all.flags.push_back({i, 1});
    all.open.push_back(i);
  }
  cases.insert(cases.begin() + 2, all);
  quarlix::OpVacancy kept;
  int32_t offset = 0x40;
  for (const Case& c : cases) {
    quarlix::cmdlink::VacancyInfo info{};
    info.op_offset = offset;
    info.op_attr_offset = offset + 8;
    info.op_input_ops_base_offset = offset + 16;
    for (auto [slot, flag] : c.flags) info.op_input_ops_index[slot] = flag;
    kept.assign(info);
    EXPECT_EQ(kept.op_offset, offset);
    EXPECT_EQ(kept.op_attr_offset, offset + 8);
    EXPECT_EQ(kept.op_input_ops_base_offset, offset + 16);
    std::vector<int> open;
    for (int i = -1; i <= 32; ++i)
      if (kept.slot_open(i)) open.push_back(i);
    EXPECT_EQ(open, c.open) << "case with " << c.flags.size() << " flags";
    offset += 0x100;
  }
}

// An op's own handle is the op itself, whatever its class, and an op stays
// usable after every other handle to it is gone.
TEST(OpsCoreOpObject, OwnHandleIsTheOpAndOutlivesTheOthers) {
  for (int k = 0; k < 2; ++k) {
    OpPtr x = k == 0 ? op("plain", "Relu") : OpPtr(alias("alias", "Identity"));
    const OpsBase* raw = x.get();
    OpPtr own = x->self();
    EXPECT_EQ(own, x);
    EXPECT_EQ(own.get(), raw);
    EXPECT_TRUE(holds(OpList{op("other"), x}, own));
    x.reset();
    own.reset();
    EXPECT_EQ(raw->type(), raw->name() == "plain" ? "Relu" : "Identity");
    EXPECT_EQ(const_cast<OpsBase*>(raw)->self().get(), raw);
  }
}

// Text fields hold any text; equal texts compare equal however they were
// made, and the empty text is the start value.
TEST(OpsCoreOpObject, TextFieldsHoldAnyText) {
  const std::vector<std::string> texts = {"", "npu", "WRITE_OP_INFO", "a text no op class uses: 12345",
                                          std::string(300, 'x') + "y"};
  for (const std::string& text : texts) {
    auto a = op("A");
    a->set_io_type(text);
    a->_extra_info = std::string(text);
    const quarlix::OpText made(std::string(text.begin(), text.end()));
    EXPECT_EQ(a->io_type(), text);
    EXPECT_TRUE(a->_extra_info == made) << text;
    EXPECT_TRUE(a->_io_type == a->_extra_info) << text;
    EXPECT_EQ(a->_extra_info.str(), text);
    EXPECT_EQ(a->_extra_info == quarlix::OpText(), text.empty()) << text;
    EXPECT_FALSE(a->_extra_info == quarlix::OpText(text + "!")) << text;
    a->_extra_info = "other";
    EXPECT_EQ(a->_extra_info, "other");
    EXPECT_EQ(a->io_type(), text);
  }
}

// A text field made before any text was ever kept (this test runs in a
// process of its own) reads as the empty text, which is the same kept text
// however it is asked for later.
TEST(OpsCoreOpObject, TheEmptyTextIsThereBeforeAnyTextIsKept) {
  const quarlix::OpText first;
  EXPECT_EQ(first.str(), "");
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(first.size(), 0u);
  const quarlix::OpText named("named");
  for (const quarlix::OpText& empty : {quarlix::OpText(std::string_view()), quarlix::OpText(std::string()),
                                       quarlix::OpText(""), quarlix::OpText()}) {
    EXPECT_TRUE(empty == first);
    EXPECT_EQ(empty.number(), first.number());
    EXPECT_FALSE(empty == named);
  }
  quarlix::OpText changed;
  changed = "x";
  changed = "";
  EXPECT_TRUE(changed == first);
}

// Many distinct texts held at once each read back as their own (they are
// kept in runs of growing length; these cross several runs).
TEST(OpsCoreOpObject, ManyTextsReadBackAsTheirOwn) {
  std::vector<quarlix::OpText> held;
  for (int i = 0; i < 5000; ++i) held.emplace_back("text number " + std::to_string(i));
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(held[static_cast<std::size_t>(i)].str(), "text number " + std::to_string(i));
    ASSERT_TRUE(held[static_cast<std::size_t>(i)] == quarlix::OpText("text number " + std::to_string(i)));
  }
  EXPECT_FALSE(held[0] == held[4999]);
  // Texts alike in length and at both ends, asked for in turn, stay apart.
  for (int round = 0; round < 3; ++round)
    for (const char* t : {"xAz", "xBz", "xCz", "xAAz"}) {
      const quarlix::OpText got(t);
      ASSERT_EQ(got.str(), t);
      ASSERT_FALSE(got == quarlix::OpText("xDz"));
    }
}

// Record attribute words: whatever list is stored reads back whole, a copy
// keeps its own words, and an empty list is empty.
TEST(OpsCoreOpObject, AttributeWordsHoldWhatIsStored) {
  const std::vector<std::vector<int64_t>> lists = {
      {}, {0}, {-1}, {1, 0x7FFFFFFFFFFFFFFF, -0x7FFFFFFFFFFFFFFF - 1}, {1, 2, 3, 4, 5, 6, 7, 8, 9}};
  for (const std::vector<int64_t>& list : lists) {
    auto a = op("A");
    a->_priv_attr = {9, 9};
    a->_priv_attr.assign(list.begin(), list.end());
    EXPECT_EQ(a->_priv_attr.size(), list.size());
    EXPECT_EQ(a->_priv_attr.empty(), list.empty());
    EXPECT_TRUE(a->_priv_attr == list);
    EXPECT_EQ(std::vector<int64_t>(a->_priv_attr.begin(), a->_priv_attr.end()), list);
    quarlix::OpWords copy = a->_priv_attr;
    if (!list.empty()) {
      a->_priv_attr.at(0) = 42;
      EXPECT_EQ(a->_priv_attr[0], 42);
      EXPECT_EQ(copy[0], list[0]);
    }
    EXPECT_THROW(a->_priv_attr.at(list.size()), std::out_of_range);
    a->_priv_attr.clear();
    EXPECT_TRUE(a->_priv_attr.empty());
    EXPECT_TRUE(copy == list);  // untouched by the changes above
  }
}

// An op's value and device value read as empty until one is stored; a value
// taken from another op is a copy of its own, and a device value emptied
// after it was read stays readable.
TEST(OpsCoreOpObject, ValueFieldsAreOwnCopies) {
  using quarlix::NdArray;
  auto a = op("A"), b = op("B");
  EXPECT_TRUE(a->_value == std::nullopt);
  EXPECT_TRUE(a->_value == b->_value);
  EXPECT_TRUE(a->hard_value().empty());

  a->_value = NdArray::from_list({1.0, 2.5});
  EXPECT_FALSE(a->_value == b->_value);
  b->_value = a->value();
  EXPECT_TRUE(a->_value == b->_value);
  EXPECT_NE(&*a->_value, &*b->_value);
  b->_value = NdArray::from_list({7.0});
  EXPECT_EQ(*a->_value, NdArray::from_list({1.0, 2.5}));
  a->_value = a->value();  // from itself
  EXPECT_EQ(a->_value.value(), NdArray::from_list({1.0, 2.5}));
  b->_value = std::nullopt;
  EXPECT_FALSE(b->value().has_value());
  EXPECT_THROW((void)b->value().value(), std::bad_optional_access);

  const quarlix::DeviceValue& read = a->hard_value();
  EXPECT_EQ(read, (quarlix::DeviceValue{1.0, 2.5}));
  a->rare_made()._hard_value.clear();
  EXPECT_TRUE(read.empty());
  EXPECT_EQ(a->hard_value(), (quarlix::DeviceValue{1.0, 2.5}));  // made again
}

TEST(OpsCoreOpObject, ExtraAttributesAndFunctions) {
  auto a = op("A");
  EXPECT_TRUE(a->extra_attr("condition_branch").is_null());
  a->rare_made()._extra_attr["condition_prepared"] = Value(false);
  EXPECT_TRUE(a->extra_attr("condition_prepared").is_bool());
  EXPECT_FALSE(a->extra_attr("condition_prepared").as_bool());

  try {
    a->do_extra_func("x", Value(5));
    FAIL() << "no failure";
  } catch (const CompileError& e) {
    EXPECT_STREQ(e.what(), "[BUG] do_extra_func type of second argument must be list");
  }
  EXPECT_THROW(a->do_extra_func("missing"), CompileError);
  a->rare_made()._extra_func["count"] = [](const Value& arg) { return Value(static_cast<int64_t>(arg.as_seq().size())); };
  EXPECT_EQ(a->do_extra_func("count", Value::seq({1, 2, 3})).as_int(), 3);
  EXPECT_EQ(a->do_extra_func("count").as_int(), 0);
}

TEST(OpsCoreHooks, BaseBehaviour) {
  auto a = op("A");
  EXPECT_FALSE(a->can_be_merged());
  EXPECT_TRUE(a->gen_shape());
  EXPECT_FALSE(a->shape().has_value());
  a->prepare_content();
  EXPECT_FALSE(a->content_prepared());
  EXPECT_FALSE(a->zv_expand_ops().has_value());
  EXPECT_THROW(a->merge(), CompileError);
  a->_update_prepared_info();
  EXPECT_TRUE(a->content_prepared());
}

TEST(OpsCoreHooks, ExecutionMarkFollowsTheFirstDecidingInput) {
  struct Case {
    std::vector<std::string> inputs;
    std::string mark;
    bool decided;
  };
  const std::vector<Case> cases = {
      {{}, "exe", true},
      {{"exe", "exe"}, "exe", true},
      {{"exe", "no_exe", "unknown"}, "no_exe", true},
      {{"exe", "unknown", "no_exe"}, "unknown", false},
      {{"unknown"}, "unknown", false},
      {{"no_exe"}, "no_exe", true},
  };
  for (const Case& c : cases) {
    auto x = op("X");
    x->assign_exe_info("no_exe");  // recomputed on every call
    for (const std::string& mark : c.inputs) {
      auto in = op("in");
      in->assign_exe_info(mark);
      feed(x, {in});
    }
    EXPECT_EQ(x->set_exe_info(), c.decided) << testing::PrintToString(c.inputs);
    EXPECT_EQ(x->exe_info(), c.mark) << testing::PrintToString(c.inputs);
  }
}

TEST(OpsCoreHooks, InputShapesAndContentReadiness) {
  auto x = op("X"), scalar = op("S"), none = op("N");
  EXPECT_TRUE(x->_input_op_shape_prepared());
  scalar->_shape = quarlix::Shape{};
  feed(x, {scalar});
  EXPECT_TRUE(x->_input_op_shape_prepared());
  feed(x, {none});
  EXPECT_FALSE(x->_input_op_shape_prepared());

  // An alias answers with its target's shape once linked.
  auto target = op("T");
  target->_shape = quarlix::Shape{2, 3};
  auto r = alias("R");
  auto y = op("Y");
  feed(y, {r});
  EXPECT_FALSE(y->_input_op_shape_prepared());
  r->reference_register(target);
  r->set_use_ref(true);
  EXPECT_TRUE(y->_input_op_shape_prepared());

  EXPECT_TRUE(OpsBase::input_content_prepared({}));
  scalar->_update_prepared_info();
  EXPECT_TRUE(OpsBase::input_content_prepared({scalar}));
  EXPECT_FALSE(OpsBase::input_content_prepared({scalar, none}));
}

TEST(OpsCoreHooks, CpuAddressTypeFromTheRole) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"in", quarlix::cmdlink::CPU_IN_ADDR},   {"fake_in", quarlix::cmdlink::CPU_IN_ADDR},      {"out", quarlix::cmdlink::CPU_OUT_ADDR},
      {"fake_out", quarlix::cmdlink::CPU_OUT_ADDR}, {"", quarlix::cmdlink::CPU_COMMON_ADDR}, {"output", quarlix::cmdlink::CPU_COMMON_ADDR},
  };
  for (const auto& [role, code] : cases) {
    auto x = op("X");
    x->set_io_type(role);
    x->confirm_cpu_addr_type();
    EXPECT_EQ(x->cpu_addr_type(), code) << role;
  }
}

// One op asked again after its role or its preparation changed: every
// answer follows the op as it is now, not as it was when first asked.
TEST(OpsCoreHooks, TypesAskedAgainFollowTheChange) {
  using namespace quarlix::cmdlink;
  auto x = op("X");
  const std::vector<std::pair<std::string, int64_t>> roles = {
      {"in", CPU_IN_ADDR},      {"out", CPU_OUT_ADDR}, {"", CPU_COMMON_ADDR}, {"fake_out", CPU_OUT_ADDR},
      {"fake_in", CPU_IN_ADDR}, {"in", CPU_IN_ADDR},   {"output", CPU_COMMON_ADDR},
  };
  for (const auto& [role, code] : roles) {
    x->set_io_type(role);
    x->confirm_cpu_addr_type();
    EXPECT_EQ(x->cpu_addr_type(), code) << "after role '" << role << "'";
  }

  struct Step {
    bool prepared;
    const char* role;
    const char* level;
  };
  const std::vector<Step> steps = {
      {false, "", "WRITE_OP_CMD"},        {true, "", "WRITE_OP_INFO"},  {true, "fake_out", "WRITE_OP_DATA"},
      {true, "", "WRITE_OP_INFO"},        {false, "", "WRITE_OP_CMD"},  {false, "", "WRITE_OP_CMD"},
      {true, "fake_out", "WRITE_OP_DATA"}, {false, "fake_out", "WRITE_OP_CMD"},
  };
  auto c = op("C", "Const");
  for (const Step& step : steps) {
    c->_content_prepared = step.prepared;
    c->set_io_type(step.role);
    c->analyze_cmd_level();
    EXPECT_EQ(c->cmd_level(), step.level) << "prepared " << step.prepared << ", role '" << step.role << "'";
  }
}

TEST(OpsCoreHooks, CommandLevel) {
  auto level = [](const OpPtr& x) {
    x->analyze_cmd_level();
    return x->cmd_level();
  };
  // Types that always write data and commands, prepared or not.
  for (const char* type : {"TensorArrayV3", "Merge_1", "Switch", "Switch_1"}) {
    auto x = op("X", type);
    EXPECT_EQ(level(x), "WRITE_OP_DATA_AND_CMD") << type;
    x->_content_prepared = true;
    EXPECT_EQ(level(x), "WRITE_OP_DATA_AND_CMD") << type;
  }
  // Unprepared: commands.
  EXPECT_EQ(level(op("C", "Conv2D")), "WRITE_OP_CMD");

  // Prepared, no consumers, no role: the record only.
  auto lone = op("L", "Const");
  lone->_content_prepared = true;
  EXPECT_EQ(level(lone), "WRITE_OP_INFO");
  auto ph = op("P", "Placeholder");
  ph->_content_prepared = true;
  EXPECT_EQ(level(ph), "WRITE_OP_DATA");
  auto fake_out = op("F", "Const");
  fake_out->_content_prepared = true;
  fake_out->set_io_type("fake_out");
  EXPECT_EQ(level(fake_out), "WRITE_OP_DATA");

  // Read through a prepared alias: its consumer decides.
  auto c = op("C", "Const");
  c->_content_prepared = true;
  auto id = alias("Id", "Identity");
  id->_content_prepared = true;
  feed(id, {c});
  id->reference_register(c);
  auto user = op("U", "Add");
  feed(user, {id});
  EXPECT_EQ(level(c), "WRITE_OP_DATA");
  user->_content_prepared = true;
  EXPECT_EQ(level(c), "WRITE_OP_INFO");
  // The role test is for the op itself only.
  id->set_io_type("fake_out");
  EXPECT_EQ(level(c), "WRITE_OP_INFO");
}

// Once the model is let go, the ops made from it read no attribute map any
// more (instead of the freed one); an op made afterwards keeps its own.
TEST(OpsCoreOpObject, OpsForgetTheModelsAttributeMaps) {
  const quarlix::AttrMap* int_type = attrs("attr { key: \"T\" value { type: DT_INT32 } }");
  auto before = quarlix::make_op<OpsBase>("before", int_type);
  EXPECT_EQ(quarlix::declared_result_type(*before), std::optional<int>(3));
  OpsBase::forget_attr_maps();
  EXPECT_EQ(before->_attrs, nullptr);
  EXPECT_EQ(quarlix::declared_result_type(*before), std::nullopt);
  auto after = quarlix::make_op<OpsBase>("after", int_type);
  EXPECT_EQ(quarlix::declared_result_type(*after), std::optional<int>(3));
}
