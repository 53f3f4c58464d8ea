"""The numeric check's driver against a stand-in device (fake_qxrun.py) that
writes the right outputs or planted wrong ones: the comparison, its
tolerances, the inputs it makes and its exit statuses."""

import contextlib
import io
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import numpy as np

from graphs import BOOL, F32, I32, G, SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "numeric"))
import numcheck  # noqa: E402
import fake_qxrun  # noqa: E402

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_qxrun.py")
NUMCHECK = os.path.join(SOURCE_DIR, "tests", "numeric", "numcheck.py")

BASE = "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\nOUTPUT_FILE: out.bin\n"


def model():
    """Outputs of each tolerance class: t copies x, s is a series function,
    mm a float product, sp:1 a port of a Split, a the Add a compiler fuses
    ("a(merged)"), m the join of a conditional on p."""
    g = G()
    g.input("x")
    g.input("p", BOOL)
    g.const("perm", np.array([1, 0], dtype=np.int32))
    g.const("w", np.array([[1.0, -2.0], [0.5, 3.0], [-1.0, 0.25]], dtype=np.float32))
    g.const("bias", np.array([0.5, -0.5], dtype=np.float32))
    g.const("axis", np.array(1, dtype=np.int32))
    g.add("t", "Transpose", ["x", "perm"], T=F32)
    g.add("s", "Sigmoid", ["x"], T=F32)
    g.add("mm", "MatMul", ["x", "w"], T=F32)
    g.add("a", "Add", ["mm", "bias"], T=F32)
    g.add("sp", "Split", ["axis", "x"], T=F32, num_split=3)
    g.add("sw", "Switch", ["x", "p"], T=F32)
    g.add("neg", "Neg", ["sw"], T=F32)
    g.add("id", "Identity", ["sw:1"], T=F32)
    g.add("m", "Merge", ["neg", "id"], T=F32, N=2)
    return g


OUTPUTS = [("t", [3, 2]), ("s", [2, 3]), ("mm", [2, 2]), ("sp:1", [2, 1]), ("a(merged)", [2, 2]), ("m", [2, 3])]
INPUTS = [("x", [2, 3]), ("p", [1])]
CONFIG = BASE + "INPUT_OPS: {x: [2, 3], p: [1]}\nOUTPUT_OPS: [t, s, mm, \"sp:1\", \"a(merged)\", m]\n"
FETCH = ["t", "s", "mm", "sp:1", "a", "m"]


def container(inputs, outputs):
    ops = [dict(op_name=n, op_id=k, cpu_addr=0, shape=s, shape_len=len(s), io_type=0)
           for k, (n, s) in enumerate(inputs)]
    ops += [dict(op_name=n, op_id=10 + k, cpu_addr=0, shape=s, shape_len=len(s), io_type=1)
            for k, (n, s) in enumerate(outputs)]
    head = json.dumps({"ops": ops, "input_num": len(inputs), "output_num": len(outputs)}).encode()
    return b"NPUB" + struct.pack(">I", len(head)) + head + b"\0" + b"\xff" * 4


REAL_RUN = subprocess.run


def in_process(cmd, **kw):
    if cmd[0] != FAKE:
        return REAL_RUN(cmd, **kw)
    err = io.StringIO()
    with contextlib.redirect_stderr(err):
        status = fake_qxrun.main(cmd[1:])
    return subprocess.CompletedProcess(cmd, status, "", err.getvalue())


class Check:
    """One model, configuration, container and plan in a temporary folder."""

    def __init__(self, graph=None, config=CONFIG, inputs=INPUTS, outputs=OUTPUTS, fetch=FETCH, **plan):
        self.dir = tempfile.TemporaryDirectory(prefix="numcheck_test_")
        CHECKS.append(self)
        d = self.dir.name
        with open(os.path.join(d, "model.pb"), "wb") as f:
            f.write((graph or model()).g.SerializeToString())
        with open(os.path.join(d, "net.yaml"), "w") as f:
            f.write(config)
        with open(os.path.join(d, "out.bin"), "wb") as f:
            f.write(container(inputs, outputs))
        plan.setdefault("model", os.path.join(d, "model.pb"))
        plan.setdefault("outputs", fetch)
        plan.setdefault("log", os.path.join(d, "inputs.log"))
        with open(os.path.join(d, "plan.json"), "w") as f:
            json.dump(plan, f)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def argv(self, *extra):
        return ["--config", self.path("net.yaml"), "--container", self.path("out.bin"), "--qxrun", FAKE] + \
            list(extra)

    def run(self, *extra):
        """(exit status, printed text) of the driver, called in this process,
        and the stand-in device too (the command line runs both as programs,
        see Statuses)."""
        os.environ["FAKE_QXRUN_PLAN"] = self.path("plan.json")
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out), \
                mock.patch.object(subprocess, "run", in_process):
            try:
                status = numcheck.main(self.argv(*extra))
            except SystemExit as e:
                status = e.code
        return status, out.getvalue()

    def inputs_seen(self):
        with open(self.path("inputs.log")) as f:
            return [json.loads(line) for line in f]


