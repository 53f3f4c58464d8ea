"""The random graph compiler's forms that earlier runs never made
(tools/random-models): Sigmoid arguments far beyond the device's table and
infinite ones, INPUT_DATA written as the other kind of number than the
input's type, and a tensor array's reads joined by a conditional's Merge and
taken by a loop's head Merge (through views too), a loop's limit chosen by a
conditional before the loop or in its condition. Each is made in its shape,
often enough, and the reference evaluator gives it sane values."""

import os
import random
import sys
import unittest

import numpy as np
import yaml

from random_models_tool import SOURCE_DIR, input_values, reference_outputs, rm

from randmodels import ops as rops  # noqa: E402  (the tool put its folder on the path)

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "reference"))
import tfref  # noqa: E402

SEED = 9
GRAPHS = 500
TABLE_BOUND = 7580.0  # where the device's Sigmoid table stops holding
VIEWS = ("Identity", "Reshape", "Transpose")


def base(name):
    return name.lstrip("^").split(":")[0]


def data_inputs(n):
    return [i for i in n.inputs if not i.startswith("^")]


def through_views(g, ref):
    """The node ref's value comes from, past Identities, Reshapes and Transposes."""
    n = g.by_name[base(ref)]
    while n.op in VIEWS:
        n = g.by_name[base(data_inputs(n)[0])]
    return n


def placeholders(g):
    return [n for n in g.nodes if n.op == "Placeholder"]


def feeds(g, seed):
    ph = placeholders(g)
    return {n.name: v for n, v in zip(ph, input_values(g, seed, ph))}


def evaluate(g, seed, names):
    return reference_outputs(tfref, g, feeds(g, seed), names)


def factors(g, n):
    """The constants a Mul n reads (none when n is no Mul)."""
    if n.op != "Mul":
        return []
    consts = [g.by_name[base(i)] for i in n.inputs if g.by_name[base(i)].op == "Const"]
    return [float(dict(c.attrs)["value"].split("float_val:")[1].split()[0]) for c in consts]


