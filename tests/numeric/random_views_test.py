"""The random graph compiler's views of moved loop values (tools/random-models,
randmodels/flow.py): a next value that is another variable's current one
passes now and then through ExpandDims and the one part of an Unpack. The
form is made, in that shape, and it changes no value the reference
evaluator computes."""

import os
import sys
import unittest

from random_models_tool import SOURCE_DIR, assert_same_outputs, input_values, reference_outputs, rm

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "reference"))
import tfref  # noqa: E402

SEED = 5
GRAPHS = 600


def base(name):
    return name.lstrip("^").split(":")[0]


def views(g):
    """The Unpacks of g that read an ExpandDims and whose value only back
    edges read."""
    readers = {}
    for n in g.nodes:
        for i in n.inputs:
            if not i.startswith("^"):
                readers.setdefault(base(i), []).append(n)
    out = []
    for n in g.nodes:
        if n.op != "Unpack" or g.by_name[base(n.inputs[0])].op != "ExpandDims":
            continue
        rs = readers.get(n.name, [])
        if rs and all(r.op == "NextIteration" for r in rs):
            out.append(n)
    return out


def placeholders(g):
    """g's model inputs in the order they were made (names are numbered as
    nodes are made; views shift the numbers of the nodes made after them)."""
    return sorted((n for n in g.nodes if n.op == "Placeholder"), key=lambda n: int(n.name.rsplit("_", 1)[1]))


class Views(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.graphs = []
        for index in range(GRAPHS):
            seed = SEED * 1000003 + index
            g, outs = rm.make_model(seed)
            plain, plain_outs = rm.make_model(seed, views=False)
            if g.text() != plain.text():
                cls.graphs.append((seed, g, outs, plain, plain_outs))

    def test_a_moved_value_passes_through_an_expanddims_and_one_part_of_an_unpack(self):
        """Each view is ExpandDims on axis 0 of a loop variable's Identity,
        then an Unpack of num 1 on axis 0 into the back edge of another
        variable of the same loop; graphs with views have no other change
        of node types but the views' own nodes (and an axis constant)."""
        made = 0
        for seed, g, _, plain, _ in self.graphs:
            vs = views(g)
            with self.subTest(seed=seed):
                self.assertTrue(vs)
                for u in vs:
                    e = g.by_name[base(u.inputs[0])]
                    src = g.by_name[base(e.inputs[0])]
                    self.assertEqual(src.op, "Identity")
                    self.assertEqual(g.by_name[base(src.inputs[0])].op, "Switch")
                    self.assertIn(("num", "i: 1"), u.attrs)
                    self.assertIn(("axis", "i: 0"), u.attrs)
                    self.assertEqual(e.outs[0][0], [1] + src.outs[0][0])
                    self.assertEqual(u.outs[0][0], src.outs[0][0])
                    made += 1
                extra = {}
                for n in g.nodes:
                    extra[n.op] = extra.get(n.op, 0) + 1
                for n in plain.nodes:
                    extra[n.op] = extra.get(n.op, 0) - 1
                extra = {op: k for op, k in extra.items() if k}
                self.assertEqual(extra.pop("ExpandDims"), len(vs))
                self.assertEqual(extra.pop("Unpack"), len(vs))
                self.assertLessEqual(set(extra), {"Const", "Enter"})
        self.assertGreater(made, 20)

    def test_views_change_no_value(self):
        """The reference evaluator gives each output the same value (or the
        same dead value) with and without the views, for the same inputs."""
        checked = 0
        for seed, g, outs, plain, plain_outs in self.graphs:
            values = input_values(plain, seed, placeholders(plain))
            results = [reference_outputs(tfref, h, {n.name: v for n, v in zip(placeholders(h), values)}, o)
                       for h, o in ((g, outs), (plain, plain_outs))]
            with self.subTest(seed=seed):
                self.assertEqual(len(outs), len(plain_outs))
                if isinstance(results[1], str):
                    self.assertIsInstance(results[0], str)
                    continue
                assert_same_outputs(self, tfref, outs, results[0], results[1])
                checked += 1
        self.assertGreater(checked, 20)


if __name__ == "__main__":
    unittest.main()