CHECKS = []


def tearDownModule():
    for c in CHECKS:
        c.dir.cleanup()


class Comparison(unittest.TestCase):
    def test_planted_differences(self):
        # (what, changes, status, text expected in the output)
        cases = [
            ("right outputs", [], 0, "6 outputs agree over 2 trials"),
            ("a copy one ulp off", [[0, 0, "ulps", 1]], 1, "mismatch: output t trial 0 index 0 [0, 0]"),
            ("float32 rounding of a product", [[2, 1, "ulps", 4]], 0, "mm: float32"),
            ("a product 0.1% off", [[2, 1, "times", 1.001]], 1, "mismatch: output mm trial 0 index 1"),
            # No series table in the container: the function ran exactly.
            ("a series function 0.4% off", [[1, 3, "add", 0.004]], 1, "mismatch: output s trial 0 index 3 [1, 0]"),
            ("a series function to float32 rounding", [[1, 3, "ulps", 4]], 0, "s: series"),
            ("a series function 0.05 off", [[1, 3, "add", 0.05]], 1, "mismatch: output s trial 0 index 3 [1, 0]"),
            ("a port of a Split", [[3, 1, "add", 0.5]], 1, "mismatch: output sp:1 trial 0 index 1"),
            ("a fused Add", [[4, 2, "add", -1.0]], 1, "mismatch: output a(merged) trial 0 index 2"),
            ("the join of a conditional", [[5, 5, "times", -1.0]], 1, "mismatch: output m trial 0 index 5"),
        ]
        for what, changes, status, text in cases:
            with self.subTest(what):
                got, out = Check(changes=changes).run("--trials", "2")
                self.assertEqual(got, status, out)
                self.assertIn(text, out)

    def test_a_nan_in_a_max_window_leaves_the_element_undefined(self):
        # Log of a constant -1 puts a NaN in the first of four windows of 2:
        # the model does not say what their maximum is, so whatever the
        # device gives there passes; the other windows are compared.
        g = G()
        g.input("x")
        g.const("c", np.array([-1, 1, 2, 3, 4, 5, 6, 7], dtype=np.float32).reshape(1, 2, 4, 1))
        g.add("lc", "Log", ["c"], T=F32)
        g.add("s", "Add", ["lc", "x"], T=F32)
        g.add("mp", "MaxPool", ["s"], T=F32, ksize=[1, 1, 2, 1], strides=[1, 1, 2, 1], padding="VALID",
              data_format="NHWC")
        config = BASE + "INPUT_OPS: {x: [1, 2, 4, 1]}\nOUTPUT_OPS: [mp]\n"
        io = dict(config=config, inputs=[("x", [1, 2, 4, 1])], outputs=[("mp", [1, 2, 2, 1])], fetch=["mp"])
        undefined = "2 output elements are not defined by the model (a NaN in a max window); not compared"
        cases = [
            ("NaN as the reference", [], 0, "1 outputs agree over 2 trials"),
            ("a number", [[0, 0, "set", 5.0]], 0, undefined),
            ("minus infinity", [[0, 0, "set", -np.inf]], 0, undefined),
            ("a defined window off", [[0, 1, "add", 0.5]], 1, "mismatch: output mp trial 0 index 1"),
            ("both", [[0, 0, "set", 5.0], [0, 3, "add", 0.5]], 1, "mismatch: output mp trial 0 index 3"),
        ]
        for what, changes, status, text in cases:
            with self.subTest(what):
                got, out = Check(g, changes=changes, **io).run("--trials", "2")
                self.assertEqual(got, status, out)
                self.assertIn(text, out)
                self.assertNotIn("index 0 [", out)

    def test_nan_and_infinity_of_the_model_are_wanted_as_such(self):
        # The float32 products of [1e20, 1e20, 0] and [3e38, 3e38, 3e38] are
        # NaN (1e40 overflows to inf, inf * 0) and inf: the device must give
        # them, no number in their place (an infinite reference makes the
        # tolerance infinite, which must not let any number pass).
        g = G()
        g.input("x")
        g.const("c", np.array([[1e20, 1e20, 0.0], [3e38, 3e38, 3e38]], dtype=np.float32))
        g.const("ax", np.array([1], dtype=np.int32))
        g.add("p", "Prod", ["c", "ax"], T=F32, keep_dims=False)
        g.add("s", "Add", ["p", "x"], T=F32)
        config = BASE + "INPUT_OPS: {x: [2]}\nOUTPUT_OPS: [s]\n"
        io = dict(config=config, inputs=[("x", [2])], outputs=[("s", [2])], fetch=["s"])
        cases = [
            ("NaN and inf", [], 0, "1 outputs agree over 2 trials"),
            ("zero for NaN", [[0, 0, "set", 0.0]], 1,
             "mismatch: output s trial 0 index 0 [0]: device 0.0 reference nan"),
            ("inf for NaN", [[0, 0, "set", np.inf]], 1, "mismatch: output s trial 0 index 0 [0]: device inf"),
            ("a number for inf", [[0, 1, "set", 3e38]], 1,
             "mismatch: output s trial 0 index 1 [1]: device 3.00000000549"),
            ("-inf for inf", [[0, 1, "set", -np.inf]], 1, "mismatch: output s trial 0 index 1 [1]: device -inf"),
        ]
        for what, changes, status, text in cases:
            with self.subTest(what):
                got, out = Check(g, changes=changes, **io).run("--trials", "2")
                self.assertEqual(got, status, out)
                self.assertIn(text, out)

    def test_a_difference_line_names_values_and_tolerance(self):
        _, out = Check(changes=[[2, 0, "set", 1000.0]]).run("--trials", "1")
        line = [l for l in out.splitlines() if l.startswith("mismatch:")][0]
        self.assertRegex(line, r"^mismatch: output mm trial 0 index 0 \[0, 0\]: device 1000\.0 reference "
                               r"-?[0-9.e+-]+ tolerance [0-9.e+-]+$")
        self.assertIn("numcheck: 1 values differ", out)

    def test_lines_are_capped(self):
        changes = [[0, k, "add", 1.0] for k in range(6)] + [[5, k, "add", 9.0] for k in range(6)]
        status, out = Check(changes=changes).run("--trials", "2")
        self.assertEqual(status, 1)
        lines = [l for l in out.splitlines() if l.startswith("mismatch:")]
        self.assertEqual(len(lines), numcheck.MAX_LINES)
        self.assertIn("... and %d more differences" % (24 - numcheck.MAX_LINES), out)
        self.assertIn("numcheck: 24 values differ", out)

    def test_wrong_sizes(self):
        status, out = Check(truncate=2).run("--trials", "1")
        self.assertEqual(status, 1)
        self.assertIn("out2.bin holds 3 values, the shape needs 4", out)
        outputs = list(OUTPUTS)
        outputs[0] = ("t", [2, 3])
        status, out = Check(outputs=outputs).run("--trials", "1")
        self.assertEqual(status, 1)
        self.assertIn("output t trial 0 has shape [2, 3] in the container, [3, 2] in the reference", out)


