"""The reference evaluates every fixture the compiler compiles and the real
models it handles, with the configurations the end-to-end tests use."""

import os
import tempfile
import unittest

import numpy as np

import tfref
from graphs import TESTDATA_DIR, SOURCE_DIR, fixture

# fixture: (INPUT_OPS, INPUT_DATA, outputs (the graph tensors behind OUTPUT_OPS))
FIXTURES = {
    "alias_split_views": ({"input": [2, 3]}, {}, ["n1", "ed1", "n0", "np", "a", "n2"]),
    "alias_transpose_chain": ({"input": [2, 1, 3]}, {}, ["n1", "a", "n2", "rs3"]),
    "binary_bias_alone": ({"input": [1, 2, 2, 2]}, {}, ["out"]),
    "binary_conv_bias": ({"input": [1, 3, 4, 4]}, {}, ["logits"]),
    "binary_div": ({"input": [3, 3]}, {}, ["out"]),
    "check_alias_views": ({"input": [2, 1, 3], "rows": [2, 6]}, {}, ["out_t", "out_s", "out_r"]),
    "conv_chain": ({"input": [1, 6, 6, 2]}, {}, ["out"]),
    "conv_pool_bias": ({"input": [1, 2, 6, 6]}, {}, ["out"]),
    "cond_branch_shapes": ({"x": [1, 4], "p": [1]}, {"p": [True]}, ["a/Merge", "out"]),
    "cond_branch_shapes_swapped": ({"x": [1, 4], "p": [1]}, {"p": [False]}, ["a/Merge", "out"]),
    "control_cond": ({"x": [2, 2], "pred": [1]}, {}, ["cond/Merge"]),
    "e2e_shapes": ({"input": [2, 3]}, {}, ["out"]),
    "e2e_shared_out": ({"x": [2, 4]}, {}, ["rr", "s", "r"]),
    "flow_cond": ({"x": [1, 4], "p": [1]}, {}, ["out"]),
    "flow_cond_entry": ({"x": [1, 4], "p": [1]}, {}, ["out"]),
    "flow_cond_loop": ({"x": [1, 4], "p": [1]}, {}, ["out"]),
    "flow_deep_fixed_flag": ({"x": [1, 4], "p": [1], "r": [1], "q": [1]}, {"q": [True]}, ["a/Merge"]),
    "flow_nested_fixed_flag": ({"x": [1, 4], "p": [1], "q": [1]}, {"q": [True]}, ["q/Merge", "k/Merge", "c/Merge"]),
    "flow_while_shape": ({"x": [1, 1]}, {}, ["out"]),
    "flow_dead_output": ({"x": [1, 4], "p": [1]}, {"p": [True]}, ["n"]),
    "flow_nested_companion": ({"x": [1, 4], "p": [1], "q": [1]}, {}, ["out"]),
    "flow_nested_branch_op": ({"x": [1, 4], "p": [1], "q": [1]}, {}, ["out"]),
    "flow_nested_input": ({"x": [1, 4], "p": [1], "q": [1]}, {}, ["out"]),
    "flow_one_port": ({"x": [1, 4], "p": [1]}, {}, ["n", "m", "other"]),
    "flow_while1": ({"x": [1, 4]}, {}, ["out"]),
    "flow_while2": ({"x": [1, 4]}, {}, ["out"]),
    "fold_matmul_float32": ({"input": [1, 1]}, {}, ["out"]),
    "fold_numbers": ({"input": [2]}, {}, ["out"]),
    "fold_zrk_ints": ({"input": [4097]}, {}, ["col"]),
    "fusion_conv_add": ({"x": [2, 1, 3, 3]}, {}, ["out_w", "out_n", "out_c", "out_c3", "out_v", "conv_c3"]),
    "merge_same_input": ({"input": [2, 2]}, {}, ["m"]),
    "range_extremes": ({"input": [4], "start": [], "limit": [], "delta": []},
                       {"start": -2 ** 63, "limit": 2 ** 63 - 1, "delta": 2 ** 62}, ["out"]),
    "slicing_e2e": ({"input": [2, 6]}, {}, ["out"]),
    "slicing_shrink_stride": ({"input": [4, 3]}, {}, ["out"]),
    "slicing_unpack": ({"input": [3, 4]}, {}, ["cat"]),
    "softmax_mean": ({"input": [2, 3, 4]}, {}, ["out"]),
    "softmax_moments": ({"input": [2, 3]}, {}, ["out"]),
    "unary_chain": ({"input": [3, 3]}, {}, ["out"]),
    "unary_pow_broadcast": ({"input": [3]}, {}, ["out"]),
}
# Fixtures the compiler compiles though TensorFlow refuses to run them.
REFUSED = {
    # The loop writes element 0 of its array in every iteration (a second
    # write is an error) and, when it does not run, the array is gathered
    # with no element written and no element shape.
    "control_while": ({"x": [1, 4], "keep": [1]}, {}, ["out"], "written twice|never written"),
}


