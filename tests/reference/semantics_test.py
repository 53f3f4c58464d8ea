"""TensorFlow semantics of the reference evaluator on small graphs, with
values worked out by hand."""

import math
import unittest

import numpy as np

import tfref
from graphs import BOOL, F32, I32, I64, I8, U8, G, Shape, Type, attr, tensor, tensor_pb2  # noqa: F401


def binary(op, a, b, dtype):
    g = G()
    g.const("a", np.array(a, dtype=dtype))
    g.const("b", np.array(b, dtype=dtype))
    g.add("out", op, ["a", "b"], T=Type(tfref_dt(dtype)))
    return g.run({}, ["out"])[0]


def unary(op, x, dtype, **attrs):
    g = G()
    g.const("x", np.array(x, dtype=dtype))
    g.add("out", op, ["x"], T=Type(tfref_dt(dtype)), **attrs)
    return g.run({}, ["out"])[0]


def tfref_dt(dtype):
    from graphs import DT_OF
    return DT_OF[np.dtype(dtype)]


class ElementTypes(unittest.TestCase):
    def test_binary_ops_keep_their_element_type(self):
        cases = [
            # integer arithmetic wraps in its width
            ("Add", [200], [100], np.uint8, [44]),
            ("Mul", [100], [2], np.int8, [-56]),
            ("Add", [2 ** 31 - 1], [1], np.int32, [-2 ** 31]),
            ("Sub", [-2 ** 63], [1], np.int64, [2 ** 63 - 1]),
            ("SquaredDifference", [3], [5], np.int32, [4]),
            ("Pow", [3, 2], [4, 31], np.int32, [81, -2 ** 31]),
            # integer Div truncates toward zero (C division)
            ("Div", [-7, 7, 7, -7], [2, -2, 2, -2], np.int32, [-3, -3, 3, 3]),
            # float32 arithmetic rounds to float32: 2^24 + 1 is 2^24
            ("Add", [16777216.0], [1.0], np.float32, [16777216.0]),
            ("RealDiv", [1.0], [3.0], np.float32, [np.float32(1) / np.float32(3)]),
            ("Div", [1.0, -1.0], [0.0, 0.0], np.float32, [np.inf, -np.inf]),
            # numpy broadcasting is TensorFlow's
            ("Add", [[1], [2]], [10, 20, 30], np.int32, [[11, 21, 31], [12, 22, 32]]),
            ("Less", [1, 2, 3], [2], np.int32, [True, False, False]),
            ("Equal", [1.0, 2.0], [[1.0], [2.0]], np.float32, [[True, False], [False, True]]),
        ]
        for op, a, b, dtype, want in cases:
            with self.subTest(op=op, dtype=np.dtype(dtype).name, a=a, b=b):
                got = binary(op, a, b, dtype)
                want = np.array(want, dtype=np.bool_ if op in ("Less", "Equal") else dtype)
                self.assertEqual(got.dtype, want.dtype)
                np.testing.assert_array_equal(got, want)

    def test_unary_ops(self):
        cases = [
            ("Neg", [-128, 5], np.int8, [-128, -5]),
            ("Square", [12], np.int8, [-112]),
            ("Relu", [-3, 0, 4], np.int32, [0, 0, 4]),
            ("Reciprocal", [1, 2, -1], np.int32, [1, 0, -1]),
            ("Reciprocal", [4.0], np.float32, [0.25]),
            ("Sqrt", [4.0, 2.25], np.float32, [2.0, 1.5]),
            ("Rsqrt", [4.0], np.float32, [0.5]),
            ("Log", [1.0, math.e], np.float32, [0.0, 1.0]),
            ("Sigmoid", [0.0, 100.0, -100.0], np.float32, [0.5, 1.0, 0.0]),
            ("Tanh", [0.0, 20.0], np.float32, [0.0, 1.0]),
            ("Softmax", [[0.0, math.log(3.0)], [5.0, 5.0]], np.float32, [[0.25, 0.75], [0.5, 0.5]]),
            # Softmax subtracts the row's maximum: no overflow for large logits
            ("Softmax", [[1000.0, 1000.0]], np.float32, [[0.5, 0.5]]),
        ]
        for op, x, dtype, want in cases:
            with self.subTest(op=op, x=x):
                got = unary(op, x, dtype)
                self.assertEqual(got.dtype, np.dtype(dtype))
                np.testing.assert_allclose(got, np.array(want, dtype=dtype), rtol=1e-6, atol=1e-7)

    def test_cast(self):
        cases = [
            # float to integer truncates toward zero; beyond the type it wraps
            ([-1.7, 2.9, 300.0], np.float32, I32, [-1, 2, 300]),
            ([300.0, -1.0], np.float32, U8, [44, 255]),
            ([0, 3, -1], np.int32, BOOL, [False, True, True]),
            ([True, False], np.bool_, F32, [1.0, 0.0]),
            ([2 ** 31], np.int64, I32, [-2 ** 31]),
        ]
        for x, src, dst, want in cases:
            with self.subTest(x=x, dst=int(dst)):
                g = G()
                g.const("x", np.array(x, dtype=src))
                g.add("out", "Cast", ["x"], SrcT=Type(tfref_dt(src)), DstT=dst)
                got = g.run({}, ["out"])[0]
                np.testing.assert_array_equal(got, np.array(want, dtype=tfref.NP_TYPES[int(dst)]))
                self.assertEqual(got.dtype, np.dtype(tfref.NP_TYPES[int(dst)]))

    def test_integer_faults_are_refused(self):
        for op, a, b in (("Div", [1], [0]), ("Pow", [2], [-1])):
            with self.subTest(op=op):
                with self.assertRaisesRegex(tfref.RefError, op):
                    binary(op, a, b, np.int32)

    def test_mean_of_integers_truncates_and_sums_wrap(self):
        g = G()
        g.const("x", np.array([[1, 2, 4], [-1, -2, -4]], dtype=np.int32))
        g.const("ax", np.array(1, dtype=np.int32))
        g.const("ax2", np.array([-1, 0], dtype=np.int32))
        g.const("big", np.array([2 ** 31 - 1, 1], dtype=np.int32))
        g.add("mean", "Mean", ["x", "ax"], T=I32, keep_dims=True)
        g.add("sum", "Sum", ["x", "ax2"], T=I32)
        g.add("prod", "Prod", ["x", "ax"], T=I32)
        g.const("ax0", np.array([0], dtype=np.int32))
        g.add("wrap", "Sum", ["big", "ax0"], T=I32)
        mean, total, prod, wrap = g.run({}, ["mean", "sum", "prod", "wrap"])
        np.testing.assert_array_equal(mean, [[2], [-2]])
        self.assertEqual(total.shape, ())
        self.assertEqual(int(total), 0)
        np.testing.assert_array_equal(prod, [8, -8])
        self.assertEqual(int(wrap), -2 ** 31)


    def test_float_reductions_in_float32_arithmetic(self):
        # One float32 accumulator per result, element by element: overflow
        # gives inf, inf * 0 NaN; the order is row-major over the reduced
        # axes (1e8 + 1 + 1 ... loses every 1 one by one; a pairwise sum would
        # keep some). Half data is reduced the same way, rounded once.
        F16 = Type(tfref.DT_HALF)
        ones = [1e8] + [1.0] * 16
        cases = [
            ("Prod", [1e20, 1e20, 0.0], F32, [0], np.nan),
            ("Prod", [3e38, 3e38, 3e38], F32, [0], np.inf),
            ("Mean", [3e38, 3e38, 3e38], F32, [0], np.inf),
            ("Mean", [1e20, 1e20, 0.0], F32, [0], np.float32(np.float32(2e20) / np.float32(3))),
            ("Sum", [3e38, 3e38, -3e38], F32, [0], np.inf),
            ("Sum", ones, F32, [0], 1e8),
            ("Mean", [300.0, 300.0], F16, [0], 300.0),
            ("Sum", [60000.0, 60000.0], F16, [0], np.inf),
        ]
        for op, x, t, axes, want in cases:
            with self.subTest(op=op, x=x[:3]):
                g = G()
                g.const("x", np.array(x, dtype=tfref.NP_TYPES[int(t)]))
                g.const("ax", np.array(axes, dtype=np.int32))
                g.add("out", op, ["x", "ax"], T=t, keep_dims=False)
                got = g.run({}, ["out"])[0]
                self.assertEqual(got.dtype, np.dtype(tfref.NP_TYPES[int(t)]))
                np.testing.assert_array_equal(got, np.array(want, dtype=got.dtype))

    def test_float32_matmul_in_float32_arithmetic(self):
        # One float32 accumulator per element, taking the products in the
        # order of the shared axis (transposed operands too), every product
        # and sum rounded: 1e20 * 1e20 is inf and inf - inf NaN; 1e8 + 1 is
        # 1e8. Half and double products are summed in double and rounded
        # once, as before.
        F16, F64 = Type(tfref.DT_HALF), Type(tfref.DT_DOUBLE)
        big = [[65504.0, 1.0, -65504.0]], [[65504.0], [1.0], [65504.0]]
        cases = [
            ([[1e20, -1e20]], [[1e20], [1e20]], F32, {}, [[np.nan]]),
            ([[1e8, 1.0, -1e8]], [[1.0], [1.0], [1.0]], F32, {}, [[0.0]]),
            ([[1e8, -1e8, 1.0]], [[1.0], [1.0], [1.0]], F32, {}, [[1.0]]),
            ([[1e8], [1.0], [-1e8]], [[1.0, 1.0, 1.0]], F32, dict(transpose_a=True, transpose_b=True), [[0.0]]),
            ([[3e38, 3e38, -3e38]], [[1.0], [1.0], [1.0]], F32, {}, [[np.inf]]),
            ([[1e8, 1.0, -1e8]], [[1.0], [1.0], [1.0]], F64, {}, [[1.0]]),
            (big[0], big[1], F16, {}, [[1.0]]),
        ]
        for a, b, t, attrs, want in cases:
            with self.subTest(a=a, t=int(t), **attrs):
                dtype = tfref.NP_TYPES[int(t)]
                g = G()
                g.const("a", np.array(a, dtype=dtype))
                g.const("b", np.array(b, dtype=dtype))
                g.add("out", "MatMul", ["a", "b"], T=t, **attrs)
                got = g.run({}, ["out"])[0]
                self.assertEqual(got.dtype, np.dtype(dtype))
                np.testing.assert_array_equal(got, np.array(want, dtype=dtype))


