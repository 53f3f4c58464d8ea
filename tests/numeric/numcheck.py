#!/usr/bin/python3
"""Runs a compiled program on the device model and compares its outputs with
the reference evaluation of the model it was compiled from.

    numcheck.py --config CONFIG.yaml --container C.bin --qxrun PATH [--seed N] [--trials K]

Exit status: 0 the outputs agree, 1 some output differs (one line per
difference), or the container lacks an input or output the configuration
names or gives it another shape or role (one line), or in the ZRK mode a
constant it holds is not the 16-bit rounding of the model's value (one line
per constant), 2 usage error, 3 the device model stopped (its message), 4 the
reference cannot evaluate the graph (why), 5 in the ZRK mode every trial
takes a value the device keeps in 16-bit elements beyond their range (a
trial that does is noted and not compared: the mode's range, not a fault).
"""

import argparse
import json
import os
import re
import struct
import subprocess
import sys
import tempfile

import numpy as np
import yaml

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reference"))
import tfref  # noqa: E402

# How far a device value may lie from the reference value: it agrees when
#     |device - reference| <= atol + rtol * |reference| + scale * max|reference|
# where the maximum runs over the whole output tensor (a sum whose terms cancel
# keeps the rounding errors of its large terms, so errors are judged against
# the output's scale as well as against each value).
TOLERANCES = {
    # Copies, layout changes, integer and boolean results, negation and
    # maxima: every value is representable and the device must give it bit
    # for bit. (Relu is not among them: the device may run it as a series.)
    "exact": dict(rtol=0.0, atol=0.0, scale=0.0),
    # float32 arithmetic: each op rounds once, but sums (convolution, matrix
    # product, reductions) may add their terms in another order than the
    # reference, which loses a few ulps of the largest term per layer.
    "float32": dict(rtol=1e-5, atol=1e-6, scale=2e-5),
    # A series-approximated function on the path: compared with the model
    # whose series functions are computed from the container's own tables
    # (see "Series functions" below), so no wider than "float32".
    "series": dict(rtol=1e-5, atol=1e-6, scale=2e-5),
    # ZRK: every stored result is a 16-bit float (11 significant bits, a
    # relative rounding of 2^-11 per op), inputs and weights included; the
    # reference gets the device's rounded inputs and weights, the rounding of
    # the intermediate results adds up over the layers.
    "zrk16": dict(rtol=1e-2, atol=1e-3, scale=1e-2),
    # ZRK with a series-approximated function on the path: as "series".
    "zrk16_series": dict(rtol=1e-2, atol=1e-3, scale=1e-2),
}
# The functions the NPU computes from a series table, by the type id of
# their series commands (the op type ids of the MCU's op types), each with
# the accuracy its table states for every argument the device may give it:
#     |table(x) - f(x)| <= abs + rel * |f(x)|
# (the rows of src/quarlix/ops/catalogue/series_table.cpp, whose figures a
# test keeps honest). Each table is evaluated as its commands ask: with the
# limit flag the argument is first clamped into the table's outer bounds
# (Sigmoid's +-7580, past which its outer polynomials grow; the Softmax
# exponential's [-10000, 4]), so the figure holds for every argument, +-inf
# included. Softmax's function is the exponential of x - max(row).
# Relu and whole powers have tables that compute them exactly; Sqrt, Rsqrt
# and Log tables are too coarse, and the compiler refuses them on the NPU.
SERIES_FUNCTIONS = {
    "Sigmoid": dict(type_id=25, f=lambda x: 1.0 / (1.0 + np.exp(-x)), abs=2.44e-3, rel=0.0),
    "Tanh": dict(type_id=26, f=np.tanh, abs=2.48e-3, rel=0.0),
    "Softmax": dict(type_id=24, f=np.exp, abs=3.3e-6, rel=7e-5),
}

# The device's elements are float32, or in the ZRK mode 16-bit floats with
# this many exponent bits (IEEE binary16), whatever FLOAT16_EXP_BITS says:
# FLOAT16 and COMPRESS are settings of the command library that leave the
# program and so the device's arithmetic as they are.
DEVICE_EXP_BITS = 5
# Differences shown at most; the rest are counted.
MAX_LINES = 20

EXACT_OPS = {
    "Placeholder", "Const", "Identity", "StopGradient", "ValueCopy", "Reshape", "ExpandDims", "Squeeze",
    "Transpose", "Shape", "Rank", "Fill", "Range", "Pad", "Slice", "StridedSlice", "Concat", "ConcatV2",
    "Split", "Unpack", "Pack", "Gather", "Switch", "Merge", "Enter", "Exit", "NextIteration", "LoopCond",
    "Less", "Equal", "LogicalAnd", "LogicalOr", "LogicalXor", "LogicalNot", "Neg", "MaxPool", "Cast",
    "TensorArrayV3", "TensorArrayWriteV3", "TensorArrayReadV3", "TensorArrayScatterV3", "TensorArraySizeV3",
    "TensorArrayGatherV3",
}
SERIES_OPS = set(SERIES_FUNCTIONS)
# Through these a model input's value reaches its consumer unchanged.
PASS_OPS = {"Identity", "StopGradient", "ValueCopy", "Reshape", "ExpandDims", "Squeeze", "Transpose", "Enter",
            "Switch", "Merge", "Exit", "NextIteration", "Concat", "ConcatV2", "Pack", "Slice", "StridedSlice",
            "Split", "Unpack", "Gather", "Pad"}
# (op type, input slot) pairs that want a positive value.
POSITIVE_SLOTS = {("Log", 0), ("Sqrt", 0), ("Rsqrt", 0), ("Reciprocal", 0), ("Pow", 0), ("Div", 1),
                  ("RealDiv", 1)}


class CoreLoader(yaml.SafeLoader):
    """YAML 1.2 core schema, as the compiler reads its configuration: only
    true/false are booleans, no sexagesimal or underscored numbers."""


CoreLoader.yaml_implicit_resolvers = {
    k: [(tag, rx) for tag, rx in v if tag not in ("tag:yaml.org,2002:bool", "tag:yaml.org,2002:int",
                                                  "tag:yaml.org,2002:float")]
    for k, v in yaml.SafeLoader.yaml_implicit_resolvers.items()}
CoreLoader.add_implicit_resolver("tag:yaml.org,2002:bool", re.compile(r"^(?:true|True|TRUE|false|False|FALSE)$"),
                                 list("tTfF"))
CoreLoader.add_implicit_resolver("tag:yaml.org,2002:int", re.compile(r"^(?:[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)$"),
                                 list("-+0123456789"))
CoreLoader.add_implicit_resolver(
    "tag:yaml.org,2002:float",
    re.compile(r"^(?:[-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))$"),
    list("-+.0123456789"))


def core_int(loader, node):
    text = loader.construct_scalar(node)
    if text.startswith("0o"):
        return int(text[2:], 8)
    return int(text, 0) if text.startswith("0x") else int(text)


CoreLoader.add_constructor("tag:yaml.org,2002:int", core_int)