def feeds_for(graph, inputs, data, trial):
    rng = np.random.default_rng(trial)
    feeds = {}
    for name, shape in inputs.items():
        dt = tfref.np_type(graph.node(name).type("dtype"))
        if name in data:
            v = data[name]
            feeds[name] = np.array(v, dtype=np.int64 if isinstance(v, int) else None).astype(dt).reshape(shape)
        elif dt == np.bool_:
            feeds[name] = np.full(shape, trial % 2 == 1)
        else:
            feeds[name] = rng.uniform(0.5, 2.0, size=shape).astype(dt)
    return feeds


class Fixtures(unittest.TestCase):
    def test_every_compiled_fixture_evaluates(self):
        for name, (inputs, data, outputs) in FIXTURES.items():
            graph = fixture(name)
            for trial in range(2):  # a boolean input takes both values
                with self.subTest(fixture=name, trial=trial):
                    values = tfref.evaluate(graph, feeds_for(graph, inputs, data, trial), outputs)
                    live = [v for v in values if v is not tfref.DEAD]
                    self.assertTrue(live, "every output is dead")
                    for v in live:
                        self.assertIsInstance(v, np.ndarray)
                        self.assertTrue(np.isfinite(v.astype(np.float64)).all(), v)
        for name, (inputs, data, outputs, why) in REFUSED.items():
            graph = fixture(name)
            for trial in range(2):
                with self.subTest(fixture=name, trial=trial):
                    with self.assertRaisesRegex(tfref.RefError, why):
                        tfref.evaluate(graph, feeds_for(graph, inputs, data, trial), outputs)

    def test_values_of_some_fixtures(self):
        x = np.array([[1.0, -2.0, 3.0, 0.5]], dtype=np.float32)
        for p, want in ((True, -(x * x)), (False, -np.maximum(-x, 0))):
            with self.subTest(fixture="flow_cond", p=p):
                got, = tfref.evaluate(fixture("flow_cond"), {"x": x, "p": np.array([p])}, ["out"])
                np.testing.assert_array_equal(got, want)
        # while x[0] < 5: x += 1, then negated (the predicate of a 4-element
        # comparison is read at its first element)
        got, = tfref.evaluate(fixture("flow_while1"), {"x": x}, ["out"])
        np.testing.assert_array_equal(got, -(x + 4))
        one_port = fixture("flow_one_port")
        for p in (True, False):
            with self.subTest(fixture="flow_one_port", p=p):
                n, m, other = tfref.evaluate(one_port, {"x": x, "p": np.array([p])}, ["n", "m", "other"])
                self.assertEqual([n is tfref.DEAD, m is tfref.DEAD], [not p, p])
                self.assertIsNot(other, tfref.DEAD)
        # branches of different shapes: the Merge has the shape of the one taken
        for name, mean_on in (("cond_branch_shapes", True), ("cond_branch_shapes_swapped", False)):
            for p in (True, False):
                with self.subTest(fixture=name, p=p):
                    got, = tfref.evaluate(fixture(name), {"x": x, "p": np.array([p])}, ["a/Merge"])
                    want = x.mean(axis=1, keepdims=True) if p == mean_on else -x
                    np.testing.assert_array_equal(got, want)
        # a flag fixed outside and taken into p's branch: relu(x) there, -x otherwise
        nested = fixture("flow_nested_fixed_flag")
        for p in (True, False):
            with self.subTest(fixture="flow_nested_fixed_flag", p=p):
                got = tfref.evaluate(nested, {"x": x, "p": np.array([p]), "q": np.array([True])},
                                     ["q/Merge", "k/Merge", "c/Merge"])
                for v in got:
                    np.testing.assert_array_equal(v, np.maximum(x, 0) if p else -x)
        # float32 MatMuls in float32 arithmetic: inf - inf, and 2^24 + 1 - 2^24
        mm_nan, mm_lost, out = tfref.evaluate(fixture("fold_matmul_float32"), {"input": x[:, :1]},
                                              ["mm_nan", "mm_lost", "out"])
        np.testing.assert_array_equal(mm_nan, np.full((1, 1), np.nan, dtype=np.float32))
        np.testing.assert_array_equal(mm_lost, np.zeros((1, 1), dtype=np.float32))
        np.testing.assert_array_equal(out, x[:, :1])