class Ranges(unittest.TestCase):
    def run_range(self, start, limit, delta, dtype):
        g = G()
        for name, v in (("s", start), ("l", limit), ("d", delta)):
            g.const(name, np.array(v, dtype=dtype))
        g.add("r", "Range", ["s", "l", "d"], Tidx=Type(tfref_dt(dtype)))
        return g.run({}, ["r"])[0]

    def test_values(self):
        cases = [
            (0.5, 2.5, 1.0, np.float32, [0.5, 1.5]),
            (0.0, 1.0, 0.3, np.float32, [0.0, 0.3, 0.6, np.float32(np.float32(0.3) + np.float32(0.3)) + np.float32(0.3)]),
            (0, 10, 3, np.int32, [0, 3, 6, 9]),
            (5, 1, -2, np.int32, [5, 3]),
            (3, 3, 1, np.int32, []),
            (-2 ** 63, 2 ** 63 - 1, 2 ** 62, np.int64, [-2 ** 63, -2 ** 62, 0, 2 ** 62]),
        ]
        for start, limit, delta, dtype, want in cases:
            with self.subTest(start=start, limit=limit, delta=delta):
                got = self.run_range(start, limit, delta, dtype)
                self.assertEqual(got.dtype, np.dtype(dtype))
                np.testing.assert_array_equal(got, np.array(want, dtype=dtype))

    def test_ranges_that_go_nowhere_are_refused(self):
        for start, limit, delta in ((0, 5, 0), (5, 0, 1), (0, 5, -1)):
            with self.subTest(start=start, limit=limit, delta=delta):
                with self.assertRaises(tfref.RefError):
                    self.run_range(start, limit, delta, np.int32)


