"""The random graph compiler's forms that earlier runs never made
(tools/random-models): Sigmoid arguments far beyond the device's table and
infinite ones, INPUT_DATA written as the other kind of number than the
input's type, and a tensor array's reads joined by a conditional's Merge and
taken by a loop's head Merge (through views too), a loop's limit chosen by a
conditional before the loop or in its condition, branches of different
shapes, a flag fixed outside taken into a branch. Each is made in its shape,
often enough, and the reference evaluator gives it sane values; the graphs
without the last two are the seed's graphs, and the judge expects only the
refusals the generator made."""

import os
import random
import shutil
import sys
import tempfile
import unittest

import numpy as np
import yaml

from random_models_tool import Args, SOURCE_DIR, input_values, reference_outputs, rm

from randmodels import flow as rflow  # noqa: E402  (the tool put its folder on the path)
from randmodels import ops as rops  # noqa: E402
from randmodels.judge import Expected, judge  # noqa: E402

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


def shape_of(g, ref):
    name, _, port = ref.partition(":")
    return g.by_name[name].outs[int(port or 0)][0]


def past_identities(g, ref):
    """The ref a value comes from, past Identities."""
    while g.by_name[base(ref)].op == "Identity":
        ref = data_inputs(g.by_name[base(ref)])[0]
    return ref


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

    def test_branches_of_different_shapes(self):
        """A Merge of a reduction over one axis (Mean or Sum; keep_dims where
        an axis has more than one element) or a scalar made [1], and of an
        elementwise op of the other branch's value. On a predicate fixed
        while compiling the Merge has the shape of one of them, and in the
        root the reference gives it that shape; on one the device decides
        the graph names it for the judge, as one a compile must refuse in
        the root."""
        made = {"fixed": 0, "device": 0, "evaluated": 0}
        for seed, g, _ in self.with_feature("cond of branches of different shapes"):
            merges = [n for n in g.nodes if n.op == "Merge" and len(data_inputs(n)) == 2 and
                      shape_of(g, data_inputs(n)[0]) != shape_of(g, data_inputs(n)[1])]
            with self.subTest(seed=seed):
                self.assertTrue(merges)
                for m in merges:
                    ins = [g.by_name[base(i)] for i in data_inputs(m)]
                    reduced = [n for n in ins if n.op in ("Mean", "Sum", "ExpandDims")]
                    self.assertEqual(len(reduced), 1)
                    self.assertIn([n for n in ins if n not in reduced][0].op, ("Neg", "Relu", "Square"))
                    before, after = shape_of(g, data_inputs(reduced[0])[0]), reduced[0].outs[0][0]
                    if reduced[0].op == "ExpandDims":
                        self.assertEqual((before, after), ([], [1]))
                    elif ("keep_dims", "b: true") in reduced[0].attrs:
                        self.assertEqual(sum(a != b for a, b in zip(before, after)), 1)
                        self.assertTrue(all(b == 1 for a, b in zip(before, after) if a != b))
                    else:
                        self.assertTrue(all(d == 1 for d in before))
                        self.assertEqual(len(after), len(before) - 1)
                    self.assertIn(m.outs[0][0], [n.outs[0][0] for n in ins])
                    if m.name in g.shape_merges:
                        made["device"] += 1
                        if m.ctx is None:
                            self.assertIn(m.name, g.shape_merges_run)
                        continue
                    made["fixed"] += 1
                    if m.ctx is None:
                        got = evaluate(g, seed, [m.name])
                        self.assertNotIsInstance(got, str)
                        self.assertEqual(list(np.shape(got[0])), m.outs[0][0])
                        made["evaluated"] += 1
        self.assertGreater(made["fixed"], 20)
        self.assertGreater(made["device"], 3)
        self.assertGreater(made["evaluated"], 10)

    def test_a_fixed_flag_taken_into_a_branch(self):
        """A conditional's Switches read, maybe through an Identity, a port
        of a Switch on another predicate whose data is a root boolean
        constant or a boolean input fixed by INPUT_DATA, both forms made.
        Outputs on a branch a fixed predicate never takes are dead in the
        reference; those on a branch it takes are not."""
        flags = {}
        outputs = {"dead": 0, "live": 0}
        for seed, g, outs in self.with_feature("cond on a") + self.with_feature("output on the"):
            with self.subTest(seed=seed):
                for s in (n for n in g.nodes if n.op == "Switch"):
                    ref = past_identities(g, s.inputs[1])
                    f = g.by_name[base(ref)]
                    if f.op != "Switch":
                        continue
                    src = g.by_name[base(f.inputs[0])]
                    if src.op == "Const" and src.ctx is None or src.name in g.input_data:
                        self.assertIn(("T", "type: DT_BOOL"), f.attrs)
                        self.assertNotEqual(base(f.inputs[1]), src.name)
                        flags[(src.op, ref != s.inputs[1])] = flags.get((src.op, ref != s.inputs[1]), 0) + 1
                live = [o for o in outs if o in g.wanted_outputs and g.by_name[o].ctx is not None]
                if not live:
                    continue
                got = evaluate(g, seed, live)
                self.assertNotIsInstance(got, str)
                for o, v in zip(live, got):
                    dead = o in g.dead_outputs
                    self.assertEqual(v is tfref.DEAD, dead, o)
                    outputs["dead" if dead else "live"] += 1
        self.assertEqual(set(flags), {(op, view) for op in ("Const", "Placeholder") for view in (False, True)})
        self.assertGreater(min(flags.values()), 5)
        self.assertGreater(outputs["dead"], 10)
        self.assertGreater(outputs["live"], 3)