class Fail(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status


def note(text):
    print("numcheck: " + text)


# ------------------------------------------------------------ inputs

def read_container_header(path):
    try:
        with open(path, "rb") as f:
            head = f.read(8)
            if len(head) < 8 or head[:4] != b"NPUB":
                raise Fail(2, "%s is not an NPUB container" % path)
            (length,) = struct.unpack(">I", head[4:8])
            text = f.read(length)
        if len(text) != length:
            raise Fail(2, "%s ends inside its header" % path)
        header = json.loads(text.decode("utf-8"))
        ops = header["ops"]
        for op in ops:
            if op["io_type"] not in (0, 1) or not isinstance(op["op_name"], str):
                raise ValueError("bad ops entry %r" % op)
            [int(d) for d in op["shape"]]
        return header
    except OSError as e:
        raise Fail(2, "cannot read %s: %s" % (path, e))
    except (ValueError, KeyError, TypeError, UnicodeDecodeError) as e:
        raise Fail(2, "the header of %s is malformed: %s" % (path, e))


def round16(x, exp_bits):
    """float32 values rounded to the device's 16-bit float with `exp_bits`
    exponent bits (15 - exp_bits mantissa bits, subnormals, ties to even,
    overflow to infinity), given back as float32."""
    x = np.asarray(x, dtype=np.float32)
    if exp_bits == 5:
        with np.errstate(over="ignore"):
            return x.astype(np.float16).astype(np.float32)
    m = 15 - exp_bits
    bias = (1 << (exp_bits - 1)) - 1
    d = x.astype(np.float64)
    finite = np.isfinite(d) & (d != 0)
    _, e = np.frexp(np.where(finite, d, 1.0))  # |d| = f * 2^e, 0.5 <= f < 1
    te = np.maximum(e - 1, 1 - bias)
    q = np.ldexp(1.0, te - m)
    r = np.round(d / q) * q  # numpy rounds halves to even
    top = np.ldexp(2.0 - 2.0 ** -m, bias)
    r = np.where(np.abs(r) > top, np.copysign(np.inf, d), r)
    return np.where(finite, r, d).astype(np.float32)


def input_roles(graph, names):
    """For each model input, how its values are used: "bool" (a predicate or
    a boolean), "index" with a bound (Gather indices), "positive" (the
    argument of Log, Sqrt, a divisor, ...), "int" or "real"."""
    consumers = {}
    for node in graph.nodes.values():
        for slot, (p, _) in enumerate(node.inputs):
            consumers.setdefault(p, []).append((node, slot))
    roles = {}
    for name in names:
        node = graph.nodes[name]
        dt = tfref.np_type(node.type("dtype", tfref.DT_FLOAT))
        if dt == np.bool_:
            roles[name] = ("bool", None)
            continue
        found = None
        seen, todo = set(), [name]
        while todo and found is None:
            cur = todo.pop()
            if cur in seen:
                continue
            seen.add(cur)
            for c, slot in consumers.get(cur, []):
                if (c.op == "Switch" and slot == 1) or c.op == "LoopCond":
                    found = ("bool", None)
                elif c.op == "Gather" and slot == 1:
                    found = ("index", gather_bound(graph, c))
                elif (c.op, slot) in POSITIVE_SLOTS:
                    found = ("positive", None)
                elif c.op in PASS_OPS and not (c.op == "Switch" and slot == 1):
                    todo.append(c.name)
                if found:
                    break
        if found is None:
            found = ("int", None) if dt.kind in "iu" else ("real", None)
        roles[name] = found
    return roles


def gather_bound(graph, gather):
    """The number of rows of a Gather's params, when they are a constant."""
    name = gather.inputs[0][0]
    while True:
        node = graph.nodes.get(name)
        if node is None:
            return 1
        if node.op == "Const":
            try:
                v = tfref.decode_tensor(node.attr["value"].tensor)
                return max(v.shape[0], 1) if v.ndim else 1
            except tfref.RefError:
                return 1
        if node.op in ("Identity", "StopGradient", "Enter") and node.inputs:
            name = node.inputs[0][0]
            continue
        return 1


def make_input(rng, role, shape, trial, position):
    """Values of one input for one trial; `position` counts the boolean
    inputs before this one."""
    kind, bound = role
    n = int(np.prod(shape, dtype=np.int64))
    ends = trial % 2 == 1  # odd trials go to the ends of the useful range
    if kind == "bool":
        # Each boolean input sees both values over the trials, and two
        # booleans see every combination over four trials.
        bit = (trial >> position) & 1 if position < 8 else rng.integers(0, 2)
        return np.full(n, float(bit), dtype=np.float32).reshape(shape)
    if kind == "index":
        if ends:
            v = np.where(rng.integers(0, 2, n) == 1, bound - 1, 0)
        else:
            v = rng.integers(0, bound, n)
        return v.astype(np.float32).reshape(shape)
    if kind == "int":
        v = rng.integers(-100, 101, n) if ends else rng.integers(-5, 6, n)
        return v.astype(np.float32).reshape(shape)
    if kind == "positive":
        if ends:
            v = np.where(rng.integers(0, 2, n) == 1, rng.uniform(0.01, 0.1, n), rng.uniform(10.0, 100.0, n))
        else:
            v = rng.uniform(0.25, 4.0, n)
        return v.astype(np.float32).reshape(shape)
    if ends:
        # Past the interval bounds of the series rows: Tanh's +-3, the
        # Softmax exponential's +-4 and Sigmoid's +-6, where their fits are
        # worst. (Not past 8: the exponential of a row of such values
        # overflows a 16-bit float.)
        v = rng.uniform(2.5, 8.0, n) * np.where(rng.integers(0, 2, n) == 1, 1.0, -1.0)
    else:
        v = rng.standard_normal(n)
    return v.astype(np.float32).reshape(shape)


def constant_input(name, value, shape, dtype):
    try:
        a = np.array(value)
        if a.dtype == np.object_:
            raise ValueError("not numbers")
    except (ValueError, TypeError) as e:
        raise Fail(4, "INPUT_DATA of %s is no array of numbers: %s" % (name, e))
    n = int(np.prod(shape, dtype=np.int64))
    if a.size == n:
        a = a.reshape(shape)
    elif a.size == 1:
        a = np.full(shape, a.reshape(-1)[0])
    else:
        raise Fail(4, "INPUT_DATA of %s holds %d values for shape %s" % (name, a.size, list(shape)))
    return tfref.cast(a, dtype)


# ------------------------------------------------------------ interface

def ancestors(graph, names):
    """The nodes the given ones depend on, themselves included."""
    seen, todo = set(), list(names)
    while todo:
        cur = todo.pop()
        if cur in seen or cur not in graph.nodes:
            continue
        seen.add(cur)
        node = graph.nodes[cur]
        todo += [p for p, _ in node.inputs] + list(node.controls)
    return seen


def check_interface(header, graph, input_ops, input_data, output_ops):
    """Fails (status 1, one line) when an output of OUTPUT_OPS is not among
    the container's outputs, or an input of INPUT_OPS is not among its inputs
    (unless INPUT_DATA fixes it or no output depends on it), or the container
    has it in the other role or, for an input, with another shape."""
    by_name = {}
    for op in header["ops"]:
        by_name.setdefault(op["op_name"], op)
    for name in output_ops:
        op = by_name.get(name) or by_name.get(name + "(merged)")
        if op is None:
            raise Fail(1, "mismatch: output %s of OUTPUT_OPS is not in the container" % name)
        if op["io_type"] != 1:
            raise Fail(1, "mismatch: output %s of OUTPUT_OPS is an input of the container" % name)
    needed = None
    for name, shape in input_ops.items():
        name = str(name)
        op = by_name.get(name)
        if op is None:
            if name in input_data:
                continue
            if needed is None:
                needed = ancestors(graph, [tfref.split_output_name(output_tensor(graph, o))[0] for o in output_ops
                                           if output_tensor_or_none(graph, o)])
            if name in needed:
                raise Fail(1, "mismatch: input %s of INPUT_OPS is not in the container, and outputs depend on it"
                           % name)
            continue
        if op["io_type"] != 0:
            raise Fail(1, "mismatch: input %s of INPUT_OPS is an output of the container" % name)
        want = [int(d) for d in (shape or [])]
        got = [int(d) for d in op["shape"]]
        if got != want:
            raise Fail(1, "mismatch: input %s has shape %s in the container, %s in INPUT_OPS" % (name, got, want))


def output_tensor_or_none(graph, op_name):
    try:
        return output_tensor(graph, op_name)
    except Fail:
        return None


# ------------------------------------------------------------ outputs

def output_tensor(graph, op_name):
    """The graph tensor a container output holds: "name", "name:port", or
    "name(merged)" (an Add or BiasAdd the compiler fused into the convolution
    before it: the Add's own value)."""
    name = op_name
    if name.endswith("(merged)"):
        name = name[:-len("(merged)")]
    if name in graph.nodes:
        return name
    base, port = tfref.split_output_name(name)
    if base in graph.nodes and name != base:
        return "%s:%d" % (base, port)
    raise Fail(4, "output %s names no tensor of the model" % op_name)


def path_ops(graph, tensor):
    """The op types a reference output depends on (constant parts included:
    the compiler folds them in its own arithmetic)."""
    name = tfref.split_output_name(tensor)[0]
    ops = set()
    seen, todo = set(), [name]
    while todo:
        cur = todo.pop()
        if cur in seen:
            continue
        seen.add(cur)
        node = graph.nodes[cur]
        ops.add(node.op)
        todo += [p for p, _ in node.inputs]
    return ops


def tolerance_class(ops, zrk):
    """The class of TOLERANCES for a reference output that depends on the op
    types `ops`."""
    series = bool(ops & SERIES_OPS)
    exact = ops <= EXACT_OPS
    if zrk and not exact:
        return "zrk16_series" if series else "zrk16"
    if series:
        return "series"
    return "exact" if exact else "float32"


def compare(name, trial, dev, ref, tol, shown):
    """Lines for the elements of one output that differ."""
    ref = np.asarray(ref)
    r = ref.astype(np.float64).reshape(-1) if ref.dtype != np.bool_ else ref.reshape(-1).astype(np.float64)
    r32 = r.astype(np.float32).astype(np.float64)
    d = dev.astype(np.float64)
    finite = np.isfinite(r32)
    scale = np.max(np.abs(r32[finite])) if finite.any() else 0.0
    limit = tol["atol"] + tol["rtol"] * np.abs(r32) + tol["scale"] * scale
    # A NaN or an infinity of the reference is wanted as such (an infinite
    # reference makes the tolerance infinite too: no number may pass there).
    both_nan = np.isnan(d) & np.isnan(r32)
    same_inf = np.isinf(r32) & (d == r32)
    with np.errstate(invalid="ignore"):
        bad = ~(both_nan | same_inf | (np.isfinite(r32) & (np.abs(d - r32) <= limit)))
    lines = []
    for i in np.flatnonzero(bad):
        if shown[0] < MAX_LINES:
            idx = np.unravel_index(i, ref.shape) if ref.shape else ()
            lines.append("mismatch: output %s trial %d index %d %s: device %r reference %r tolerance %.3g"
                         % (name, trial, i, list(int(k) for k in idx), float(np.float32(d[i])),
                            float(np.float32(r32[i])), float(limit[i])))
        shown[0] += 1
    return lines, int(bad.sum())


# ------------------------------------------------------------ the 16-bit range

# The largest finite 16-bit float (5 exponent bits): a stored result beyond
# it becomes infinity on the device.
F16_MAX = 65504.0
# The smallest normal 16-bit float: below it the elements lose relative
# precision (subnormals) down to zero, which the ops that divide by their
# operand (these op types and slots) turn into any value up to infinity.
F16_MIN_NORMAL = 2.0 ** -14
DIVIDING_SLOTS = {("Reciprocal", 0), ("Rsqrt", 0), ("Log", 0), ("Div", 1), ("RealDiv", 1)}
# Op types whose value is known only when the program runs, whatever their
# inputs are.
RUN_TIME_OPS = {"Placeholder", "Enter", "Merge", "Switch", "Exit", "NextIteration", "LoopCond"}


def run_time_nodes(graph, container_inputs):
    """The nodes whose values the device computes from run-time data: the
    container's inputs and what depends on them or on control flow. The rest
    (constants and what depends on constants only) the compiler can fold
    while it compiles, when it can know their range."""
    folded = {}

    def is_folded(name):
        stack = [name]
        while stack:
            cur = stack[-1]
            if cur in folded:
                stack.pop()
                continue
            node = graph.nodes[cur]
            if node.op == "Const" or (node.op == "Placeholder" and cur not in container_inputs):
                folded[cur] = True
                stack.pop()
                continue
            if node.op in RUN_TIME_OPS or node.op.startswith("TensorArray"):
                folded[cur] = False
                stack.pop()
                continue
            parents = [p for p, _ in node.inputs] + node.controls
            todo = [p for p in parents if p not in folded]
            if todo:
                stack += todo
                continue
            folded[cur] = all(folded[p] for p in parents)
            stack.pop()
        return folded[name]

    return {name for name in graph.nodes if not is_folded(name)}


class RangeWatch(tfref.Evaluation):
    """A reference run that notes the first run-time value beyond the 16-bit
    range: (what, value), or None. Beyond it are magnitudes above F16_MAX,
    and the operands of a dividing op that are not zero but below
    F16_MIN_NORMAL."""

    def __init__(self, graph, feeds, transform_const, run_time):
        super().__init__(graph, feeds, transform_const)
        self.run_time = run_time
        self.beyond = None

    def compute(self, node, xs):
        if self.beyond is None and node.name in self.run_time:
            for slot, x in enumerate(xs):
                if (node.op, slot) not in DIVIDING_SLOTS or isinstance(x, tfref.TensorArray):
                    continue
                a = np.abs(np.asarray(x, dtype=np.float64))
                tiny = a[(a > 0) & (a < F16_MIN_NORMAL)]
                if tiny.size:
                    self.beyond = "the operand of %s is %.6g" % (node.name, float(tiny.min()))
                    break
        outs = super().compute(node, xs)
        if self.beyond is None and node.name in self.run_time:
            for out in outs:
                if isinstance(out, tfref.TensorArray) or out is tfref.DEAD:
                    continue
                a = np.asarray(out)
                if a.dtype.kind not in "fiu" or a.size == 0:
                    continue
                a = np.abs(a.astype(np.float64))
                a = a[np.isfinite(a)]
                if a.size and a.max() > F16_MAX:
                    self.beyond = "%s reaches %.6g" % (node.name, float(a.max()))
                    break
        return outs


def evaluate_in_16bit_range(graph, feeds, fetch, transform, run_time):
    """The reference values of `fetch`, and where a value the device keeps in
    16-bit elements leaves their range (None when none does)."""
    with np.errstate(all="ignore"):
        run = RangeWatch(graph, feeds, transform, run_time)
        refs = run.run(fetch)
    return refs, run.beyond


# ------------------------------------------------------------ 16-bit elements
#
# In the ZRK mode the device stores every value it computes at run time in a
# 16-bit element, so each op reads its operands rounded to 16 bits. An op
# that amplifies a small difference (a logarithm near 1, a subtraction of
# near-equal values, a reciprocal) turns that rounding into more than the
# output's own 16-bit tolerance. The model with every such value rounded to
# a 16-bit element is what the device computes by its contract: an output
# that matches that evaluation within the ordinary tolerance passes as well.


class Stored16(tfref.Evaluation):
    """A reference run in which every run-time float value is rounded to a
    16-bit element as it is made (and series ops use the container's tables,
    through `override`, as in SeriesMode)."""

    def __init__(self, graph, feeds, transform_const, override, run_time):
        super().__init__(graph, feeds, transform_const, override)
        self.run_time = run_time

    def compute(self, node, xs):
        if node.op == "AddN" and node.name in self.run_time and len(xs) > 1 and \
                all(isinstance(x, np.ndarray) and x.dtype.kind == "f" for x in xs):
            # The device adds the operands one by one, in order, and stores
            # every partial sum in a 16-bit element.
            acc = xs[0]
            for x in xs[1:]:
                acc = round16(np.add(acc, x, dtype=np.float64), DEVICE_EXP_BITS).astype(xs[0].dtype)
            return [acc]
        reduced = self.reduce_axis_by_axis(node, xs)
        if reduced is not None:
            return reduced
        outs = super().compute(node, xs)
        if node.name not in self.run_time:
            return outs
        rounded = []
        for out in outs:
            if isinstance(out, tfref.TensorArray) or out is tfref.DEAD:
                rounded.append(out)
                continue
            a = np.asarray(out)
            rounded.append(round16(a, DEVICE_EXP_BITS).astype(a.dtype) if a.dtype.kind == "f" else out)
        return rounded


    def reduce_axis_by_axis(self, node, xs):
        """A float Sum or Mean over several axes as the device computes it: one
        axis at a time, the last first, each result (a Mean's scaled by its
        float32 reciprocal of the axis' length) stored in a 16-bit element. A
        sum whose terms nearly cancel keeps the rounding of each partial
        result. None for any other op."""
        if node.op not in ("Sum", "Mean") or node.name not in self.run_time or len(xs) != 2:
            return None
        x, axes = xs
        if not isinstance(x, np.ndarray) or x.dtype.kind != "f" or x.ndim == 0:
            return None
        try:
            ax = sorted({int(a) % x.ndim for a in np.asarray(axes).reshape(-1)}, reverse=True)
        except (TypeError, ValueError):
            return None
        if len(ax) < 2:
            return None
        acc = x
        for a in ax:
            total = np.sum(acc.astype(np.float64), axis=a, keepdims=True)
            if node.op == "Mean":
                total = total * float(np.float32(1.0 / acc.shape[a]))
            acc = round16(total.astype(np.float32), DEVICE_EXP_BITS)
        if not node.b("keep_dims"):
            acc = np.squeeze(acc, axis=tuple(ax))
        return [np.asarray(acc).astype(x.dtype)]


def evaluate_stored16(graph, feeds, fetch, transform, series, run_time, trial):
    """The outputs of the model with run-time values kept in 16-bit elements,
    or None when the reference cannot evaluate them."""
    try:
        with np.errstate(all="ignore"):
            return Stored16(graph, feeds, transform, series.override_for(trial, []), run_time).run(fetch)
    except (tfref.RefError, ValueError, TypeError, OverflowError):
        return None  # the output stays a mismatch


# ------------------------------------------------------------ series functions
#
# The NPU computes Sigmoid, Tanh and Softmax's exponential from the series
# tables the container carries, within each table's stated accuracy; the
# compiler cannot know the data, so an op after them (a reciprocal, a
# difference of near-equal values) may carry that error far. What a program
# must compute is the model with each such function replaced by its table.
# So the reference evaluates the model a second time, each series op computed
# from the container's own table by the device's evaluation rule, and the
# device must match that within the ordinary tolerance; and on the inputs
# each series op actually gets, its table must lie within the stated
# accuracy of the exact function. A device that matches the exact model
# within the ordinary tolerance passes too (the op ran exactly, on the MCU or
# folded by the compiler).

def series_tables(path):
    """The series tables the container's NPU commands carry, by type id:
    (bounds, coefficients [3, 12], rank, limit flag). A type whose commands
    use several keys or limit flags, or whose key no command carries a table
    for, is left out (its ops keep their exact semantics)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
        (n,) = struct.unpack_from(">I", data, 4)
        head = json.loads(data[8:8 + n].decode("utf-8"))
        at, end = 9 + n, 9 + n + int(head["npu_content_len"])
        found = {}  # type id -> dict(keys, flags, table)
        while at + 16 <= end:
            kind, _, size, aux = struct.unpack_from("<IiII", data, at)
            if kind == 0:
                at += 4
                continue
            if size < 16:
                return {}
            if kind == 5:
                p = at + 16
                for _ in range(2):  # the input and output vectors
                    (bytes_,) = struct.unpack_from("<I", data, p + 12)
                    p += 16 + (bytes_ + 3) // 4 * 4
                type_id, index, rank, _, elem, carried = struct.unpack_from("<iIiiII", data, p)
                p += 24
                t = found.setdefault(type_id, dict(keys=set(), flags=set(), table={}))
                t["keys"].add(index)
                t["flags"].add(aux)
                if carried and index not in t["table"]:
                    if elem == 2:
                        span = np.frombuffer(data, dtype="<f2", count=4, offset=p).astype(np.float64)
                    else:
                        span = np.frombuffer(data, dtype="<f4", count=4, offset=p).astype(np.float64)
                    p += (4 * elem + 3) // 4 * 4
                    coeffs = np.frombuffer(data, dtype="<f4", count=36, offset=p).astype(np.float64)
                    t["table"][index] = (span, coeffs.reshape(3, 12), rank)
            at += size
    except (OSError, ValueError, KeyError, struct.error, UnicodeDecodeError):
        return {}
    tables = {}
    for type_id, t in found.items():
        if len(t["keys"]) == 1 and len(t["flags"]) == 1 and t["table"]:
            span, coeffs, rank = next(iter(t["table"].values()))
            tables[type_id] = (span, coeffs, rank, next(iter(t["flags"])))
    return tables


def series_value(table, x):
    """The table's value at each x, as the device evaluates it: with the
    limit flag x is clamped into [b0, b3]; x < b1 takes interval 0, x <= b2
    interval 1, else interval 2; the interval's polynomial of `rank`
    coefficients, lowest power first, in double, by Horner's rule from its
    highest coefficient that is not 0 (so an infinite x takes no 0 times
    infinity: Tanh's constant outer intervals give their constant there). A
    NaN stays NaN."""
    span, coeffs, rank, flag = table
    x = np.asarray(x, dtype=np.float64)
    v = np.minimum(np.maximum(x, span[0]), span[3]) if flag else x
    k = np.where(v < span[1], 0, np.where(v <= span[2], 1, 2))
    y = np.zeros_like(v)
    started = np.zeros(v.shape, dtype=bool)
    with np.errstate(invalid="ignore", over="ignore"):
        for i in range(rank - 1, -1, -1):
            c = coeffs[k, i]
            y = np.where(started, y * v + c, c)
            started |= c != 0
    return np.where(np.isnan(x), x, y)


MCU_COMMAND = 17


def table_series_ops(path, graph):
    """The names of the series ops whose value the device computes from a
    table, read from the container's op records, or None when the records
    cannot say. The compiler gives each node one op, numbered in node order
    (ops it adds later keep that order among the nodes' ops), and writes a
    record for each: a record without a command holds a value the compiler
    folded; one whose command is an Mcu command of its own type runs on the
    MCU, exactly; any other runs on the NPU, from the table. The k-th record
    of a series type is then the k-th node of that type in the model; when
    their counts differ the records cannot say."""
    try:
        with open(path, "rb") as f:
            data = f.read()
        (n,) = struct.unpack_from(">I", data, 4)
        head = json.loads(data[8:8 + n].decode("utf-8"))
        npu = 9 + n
        npu_len = int(head["npu_content_len"])
        at = npu + npu_len + int(head["cpu_prepared_len"])
        end = at + int(head["ops_content_len"])
        if data[at:at + 4] != b"QXOP":
            return None
        (count,) = struct.unpack_from("<I", data, at + 8)
        p, first = at + 16, {}  # op id -> (type id, command address) of its first record
        for _ in range(count):
            size, op_id, type_id = struct.unpack_from("<Iii", data, p)
            (cmd,) = struct.unpack_from("<I", data, p + 28)
            if size < 36 or p + size > end:
                return None
            first.setdefault(op_id, (type_id, cmd))
            p += size
        found = set()
        for op, f in SERIES_FUNCTIONS.items():
            records = [first[i] for i in sorted(first) if first[i][0] == f["type_id"]]
            nodes = [name for name, node in graph.nodes.items() if node.op == op]
            if len(records) != len(nodes):
                return None
            for name, (type_id, cmd) in zip(nodes, records):
                if cmd == 0xFFFFFFFF:
                    continue
                if cmd + 16 > npu_len:
                    return None
                kind, _, _, aux = struct.unpack_from("<IiII", data, npu + cmd)
                if not (kind == MCU_COMMAND and aux == type_id):
                    found.add(name)
        return found
    except (OSError, ValueError, KeyError, TypeError, struct.error, UnicodeDecodeError):
        return None


class SeriesMode:
    """The second evaluation of the model, with the container's series
    tables in place of the functions they compute (see above)."""

    def __init__(self, container, graph, inputs, zrk, paths):
        self.graph, self.zrk = graph, zrk
        tables = series_tables(container)
        self.tables = {op: tables[f["type_id"]] for op, f in SERIES_FUNCTIONS.items() if f["type_id"] in tables}
        # Only the ops the device computes from their table use it: the
        # compiler folds some series ops exactly, or has the MCU compute
        # them, and computes others on the NPU although their inputs are
        # constant (a loop body, an op after one it does not fold). The
        # container's records say which; when they cannot, an op is taken
        # to run on the device when it depends on a model input the program
        # reads (not one INPUT_DATA fixes) or on control flow.
        self.runtime = table_series_ops(container, graph)
        if self.runtime is None:
            note("the op records do not say which series ops the device computes; taken from the model")
            self.runtime = run_time_nodes(graph, set(inputs))
        self.used = [bool(set(self.tables) & ops) for ops in paths]

    def device_element(self, x):
        return round16(x, DEVICE_EXP_BITS).astype(np.float64) if self.zrk else x.astype(np.float32).astype(np.float64)

    def evaluate(self, feeds, fetch, transform, trial):
        """The outputs with the tables in place (None when no output uses a
        table) and one line for each series op whose table strays beyond its
        stated accuracy on the inputs it gets."""
        if not any(self.used):
            return None, []
        faults = []

        refs = self._evaluate(feeds, fetch, transform, trial, faults)
        return refs, faults

    def override_for(self, trial, faults):
        """The reference's override that computes series ops from their
        tables (accuracy faults are added to `faults`)."""
        def override(node, xs):
            table = self.tables.get(node.op)
            x = xs[0] if xs else None
            if table is None or node.name not in self.runtime or x is None or x.dtype.kind != "f":
                return None
            xd = x.astype(np.float64)
            if node.op == "Softmax":
                if xd.ndim < 1 or xd.shape[-1] == 0:
                    return None
                arg = self.device_element(xd - xd.max(axis=-1, keepdims=True))
            else:
                arg = self.device_element(xd)
            y = series_value(table, arg)
            self.check_accuracy(node, arg, y, trial, faults)
            if node.op == "Softmax":
                y = y / y.sum(axis=-1, keepdims=True)
            return [y.astype(x.dtype)]

        return override

    def _evaluate(self, feeds, fetch, transform, trial, faults):
        try:
            return tfref.evaluate(self.graph, feeds, fetch, transform_const=transform,
                                  override=self.override_for(trial, faults))
        except tfref.RefError as e:
            note("trial %d: the reference with the series tables cannot evaluate these inputs (%s)" % (trial, e))
            return None

    def check_accuracy(self, node, x, y, trial, faults):
        f = SERIES_FUNCTIONS[node.op]
        with np.errstate(all="ignore"):
            want = f["f"](x)
            limit = f["abs"] + f["rel"] * np.abs(want)
            bad = ~(np.isnan(x) | (np.abs(y - want) <= limit * (1 + 1e-9)))
            # In the 16-bit mode an infinite operand is a value beyond the
            # element's range: the mode's limit, not the table's accuracy.
            beyond = np.isinf(x) & bad if self.zrk else np.zeros_like(bad)
        if beyond.any():
            note("trial %d: outside the 16-bit range (the operand of %s is infinite in a 16-bit element); "
                 "its table is not judged there" % (trial, node.name))
            bad = bad & ~beyond
        for i in np.flatnonzero(bad.reshape(-1))[:3]:
            faults.append("mismatch: series %s %s trial %d: its table gives %r at %r, the function %r "
                          "(stated accuracy %.3g)" % (node.op, node.name, trial, float(y.reshape(-1)[i]),
                                                      float(x.reshape(-1)[i]), float(want.reshape(-1)[i]),
                                                      float(limit.reshape(-1)[i])))

    def compare(self, k, name, trial, dev, ref, series_refs, tol, shown):
        """compare() against the model with the tables in place when output k
        uses one; an output that matches the exact model passes too."""
        series_ref = series_refs[k] if series_refs is not None and self.used[k] else None
        if series_ref is None or series_ref is tfref.DEAD:
            return compare(name, trial, dev, ref, tol, shown)
        lines, bad = compare(name, trial, dev, series_ref, tol, [MAX_LINES])
        if bad:
            _, exact_bad = compare(name, trial, dev, ref, tol, [MAX_LINES])
            if exact_bad == 0:
                return [], 0
            lines, bad = compare(name, trial, dev, series_ref, tol, shown)
            lines = [line + " (with the series tables)" for line in lines]
        return lines, bad


# ------------------------------------------------------------ 16-bit constants
#
# In the ZRK mode the container holds what the program reads that no input
# changes as 16-bit elements: the prepared CPU image, the operands its
# commands carry (weights, addends, multipliers) and the bounds of its
# series tables. None of them is arithmetic of the device: each must be the
# 16-bit rounding (to nearest, ties to even) of a value of the model, bit for
# bit. This needs no tolerance, and it sees what the arithmetic tolerance
# hides: every weight one unit in the last place off.
#
# The values of the model are those of its constants and of every node whose
# data inputs are all such values or inputs INPUT_DATA fixes (what the
# compiler folds, in both branches of a conditional, loops' frames passed
# through), each computed by the reference's own op from the values the
# compiler holds (float constants rounded to 16 bits, configured inputs as
# given; float32 after every op, as the compiler folds), and of the shape ops
# (which the compiler folds from the shape of a run-time value too);
# the series bounds are those of the tables the compiler sends (SERIES_BOUNDS).
# A carried element may be any of them (a layout change or broadcast moves
# values, a fold makes new ones): the check is that no element is a value
# the model does not have.

# Series bounds by type id: 24 the Softmax exponential, 25 Sigmoid, 26 Tanh,
# 27 Relu, 77 the whole powers of Pow.
SERIES_BOUNDS = {
    24: (-10000.0, -12.0, -4.0, 4.0),
    25: (-7580.0, -6.0, 6.0, 7580.0),
    26: (-10000.0, -3.0, 3.0, 10000.0),
    27: (-65500.0, 0.0, 0.0, 65500.0),
    77: (-200.0, -2.0, 2.0, 200.0),
}
# The operand forms of the command bodies by kind (FORMAT.md): V, M, A a
# vector, matrix or 4-d array descriptor followed by its carried data; "i"
# and "f" a word; "m" OneMultiplier's element size and multiplier.
COMMAND_BODIES = {
    1: "MMM", 2: "VVV", 3: "VVV", 4: "VVV", 6: "AAiiiiA", 7: "AAiiiiAA", 8: "Aiiiiiiii" "Aiiii", 9: "VVf",
    10: "VV", 11: "VViiif", 12: "MMii", 13: "VfV", 14: "VV", 15: "MM", 16: "VmV", 17: "i", 18: "",
}
DESCRIPTOR_WORDS = {"V": 3, "M": 4, "A": 6}  # words before the data-bytes word
DIV_1 = 5015  # the MCU step whose result the next command takes as its multiplier


def f16_patterns(values):
    """The 16-bit patterns of float32 `values` rounded to the device element."""
    return round16(np.asarray(values, dtype=np.float32).reshape(-1), DEVICE_EXP_BITS).astype(np.float16).view(
        np.uint16)


def container_constants16(path):
    """The 16-bit constants of a ZRK container: a list of (where, patterns),
    and the series spans as (type id, where, 4 patterns); None when the
    container is not in 16-bit elements or cannot be read."""
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack_from(">I", data, 4)
    head = json.loads(data[8:8 + n].decode("utf-8"))
    npu = 9 + n
    cpu = npu + int(head["npu_content_len"])
    ops = cpu + int(head["cpu_prepared_len"])
    if data[ops:ops + 4] != b"QXOP" or struct.unpack_from("<I", data, ops + 12)[0] != 2:
        return None
    found = [("the prepared CPU image", np.frombuffer(data, dtype="<u2", count=(ops - cpu) // 2, offset=cpu))]
    spans = []
    at = npu
    hand_over = False  # the command before was Div_1's, which hands its result to this one
    while at + 16 <= cpu:
        kind, _, size, aux = struct.unpack_from("<IiII", data, at)
        if kind == 0:
            at += 4
            continue
        if size < 16 or at + size > cpu:
            raise ValueError("a command at %d runs past the commands" % (at - npu))
        p = at + 16
        where = "the command at %d (kind %d)" % (at - npu, kind)
        if kind == 5:
            for _ in range(2):  # the input and output vectors carry nothing
                p += 16 + (struct.unpack_from("<I", data, p + 12)[0] + 3) // 4 * 4
            type_id, _, _, _, elem, carried = struct.unpack_from("<iIiiII", data, p)
            if carried and elem == 2:
                spans.append((type_id, where, np.frombuffer(data, dtype="<u2", count=4, offset=p + 24)))
        for form in COMMAND_BODIES.get(kind, ""):
            if form in DESCRIPTOR_WORDS:
                words = DESCRIPTOR_WORDS[form]
                (length,) = struct.unpack_from("<I", data, p + 4 * words)
                p += 4 * (words + 1)
                if length:
                    found.append((where, np.frombuffer(data, dtype="<u2", count=length // 2, offset=p)))
                p += (length + 3) // 4 * 4
            elif form == "m":
                elem, word = struct.unpack_from("<II", data, p)
                if elem == 2 and not hand_over:  # a multiplier the run puts in is not the container's
                    found.append((where + " multiplier", np.array([word & 0xFFFF], dtype=np.uint16)))
                p += 8
            else:
                p += 4
        hand_over = kind == MCU_COMMAND and aux == DIV_1
        at += size
    return found, spans


# The op types the compiler never folds, whatever their inputs (a model
# input the program reads; a Merge, which joins values only the run decides
# between; a tensor array, which lives in the device's memory), and those
# that pass their value on unchanged when it folds them (a loop's frame ops;
# a Switch on a known predicate sends its data to both ports, the branch
# left dead is folded all the same).
NEVER_FOLDED = {"Merge", "Placeholder"}
PASSED_ON = {"Enter", "Exit", "NextIteration", "LoopCond", "Switch"}
# The op types the compiler folds from their input's shape alone, also when
# the program computes the input's values.
SHAPE_OPS = {"Shape", "Rank"}


class ShapeOpValues(tfref.Evaluation):
    """A reference run that keeps the first outputs of every op of SHAPE_OPS."""

    def __init__(self, graph, feeds, transform_const):
        super().__init__(graph, feeds, transform_const)
        self.kept = {}

    def compute(self, node, xs):
        outs = super().compute(node, xs)
        if node.op in SHAPE_OPS:
            self.kept.setdefault(node.name, outs)
        return outs


def shape_op_values(graph, feeds, transform):
    """{name: outputs} of the SHAPE_OPS ops a reference run with these inputs
    reaches (the first time, in a loop)."""
    names = [name for name, node in graph.nodes.items() if node.op in SHAPE_OPS]
    run = ShapeOpValues(graph, feeds, transform)
    if names:
        try:
            with np.errstate(all="ignore"):
                run.run(names)
        except (tfref.RefError, ValueError, TypeError, OverflowError):
            pass  # one in a loop or a branch not taken: what it reached
    return run.kept


def fixed_source(graph, name):
    """Where a Switch's predicate `name` comes from while compiling: through
    plain aliases and the ports of other Switches (a value taken into a
    branch holds its value from outside whenever the port runs) to the node
    whose value decides it."""
    while True:
        node = graph.nodes[name]
        if node.op not in ("Identity", "StopGradient", "Switch") or not node.inputs:
            return name
        name = node.inputs[0][0]


def compile_time_values(graph, feeds, transform, shapes):
    """The values of every node the compiler may fold: those whose data
    inputs all are (constants and the inputs in `feeds`), in either branch of
    a conditional, each computed by the reference's own op, and the shape ops
    (`shapes`, see shape_op_values); {name: outputs}. A node the reference
    cannot compute is left out, and what depends on it."""
    run = tfref.Evaluation(graph, feeds, transform)
    values = {}
    unknown = set()
    for top in graph.nodes:
        stack = [top]
        while stack:
            name = stack[-1]
            if name in values or name in unknown:
                stack.pop()
                continue
            node = graph.nodes[name]
            if name in shapes:
                values[name] = shapes[name]
                stack.pop()
                continue
            if node.op == "Placeholder" and name in feeds:
                parents = []
            elif node.op in NEVER_FOLDED or node.op.startswith("TensorArray") or \
                    (not node.inputs and node.op != "Const"):
                unknown.add(name)
                stack.pop()
                continue
            elif node.op == "Switch" and len(node.inputs) == 2:
                parents = [node.inputs[0][0], fixed_source(graph, node.inputs[1][0])]
            else:
                parents = [p for p, _ in node.inputs]
            if any(p in unknown for p in parents):
                unknown.add(name)
                stack.pop()
                continue
            todo = [p for p in parents if p not in values]
            if todo:
                if any(p in stack for p in todo):  # a cycle without a Merge: not the compiler's to fold
                    unknown.add(name)
                    stack.pop()
                else:
                    stack += todo
                continue
            stack.pop()
            try:
                xs = [values[p][port] for p, port in node.inputs[:1 if node.op == "Switch" else None]]
                if node.op in PASSED_ON:
                    outs = [xs[0], xs[0]] if node.op == "Switch" else [xs[0]]
                else:
                    with np.errstate(all="ignore"):
                        outs = run.compute(node, xs)
            except (tfref.RefError, IndexError, ValueError, TypeError, OverflowError):
                unknown.add(name)
                continue
            values[name] = outs
    return values


def keep_values(kept, outs):
    for out in outs:
        if isinstance(out, tfref.TensorArray) or out is tfref.DEAD:
            continue
        a = np.asarray(out)
        if a.dtype.kind in "fiub" and a.size:
            kept.append(a)


def model_patterns16(graph, constants, transform, shapes):
    """The 16-bit patterns of every constant value of the model (see above);
    `constants` the inputs INPUT_DATA fixes (and those no output reads) as
    configured, `transform` the rounding of a float constant to 16 bits. The
    compiler folds from what it holds in this mode: float constants in 16
    bits, configured inputs as given. `shapes` as for compile_time_values."""
    kept = []
    for outs in compile_time_values(graph, constants, transform, shapes).values():
        keep_values(kept, outs)
    # Zeros (padding, margins) and the compiler's own factors 1 and -1 (a
    # copy or a negation as a product) may stand where the model has none.
    patterns = set(int(v) for v in f16_patterns([0.0, -0.0, 1.0, -1.0]))
    for a in kept:
        with np.errstate(all="ignore"):
            patterns.update(int(v) for v in np.unique(f16_patterns(np.asarray(a).astype(np.float32))))
    return patterns


def check_constants16(path, graph, constants, transform, shapes):
    """(The rest as for model_patterns16.) One line for each place of a ZRK container whose 16-bit constants are
    not all the 16-bit rounding of a value of the model, and for each series
    span that is not the rounding of its table's bounds."""
    try:
        held = container_constants16(path)
    except (OSError, ValueError, KeyError, struct.error, UnicodeDecodeError) as e:
        # The device model judges the container's form.
        note("the container's 16-bit constants cannot be read (%s); not checked" % e)
        return []
    if held is None:
        return []
    found, spans = held
    lines = []
    for type_id, where, span in spans:
        want = SERIES_BOUNDS.get(type_id)
        if want is not None and not np.array_equal(span, f16_patterns(want)):
            lines.append("mismatch: series bounds of type %d in %s are %s, the 16-bit rounding of %s is %s"
                         % (type_id, where, ["0x%04x" % v for v in span], list(want),
                            ["0x%04x" % v for v in f16_patterns(want)]))
    patterns = np.array(sorted(model_patterns16(graph, constants, transform, shapes)), dtype=np.uint16)
    for where, values in found:
        odd = [int(v) for v in values[~np.isin(values, patterns)]]
        if odd:
            shown = ", ".join("0x%04x (%r)" % (v, float(np.array([v], dtype=np.uint16).view(np.float16)[0]))
                              for v in odd[:4])
            lines.append("mismatch: %d 16-bit constants of %s are no value of the model rounded to 16 bits: %s%s"
                         % (len(odd), where, shown, ", ..." if len(odd) > 4 else ""))
    return lines


# ------------------------------------------------------------ NaN in a max window
#
# TensorFlow does not say what the maximum of a window holding a NaN is: a
# kernel that compares passes over it, one that propagates gives NaN. The
# model does not define such an element, so it is counted and not compared:
# the elements whose value differs between the two rules.

def nan_skipping_refs(graph, feeds, fetch, transform):
    """The outputs with every MaxPool passing over NaNs, or None when no
    MaxPool gets a NaN (or the reference cannot evaluate them)."""
    seen = [False]

    def override(node, xs):
        x = xs[0] if node.op == "MaxPool" and xs else None
        if x is None or isinstance(x, tfref.TensorArray) or x is tfref.DEAD or x.dtype.kind != "f" or \
                not np.isnan(x).any():
            return None
        seen[0] = True
        return tfref.op_maxpool(node, xs, skip_nan=True)

    try:
        with np.errstate(all="ignore"):
            refs = tfref.evaluate(graph, feeds, fetch, transform_const=transform, override=override)
    except (tfref.RefError, ValueError, TypeError, OverflowError):
        return None
    return refs if seen[0] else None


def undefined_elements(ref, other):
    """The elements (flat) where the two evaluations of an output disagree."""
    if other is None or other is tfref.DEAD or isinstance(other, tfref.TensorArray):
        return None
    a = np.asarray(ref, dtype=np.float64).reshape(-1)
    b = np.asarray(other, dtype=np.float64).reshape(-1)
    if a.shape != b.shape:
        return None
    with np.errstate(invalid="ignore"):
        mask = ~((a == b) | (np.isnan(a) & np.isnan(b)))
    return mask if mask.any() else None


def blank(value, mask):
    """`value` (flat float64 copy) with the masked elements NaN."""
    v = np.asarray(value, dtype=np.float64).reshape(-1).copy()
    v[mask] = np.nan
    return v


# ------------------------------------------------------------ the run

def run_qxrun(qxrun, container, in_dir, out_dir):
    try:
        p = subprocess.run([qxrun, container, in_dir, out_dir], capture_output=True, text=True, timeout=600)
    except OSError as e:
        raise Fail(2, "cannot run %s: %s" % (qxrun, e))
    except subprocess.TimeoutExpired:
        raise Fail(3, "the device model did not finish in 600 s")
    if p.returncode != 0:
        msg = (p.stderr.strip() or p.stdout.strip() or "no message").splitlines()
        what = "stopped" if p.returncode == 1 else "refused the container" if p.returncode == 2 else \
            "ended with status %d" % p.returncode
        raise Fail(3, "the device model %s: %s" % (what, " / ".join(msg[-5:])))


def read_model(config, folder, python_dir):
    """The model the configuration names: a frozen GraphDef (PB_FILE), or a
    graph whose variables take their values from a checkpoint (INPUT_GRAPH,
    INPUT_CKPT), both relative to the configuration's folder."""
    try:
        if config.get("PB_FILE"):
            pb = os.path.join(folder, str(config["PB_FILE"]))
            try:
                return tfref.Graph.from_file(pb, python_dir=python_dir)
            except OSError as e:
                raise Fail(4, "cannot read the model %s: %s" % (pb, e))
        if config.get("INPUT_GRAPH") and config.get("INPUT_CKPT"):
            return tfref.Graph.from_checkpoint(os.path.join(folder, str(config["INPUT_GRAPH"])),
                                               os.path.join(folder, str(config["INPUT_CKPT"])), python_dir)
    except tfref.RefError as e:
        raise Fail(4, str(e))
    raise Fail(4, "the configuration names no model (PB_FILE, or INPUT_GRAPH with INPUT_CKPT)")


def check(args):
    try:
        with open(args.config, encoding="utf-8") as f:
            config = yaml.load(f, Loader=CoreLoader)
    except (OSError, yaml.YAMLError) as e:
        raise Fail(2, "cannot read the configuration %s: %s" % (args.config, e))
    if not isinstance(config, dict):
        raise Fail(2, "the configuration %s is not a mapping" % args.config)
    if not os.access(args.qxrun, os.X_OK):
        raise Fail(2, "%s is not a program" % args.qxrun)
    header = read_container_header(args.container)
    graph = read_model(config, os.path.dirname(os.path.abspath(args.config)),
                       os.environ.get("QUARLIX_PYTHON_DIR") or
                       os.path.join(os.path.dirname(os.path.abspath(args.qxrun)), "..", "..", "python"))

    zrk = config.get("ZRK") is True
    input_ops = config.get("INPUT_OPS") or {}
    input_data = config.get("INPUT_DATA") or {}
    output_ops = [str(o) for o in (config.get("OUTPUT_OPS") or [])]
    if not isinstance(input_ops, dict) or not isinstance(input_data, dict):
        raise Fail(2, "INPUT_OPS and INPUT_DATA must be mappings")

    check_interface(header, graph, input_ops, input_data, output_ops)
    ins = [op for op in header["ops"] if op["io_type"] == 0]
    outs = [op for op in header["ops"] if op["io_type"] == 1]
    for op in ins:
        if op["op_name"] not in graph.nodes or graph.nodes[op["op_name"]].op != "Placeholder":
            raise Fail(4, "container input %s is no Placeholder of the model" % op["op_name"])
    for op in outs:
        if op["op_name"] not in output_ops:
            note("container output %s is not in OUTPUT_OPS" % op["op_name"])
    in_names = {op["op_name"] for op in ins}
    constants = {}
    for name, shape in input_ops.items():
        name = str(name)
        if name in in_names:
            continue
        if name not in graph.nodes:
            raise Fail(4, "INPUT_OPS names %s, which is no node of the model" % name)
        dt = tfref.np_type(graph.nodes[name].type("dtype", tfref.DT_FLOAT))
        shape = [int(d) for d in (shape or [])]
        if name in input_data:
            constants[name] = constant_input(name, input_data[name], shape, dt)
        else:  # no output depends on it (check_interface): any value will do
            note("input %s is not in the container and no output depends on it; the reference gives it zeros"
                 % name)
            constants[name] = np.zeros(shape, dtype=dt)
    fetch = [output_tensor(graph, op["op_name"]) for op in outs]
    path = [path_ops(graph, t) for t in fetch]
    classes = [tolerance_class(ops, zrk) for ops in path]
    tols = [dict(TOLERANCES[c]) for c in classes]
    max_windows = ["MaxPool" in ops for ops in path]
    series = SeriesMode(args.container, graph, [op["op_name"] for op in ins if op["op_name"] not in input_data],
                        zrk, path)
    roles = input_roles(graph, [op["op_name"] for op in ins])
    transform = None
    # The values the compiler knows while it compiles: the constants and
    # every input INPUT_DATA fixes, also one the program reads.
    exact_constants = dict(constants)
    for name, shape in input_ops.items():
        name = str(name)
        if name in input_data and name in in_names:
            dt = tfref.np_type(graph.nodes[name].type("dtype", tfref.DT_FLOAT))
            exact_constants[name] = constant_input(name, input_data[name], [int(d) for d in (shape or [])], dt)
    if zrk:
        def transform(node, value):
            return round16(value, DEVICE_EXP_BITS) if value.dtype == np.float32 else value
        constants = {k: (round16(v, DEVICE_EXP_BITS) if v.dtype == np.float32 else v) for k, v in constants.items()}

    def trial_feeds(trial, in_dir=None):
        """The reference's inputs of a trial; with `in_dir`, the device's too
        (written there)."""
        rng = np.random.default_rng([args.seed, trial])
        feeds = dict(constants)
        booleans = 0
        for k, op in enumerate(ins):
            shape = [int(d) for d in op["shape"]]
            role = roles[op["op_name"]]
            if op["op_name"] in input_data:  # the configured value, also when the program reads it
                # The reference gets it in the placeholder's own type: a
                # float32 copy would round a large integer the compiler
                # folds exactly.
                dt = tfref.np_type(graph.nodes[op["op_name"]].type("dtype", tfref.DT_FLOAT))
                exact = constant_input(op["op_name"], input_data[op["op_name"]], shape, dt)
                v = exact.astype(np.float32)
                # (Half data keeps its type: what the model computes from it
                # is computed in half precision, overflowing where half does.)
                feeds[op["op_name"]] = (round16(v, DEVICE_EXP_BITS) if zrk else v) \
                    if dt.kind == "f" and dt != np.float16 else exact
            else:
                v = make_input(rng, role, shape, trial, booleans)
                booleans += role[0] == "bool"
                feeds[op["op_name"]] = round16(v, DEVICE_EXP_BITS) if zrk else v
            if in_dir is not None:
                v.astype("<f4").tofile(os.path.join(in_dir, "in%d.bin" % k))
        return feeds

    mismatches = 0
    shown = [0]
    compared = 0
    outside = 0  # trials outside the 16-bit range
    undefined = 0  # output elements the model does not define
    run_time = run_time_nodes(graph, in_names) if zrk else set()
    if zrk:
        shapes = shape_op_values(graph, trial_feeds(0), transform)
        for line in check_constants16(args.container, graph, exact_constants, transform, shapes):
            if shown[0] < MAX_LINES:
                print(line)
            shown[0] += 1
            mismatches += 1
    with tempfile.TemporaryDirectory(prefix="numcheck_") as tmp:
        for trial in range(args.trials):
            in_dir = os.path.join(tmp, "in%d" % trial)
            out_dir = os.path.join(tmp, "out%d" % trial)
            os.makedirs(in_dir)
            os.makedirs(out_dir)
            feeds = trial_feeds(trial, in_dir)
            try:
                if zrk:
                    refs, beyond = evaluate_in_16bit_range(graph, feeds, fetch, transform, run_time)
                else:
                    refs, beyond = tfref.evaluate(graph, feeds, fetch, transform_const=transform), None
            except tfref.TwoValuesAtMerge as e:
                # The model has no one value for these inputs: whatever the
                # program gives, it should not have been written.
                if shown[0] < MAX_LINES:
                    print("mismatch: trial %d: %s; the compile should have been refused" % (trial, e))
                shown[0] += 1
                mismatches += 1
                continue
            except tfref.RefError as e:
                note("trial %d: the reference cannot evaluate these inputs (%s); trial skipped" % (trial, e))
                continue
            if beyond is not None:
                # The mode's range, not a wrong program: not compared.
                note("trial %d: outside the 16-bit range (%s); not compared" % (trial, beyond))
                outside += 1
                continue
            series_refs, faults = series.evaluate(feeds, fetch, transform, trial)
            for line in faults:
                if shown[0] < MAX_LINES:
                    print(line)
                shown[0] += 1
            mismatches += len(faults)
            run_qxrun(args.qxrun, os.path.abspath(args.container), in_dir, out_dir)
            refs16 = None  # made when an output differs in the ZRK mode
            skipped = None  # made when an output depends on a MaxPool
            for k, (op, ref) in enumerate(zip(outs, refs)):
                name = op["op_name"]
                path = os.path.join(out_dir, "out%d.bin" % k)
                if ref is tfref.DEAD:
                    note("trial %d: output %s is dead in the reference (its branch is not taken); not compared"
                         % (trial, name))
                    continue
                if isinstance(ref, tfref.TensorArray):
                    raise Fail(4, "output %s is a tensor array handle" % name)
                shape = [int(d) for d in op["shape"]]
                ref = np.asarray(ref)
                if list(ref.shape) != shape:
                    mismatches += 1
                    print("mismatch: output %s trial %d has shape %s in the container, %s in the reference"
                          % (name, trial, shape, list(ref.shape)))
                    continue
                try:
                    dev = np.fromfile(path, dtype="<f4")
                except OSError:
                    mismatches += 1
                    print("mismatch: output %s trial %d: the device model wrote no out%d.bin" % (name, trial, k))
                    continue
                if dev.size != ref.size:
                    mismatches += 1
                    print("mismatch: output %s trial %d: out%d.bin holds %d values, the shape needs %d"
                          % (name, trial, k, dev.size, ref.size))
                    continue
                before = shown[0]
                lines, bad = series.compare(k, name, trial, dev, ref, series_refs, tols[k], shown)
                mask = None
                if bad and max_windows[k]:
                    if skipped is None:
                        skipped = nan_skipping_refs(graph, feeds, fetch, transform) or []
                    mask = undefined_elements(ref, skipped[k]) if k < len(skipped) else None
                    if mask is not None:
                        # Not defined by the model: blanked out in the device's
                        # values and every reference alike.
                        undefined += int(mask.sum())
                        dev, ref = blank(dev, mask), blank(ref, mask).reshape(ref.shape)
                        if series_refs is not None and series_refs[k] is not tfref.DEAD:
                            series_refs = list(series_refs)
                            series_refs[k] = blank(series_refs[k], mask).reshape(ref.shape)
                        shown[0] = before
                        lines, bad = series.compare(k, name, trial, dev, ref, series_refs, tols[k], shown)
                if bad and zrk:
                    if refs16 is None:
                        refs16 = evaluate_stored16(graph, feeds, fetch, transform, series, run_time, trial) or []
                    ref16 = refs16[k] if k < len(refs16) else tfref.DEAD
                    if ref16 is not tfref.DEAD and mask is not None:
                        ref16 = blank(ref16, mask)
                    if ref16 is not tfref.DEAD and \
                            compare(name, trial, dev, np.asarray(ref16), tols[k], [MAX_LINES])[1] == 0:
                        shown[0] = before
                        lines, bad = [], 0
                for line in lines:
                    print(line)
                mismatches += bad
                compared += 1
    if shown[0] > MAX_LINES:
        print("... and %d more differences" % (shown[0] - MAX_LINES))
    if mismatches:
        note("%d values differ" % mismatches)
        return 1
    if compared == 0 and outs and outside:
        raise Fail(5, "every trial the reference evaluates is outside the 16-bit range (%d trials)" % outside)
    if compared == 0 and outs:
        raise Fail(4, "no trial could be evaluated by the reference")
    if undefined:
        note("%d output elements are not defined by the model (a NaN in a max window); not compared" % undefined)
    note("%d outputs agree over %d trials%s (%s)" % (
        len(outs), args.trials - outside, " (%d outside the 16-bit range)" % outside if outside else "",
        ", ".join("%s: %s" % (o["op_name"], c) for o, c in zip(outs, classes))))
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description="Compare a compiled program's outputs with the model's.")
    parser.add_argument("--config", required=True)
    parser.add_argument("--container", required=True)
    parser.add_argument("--qxrun", required=True)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--trials", type=int, default=4)
    args = parser.parse_args(argv)
    if args.trials < 1 or args.seed < 0:
        parser.error("--trials must be at least 1 and --seed not negative")
    try:
        return check(args)
    except Fail as e:
        print("numcheck: " + str(e), file=sys.stderr if e.status == 2 else sys.stdout)
        return e.status


if __name__ == "__main__":
    sys.exit(main())