def conv(x, f, strides, padding, data_format="NHWC", **extra):
    g = G()
    g.const("x", np.asarray(x, dtype=np.float32))
    g.const("f", np.asarray(f, dtype=np.float32))
    g.add("y", "Conv2D", ["x", "f"], T=F32, strides=strides, padding=padding, data_format=data_format, **extra)
    return g.run({}, ["y"])[0]


def maxpool(x, k, s, padding, data_format="NHWC"):
    g = G()
    g.const("x", np.asarray(x, dtype=np.float32))
    g.add("y", "MaxPool", ["x"], T=F32, ksize=k, strides=s, padding=padding, data_format=data_format)
    return g.run({}, ["y"])[0]


def square(n):
    return np.arange(1, n * n + 1, dtype=np.float32).reshape(1, n, n, 1)


class Convolution(unittest.TestCase):
    def test_padding(self):
        ones = lambda k: np.ones((k, k, 1, 1), dtype=np.float32)  # noqa: E731
        cases = [
            # SAME, stride 1, kernel 2: the one row and column of padding
            # go after the input
            ("SAME 4x4 k2 s1", square(4), ones(2), [1, 1, 1, 1], "SAME",
             [[14, 18, 22, 12], [30, 34, 38, 20], [46, 50, 54, 28], [27, 29, 31, 16]]),
            # SAME, stride 2, kernel 3 on 4: one padding row after, none before
            ("SAME 4x4 k3 s2", square(4), ones(3), [1, 2, 2, 1], "SAME", [[54, 45], [72, 54]]),
            # SAME, stride 2, kernel 3 on 5: one before and one after
            ("SAME 5x5 k3 s2", square(5), ones(3), [1, 2, 2, 1], "SAME",
             [[16, 33, 28], [69, 117, 87], [76, 123, 88]]),
            ("VALID 4x4 k2 s2", square(4), ones(2), [1, 2, 2, 1], "VALID", [[14, 22], [46, 54]]),
            ("VALID 5x5 k3 s2", square(5), ones(3), [1, 2, 2, 1], "VALID", [[63, 81], [153, 171]]),
        ]
        for what, x, f, strides, padding, want in cases:
            with self.subTest(what):
                got = conv(x, f, strides, padding)
                np.testing.assert_array_equal(got[0, :, :, 0], np.array(want, dtype=np.float32))

    def test_nchw(self):
        x = np.array([[[[1, 2], [3, 4]], [[10, 20], [30, 40]]]], dtype=np.float32)  # N, C, H, W
        f = np.array([1.0, 0.5], dtype=np.float32).reshape(1, 1, 2, 1)
        got = conv(x, f, [1, 1, 1, 1], "VALID", "NCHW")
        np.testing.assert_array_equal(got, [[[[6, 12], [18, 24]]]])
        # The same convolution in both layouts, with strides on H and W only.
        rng = np.random.default_rng(3)
        xn = rng.standard_normal((2, 5, 6, 3)).astype(np.float32)
        fn = rng.standard_normal((3, 2, 3, 4)).astype(np.float32)
        nhwc = conv(xn, fn, [1, 2, 1, 1], "SAME")
        nchw = conv(xn.transpose(0, 3, 1, 2), fn, [1, 1, 2, 1], "SAME", "NCHW")
        np.testing.assert_array_equal(nchw, nhwc.transpose(0, 3, 1, 2))

    def test_dilations_and_explicit_padding(self):
        x = square(5)
        f = np.ones((2, 2, 1, 1), dtype=np.float32)
        got = conv(x, f, [1, 1, 1, 1], "VALID", dilations=[1, 2, 2, 1])
        self.assertEqual(got.shape, (1, 3, 3, 1))
        self.assertEqual(got[0, 0, 0, 0], 1 + 3 + 11 + 13)
        got = conv(square(2), f, [1, 1, 1, 1], "EXPLICIT", explicit_paddings=[0, 0, 1, 0, 0, 1, 0, 0])
        # One row of padding above, one column on the right.
        np.testing.assert_array_equal(got[0, :, :, 0], [[1 + 2, 2], [1 + 2 + 3 + 4, 2 + 4]])

    def test_maxpool_ignores_padding(self):
        x = -square(3)
        got = maxpool(x, [1, 2, 2, 1], [1, 2, 2, 1], "SAME")
        np.testing.assert_array_equal(got[0, :, :, 0], [[-1, -3], [-7, -9]])
        nchw = maxpool(x.transpose(0, 3, 1, 2), [1, 1, 2, 2], [1, 1, 2, 2], "SAME", "NCHW")
        np.testing.assert_array_equal(nchw, got.transpose(0, 3, 1, 2))
        with self.assertRaisesRegex(tfref.RefError, "ksize"):
            maxpool(x, [1, 1, 1, 2], [1, 1, 1, 1], "VALID")

    def test_bias_add_and_matmul(self):
        g = G()
        g.const("x", np.zeros((1, 2, 1, 2), dtype=np.float32))
        g.const("b", np.array([1.0, 10.0], dtype=np.float32))
        g.add("nchw", "BiasAdd", ["x", "b"], T=F32, data_format="NCHW")
        g.add("nhwc", "BiasAdd", ["x", "b"], T=F32)
        g.const("a", np.array([[1, 2, 3], [4, 5, 6]], dtype=np.float32))
        g.add("mm", "MatMul", ["a", "a"], T=F32, transpose_b=True)
        g.add("mt", "MatMul", ["a", "a"], T=F32, transpose_a=True)
        nchw, nhwc, mm, mt = g.run({}, ["nchw", "nhwc", "mm", "mt"])
        np.testing.assert_array_equal(nchw[0, :, 0, :], [[1, 1], [10, 10]])
        np.testing.assert_array_equal(nhwc[0, :, 0, :], [[1, 10], [1, 10]])
        np.testing.assert_array_equal(mm, [[14, 32], [32, 77]])
        self.assertEqual(mt.shape, (3, 3))
        self.assertEqual(mt[2, 2], 9 + 36)


