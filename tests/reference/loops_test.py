"""Loops of several variables in the reference evaluator: every variable's
next value is read from the values of the pass before, all at once (a
swap swaps, a shift keeps the previous value), whatever the order of the
nodes. Values worked out by hand."""

import unittest

import numpy as np

import tfref
from graphs import F32, I32, G

FRAME = dict(frame_name="w/while_context", parallel_iterations=10)


def while_graph(variables, nexts, order="tf"):
    """A loop as tf.while_loop builds it: a counter i from 0 while i < n (n
    a model input entered as an invariant) and float variables started from
    the model inputs of the same names. nexts[v] is v's next value: the
    current value of a variable ("y"), or (op, a, b) of two current values.
    order: "tf" (TensorFlow's node order), "next" (the NextIterations in
    reverse), "merge" (the Enters and Merges in reverse)."""
    names = ["i"] + list(variables)
    head, merges, tail = [], [], []
    head.append(("zero", "Const", [], dict(dtype=I32, value=np.array(0, dtype=np.int32))))
    for v in names:
        merges.append(("w/Enter_" + v, "Enter", ["zero" if v == "i" else v], dict(is_constant=False, **FRAME)))
        merges.append(("w/Merge_" + v, "Merge", ["w/Enter_" + v, "w/Next_" + v], dict(N=2)))
    body = [("w/Enter_n", "Enter", ["n"], dict(is_constant=True, **FRAME)),
            ("w/Less", "Less", ["w/Merge_i", "w/Enter_n"], dict(T=I32)),
            ("w/LoopCond", "LoopCond", ["w/Less"], {})]
    for v in names:
        body.append(("w/Switch_" + v, "Switch", ["w/Merge_" + v, "w/LoopCond"], {}))
    for v in names:
        body.append(("w/Identity_" + v, "Identity", ["w/Switch_%s:1" % v], {}))
    body.append(("w/one", "Const", ["^w/Identity_i"], dict(dtype=I32, value=np.array(1, dtype=np.int32))))
    body.append(("w/add_i", "Add", ["w/Identity_i", "w/one"], dict(T=I32)))
    value = {"i": "w/add_i"}
    for v, nxt in nexts.items():
        if isinstance(nxt, str):
            value[v] = "w/Identity_" + nxt
        else:
            op, a, b = nxt
            body.append(("w/%s_%s" % (op, v), op, ["w/Identity_" + a, "w/Identity_" + b], dict(T=F32)))
            value[v] = "w/%s_%s" % (op, v)
    nexts_ = [("w/Next_" + v, "NextIteration", [value.get(v, "w/Identity_" + v)], {}) for v in names]
    if order == "next":
        nexts_.reverse()
    if order == "merge":
        pairs = [merges[k:k + 2] for k in range(0, len(merges), 2)]
        merges = [nd for pair in reversed(pairs) for nd in pair]
    for v in names:
        tail.append(("w/Exit_" + v, "Exit", ["w/Switch_" + v], {}))
    g = G()
    g.input("n", I32)
    for v in variables:
        g.input(v)
    for name, op, inputs, attrs in head + merges + body + nexts_ + tail:
        g.add(name, op, inputs, **attrs)
    return g.graph()


class SeveralVariables(unittest.TestCase):
    X = np.array([1.5, -2.0], dtype=np.float32)
    Y = np.array([0.25, 3.0], dtype=np.float32)
    Z = np.array([-1.0, 0.5], dtype=np.float32)

    def test_next_values_read_the_pass_before(self):
        x, y, z = self.X, self.Y, self.Z
        cases = [
            # (i + 1, y, x)
            ("swap", {"x": "y", "y": "x"}, {"x": x, "y": y}, [(x, y), (y, x), (x, y), (y, x)]),
            # (i + 1, x + y, x): y keeps x's previous value
            ("shift", {"x": ("Add", "x", "y"), "y": "x"}, {"x": x, "y": y},
             [(x, y), (x + y, x), (2 * x + y, x + y), (3 * x + 2 * y, 2 * x + y)]),
            # (i + 1, y, z, x)
            ("rotation", {"x": "y", "y": "z", "z": "x"}, {"x": x, "y": y, "z": z},
             [(x, y, z), (y, z, x), (z, x, y), (x, y, z)]),
            # (i + 1, x * x, x): y always the square root of x
            ("square and shift", {"x": ("Mul", "x", "x"), "y": "x"}, {"x": x, "y": y},
             [(x, y), (x ** 2, x), (x ** 4, x ** 2), (x ** 8, x ** 4)]),
            # (i + 1, x - y, y): y carried unchanged
            ("invariant variable", {"x": ("Sub", "x", "y")}, {"x": x, "y": y},
             [(x, y), (x - y, y), (x - 2 * y, y), (x - 3 * y, y)]),
        ]
        for name, nexts, start, want in cases:
            variables = list(start)
            for order in ("tf", "next", "merge"):
                graph = while_graph(variables, nexts, order)
                for n in range(4):
                    with self.subTest(case=name, order=order, passes=n):
                        feeds = dict(start, n=np.array(n, dtype=np.int32))
                        got = tfref.evaluate(graph, feeds, ["w/Exit_i"] + ["w/Exit_" + v for v in variables])
                        self.assertEqual(int(got[0]), n)
                        for v, g, w in zip(variables, got[1:], want[n]):
                            np.testing.assert_allclose(g, w, rtol=1e-6, err_msg=v)


if __name__ == "__main__":
    unittest.main()