class SixteenBitModes(unittest.TestCase):
    def test_zrk_rounds_inputs_and_weights_as_the_device(self):
        config = CONFIG + "ZRK: true\n"
        status, out = Check(config=config, zrk=True).run("--trials", "2")
        self.assertEqual(status, 0, out)
        self.assertIn("t: exact", out)
        self.assertIn("mm: zrk16", out)
        self.assertIn("s: zrk16_series", out)
        # Without ZRK the same device gives copies the reference does not.
        status, out = Check(zrk=True).run("--trials", "1")
        self.assertEqual(status, 1)
        self.assertIn("mismatch: output t", out)

    def test_values_the_compiler_may_fold(self):
        # The 16-bit constants check takes as the model's values what the
        # compiler folds, computed from what it holds: float constants in 16
        # bits, a configured input as given, both ports of a Switch on a known
        # predicate (also one taken through a port of a Switch on a run-time
        # predicate, which holds the value from outside), the shape of a
        # run-time value; never a Merge's join, nor a Switch the device decides.
        g = G()
        g.input("x")
        g.input("c")
        g.input("r", BOOL)
        g.const("a", np.array([0.3, -0.7], dtype=np.float32))
        g.const("b", np.array([1.7, 0.9], dtype=np.float32))
        g.const("p", np.array(True))
        g.const("axis", np.array([0], dtype=np.int32))
        g.add("w", "Mul", ["a", "b"], T=F32)
        g.add("sw", "Switch", ["w", "p"], T=F32)
        g.add("dead", "Softmax", ["sw"], T=F32)
        g.add("taken_p", "Switch", ["p", "r"], T=BOOL)
        g.add("inner", "Switch", ["w", "taken_p:1"], T=F32)
        g.add("open", "Switch", ["w", "r"], T=F32)
        g.add("m", "Merge", ["dead", "sw:1"], T=F32, N=2)
        g.add("after", "Neg", ["m"], T=F32)
        g.add("cc", "Mul", ["c", "c"], T=F32)
        g.add("xs", "Neg", ["x"], T=F32)
        g.add("shape", "Shape", ["xs"], T=F32, out_type=I32)
        g.add("count", "Prod", ["shape", "axis"], T=I32, Tidx=I32, keep_dims=False)
        graph = g.graph()

        def transform(node, value):
            return numcheck.round16(value, 5) if value.dtype == np.float32 else value
        c = np.array([0.1], dtype=np.float32)
        shapes = numcheck.shape_op_values(graph, {"x": np.zeros([2, 3], np.float32), "c": c}, transform)
        values = numcheck.compile_time_values(graph, {"c": c}, transform, shapes)
        w = numcheck.round16(np.array([0.3, -0.7], np.float32), 5) * \
            numcheck.round16(np.array([1.7, 0.9], np.float32), 5)
        e = np.exp(w.astype(np.float64) - w.max())
        for name, want in [("w", w), ("sw", w), ("dead", (e / e.sum()).astype(np.float32)), ("cc", c * c),
                           ("count", np.array(6, np.int32)), ("inner", w), ("m", None), ("after", None), ("xs", None),
                           ("open", None)]:
            with self.subTest(name):
                if want is None:
                    self.assertNotIn(name, values)
                else:
                    np.testing.assert_array_equal(values[name][0], want)

    def test_round16(self):
        x = np.array([1.0, 1.0 + 2 ** -11, 1.0 + 3 * 2 ** -11, 65520.0, 1e-8, -2.5, np.inf], dtype=np.float32)
        with np.errstate(over="ignore"):
            np.testing.assert_array_equal(numcheck.round16(x, 5), x.astype(np.float16).astype(np.float32))
        # 8 exponent bits: bfloat16's 7 mantissa bits, ties to even
        got = numcheck.round16(np.array([1.0 + 2 ** -8, 1.0 + 3 * 2 ** -8, 3.4e38], dtype=np.float32), 8)
        np.testing.assert_array_equal(got, np.array([1.0, 1.0 + 2 ** -6, np.inf], dtype=np.float32))

    def test_stored16_reduces_axis_by_axis(self):
        # A Mean or Sum over several axes stores one 16-bit result per axis,
        # the last axis first: four rows that nearly cancel keep the rounding
        # of their row sums (0.1640625 / 8, where one rounding gives
        # 0.1757812 / 8). One axis, keep_dims and a value the compiler folds
        # are reduced as the reference does.
        x = numcheck.round16(np.array([[-7.492, -5.957], [4.859, 6.18], [6.414, 7.559], [-4.059, -7.328]],
                                      dtype=np.float32), 5)
        g = G()
        g.input("x")
        g.const("both", np.array([0, 1], dtype=np.int32))
        g.const("rows", np.array([-1], dtype=np.int32))
        g.const("k", x)
        g.add("mean", "Mean", ["x", "both"], T=F32, Tidx=I32, keep_dims=False)
        g.add("sum", "Sum", ["x", "both"], T=F32, Tidx=I32, keep_dims=True)
        g.add("row", "Mean", ["x", "rows"], T=F32, Tidx=I32, keep_dims=False)
        g.add("folded", "Mean", ["k", "both"], T=F32, Tidx=I32, keep_dims=False)
        graph = g.graph()
        run = numcheck.Stored16(graph, {"x": x}, lambda node, value: value, None, {"mean", "sum", "row"})
        mean, total, row, folded = run.run(["mean", "sum", "row", "folded"])
        self.assertEqual(mean.shape, ())
        self.assertEqual(float(mean), 0.0205078125)
        self.assertEqual(total.shape, (1, 1))
        self.assertEqual(float(total[0, 0]), 0.1640625)
        np.testing.assert_array_equal(row, numcheck.round16(x.astype(np.float64).mean(axis=1).astype(np.float32), 5))
        self.assertAlmostEqual(float(folded), float(x.astype(np.float64).mean()), places=6)

    def test_zrk_values_beyond_the_16_bit_range(self):
        # y = x * 30000 and r = 1 / (x * x) run on the device: a trial whose
        # value leaves the 16-bit range, or whose divisor falls below its
        # normal numbers, is noted and not compared (the mode's range, not a
        # wrong program); without ZRK the same values are compared.
        g = G()
        g.input("x")
        g.const("k", np.array(30000.0, dtype=np.float32))
        g.add("y", "Mul", ["x", "k"], T=F32)
        g.add("sq", "Mul", ["x", "x"], T=F32)
        g.add("r", "Reciprocal", ["sq"], T=F32)
        cases = [  # (x, outputs, ZRK, status, text in the report)
            ([1.0, 3.0], ["y"], True, 5, "outside the 16-bit range (y reaches 90000)"),
            ([0.5, -2.0], ["y"], True, 0, "1 outputs agree over 2 trials"),
            ([1.0, 3.0], ["y"], False, 0, "1 outputs agree over 2 trials"),
            ([0.001, 1.0], ["r"], True, 5, "outside the 16-bit range (the operand of r is 1"),
            ([0.5, 2.0], ["r"], True, 0, "1 outputs agree over 2 trials"),
        ]
        for x, outs, zrk, want, text in cases:
            config = (BASE + "INPUT_OPS: {x: [2]}\nINPUT_DATA: {x: %s}\nOUTPUT_OPS: %s\n" % (x, outs) +
                      ("ZRK: true\n" if zrk else ""))
            with self.subTest(x=x, outs=outs, zrk=zrk):
                status, out = Check(graph=g, config=config, inputs=[("x", [2])], outputs=[(outs[0], [2])],
                                    fetch=outs, zrk=zrk).run("--trials", "2")
                self.assertEqual(status, want, out)
                self.assertIn(text, out)
        # Some trials beyond the range, the others compared: a planted
        # difference in those is still found.
        config = BASE + "INPUT_OPS: {x: [2]}\nOUTPUT_OPS: [y]\nZRK: true\n"
        check = Check(graph=g, config=config, inputs=[("x", [2])], outputs=[("y", [2])], fetch=["y"], zrk=True)
        status, out = check.run("--trials", "4")
        self.assertEqual(status, 0, out)
        self.assertIn("(2 outside the 16-bit range)", out)
        status, out = Check(graph=g, config=config, inputs=[("x", [2])], outputs=[("y", [2])], fetch=["y"],
                            zrk=True, changes=[[0, 0, "times", 1.05]]).run("--trials", "4")
        self.assertEqual(status, 1, out)

    def test_zrk_values_stored_in_16_bit_elements(self):
        # r = ((x * x - c) * 1000) * 1000 with x = 1 + 2^-10 and c = 1 + 2^-9:
        # x * x is 1 + 2^-9 + 2^-20 in float32, 1 + 2^-9 in a 16-bit element,
        # so a device that stores every value in 16 bits gives 0 where the
        # float32 model gives 0.95. That is the mode's contract, not a wrong
        # program; a planted difference on top of it is still found.
        g = G()
        g.input("x")
        g.const("c", np.array(1.0 + 2.0 ** -9, dtype=np.float32))
        g.const("k", np.array(1000.0, dtype=np.float32))
        g.add("p", "Mul", ["x", "x"], T=F32)
        g.add("q", "Sub", ["p", "c"], T=F32)
        g.add("r1", "Mul", ["q", "k"], T=F32)
        g.add("r", "Mul", ["r1", "k"], T=F32)
        x = 1.0 + 2.0 ** -10
        config = BASE + "INPUT_OPS: {x: [2]}\nINPUT_DATA: {x: [%r, %r]}\nOUTPUT_OPS: [r]\nZRK: true\n" % (x, x)
        cases = [  # (plan, status)
            (dict(stored16=True), 0),
            (dict(stored16=True, changes=[[0, 1, "add", 0.5]]), 1),
            (dict(), 0),
        ]
        for plan, want in cases:
            with self.subTest(plan=plan):
                status, out = Check(graph=g, config=config, inputs=[("x", [2])], outputs=[("r", [2])],
                                    fetch=["r"], zrk=True, **plan).run("--trials", "1")
                self.assertEqual(status, want, out)

    def test_zrk_partial_sums_of_an_addn_stored_in_16_bit_elements(self):
        # AddN(x, 1024, -1024): the device adds one by one and stores
        # x + 1024 in 16 bits (spacing 1 there), so it gives 0 for x = 0.3.
        g = G()
        g.input("x")
        g.const("k", np.array([1024.0, 1024.0], dtype=np.float32))
        g.const("nk", np.array([-1024.0, -1024.0], dtype=np.float32))
        g.add("s", "AddN", ["x", "k", "nk"], T=F32, N=3)
        config = BASE + "INPUT_OPS: {x: [2]}\nINPUT_DATA: {x: [0.3, 0.3]}\nOUTPUT_OPS: [s]\nZRK: true\n"
        for plan, want in [(dict(stored16=True), 0), (dict(stored16=True, changes=[[0, 1, "add", 0.5]]), 1)]:
            with self.subTest(plan=plan):
                status, out = Check(graph=g, config=config, inputs=[("x", [2])], outputs=[("s", [2])],
                                    fetch=["s"], zrk=True, **plan).run("--trials", "1")
                self.assertEqual(status, want, out)

    def test_a_series_table_is_judged_only_inside_the_16_bit_range(self):
        # An operand that overflows a 16-bit element is infinite: the mode's
        # limit, not a fault of the table; a finite operand is still judged,
        # and in the 32-bit mode an infinite one is too.
        node = mock.Mock(op="Tanh")
        node.name = "t"
        x = np.array([np.inf, 0.5])
        y = np.array([np.nan, 0.9])  # tanh(0.5) = 0.462
        for zrk, want in [(True, 1), (False, 2)]:
            with self.subTest(zrk=zrk):
                mode = object.__new__(numcheck.SeriesMode)
                mode.zrk = zrk
                faults = []
                with contextlib.redirect_stderr(io.StringIO()):
                    mode.check_accuracy(node, x, y, 0, faults)
                self.assertEqual(len(faults), want, faults)
                self.assertIn("at 0.5", faults[-1])

    def test_float16_and_compression_leave_the_plain_arithmetic(self):
        # They reach only the command library's settings: the device computes
        # in float32 as without them, so a product off by 1e-3 is caught and a
        # copy is exact.
        for extra in ("FLOAT16: true\nFLOAT16_EXP_BITS: 8\n", "FLOAT16: true\nFLOAT16_EXP_BITS: 3\n",
                      "COMPRESS: true\nCOMPRESS_QUANT_BITS: 4\n"):
            config = CONFIG.replace("COMPRESS: false\n", "") + extra
            with self.subTest(extra):
                status, out = Check(config=config).run("--trials", "1")
                self.assertEqual(status, 0, out)
                self.assertIn("mm: float32", out)
                for change in ([2, 1, "times", 1.001], [0, 0, "ulps", 1]):
                    status, out = Check(config=config, changes=[change]).run("--trials", "1")
                    self.assertEqual(status, 1, out)