class Layout(unittest.TestCase):
    def test_shape_ops(self):
        g = G()
        x = np.arange(6, dtype=np.float32).reshape(2, 3)
        g.const("x", x)
        for name, v in (("m1", [-1, 2]), ("perm", [1, 0]), ("dims", [2, 2]), ("pads", [[1, 0], [0, 2]]),
                        ("begin", [1, 0]), ("size", [-1, 2]), ("ax", -1), ("ax0", 0), ("idx", [[1, 0]])):
            g.const(name, np.array(v, dtype=np.int32))
        g.const("seven", np.array(7.0, dtype=np.float32))
        g.add("reshape", "Reshape", ["x", "m1"], T=F32)
        g.add("expand", "ExpandDims", ["x", "ax"], T=F32)
        g.add("squeeze", "Squeeze", ["expand"], T=F32)
        g.add("squeeze1", "Squeeze", ["expand"], T=F32, squeeze_dims=[-1])
        g.add("transpose", "Transpose", ["x", "perm"], T=F32)
        g.add("shape", "Shape", ["x"], T=F32)
        g.add("rank", "Rank", ["x"], T=F32)
        g.add("fill", "Fill", ["dims", "seven"], T=F32)
        g.add("pad", "Pad", ["x", "pads"], T=F32)
        g.add("slice", "Slice", ["x", "begin", "size"], T=F32)
        g.add("concat", "Concat", ["ax", "x", "x"], T=F32, N=2)
        g.add("concat2", "ConcatV2", ["x", "x", "ax0"], T=F32, N=2)
        g.add("split", "Split", ["ax", "concat"], T=F32, num_split=3)
        g.add("unpack", "Unpack", ["x"], T=F32, num=3, axis=-1)
        g.add("pack", "Pack", ["x", "x"], T=F32, N=2, axis=-1)
        g.add("gather", "Gather", ["x", "idx"], Tparams=F32, Tindices=I32)
        got = dict(zip(
            ["reshape", "expand", "squeeze", "squeeze1", "transpose", "shape", "rank", "fill", "pad", "slice",
             "concat", "concat2", "split:2", "unpack:1", "pack", "gather"],
            g.run({}, ["reshape", "expand", "squeeze", "squeeze1", "transpose", "shape", "rank", "fill", "pad",
                       "slice", "concat", "concat2", "split:2", "unpack:1", "pack", "gather"])))
        want = {
            "reshape": [[0, 1], [2, 3], [4, 5]],
            "expand": [[[0], [1], [2]], [[3], [4], [5]]],
            "squeeze": [[0, 1, 2], [3, 4, 5]],
            "squeeze1": [[0, 1, 2], [3, 4, 5]],
            "transpose": [[0, 3], [1, 4], [2, 5]],
            "shape": np.array([2, 3], dtype=np.int32),
            "rank": np.array(2, dtype=np.int32),
            "fill": [[7, 7], [7, 7]],
            "pad": [[0, 0, 0, 0, 0], [0, 1, 2, 0, 0], [3, 4, 5, 0, 0]],
            "slice": [[3, 4]],
            "concat": [[0, 1, 2, 0, 1, 2], [3, 4, 5, 3, 4, 5]],
            "concat2": [[0, 1, 2], [3, 4, 5], [0, 1, 2], [3, 4, 5]],
            "split:2": [[1, 2], [4, 5]],
            "unpack:1": [1, 4],
            "pack": [[[0, 0], [1, 1], [2, 2]], [[3, 3], [4, 4], [5, 5]]],
            "gather": [[[3, 4, 5], [0, 1, 2]]],
        }
        for name, w in want.items():
            with self.subTest(name):
                w = np.asarray(w, dtype=getattr(w, "dtype", np.float32))
                self.assertEqual(got[name].dtype, w.dtype)
                np.testing.assert_array_equal(got[name], w)

    def test_bad_shapes_are_refused(self):
        cases = [
            ("Reshape", lambda g: g.const("s", np.array([4, -1], dtype=np.int32)), ["x", "s"], {}),
            ("Squeeze", None, ["x"], {"squeeze_dims": [0]}),
            ("Split", lambda g: g.const("s", np.array(1, dtype=np.int32)), ["s", "x"], {"num_split": 2}),
            ("Gather", lambda g: g.const("s", np.array([2], dtype=np.int32)), ["x", "s"], {}),
            ("Transpose", lambda g: g.const("s", np.array([0, 0], dtype=np.int32)), ["x", "s"], {}),
        ]
        for op, extra, inputs, attrs in cases:
            with self.subTest(op):
                g = G()
                g.const("x", np.zeros((2, 3), dtype=np.float32))
                if extra:
                    extra(g)
                g.add("y", op, inputs, T=F32, **attrs)
                with self.assertRaisesRegex(tfref.RefError, op):
                    g.run({}, ["y"])


