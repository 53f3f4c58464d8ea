"""The random graph compiler (tools/random-models) loaded as a module, for
the tests of it, with the folders they run in."""

import importlib.machinery
import importlib.util
import os

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("QUARLIX_SOURCE_DIR") or os.path.normpath(os.path.join(HERE, "..", ".."))
BIN_DIR = os.environ.get("QUARLIX_BIN_DIR", "")


def load_tool():
    path = os.path.join(SOURCE_DIR, "tools", "random-models")
    loader = importlib.machinery.SourceFileLoader("random_models", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("random_models", loader))
    loader.exec_module(module)
    return module


rm = load_tool()


class Args:
    """The settings of a Runner, as the command line gives them."""
    timeout = 120
    numcheck = True
    qxrun = None
    pbtxt2pb = None
    quarlix = os.path.join(BIN_DIR, "quarlix")


def input_values(g, seed, placeholders=None):
    """Values for g's model inputs (`placeholders`, in that order; default:
    g's Placeholders as listed): INPUT_DATA where the graph gives it, else
    drawn from `seed`."""
    rng = np.random.default_rng(seed % 100000)
    values = []
    for n in placeholders if placeholders is not None else [n for n in g.nodes if n.op == "Placeholder"]:
        shape, dtype = n.outs[0]
        if n.name in g.input_data:
            values.append(np.array(g.input_data[n.name]).reshape(shape).astype(
                {"DT_FLOAT": np.float32, "DT_HALF": np.float16, "DT_INT32": np.int32, "DT_BOOL": np.bool_}[dtype]))
        elif dtype == "DT_BOOL":
            values.append(np.array(rng.random(shape) < 0.5))
        elif dtype == "DT_INT32":
            values.append(rng.integers(0, 4, shape).astype(np.int32))
        else:
            values.append(rng.uniform(-2, 2, shape).astype(np.float32))
    return values


def reference_outputs(tfref, g, feeds, outs):
    """The reference evaluator's values of g's outputs `outs`, or the text
    of why it cannot evaluate them."""
    try:
        return tfref.evaluate(tfref.Graph(tfref.graph_from_text(g.text())), feeds, outs)
    except tfref.RefError as e:
        return str(e)


def assert_same_outputs(case, tfref, names, got, want):
    """Each output in `got` is the one in `want`: the same dead value, or
    the same elements."""
    case.assertNotIsInstance(got, str)
    for name, a, b in zip(names, got, want):
        if b is tfref.DEAD:
            case.assertIs(a, tfref.DEAD, name)
        else:
            case.assertIsNot(a, tfref.DEAD, name)
            np.testing.assert_array_equal(a, b, name)