class Inputs(unittest.TestCase):
    def test_inputs_cover_the_useful_ranges(self):
        g = model()
        g.input("k", I32)
        g.input("pos")
        g.const("table", np.arange(10, dtype=np.float32).reshape(5, 2))
        g.add("rows", "Gather", ["table", "k"], Tparams=F32, Tindices=I32)
        g.add("lg", "Log", ["pos"], T=F32)
        inputs = INPUTS + [("k", [8]), ("pos", [8])]
        outputs = OUTPUTS + [("rows", [8, 2]), ("lg", [8])]
        config = CONFIG.replace("p: [1]}", "p: [1], k: [8], pos: [8]}").replace(", m]", ", m, rows, lg]")
        check = Check(graph=g, config=config, inputs=inputs, outputs=outputs, fetch=FETCH + ["rows", "lg"])
        status, out = check.run("--trials", "4", "--seed", "5")
        self.assertEqual(status, 0, out)
        seen = check.inputs_seen()
        self.assertEqual(len(seen), 4)
        # the predicate takes both values
        self.assertEqual(sorted({v["p"][0] for v in seen}), [0.0, 1.0])
        # Gather indices stay within the table, and reach both ends
        ks = np.array([v["k"] for v in seen])
        self.assertTrue((ks >= 0).all() and (ks <= 4).all())
        self.assertEqual({0.0, 4.0} - set(ks.reshape(-1)), set())
        # the argument of Log is positive, small and large on the odd trials
        pos = np.array([v["pos"] for v in seen])
        self.assertTrue((pos > 0).all())
        self.assertLess(pos[1].min(), 0.1)
        self.assertGreater(pos[1].max(), 10.0)
        # real inputs: normal values, then values near the ends
        self.assertLess(np.abs(seen[0]["x"]).max(), 4.0)
        self.assertGreaterEqual(np.abs(seen[1]["x"]).min(), 2.5)
        # The seed decides the values.
        again = Check(graph=g, config=config, inputs=inputs, outputs=outputs, fetch=FETCH + ["rows", "lg"])
        again.run("--trials", "4", "--seed", "5")
        self.assertEqual(again.inputs_seen(), seen)
        other = Check(graph=g, config=config, inputs=inputs, outputs=outputs, fetch=FETCH + ["rows", "lg"])
        other.run("--trials", "1", "--seed", "6")
        self.assertNotEqual(other.inputs_seen()[0]["x"], seen[0]["x"])

    def test_input_data_makes_an_input_constant(self):
        config = CONFIG + "INPUT_DATA: {p: [true]}\n"
        inputs = [("x", [2, 3])]
        status, out = Check(config=config, inputs=inputs, feeds={"p": [True]}).run("--trials", "2")
        self.assertEqual(status, 0, out)
        # A device that took the other branch
        status, out = Check(config=config, inputs=inputs, feeds={"p": [False]}).run("--trials", "1")
        self.assertEqual(status, 1)
        self.assertIn("mismatch: output m", out)

    def test_a_dead_output_is_not_compared(self):
        outputs = OUTPUTS + [("neg", [2, 3])]
        config = CONFIG.replace(", m]", ", m, neg]")
        status, out = Check(config=config, outputs=outputs, fetch=FETCH + ["neg"]).run("--trials", "2")
        self.assertEqual(status, 0, out)
        self.assertIn("output neg is dead in the reference", out)

    def test_a_merge_that_gets_two_values_fails_the_check(self):
        """A Merge of a branch's value and one no Switch keeps apart from it
        has no one value in TensorFlow where the branch is taken: whatever
        the program gives there, the check fails."""
        g = model()
        g.add("r", "Relu", ["x"], T=F32)
        g.add("m2", "Merge", ["id", "r"], T=F32, N=2)
        outputs = OUTPUTS + [("m2", [2, 3])]
        config = CONFIG.replace(", m]", ", m, m2]")
        status, out = Check(graph=g, config=config, outputs=outputs, fetch=FETCH + ["m2"]).run("--trials", "4")
        self.assertEqual(status, 1, out)
        self.assertIn("Merge m2 gets a value on input 0 and on input 1 in one run", out)
        self.assertIn("the compile should have been refused", out)