class StridedSlice(unittest.TestCase):
    X = np.arange(24, dtype=np.int32).reshape(2, 3, 4)

    def slice(self, begin, end, strides, **masks):
        g = G()
        g.const("x", self.X)
        for name, v in (("b", begin), ("e", end), ("s", strides)):
            g.const(name, np.array(v, dtype=np.int32))
        g.add("y", "StridedSlice", ["x", "b", "e", "s"], T=I32, Index=I32, **masks)
        return g.run({}, ["y"])[0]

    def test_masks(self):
        cases = [
            ("x[1, :, ::-2]", [1, 0, 0], [2, 0, 0], [1, 1, -2],
             dict(shrink_axis_mask=1, begin_mask=6, end_mask=6), [[15, 13], [19, 17], [23, 21]]),
            ("x[..., 1]", [0, 1], [0, 2], [1, 1], dict(ellipsis_mask=1, shrink_axis_mask=2),
             [[1, 5, 9], [13, 17, 21]]),
            ("x[1, ..., 2]", [1, 0, 2], [2, 0, 3], [1, 1, 1], dict(ellipsis_mask=2, shrink_axis_mask=5),
             [14, 18, 22]),
            ("x[:, newaxis, 0:2, 3]", [0, 0, 0, 3], [0, 0, 2, 4], [1, 1, 1, 1],
             dict(begin_mask=1, end_mask=1, new_axis_mask=2, shrink_axis_mask=8), [[[3, 7]], [[15, 19]]]),
            ("x[..., newaxis] shape", [0, 0], [0, 0], [1, 1], dict(ellipsis_mask=1, new_axis_mask=2),
             self.X.reshape(2, 3, 4, 1)),
            ("x[-1:]", [-1], [0], [1], dict(end_mask=1), self.X[1:]),
            ("x[0, 10:-10:-1, 0]", [0, 10, 0], [1, -10, 1], [1, -1, 1], dict(shrink_axis_mask=5), [8, 4, 0]),
            ("x[0, 1:1]", [0, 1], [1, 1], [1, 1], dict(shrink_axis_mask=1), np.zeros((0, 4), dtype=np.int32)),
            ("x[0, 0, 1:100:2]", [0, 0, 1], [1, 1, 100], [1, 1, 2], dict(shrink_axis_mask=3), [1, 3]),
            ("x[1, -1, -3::-2]", [1, -1, -3], [2, 0, 0], [1, 1, -2], dict(shrink_axis_mask=3, end_mask=4),
             [21]),
            ("x[:, 2:0:-1, :] with masks", [0, 2, 0], [0, 0, 0], [1, -1, 1], dict(begin_mask=5, end_mask=5),
             [[[8, 9, 10, 11], [4, 5, 6, 7]], [[20, 21, 22, 23], [16, 17, 18, 19]]]),
        ]
        for what, b, e, s, masks, want in cases:
            with self.subTest(what):
                got = self.slice(b, e, s, **masks)
                want = np.asarray(want, dtype=np.int32)
                self.assertEqual(got.shape, want.shape)
                np.testing.assert_array_equal(got, want)

    def test_refused(self):
        cases = [
            ("index beyond the dimension", [2], [3], [1], dict(shrink_axis_mask=1)),
            ("stride 0", [0], [1], [0], {}),
            ("two ellipses", [0, 0], [0, 0], [1, 1], dict(ellipsis_mask=3)),
            ("more indices than dimensions", [0, 0, 0, 0], [1, 1, 1, 1], [1, 1, 1, 1], {}),
        ]
        for what, b, e, s, masks in cases:
            with self.subTest(what):
                with self.assertRaises(tfref.RefError):
                    self.slice(b, e, s, **masks)


def cond_graph():
    """out = Merge(f(Switch:0), t(Switch:1)); f reshapes x to 7 elements,
    which fails whenever it runs; t negates."""
    g = G()
    g.input("x")
    g.input("p", BOOL)
    g.const("seven", np.array([7], dtype=np.int32))
    g.add("sw", "Switch", ["x", "p"], T=F32)
    g.add("f", "Reshape", ["sw", "seven"], T=F32)
    g.add("t", "Neg", ["sw:1"], T=F32)
    g.add("m", "Merge", ["f", "t"], T=F32, N=2)
    return g


class Conditionals(unittest.TestCase):
    X = np.array([1.0, -2.0], dtype=np.float32)

    def test_the_untaken_branch_is_dead_and_never_computed(self):
        g = cond_graph().graph()
        m, index, f, t = tfref.evaluate(g, {"x": self.X, "p": np.array(True)}, ["m", "m:1", "f", "t"])
        np.testing.assert_array_equal(m, [-1.0, 2.0])
        self.assertEqual(int(index), 1)
        self.assertIs(f, tfref.DEAD)
        np.testing.assert_array_equal(t, [-1.0, 2.0])
        # Taking port 0 runs the Reshape, which TensorFlow refuses.
        with self.assertRaisesRegex(tfref.RefError, "Reshape f"):
            tfref.evaluate(g, {"x": self.X, "p": np.array(False)}, ["m"])

    def test_predicate_of_more_elements_is_read_at_its_first(self):
        g = cond_graph()
        g.add("p2", "Placeholder", dtype=BOOL)
        g.g.node[3].input[1] = "p2"  # sw reads p2
        got = tfref.evaluate(g.graph(), {"x": self.X, "p": np.array(False), "p2": np.array([True, False])}, ["m"])
        np.testing.assert_array_equal(got[0], [-1.0, 2.0])

    def test_merge_of_two_dead_inputs_is_dead(self):
        g = cond_graph()
        g.add("q", "Placeholder", dtype=BOOL)
        g.add("outer", "Switch", ["x", "q"], T=F32)
        g.g.node[3].input[0] = "outer:1"  # sw reads the outer Switch's port 1
        graph = g.graph()
        m, = tfref.evaluate(graph, {"x": self.X, "p": np.array(True), "q": np.array(False)}, ["m"])
        self.assertIs(m, tfref.DEAD)
        m, = tfref.evaluate(graph, {"x": self.X, "p": np.array(True), "q": np.array(True)}, ["m"])
        np.testing.assert_array_equal(m, [-1.0, 2.0])


