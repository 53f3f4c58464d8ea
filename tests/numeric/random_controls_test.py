"""The random graph compiler's control inputs (tools/random-models,
randmodels/controls.py): they leave the rest of a seed's graph as it was,
they are of the forms the generator names, they change no value the
reference evaluator computes, and the judge knows which refusals of them
are expected."""

import os
import random
import shutil
import sys
import tempfile
import unittest


from random_models_tool import Args, SOURCE_DIR, assert_same_outputs, input_values, reference_outputs, rm

from randmodels import controls  # noqa: E402  (the tool put its folder on the path)
from randmodels.judge import judge  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "reference"))
import tfref  # noqa: E402

SEED = 77
GRAPHS = 600


def graphs():
    """(seed, graph with control inputs, outputs, the same graph without)."""
    for index in range(GRAPHS):
        seed = SEED * 1000003 + index
        g, outs = rm.make_model(seed)
        plain, plain_outs = rm.make_model(seed, controls=False)
        yield seed, g, outs, plain, plain_outs


def without_controls(text):
    return "".join(line for line in text.splitlines(True) if not line.startswith('  input: "^'))


def added_controls(g, plain):
    """(target node, source name) of each control input g has and plain not."""
    had = {(n.name, i) for n in plain.nodes for i in n.inputs if i.startswith("^")}
    return [(n, i[1:]) for n in g.nodes for i in n.inputs if i.startswith("^") and (n.name, i) not in had]


