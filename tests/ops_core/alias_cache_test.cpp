// alias_owner remembers the end of each alias chain; every way a link or a
// use of a target changes must drop what it remembered. Each case asks every
// op of a small alias forest for every chain (so that all is remembered),
// changes one thing, and holds every answer against a walk of alias_step.
#include <functional>
#include <optional>

#include "op_links.h"
#include "quarlix/core/errors.h"

using namespace optest;
using quarlix::CompileError;
using quarlix::OpsBase;
using Chain = OpsBase::AliasChain;

namespace {

constexpr Chain kChains[] = {Chain::Data, Chain::Value, Chain::Prepared};

// The end of `chain` below `op`, step by step (null: the chain has a link
// without a target).
const OpsBase* walked_owner(const OpsBase& op, Chain chain) {
  const OpsBase* x = &op;
  try {
    while (const OpsBase* next = x->alias_step(chain)) x = next;
  } catch (const CompileError&) {
    return nullptr;
  }
  return x;
}

void ask_all(const OpList& ops) {
  for (const OpPtr& o : ops)
    for (Chain chain : kChains) {
      try {
        (void)o->alias_owner(chain);
      } catch (const CompileError&) {
      }
    }
}

void expect_answers_fresh(const OpList& ops) {
  for (const OpPtr& o : ops)
    for (Chain chain : kChains) {
      SCOPED_TRACE(o->name() + " chain " + std::to_string(static_cast<int>(chain)));
      const OpsBase* expected = walked_owner(*o, chain);
      if (expected == nullptr) {
        EXPECT_THROW((void)o->alias_owner(chain), CompileError);
      } else {
        EXPECT_EQ(&o->alias_owner(chain), expected) << "answers " << o->alias_owner(chain).name() << ", the chain ends at "
                                                    << expected->name();
      }
    }
}

// c <- a1 <- a2 <- a3 (a3 keeps its own value), c <- b1; n and m are plain
// ops, m with an alias m1 of its own.
struct Forest {
  OpPtr c = op("c"), n = op("n"), m = op("m");
  quarlix::OpRef<quarlix::OpsRefBase> a1 = alias("a1"), a2 = alias("a2"), a3 = alias("a3"), b1 = alias("b1"),
                                       m1 = alias("m1");
  Forest() {
    link(a1, c, true);
    link(a2, a1, true);
    link(a3, a2, false);
    link(b1, c, true);
    link(m1, m, true);
  }
  static void link(const quarlix::OpRef<quarlix::OpsRefBase>& a, const OpPtr& target, bool use) {
    a->reference_register(target);
    a->set_use_ref(use);
  }
  OpList all() const { return {c, n, m, a1, a2, a3, b1, m1}; }
};

}  // namespace

TEST(OpsCoreAliasCache, EveryChangeOfALinkOrAUseDropsWhatWasRemembered) {
  struct Case {
    const char* what;
    std::function<void(Forest&)> change;
    // The op the change leaves out of the graph (not asked afterwards).
    std::function<OpPtr(Forest&)> gone = nullptr;
  };
  const std::vector<Case> cases{
      {"use of the target turned off in the middle", [](Forest& f) { f.a1->set_use_ref(false); }},
      {"use of the target turned on below", [](Forest& f) { f.a3->set_use_ref(true); }},
      {"use set to what it was", [](Forest& f) { f.a2->set_use_ref(true); }},
      {"a link moved to another target",
       [](Forest& f) {
         f.a2->reference_deregister(f.a1);
         f.a2->reference_register(f.n);
       }},
      {"a link taken away", [](Forest& f) { f.a1->reference_deregister(f.c); }},
      {"the aliases taken over in place of the own", [](Forest& f) { f.m->replace_ref_target_op(f.c); }},
      {"the aliases taken over after the own", [](Forest& f) { f.m->adopt_aliases_of(f.c); }},
      {"an alias that is gone dropped from the list, then a use changed above it",
       [](Forest& f) {
         f.a2->set_ops_ref_self({});
         f.a1->set_use_ref(false);
       },
       [](Forest& f) -> OpPtr { return f.a3; }},
      {"every remembered answer forgotten", [](Forest&) { OpsBase::forget_alias_owners(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Forest f;
    ask_all(f.all());
    expect_answers_fresh(f.all());
    c.change(f);
    OpList asked;
    const OpPtr gone = c.gone ? c.gone(f) : nullptr;
    for (const OpPtr& o : f.all())
      if (o != gone) asked.push_back(o);
    expect_answers_fresh(asked);
  }
}

TEST(OpsCoreAliasCache, TakeoversKeepTheListsAndLinksInStep) {
  Forest f;
  f.m->adopt_aliases_of(f.c);
  EXPECT_EQ(names(f.m->ops_ref_self()), (std::vector<std::string>{"m1", "a1", "b1"}));
  EXPECT_TRUE(f.c->ops_ref_self().empty());
  for (const OpPtr& a : f.m->ops_ref_self()) EXPECT_EQ(a->ref_op().get(), f.m.get()) << a->name();

  Forest g;
  g.m->replace_ref_target_op(g.c);
  EXPECT_EQ(names(g.m->ops_ref_self()), (std::vector<std::string>{"a1", "b1"}));
  EXPECT_TRUE(g.c->ops_ref_self().empty());
}