def two_value_merge(first_ready):
    """A Merge of Neg(x) and of a value no Switch keeps apart from it: a
    constant (ready before anything runs) or Relu(x) after the conditional
    of cond_graph's shape (its port 1 branch)."""
    g = G()
    g.input("x")
    g.input("p", BOOL)
    g.const("c", np.array([3.0, 4.0], dtype=np.float32))
    g.add("sw", "Switch", ["x", "p"], T=F32)
    g.add("t", "Neg", ["sw:1"], T=F32)
    g.add("r", "Relu", ["x"], T=F32)
    g.add("m", "Merge", ["c" if first_ready else "t", "t" if first_ready else "r"], T=F32, N=2)
    return g


class TwoValuesAtAMerge(unittest.TestCase):
    def test_a_merge_that_gets_two_values_is_reported_whichever_comes_first(self):
        """TensorFlow's Merge passes on whichever value comes first: the
        model has no one value, whatever order the inputs come in."""
        for first_ready in (True, False):
            with self.subTest(first_ready=first_ready):
                graph = two_value_merge(first_ready).graph()
                with self.assertRaisesRegex(tfref.TwoValuesAtMerge, "Merge m gets a value on input 0 and on input 1 "):
                    tfref.evaluate(graph, {"x": np.ones(2, np.float32), "p": np.array(True)}, ["m"])
                # Where the branch is not taken the Merge gets one value.
                m, = tfref.evaluate(graph, {"x": np.ones(2, np.float32), "p": np.array(False)}, ["m"])
                np.testing.assert_array_equal(m, [3.0, 4.0] if first_ready else [1.0, 1.0])


def loop_graph():
    """i = 0; acc = x; while i < n: ta[i] = acc; acc *= 2; i += 1.
    Outputs: acc (exit), the array gathered after the loop, its size."""
    g = G()
    g.input("x")
    g.input("n", I32)
    g.const("zero", np.array(0, dtype=np.int32))
    g.const("one", np.array(1, dtype=np.int32))
    g.const("two", np.array(2.0, dtype=np.float32))
    g.const("size", np.array(3, dtype=np.int32))
    g.const("all", np.array([0, 1, 2], dtype=np.int32))
    g.add("ta", "TensorArrayV3", ["size"], dtype=F32, element_shape=Shape([2]), clear_after_read=True,
          dynamic_size=False)
    frame = dict(frame_name="loop", parallel_iterations=10)
    for name, src, const in (("e_i", "zero", False), ("e_acc", "x", False), ("e_flow", "ta:1", False),
                             ("e_n", "n", True), ("e_ta", "ta", True), ("e_one", "one", True),
                             ("e_two", "two", True)):
        g.add(name, "Enter", [src], is_constant=const, **frame)
    for v in ("i", "acc", "flow"):
        g.add("m_" + v, "Merge", ["e_" + v, "next_" + v], N=2)
    g.add("less", "Less", ["m_i", "e_n"], T=I32)
    g.add("cond", "LoopCond", ["less"])
    for v in ("i", "acc", "flow"):
        g.add("sw_" + v, "Switch", ["m_" + v, "cond"])
        g.add("id_" + v, "Identity", ["sw_%s:1" % v])
        g.add("exit_" + v, "Exit", ["sw_" + v])
    g.add("write", "TensorArrayWriteV3", ["e_ta", "id_i", "id_acc", "id_flow"], T=F32)
    g.add("add", "Add", ["id_i", "e_one"], T=I32)
    g.add("mul", "Mul", ["id_acc", "e_two"], T=F32)
    g.add("next_i", "NextIteration", ["add"])
    g.add("next_acc", "NextIteration", ["mul"])
    g.add("next_flow", "NextIteration", ["write"])
    g.add("gather", "TensorArrayGatherV3", ["ta", "all", "exit_flow"], dtype=F32, element_shape=Shape([2]))
    g.add("count", "TensorArraySizeV3", ["ta", "exit_flow"])
    return g