class Unchanged(unittest.TestCase):
    SEED, GRAPHS = 2, 400  # the seed and the graphs the suite compiles

    def test_graphs_without_the_new_forms_are_the_seeds_graphs(self):
        """Branches of different shapes and fixed flags are drawn from
        streams of their own: a graph of the suite's seed that has neither
        is, with its outputs and configuration, the one the seed makes
        without them."""
        with_forms = 0
        makers = rflow.branch_shapes, rflow.flag_cond
        for index in range(self.GRAPHS):
            seed = self.SEED * 1000003 + index
            g, outs = rm.make_model(seed)
            try:
                # (the generator as it was: no draw for either form)
                rflow.branch_shapes = rflow.flag_cond = lambda b: None
                plain, plain_outs = rm.make_model(seed)
            finally:
                rflow.branch_shapes, rflow.flag_cond = makers
            if any(f.startswith(("cond of branches of different shapes", "cond on a")) for f in g.features):
                with_forms += 1
                continue
            with self.subTest(seed=seed):
                self.assertEqual(g.text(), plain.text())
                self.assertEqual(outs, plain_outs)
                self.assertEqual(rm.make_config(random.Random(seed ^ 0x5EED), g, outs),
                                 rm.make_config(random.Random(seed ^ 0x5EED), plain, plain_outs))
        self.assertGreater(with_forms, self.GRAPHS // 20)


class Judge(unittest.TestCase):
    NAMES = ["c/Merge", "c/mean_3", "c/neg_4", "d/Merge", "c/relu_5", "w/Merge"]

    def test_shape_and_never_run_refusals_are_expected_only_where_the_generator_made_them(self):
        merge = ("[ERROR] Merge c/Merge joins inputs of different shapes that may both run: c/neg_4 [1, 4] and "
                 "c/mean_3 [1, 1]\nError! Now Exit...\n")
        dead = ("[ERROR] output op c/relu_5 never runs: Switch c/switch_2 never takes the branch it lies on\n"
                "Error! Now Exit...\n")
        loop = ("[ERROR] Merge w/Merge heads a while loop whose variable changes shape: w/Enter [1, 4] and "
                "w/NextIteration [1, 1]\nError! Now Exit...\n")
        other = "[ERROR] Conv2D can't support filter shape: [1, 3] (node c/neg_4)\nError! Now Exit...\n"
        ok = "Compile OK.\n"
        cases = [
            # stdout, status, Expected(merges, must, dead) -> verdict, kind starts with
            (merge, 1, Expected({"c/Merge"}), "refused", "as it should: [ERROR] Merge <node> joins"),
            (merge, 1, Expected({"c/Merge"}, {"c/Merge"}), "refused", "as it should: [ERROR] Merge"),
            (merge, 1, Expected({"d/Merge"}), "fault", "refused a Merge of one shape"),
            (merge, 1, Expected(), "fault", "refused a Merge of one shape"),
            (dead, 1, Expected(dead={"c/relu_5"}), "refused", "as it should: [ERROR] output op <node> never runs"),
            (dead, 1, Expected({"c/Merge"}), "fault", "refused an output that runs"),
            (loop, 1, Expected({"w/Merge"}), "fault", "refused a loop variable that keeps its shape"),
            (other, 1, Expected({"c/Merge"}, {"c/Merge"}, {"c/relu_5"}), "refused", "[ERROR] Conv2D"),
            (ok, 0, Expected({"c/Merge"}), "good", ""),
            (ok, 0, Expected({"c/Merge"}, {"c/Merge"}), "fault", "Compile OK. with a Merge of different shapes"),
            (ok, 0, Expected(dead={"c/relu_5"}), "fault", "Compile OK. with an output that never runs"),
        ]
        for out, rc, expected, verdict, kind in cases:
            with self.subTest(out=out.splitlines()[0][:50], merges=sorted(expected.merges),
                              must=sorted(expected.must), dead=sorted(expected.dead)):
                r = judge(rc, out, "", rc == 0, False, self.NAMES, (), expected)
                self.assertEqual(r.verdict, verdict)
                self.assertTrue(r.kind.startswith(kind), r.kind)

    def test_the_expected_refusals_follow_the_graph_compiled(self):
        """A minimised graph expects a compile to refuse only the Merges it
        still holds and the outputs it still asks for."""
        g = rm.make_model(1)[0]
        g.shape_merges, g.shape_merges_run, g.dead_outputs = {"a", "b"}, {"a", "b"}, {"x", "y"}
        e = Expected.of(g, ["a", "x", "y"], ["y"])
        self.assertEqual((e.merges, e.must, e.dead), ({"a", "b"}, {"a"}, {"y"}))


class Compiled(unittest.TestCase):
    def test_the_compiler_refuses_what_the_generator_expects(self):
        """The first graphs of seed 9 with a Merge of different shapes that
        may both run or an output that never runs, compiled by the real
        program: refused, never compiled and never a fault; both refusals
        are met as the generator expects them."""
        tmp = tempfile.mkdtemp(prefix="random_forms_test_")
        try:
            runner = rm.Runner(Args)
            met = set()
            for index in range(GRAPHS):
                seed = SEED * 1000003 + index
                g, outs = rm.make_model(seed)
                if not (g.shape_merges_run or g.dead_outputs & set(outs)):
                    continue
                config = rm.make_config(random.Random(seed ^ 0x5EED), g, outs)
                r = runner.compile(g.text(), config, [n.name for n in g.nodes], os.path.join(tmp, "g"),
                                   g.refused_controls, g)
                with self.subTest(seed=seed):
                    self.assertEqual(r.verdict, "refused", r.kind + " " + r.detail)
                for what in ("Merge", "output op"):
                    if r.kind.startswith("as it should: [ERROR] " + what):
                        met.add(what)
            self.assertEqual(met, {"Merge", "output op"})
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