def testdata(path):
    full = os.path.join(TESTDATA_DIR, path)
    if not os.path.exists(full):
        raise unittest.SkipTest("no test data at " + TESTDATA_DIR)
    return full


def prefix(path):
    """A checkpoint prefix below the test data folder."""
    return testdata(path + ".index")[:-len(".index")]


def kws_cut():
    """The keyword-spotting LSTM from its Mfcc output on: the audio front end
    (DecodeWav, AudioSpectrogram, Mfcc) becomes a float input."""
    with open(testdata("kws_lstm/LSTM_S.pb"), "rb") as f:
        g = tfref.parse_graph(f.read())
    kept = [n for n in g.node if n.name not in ("wav_data", "decoded_sample_data", "AudioSpectrogram")]
    del g.node[:]
    for n in kept:
        nd = g.node.add()
        nd.CopyFrom(n)
        if n.name == "Mfcc":
            del nd.input[:]
            nd.op = "Placeholder"
            nd.attr.clear()
            nd.attr["dtype"].type = tfref.DT_FLOAT
    return tfref.Graph(g)


def small_cnn():
    with open(os.path.join(SOURCE_DIR, "examples", "small_cnn.pbtxt")) as f:
        return tfref.Graph(tfref.graph_from_text(f.read()))


class RealModels(unittest.TestCase):
    def test_models_the_compiler_handles(self):
        # model, input, its shape, output, output shape, what the output is
        models = [
            ("mnist_mlp/mnist.pb", "Placeholder", [100, 784], "softmax_linear/add", [100, 10], "logits"),
            ("cifar_conv/frozen_model.pb", "Input", [1, 32, 32, 3], "Output", [1, 10], "logits"),
            ("tiny_mlp/model.pb", "x", [1, 5], "Identity", [1, 1], "sigmoid"),
            ("cnn_im2vec/graph_im2vec.pb", "input_layer", [1, 224, 224, 3], "output_layer/Softmax", [1, 10],
             "softmax"),
            ("fcn_im2im/graph_im2im.pb", "input_layer", [1, 64, 64, 3], "output_layer/Relu", [1, 16, 16, 3],
             "relu"),
            (kws_cut, "Mfcc", [1, 25, 10], "labels_softmax", [1, 12], "softmax"),
            (small_cnn, "image", [1, 8, 8, 1], "probabilities", [1, 10], "softmax"),
        ]
        rng = np.random.default_rng(7)
        for model, inp, shape, out, out_shape, kind in models:
            name = model if isinstance(model, str) else model.__name__
            with self.subTest(model=name):
                graph = tfref.Graph.from_file(testdata(model)) if isinstance(model, str) else model()
                x = rng.standard_normal(shape).astype(np.float32)
                y, = tfref.evaluate(graph, {inp: x}, [out])
                self.assertEqual(list(y.shape), out_shape)
                self.assertEqual(y.dtype, np.float32)
                self.assertTrue(np.isfinite(y).all())
                if kind == "softmax":
                    np.testing.assert_allclose(y.sum(axis=-1), 1.0, rtol=1e-5)
                elif kind == "sigmoid":
                    self.assertTrue(((y > 0) & (y < 1)).all())
                elif kind == "relu":
                    self.assertTrue((y >= 0).all() and (y > 0).any())

    def test_char_rnn_looks_up_its_input(self):
        graph = tfref.Graph.from_file(testdata("char_rnn/frozen_model_mobile.pb"))
        outs = [tfref.evaluate(graph, {"input_data": np.array([[c]], dtype=np.int32)}, ["probs"])[0]
                for c in (0, 56)]
        for y in outs:
            self.assertEqual(y.shape, (1, 57))
            np.testing.assert_allclose(y.sum(), 1.0, rtol=1e-5)
        self.assertFalse(np.array_equal(outs[0], outs[1]))
        with self.assertRaisesRegex(tfref.RefError, "Gather"):
            tfref.evaluate(graph, {"input_data": np.array([[57]], dtype=np.int32)}, ["probs"])

    def test_mnist_against_its_weights(self):
        """The frozen MLP is relu(relu(x W1 + b1) W2 + b2) W3 + b3."""
        graph = tfref.Graph.from_file(testdata("mnist_mlp/mnist.pb"))

        def const(name):
            return tfref.decode_tensor(graph.node(name).attr["value"].tensor).astype(np.float64)
        x = np.random.default_rng(1).uniform(0, 1, (100, 784)).astype(np.float32)
        h = x.astype(np.float64)
        for layer in ("hidden1", "hidden2"):
            h = np.maximum(h @ const(layer + "/weights") + const(layer + "/biases"), 0)
        want = h @ const("softmax_linear/weights") + const("softmax_linear/biases")
        got, = tfref.evaluate(graph, {"Placeholder": x}, ["softmax_linear/add"])
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4)