class Loops(unittest.TestCase):
    def test_zero_to_three_iterations(self):
        graph = loop_graph().graph()
        x = np.array([1.5, -3.0], dtype=np.float32)
        for n in range(4):
            with self.subTest(iterations=n):
                acc, rows, count, i = tfref.evaluate(graph, {"x": x, "n": np.array(n, dtype=np.int32)},
                                                     ["exit_acc", "gather", "count", "exit_i"])
                np.testing.assert_array_equal(acc, x * 2 ** n)
                want = np.zeros((3, 2), dtype=np.float32)
                for k in range(n):
                    want[k] = x * 2 ** k
                np.testing.assert_array_equal(rows, want)
                self.assertEqual(int(count), 3)
                self.assertEqual(int(i), n)

    def test_a_fourth_iteration_overruns_the_array(self):
        graph = loop_graph().graph()
        with self.assertRaisesRegex(tfref.RefError, "outside its size 3"):
            tfref.evaluate(graph, {"x": np.zeros(2, np.float32), "n": np.array(4, dtype=np.int32)}, ["gather"])

    def test_a_loop_in_an_untaken_branch(self):
        """The loop's Enter is dead: its Merge, its Exit and all after are dead
        and the loop never runs; the join takes the other branch."""
        g = loop_graph()
        g.add("p", "Placeholder", dtype=BOOL)
        g.add("sw_x", "Switch", ["x", "p"], T=F32)
        for nd in g.g.node:
            if nd.name == "e_acc":
                nd.input[0] = "sw_x"  # the loop runs in port 0's branch
        g.add("neg", "Neg", ["sw_x:1"], T=F32)
        g.add("join", "Merge", ["exit_acc", "neg"], N=2)
        graph = g.graph()
        x = np.array([1.0, 2.0], dtype=np.float32)
        n = np.array(2, dtype=np.int32)
        join, acc = tfref.evaluate(graph, {"x": x, "n": n, "p": np.array(True)}, ["join", "exit_acc"])
        np.testing.assert_array_equal(join, -x)
        self.assertIs(acc, tfref.DEAD)
        join, = tfref.evaluate(graph, {"x": x, "n": n, "p": np.array(False)}, ["join"])
        np.testing.assert_array_equal(join, 4 * x)

    def test_a_loop_that_never_ends_is_reported(self):
        g = G()
        g.input("x")
        g.const("yes", np.array(True))
        g.add("e", "Enter", ["x"], frame_name="f")
        g.add("e_yes", "Enter", ["yes"], frame_name="f", is_constant=True)
        g.add("m", "Merge", ["e", "next"], N=2)
        g.add("c", "LoopCond", ["e_yes"])
        g.add("sw", "Switch", ["m", "c"])
        g.add("id", "Identity", ["sw:1"])
        g.add("next", "NextIteration", ["id"])
        g.add("exit", "Exit", ["sw"])
        old = tfref.Evaluation.MAX_FIRINGS
        tfref.Evaluation.MAX_FIRINGS = 5000
        try:
            with self.assertRaisesRegex(tfref.RefError, "does not end"):
                g.run({"x": np.zeros(1, np.float32)}, ["exit"])
        finally:
            tfref.Evaluation.MAX_FIRINGS = old


def counting_loop(g, p, init, limit, body, anchor=None):
    """for i in range(limit): acc = body(acc), in frame p; constants inside the
    frame hang on a control edge from its counter, as TensorFlow builds them;
    `anchor` does the same for the counter's start in an enclosing frame.
    Returns the Exit of acc."""
    g.add(p + "zero", "Const", ["^" + anchor] if anchor else [], dtype=I32, value=np.array(0, dtype=np.int32))
    g.add(p + "e_i", "Enter", [p + "zero"], frame_name=p)
    g.add(p + "e_acc", "Enter", [init], frame_name=p)
    g.add(p + "e_n", "Enter", [limit], frame_name=p, is_constant=True)
    for v in ("i", "acc"):
        g.add(p + "m_" + v, "Merge", [p + "e_" + v, p + "next_" + v], N=2)
    g.add(p + "less", "Less", [p + "m_i", p + "e_n"], T=I32)
    g.add(p + "cond", "LoopCond", [p + "less"])
    for v in ("i", "acc"):
        g.add(p + "sw_" + v, "Switch", [p + "m_" + v, p + "cond"])
        g.add(p + "id_" + v, "Identity", ["%ssw_%s:1" % (p, v)])
    g.add(p + "one", "Const", ["^" + p + "id_i"], dtype=I32, value=np.array(1, dtype=np.int32))
    g.add(p + "add", "Add", [p + "id_i", p + "one"], T=I32)
    g.add(p + "next_i", "NextIteration", [p + "add"])
    g.add(p + "next_acc", "NextIteration", [body(p + "id_acc", p + "id_i")])
    return g.add(p + "exit_acc", "Exit", [p + "sw_acc"])


class NestedLoops(unittest.TestCase):
    def test_a_loop_in_a_loop(self):
        """acc = x; for i in range(n): for j in range(3): acc = acc * 2 + 1"""
        g = G()
        g.input("x")
        g.input("n", I32)

        def outer_body(acc, i):
            g.add("o/three", "Const", ["^" + i], dtype=I32, value=np.array(3, dtype=np.int32))

            def inner_body(a, j):
                g.add("i/b/two", "Const", ["^" + j], dtype=F32, value=np.array(2.0, dtype=np.float32))
                g.add("i/b/one", "Const", ["^" + j], dtype=F32, value=np.array(1.0, dtype=np.float32))
                g.add("i/b/mul", "Mul", [a, "i/b/two"], T=F32)
                return g.add("i/b/add", "Add", ["i/b/mul", "i/b/one"], T=F32)
            return counting_loop(g, "i/", acc, "o/three", inner_body, anchor=i)
        counting_loop(g, "o/", "x", "n", outer_body)
        graph = g.graph()
        x = np.array([0.0, -1.0, 0.5], dtype=np.float32)
        for n in range(3):
            with self.subTest(outer_iterations=n):
                want = x.copy()
                for _ in range(3 * n):
                    want = want * 2 + 1
                got, = tfref.evaluate(graph, {"x": x, "n": np.array(n, dtype=np.int32)}, ["o/exit_acc"])
                np.testing.assert_array_equal(got, want)