class Forms(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.graphs = [(seed,) + tuple(rm.make_model(seed)) for seed in (SEED * 1000003 + k for k in range(GRAPHS))]

    def with_feature(self, word):
        return [(s, g, o) for s, g, o in self.graphs if any(word in f for f in g.features)]

    def test_sigmoid_arguments_leave_the_table_in_both_signs(self):
        """A Sigmoid reads now and then a Mul by a large constant (within the
        16-bit range in a ZRK graph): its argument passes +-7,580 in both
        signs, and reaches +-inf where the product overflows; the Sigmoid's
        values stay in [0, 1], 0 and 1 at -inf and +inf."""
        beyond = {1: 0, -1: 0}
        infinite = {1: 0, -1: 0}
        for seed, g, _ in self.with_feature("Sigmoid of a"):
            for n in g.nodes:
                if n.op != "Sigmoid":
                    continue
                mul = g.by_name[base(n.inputs[0])]
                fs = factors(g, mul)
                if len(fs) == 1 and fs[0] == 1e30:  # (the second Mul of an overflow)
                    first = [g.by_name[base(i)] for i in mul.inputs if g.by_name[base(i)].op == "Mul"]
                    fs = factors(g, first[0]) + fs if first else []
                if not fs or abs(fs[0]) < 1000:
                    continue  # (no far argument: a Mul of another maker's small constant)
                with self.subTest(seed=seed, sigmoid=n.name):
                    self.assertIn(fs[0], rops.FAR_FACTORS_ZRK if g.zrk else rops.FAR_FACTORS)
                    if n.ctx is not None:
                        continue  # (values in a context: compared whole, by the runs)
                    got = evaluate(g, seed, [mul.name, n.name])
                    self.assertNotIsInstance(got, str)
                    arg, y = (np.asarray(v, dtype=np.float64) for v in got)
                    self.assertFalse(np.isnan(y).any())
                    self.assertTrue(((y >= 0) & (y <= 1)).all())
                    np.testing.assert_array_equal(y[arg == np.inf], 1.0)
                    np.testing.assert_array_equal(y[arg == -np.inf], 0.0)
                    for sign in (1, -1):
                        beyond[sign] += int((sign * arg > TABLE_BOUND).sum())
                        infinite[sign] += int((sign * arg == np.inf).sum())
        for sign in (1, -1):
            self.assertGreater(beyond[sign], 20, sign)
            self.assertGreater(infinite[sign], 5, sign)

    def test_input_data_written_as_the_other_kind_of_number(self):
        """Now and then a float input's INPUT_DATA is written as whole
        numbers ("[1, -2]") and an integer input's as floats ("[3.0]"); read
        back and taken in the input's type they are the values the graph
        means, and the reference evaluates the graph with them."""
        kinds = {"DT_FLOAT": 0, "DT_INT32": 0}
        for seed, g, outs in self.with_feature("INPUT_DATA written as"):
            config = rm.make_config(random.Random(seed ^ 0x5EED), g, outs)
            read = yaml.safe_load(rm.config_text(config))["INPUT_DATA"]
            with self.subTest(seed=seed):
                for n in placeholders(g):
                    if n.name not in read:
                        continue
                    dtype = n.outs[0][1]
                    values = read[n.name]
                    np_type = {"DT_FLOAT": np.float32, "DT_INT32": np.int32, "DT_BOOL": np.bool_}[dtype]
                    np.testing.assert_array_equal(np.asarray(values).astype(np_type),
                                                  np.asarray(g.input_data[n.name]).astype(np_type))
                    other = int if dtype == "DT_FLOAT" else float
                    if dtype in kinds and all(type(v) is other for v in values):
                        kinds[dtype] += 1
                        self.assertTrue(all(float(v) == int(v) for v in values))
                self.assertNotIsInstance(evaluate(g, seed, outs), str)
        self.assertGreater(kinds["DT_FLOAT"], 10)
        self.assertGreater(kinds["DT_INT32"], 3)

    def test_tensor_array_reads_joined_by_a_conditional(self):
        """tf.cond over ta.read: a Merge of two reads (maybe through views),
        each of the array's handle and flow switched on the conditional's
        predicate into its branch, its index a constant of the branch; the
        array filled by a scatter at the indices of a Range. The Merge's
        value is a row of the scattered value."""
        made = viewed = 0
        for seed, g, _ in self.with_feature("TensorArray read in a conditional"):
            merges = [n for n in g.nodes if n.op == "Merge" and
                      all(through_views(g, i).op == "TensorArrayReadV3" for i in data_inputs(n))]
            with self.subTest(seed=seed):
                self.assertTrue(merges)
                for m in merges:
                    preds = set()
                    for port, ref in zip((0, 1), data_inputs(m)):
                        read = through_views(g, ref)
                        viewed += read.name != base(ref)
                        handle, index, flow = (g.by_name[base(i)] for i in data_inputs(read))
                        for sw, src_op in ((handle, "TensorArrayV3"), (flow, "TensorArrayScatterV3")):
                            self.assertEqual(sw.op, "Switch")
                            self.assertEqual(g.by_name[base(sw.inputs[0])].op, src_op)
                            self.assertTrue(data_inputs(read)[0 if src_op == "TensorArrayV3" else 2]
                                            .endswith(":1") == (port == 1))
                            preds.add(sw.inputs[1])
                        self.assertIn(("T", "type: DT_RESOURCE"), handle.attrs)
                        self.assertEqual(index.op, "Const")
                        self.assertTrue(any(i.startswith("^") for i in index.inputs))
                    self.assertEqual(len(preds), 1)
                    scatter = g.by_name[base(g.by_name[base(data_inputs(read)[2])].inputs[0])]
                    self.assertEqual(g.by_name[base(scatter.inputs[1])].op, "Range")
                    got = evaluate(g, seed, [m.name, scatter.inputs[2]])
                    self.assertNotIsInstance(got, str)
                    value, rows = (np.asarray(v) for v in got)
                    self.assertTrue(any(np.array_equal(value, r, equal_nan=True) for r in rows))
                    made += 1
        self.assertGreater(made, 50)
        self.assertGreater(viewed, 20)

    def test_tensor_array_reads_taken_by_a_loops_head(self):
        """A loop's head Merge takes, through its Enter, the conditional's
        Merge of reads or another read (maybe through views), and through its
        NextIteration a read in the body (maybe through views) whose handle
        and flow are entered as loop invariants; the graph evaluates."""
        starts = nexts = 0
        for seed, g, outs in self.with_feature("TensorArray read as a loop's"):
            with self.subTest(seed=seed):
                for m in g.nodes:
                    if m.op != "Merge":
                        continue
                    first, second = (g.by_name[base(i)] for i in data_inputs(m))
                    if first.op != "Enter" or second.op != "NextIteration":
                        continue
                    src = through_views(g, first.inputs[0])
                    if src.op == "TensorArrayReadV3" or (
                            src.op == "Merge" and
                            all(through_views(g, i).op == "TensorArrayReadV3" for i in data_inputs(src))):
                        starts += 1
                    body = through_views(g, second.inputs[0])
                    if body.op == "TensorArrayReadV3":
                        handle, _, flow = (g.by_name[base(i)] for i in data_inputs(body))
                        for e in (handle, flow):
                            self.assertEqual(e.op, "Enter")
                            self.assertIn(("is_constant", "b: true"), e.attrs)
                        self.assertEqual(g.by_name[base(handle.inputs[0])].op, "TensorArrayV3")
                        nexts += 1
                self.assertNotIsInstance(evaluate(g, seed, outs), str)
        self.assertGreater(starts, 10)
        self.assertGreater(nexts, 5)

    def test_loop_limits_chosen_by_a_conditional(self):
        """A loop's LoopCond reads a Less of its counter and an invariant
        Enter of a conditional's int32 Merge made before the loop, or the
        bool Merge of a conditional in the loop's condition whose branches
        each compare the counter, switched in on the branch's port, with a
        constant. Each branch's constant hangs on its pivot (an Identity of
        the port of Switch(q, q) the branch takes); the graph evaluates."""
        made = {"before": 0, "in the condition": 0}
        for seed, g, outs in self.with_feature("loop limit from a conditional") + \
                self.with_feature("loop condition reads a conditional"):
            found = 0
            with self.subTest(seed=seed):
                for lc in (n for n in g.nodes if n.op == "LoopCond"):
                    test = g.by_name[base(lc.inputs[0])]
                    if test.op == "Less":
                        limit = g.by_name[base(test.inputs[1])]
                        if limit.op != "Enter" or g.by_name[base(limit.inputs[0])].op != "Merge":
                            continue
                        self.assertIn(("is_constant", "b: true"), limit.attrs)
                        merge, kind, dtype = g.by_name[base(limit.inputs[0])], "before", "DT_INT32"
                    elif test.op == "Merge":
                        merge, kind, dtype = test, "in the condition", "DT_BOOL"
                    else:
                        continue
                    self.assertIn(("T", "type: " + dtype), merge.attrs)
                    for port, ref in zip((0, 1), data_inputs(merge)):
                        value = g.by_name[base(ref)]
                        if kind == "before":
                            const = value
                        else:
                            self.assertEqual(value.op, "Less")
                            sw = g.by_name[base(value.inputs[0])]
                            self.assertEqual(sw.op, "Switch")
                            self.assertEqual(value.inputs[0].endswith(":1"), port == 1)
                            counter = g.by_name[base(sw.inputs[0])]
                            self.assertEqual(counter.op, "Merge")
                            self.assertEqual(g.by_name[base(counter.inputs[0])].op, "Enter")
                            self.assertIn(("T", "type: DT_INT32"), counter.attrs)
                            const = g.by_name[base(value.inputs[1])]
                        self.assertEqual(const.op, "Const")
                        pivot = g.by_name[base([i for i in const.inputs if i.startswith("^")][0])]
                        self.assertEqual(pivot.op, "Identity")
                        gate = g.by_name[base(pivot.inputs[0])]
                        self.assertEqual(gate.op, "Switch")
                        self.assertEqual(base(gate.inputs[0]), base(gate.inputs[1]))
                        self.assertEqual(pivot.inputs[0].endswith(":1"), port == 1)
                    made[kind] += 1
                    found += 1
                self.assertTrue(found)
                self.assertNotIsInstance(evaluate(g, seed, outs), str)
        self.assertGreater(made["before"], 20)
        self.assertGreater(made["in the condition"], 20)


if __name__ == "__main__":
    unittest.main()