class Checkpoints(unittest.TestCase):
    def test_a_graph_with_its_checkpoint_is_the_frozen_model(self):
        # The golden pairs: TensorFlow froze each .pb from exactly this
        # training graph and checkpoint; one reads the latest checkpoint of
        # a folder, one a prefix, one resource variables (no frozen file).
        pairs = [
            ("mnist_mlp/tf_mnist/logs/model.ckpt-1999.meta", "mnist_mlp/tf_mnist/logs", "mnist_mlp/mnist.pb",
             "Placeholder", [100, 784], "softmax_linear/add"),
            ("cifar_conv/model.ckpt.meta", "cifar_conv/model.ckpt", "cifar_conv/frozen_model.pb", "Input",
             [2, 32, 32, 3], "Output"),
        ]
        rng = np.random.default_rng(3)
        for meta, ckpt, frozen, inp, shape, out in pairs:
            with self.subTest(model=frozen):
                x = rng.standard_normal(shape).astype(np.float32)
                where = testdata(ckpt) if ckpt.endswith("logs") else prefix(ckpt)
                got, = tfref.evaluate(tfref.Graph.from_checkpoint(testdata(meta), where), {inp: x}, [out])
                want, = tfref.evaluate(tfref.Graph.from_file(testdata(frozen)), {inp: x}, [out])
                np.testing.assert_array_equal(got, want)
        graph = tfref.Graph.from_checkpoint(testdata("mnist_resvar/model.pb"), testdata("mnist_resvar/checkpoint"))
        self.assertEqual(graph.node("dense/kernel").op, "Const")
        self.assertEqual(graph.node("dense/MatMul/ReadVariableOp").op, "Identity")
        y, = tfref.evaluate(graph, {"input": rng.uniform(0, 1, (3, 784))}, ["prediction"])
        self.assertEqual(y.dtype, np.float64)
        np.testing.assert_allclose(y.sum(axis=1), 1.0, rtol=1e-12)

    def test_tables_and_tensors(self):
        entries = tfref.read_checkpoint(prefix("table_fixtures/tfrust_regression/variables"))
        self.assertEqual(sorted(entries), ["b", "w"])
        self.assertEqual([entries["b"].shape, entries["b"].dtype], [(1,), np.float32])
        # 21 keys in one block with two restart points, read in key order
        with open(testdata("table_fixtures/mlnet_mnist_conv/variables.index"), "rb") as f:
            keys = [k.decode() for k, _ in tfref.table_entries(f.read())]
        self.assertEqual(len(keys), 21)
        self.assertEqual(keys, sorted(keys))
        self.assertEqual(keys[:3], ["", "Variable", "Variable/Momentum"])
        self.assertEqual(keys[16], "Variable_7/Momentum")
        mnist = tfref.read_checkpoint(prefix("mnist_mlp/tf_mnist/logs/model.ckpt-1999"))
        self.assertEqual(mnist["global_step"].shape, ())
        self.assertEqual(mnist["hidden1/weights"].shape, (784, 128))

    def test_damaged_checkpoints_are_refused(self):
        with open(testdata("table_fixtures/tfrust_regression/variables.index"), "rb") as f:
            index = f.read()
        with open(testdata("table_fixtures/tfrust_regression/variables.data-00000-of-00001"), "rb") as f:
            data = f.read()
        cases = [
            ("no table", index[:-8] + bytes(8), data, "not a sorted string table"),
            ("short data file", index, data[:6], "outside its data file"),
            ("index cut short", index[-48:], data, "outside the file"),
        ]
        for what, idx, dat, text in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as d:
                with open(os.path.join(d, "v.index"), "wb") as f:
                    f.write(idx)
                with open(os.path.join(d, "v.data-00000-of-00001"), "wb") as f:
                    f.write(dat)
                with self.assertRaisesRegex(tfref.RefError, text):
                    tfref.read_checkpoint(os.path.join(d, "v"))
        with self.assertRaisesRegex(tfref.RefError, "no readable state file"):
            tfref.read_checkpoint(testdata("table_fixtures"))


if __name__ == "__main__":
    unittest.main()