class TensorArrays(unittest.TestCase):
    def graph(self, element_shape=Shape([2]), clear=True, ops=()):
        g = G()
        g.const("size", np.array(3, dtype=np.int32))
        g.const("rows", np.array([[1, 2], [3, 4], [5, 6]], dtype=np.float32))
        g.const("where", np.array([2, 0, 1], dtype=np.int32))
        g.const("i0", np.array(0, dtype=np.int32))
        g.add("ta", "TensorArrayV3", ["size"], dtype=F32, element_shape=element_shape, clear_after_read=clear)
        g.add("scatter", "TensorArrayScatterV3", ["ta", "where", "rows", "ta:1"], T=F32)
        g.add("read", "TensorArrayReadV3", ["ta", "i0", "scatter"], dtype=F32)
        for name, op, inputs in ops:
            g.add(name, op, inputs, dtype=F32, T=F32)
        return g

    def test_scatter_read_size(self):
        g = self.graph(ops=[("size_of", "TensorArraySizeV3", ["ta", "scatter"])])
        read, size = g.run({}, ["read", "size_of"])
        np.testing.assert_array_equal(read, [3, 4])
        self.assertEqual(int(size), 3)

    def test_faults(self):
        cases = [
            ("read twice", True, [("again", "TensorArrayReadV3", ["ta", "i0", "read"])], "again", "read twice"),
            ("write twice", True, [("w", "TensorArrayWriteV3", ["ta", "i0", "read", "scatter"])], "w",
             "written twice"),
        ]
        for what, clear, ops, fetch, text in cases:
            with self.subTest(what):
                with self.assertRaisesRegex(tfref.RefError, text):
                    self.graph(clear=clear, ops=ops).run({}, [fetch])
        # Without clear_after_read an element reads any number of times.
        g = self.graph(clear=False, ops=[("again", "TensorArrayReadV3", ["ta", "i0", "read"])])
        np.testing.assert_array_equal(g.run({}, ["again"])[0], [3, 4])

    def test_elements_never_written(self):
        g = G()
        g.const("size", np.array(2, dtype=np.int32))
        g.const("i1", np.array(1, dtype=np.int32))
        for name, shape in (("known", Shape([2, 1])), ("unknown", Shape([None]))):
            g.add(name, "TensorArrayV3", ["size"], dtype=F32, element_shape=shape)
            g.add(name + "_read", "TensorArrayReadV3", [name, "i1", name + ":1"], dtype=F32)
        np.testing.assert_array_equal(g.run({}, ["known_read"])[0], [[0], [0]])
        with self.assertRaisesRegex(tfref.RefError, "never written"):
            g.run({}, ["unknown_read"])


class Tensors(unittest.TestCase):
    def test_typed_value_lists(self):
        def tp(dtype, dims, **vals):
            t = tensor_pb2.TensorProto(dtype=dtype, **vals)
            for d in dims:
                t.tensor_shape.dim.add(size=d)
            return t
        cases = [
            ("the last value fills the rest", tp(1, [4], float_val=[1.5, 2.0]), [1.5, 2.0, 2.0, 2.0], np.float32),
            ("no value is zeros", tp(3, [2], ), [0, 0], np.int32),
            ("negative int_val", tp(3, [2], int_val=[-1, -2 ** 31]), [-1, -2 ** 31], np.int32),
            ("int8 from int_val", tp(6, [1], int_val=[-56]), [-56], np.int8),
            ("int64_val", tp(9, [], int64_val=[2 ** 40]), 2 ** 40, np.int64),
            ("bool_val", tp(10, [2], bool_val=[True, False]), [True, False], np.bool_),
            ("half_val holds the bits", tp(19, [1], half_val=[0x3C00]), [1.0], np.float16),
            ("tensor_content", tensor(np.array([[1, 2]], dtype=np.int32)), [[1, 2]], np.int32),
        ]
        for what, t, want, dtype in cases:
            with self.subTest(what):
                got = tfref.decode_tensor(t)
                self.assertEqual(got.dtype, np.dtype(dtype))
                np.testing.assert_array_equal(got, np.array(want, dtype=dtype))

    def test_malformed_tensors_are_refused(self):
        t = tensor(np.array([1, 2], dtype=np.int32))
        t.tensor_content = t.tensor_content[:-1]
        with self.assertRaisesRegex(tfref.RefError, "bytes"):
            tfref.decode_tensor(t)
        t = tensor_pb2.TensorProto(dtype=1, float_val=[1.0, 2.0])
        with self.assertRaisesRegex(tfref.RefError, "2 values for 1"):
            tfref.decode_tensor(t)


class Graphs(unittest.TestCase):
    def test_refusals_name_the_node(self):
        g = G()
        g.input("x")
        g.add("odd", "Maximum", ["x", "x"], T=F32)
        g.add("ok", "Neg", ["x"], T=F32)
        with self.assertRaisesRegex(tfref.RefError, "Maximum odd: op type Maximum"):
            g.run({"x": np.zeros(1, np.float32)}, ["odd"])
        # Only what the fetched outputs need is evaluated.
        np.testing.assert_array_equal(g.run({"x": np.ones(1, np.float32)}, ["ok"])[0], [-1])
        with self.assertRaisesRegex(tfref.RefError, "Placeholder x: no value"):
            g.run({}, ["ok"])
        with self.assertRaisesRegex(tfref.RefError, "not a binary GraphDef"):
            tfref.Graph.from_bytes(b"\x0a\xff\xff")

    def test_input_values_take_the_placeholder_type(self):
        g = G()
        g.input("i", I32)
        g.input("b", BOOL)
        g.add("n", "Neg", ["i"], T=I32)
        g.add("nb", "LogicalNot", ["b"])
        n, nb = g.run({"i": np.array([2.9, -1.5], np.float32), "b": np.array([1.0, 0.0], np.float32)}, ["n", "nb"])
        np.testing.assert_array_equal(n, np.array([-2, 1], dtype=np.int32))
        np.testing.assert_array_equal(nb, [False, True])


if __name__ == "__main__":
    unittest.main()