class Configuration(unittest.TestCase):
    def test_yaml_core_schema(self):
        """Names and values read as the compiler reads them (YAML 1.2 core)."""
        cases = [("[on, off, yes, n]", ["on", "off", "yes", "n"]), ("[true, False]", [True, False]),
                 ("[1:20, 1_000, 010, 0x10, 0o10]", ["1:20", "1_000", 10, 16, 8]),
                 ("[1e3, .5, -.inf]", [1000.0, 0.5, -float("inf")])]
        for text, want in cases:
            with self.subTest(text):
                self.assertEqual(numcheck.yaml.load("v: " + text, Loader=numcheck.CoreLoader)["v"], want)


class CompiledContainers(unittest.TestCase):
    """Containers the real compiler writes: their headers, input order and
    output names (ports, fused Adds) as the driver reads them."""

    def test_fixtures(self):
        bin_dir = os.environ.get("QUARLIX_BIN_DIR")
        fixtures = os.environ.get("QUARLIX_FIXTURE_DIR")
        if not bin_dir or not os.path.exists(os.path.join(bin_dir, "quarlix")):
            self.skipTest("no quarlix program (QUARLIX_BIN_DIR)")
        # fixture, configuration lines, container output name -> graph tensor
        cases = [
            ("binary_conv_bias", "INPUT_OPS: {input: [1, 3, 4, 4]}\nOUTPUT_OPS: [\"logits(merged)\"]\n",
             {"logits(merged)": "logits"}),
            ("alias_split_views", "INPUT_OPS: {input: [2, 3]}\nOUTPUT_OPS: [n1, ed1, n0, np, a, n2]\n",
             {k: k for k in ("n1", "ed1", "n0", "np", "a", "n2")}),
            ("control_cond", "INPUT_OPS: {x: [2, 2], pred: [1]}\nOUTPUT_OPS: [cond/Merge]\n",
             {"cond/Merge": "cond/Merge"}),
            ("slicing_unpack", "INPUT_OPS: {input: [3, 4]}\nOUTPUT_OPS: [cat]\nZRK: true\n", {"cat": "cat"}),
        ]
        for name, lines, fetch in cases:
            with self.subTest(name):
                check = Check(config=BASE + lines, fetch=fetch, zrk="ZRK" in lines)
                with open(os.path.join(fixtures, name + ".pb"), "rb") as f, open(check.path("model.pb"), "wb") as g:
                    g.write(f.read())
                p = subprocess.run([os.path.join(bin_dir, "quarlix"), "compile", "net.yaml"], cwd=check.dir.name,
                                   capture_output=True, text=True)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                status, out = check.run("--trials", "2")
                self.assertEqual(status, 0, out)
                self.assertIn("outputs agree over 2 trials", out)