class Generator(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.graphs = list(graphs())

    def test_the_rest_of_each_graph_is_the_seeds_graph(self):
        """Control inputs drawn from the graph's own stream: without them
        the graph, its outputs and its configuration are what the seed
        made before (no node added, renamed, moved, no draw taken from the
        graph's stream)."""
        with_controls = 0
        for seed, g, outs, plain, plain_outs in self.graphs:
            with self.subTest(seed=seed):
                self.assertEqual(without_controls(g.text()), without_controls(plain.text()))
                self.assertEqual(outs, plain_outs)
                self.assertEqual(rm.make_config(random.Random(seed ^ 0x5EED), g, outs),
                                 rm.make_config(random.Random(seed ^ 0x5EED), plain, plain_outs))
                with_controls += g.text() != plain.text()
        self.assertGreater(with_controls, GRAPHS // 4)

    def test_control_inputs_are_of_the_forms_named(self):
        """Each control input added comes from an earlier op that runs
        whenever its op runs: from an op of the root no Switch leads to
        onto a root op, or from an op of the same branch or body; on a data
        op of a branch or body only from a loop variable's Identity, or as
        a pair the judge expects refused. Every form is made."""
        forms = {}
        for seed, g, _, plain, _ in self.graphs:
            late = controls.after_switch(plain)
            at = {n.name: k for k, n in enumerate(g.nodes)}
            for t, x in added_controls(g, plain):
                src = g.by_name[x]
                kept = t.op in controls.KEPT
                with self.subTest(seed=seed, op=t.name, control=x):
                    self.assertLess(at[x], at[t.name])
                    self.assertNotIn(t.op, controls.FLOW | {"Placeholder"})
                    self.assertNotIn(x, {i.split(":")[0] for i in t.inputs if not i.startswith("^")})
                    if t.ctx is None:
                        self.assertIsNone(src.ctx)
                        self.assertNotIn(x, late)
                        form = "root " + (t.op if kept else "data op")
                    else:
                        self.assertIs(g.scope.get(x), g.scope.get(t.name))
                        self.assertIsNotNone(g.scope.get(x))
                        self.assertNotIn(src.op, ("Switch", "Enter", "NextIteration"))
                        refused = (t.name, x) in g.refused_controls
                        if not kept:
                            self.assertTrue(refused or controls.loop_pivot(g, src))
                            self.assertFalse(refused and controls.loop_pivot(g, src))
                        form = "inner " + (t.op if kept else "data op, refused" if refused else
                                           "data op from a loop variable")
                        if set(controls.controls_of(plain.by_name[t.name])) - set(controls.controls_of(t)):
                            form = "inner Const without its pivot"
                    forms[form] = forms.get(form, 0) + 1
        for form in ("root data op", "root Const", "root Identity", "inner Const", "inner Identity",
                     "inner Const without its pivot", "inner data op from a loop variable", "inner data op, refused"):
            with self.subTest(form=form):
                self.assertGreater(forms.get(form, 0), 0, forms)

    def test_control_inputs_change_no_value(self):
        """The reference evaluator gives each output the same value (or the
        same dead value) with and without the control inputs, for the same
        inputs: they only order ops that run anyway."""
        checked = 0
        for seed, g, outs, plain, _ in self.graphs:
            if g.text() == plain.text():
                continue
            feeds = {n.name: v for n, v in zip((n for n in g.nodes if n.op == "Placeholder"), input_values(g, seed))}
            results = [reference_outputs(tfref, h, feeds, outs) for h in (g, plain)]
            with self.subTest(seed=seed):
                if isinstance(results[1], str):
                    self.assertEqual(results[0], results[1])
                    continue
                assert_same_outputs(self, tfref, outs, results[0], results[1])
            checked += 1
        self.assertGreater(checked, 100)


class Judge(unittest.TestCase):
    REFUSED = ("[ERROR] op c/relu_4 has a control input from c/add_3, which a Switch leads to: after a Switch "
               "only constants, Identities, control-flow ops and the loop-invariant ops of a while loop's body "
               "may have control inputs\nError! Now Exit...\n")
    NAMES = ["c/relu_4", "c/add_3", "c/neg_5"]

    def test_a_refused_control_input_is_expected_only_where_the_generator_made_one(self):
        other = "[ERROR] Conv2D can't support filter shape: [1, 3] (node c/neg_5)\nError! Now Exit...\n"
        cases = [
            # stdout, status, pairs the generator expects refused -> verdict, kind starts with
            (self.REFUSED, 1, {("c/relu_4", "c/add_3")}, "refused", "as it should: [ERROR] op <node> has a control"),
            (self.REFUSED, 1, set(), "fault", "refused a control input not made to be refused"),
            (self.REFUSED, 1, {("c/relu_4", "c/neg_5")}, "fault", "refused a control input not made to be"),
            (other, 1, {("c/relu_4", "c/add_3")}, "refused", "[ERROR] Conv2D can't support"),
            ("Compile OK.\n", 0, {("c/relu_4", "c/add_3")}, "good", ""),
        ]
        for out, rc, pairs, verdict, kind in cases:
            with self.subTest(out=out.splitlines()[0][:40], pairs=sorted(pairs)):
                r = judge(rc, out, "", rc == 0, False, self.NAMES, pairs)
                self.assertEqual(r.verdict, verdict)
                self.assertTrue(r.kind.startswith(kind), r.kind)


class Compiled(unittest.TestCase):
    def test_the_compiler_refuses_the_pairs_the_generator_expects_and_no_other(self):
        """The first graphs that hold a data op with a control input from
        after a Switch, compiled by the real program: refused for that
        pair, or for another reason, or compiled (when nothing reads the
        op), never a fault (the judge's "refused a control input not made
        to be refused" among them); at least one refused for its pair."""
        tmp = tempfile.mkdtemp(prefix="random_controls_test_")
        try:
            runner = rm.Runner(Args)
            verdicts = []
            for seed, g, outs, _, _ in graphs():
                if not g.refused_controls:
                    continue
                config = rm.make_config(random.Random(seed ^ 0x5EED), g, outs)
                r = runner.compile(g.text(), config, [n.name for n in g.nodes], os.path.join(tmp, "g"),
                                   g.refused_controls)
                with self.subTest(seed=seed):
                    self.assertNotEqual(r.verdict, "fault", r.kind + " " + r.detail)
                verdicts.append(r.kind)
                if len(verdicts) == 6:
                    break
            self.assertGreaterEqual(len(verdicts), 3)
            self.assertTrue(any(k.startswith("as it should") for k in verdicts), verdicts)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