class Statuses(unittest.TestCase):
    def test_device_model_stops(self):
        for status, message in ((1, "read of bytes never written at 0x40"), (2, "malformed container")):
            with self.subTest(status=status):
                got, out = Check(status=status, message=message).run("--trials", "1")
                self.assertEqual(got, 3)
                self.assertIn(message, out)

    def test_reference_cannot_evaluate(self):
        g = model()
        g.add("mx", "Maximum", ["x", "x"], T=F32)
        cases = [
            ("unknown op type", dict(graph=g, outputs=OUTPUTS + [("mx", [2, 3])],
                                     config=CONFIG.replace(", m]", ", m, mx]")), "op type Maximum"),
            ("graph without its checkpoint", dict(config=CONFIG.replace(
                "PB_FILE: model.pb\n", "INPUT_GRAPH: model.pb\nINPUT_CKPT: m.ckpt\n")),
             "cannot read the checkpoint"),
            ("no model", dict(config=CONFIG.replace("PB_FILE: model.pb\n", "INPUT_GRAPH: model.pb\n")),
             "names no model"),
            ("output beyond the model", dict(outputs=OUTPUTS + [("nowhere", [1])]), "output nowhere names no"),
            ("model that is no GraphDef", dict(config=CONFIG.replace("model.pb", "net.yaml")),
             "not a binary GraphDef"),
        ]
        for what, kw, text in cases:
            with self.subTest(what):
                status, out = Check(**kw).run("--trials", "1")
                self.assertEqual(status, 4, out)
                self.assertIn(text, out)

    def test_usage(self):
        check = Check()
        with open(check.path("bad.bin"), "wb") as f:
            f.write(b"NPUX\0\0\0\2{}")
        cases = [
            ("no container", ["--config", check.path("net.yaml"), "--qxrun", FAKE]),
            ("not a container", check.argv()[:3] + [check.path("bad.bin"), "--qxrun", FAKE]),
            ("no configuration", ["--config", check.path("none.yaml")] + check.argv()[2:]),
            ("no program", check.argv()[:5] + [check.path("none")]),
            ("no trials", check.argv("--trials", "0")),
        ]
        for what, argv in cases:
            with self.subTest(what):
                p = subprocess.run(["/usr/bin/python3", NUMCHECK] + argv, capture_output=True, text=True)
                self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
                self.assertIn("numcheck", p.stderr)

    def test_command_line_run(self):
        check = Check(changes=[[2, 0, "add", 5.0]])
        env = dict(os.environ, FAKE_QXRUN_PLAN=check.path("plan.json"))
        p = subprocess.run(["/usr/bin/python3", NUMCHECK] + check.argv("--trials", "1"), capture_output=True,
                           text=True, env=env)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertIn("mismatch: output mm trial 0 index 0", p.stdout)


if __name__ == "__main__":
    unittest.main()
