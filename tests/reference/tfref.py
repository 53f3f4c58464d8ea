"""An independent evaluator of TensorFlow GraphDefs with numpy.

It computes what TensorFlow computes for the op types the compiler accepts,
so the tests can compare a compiled program's outputs with the model's. It
shares nothing with the compiler but the message schema (proto/), whose
Python modules protoc generates at build time.

Semantics followed (TensorFlow 1.x, CPU kernels):
- element types are kept: integer arithmetic wraps in its width, float32
  arithmetic rounds to float32 after every op (sums and products of many
  terms are accumulated in float64 and rounded once: TensorFlow's own order
  of accumulation is not specified, so no single order is "the" answer);
- integer Div truncates toward zero (C division); division of integers by
  zero is an error;
- broadcasting is numpy's, which is TensorFlow's;
- control flow: a Switch sends its data to one port and a dead value to the
  other; an op with a dead input is dead; a Merge forwards its first live
  input; Enter/Exit/NextIteration move values between loop frames and
  iterations; dead values never cross a NextIteration; a loop runs until its
  LoopCond is false.
- A predicate of Switch or LoopCond must be a scalar in TensorFlow; a
  predicate with more elements is read at its first element, as the
  device does.
"""

import atexit
import collections
import importlib
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
PROTO_DIR = os.path.normpath(os.path.join(HERE, "..", "..", "proto"))


class RefError(Exception):
    """The graph cannot be evaluated (unknown op type, bad attribute, TensorFlow
    would refuse it, ...)."""


# --------------------------------------------------------------- the schema

_pb = None


def _proto_modules(python_dir=None):
    """The generated graph_pb2 module: from `python_dir`, $QUARLIX_PYTHON_DIR,
    or generated now with protoc into a temporary folder."""
    global _pb
    if _pb is not None:
        return _pb
    candidates = [d for d in (python_dir, os.environ.get("QUARLIX_PYTHON_DIR")) if d]
    for d in candidates:
        if os.path.exists(os.path.join(d, "tensorflow", "core", "framework", "graph_pb2.py")):
            sys.path.insert(0, d)
            break
    else:
        out = tempfile.mkdtemp(prefix="tfref_proto_")
        atexit.register(shutil.rmtree, out, True)
        protos = []
        for root, _, files in os.walk(PROTO_DIR):
            protos += [os.path.relpath(os.path.join(root, f), PROTO_DIR) for f in files if f.endswith(".proto")]
        try:
            subprocess.run(["protoc", "--python_out=" + out, "-I", PROTO_DIR] + sorted(protos), check=True,
                           capture_output=True)
        except (OSError, subprocess.CalledProcessError) as e:
            raise RefError("cannot generate the schema's Python modules with protoc: %s" % e)
        sys.path.insert(0, out)
    _pb = importlib.import_module("tensorflow.core.framework.graph_pb2")
    return _pb


def parse_graph(data, python_dir=None):
    """A GraphDef message from binary bytes."""
    pb = _proto_modules(python_dir)
    g = pb.GraphDef()
    try:
        g.ParseFromString(data)
    except Exception as e:  # the message is malformed
        raise RefError("the model is not a binary GraphDef: %s" % e)
    return g


def graph_from_text(text, python_dir=None):
    """A GraphDef message from its text form (for tests)."""
    pb = _proto_modules(python_dir)
    from google.protobuf import text_format
    return text_format.Parse(text, pb.GraphDef())


# ------------------------------------------------------------- element types

DT_FLOAT, DT_DOUBLE, DT_INT32, DT_UINT8, DT_INT16, DT_INT8, DT_STRING = 1, 2, 3, 4, 5, 6, 7
DT_INT64, DT_BOOL, DT_UINT16, DT_HALF, DT_RESOURCE, DT_UINT32, DT_UINT64 = 9, 10, 17, 19, 20, 22, 23

NP_TYPES = {
    DT_FLOAT: np.float32, DT_DOUBLE: np.float64, DT_INT32: np.int32, DT_UINT8: np.uint8,
    DT_INT16: np.int16, DT_INT8: np.int8, DT_STRING: np.object_, DT_INT64: np.int64, DT_BOOL: np.bool_,
    DT_UINT16: np.uint16, DT_HALF: np.float16, DT_UINT32: np.uint32, DT_UINT64: np.uint64,
}


def np_type(dt, what="element type"):
    dt = dt % 100 if dt > 100 else dt  # reference types carry their base type
    if dt not in NP_TYPES:
        raise RefError("%s %d has no reference semantics" % (what, dt))
    return np.dtype(NP_TYPES[dt])


def decode_tensor(tp):
    """A TensorProto as a numpy array."""
    dtype = np_type(tp.dtype)
    shape = tuple(int(d.size) for d in tp.tensor_shape.dim)
    if any(d < 0 for d in shape):
        raise RefError("a constant tensor has an unknown dimension")
    n = int(np.prod(shape, dtype=np.int64))
    if tp.tensor_content:
        if dtype == np.object_:
            raise RefError("string tensors in tensor_content are not supported")
        raw = tp.tensor_content
        if len(raw) != n * dtype.itemsize:
            raise RefError("tensor_content holds %d bytes, the shape needs %d" % (len(raw), n * dtype.itemsize))
        return np.frombuffer(raw, dtype=dtype.newbyteorder("<")).astype(dtype).reshape(shape)
    base = tp.dtype % 100 if tp.dtype > 100 else tp.dtype
    if base == DT_FLOAT:
        vals = np.array(tp.float_val, dtype=np.float32)
    elif base == DT_DOUBLE:
        vals = np.array(tp.double_val, dtype=np.float64)
    elif base in (DT_INT32, DT_INT16, DT_INT8, DT_UINT8, DT_UINT16):
        vals = np.array(list(tp.int_val), dtype=np.int64).astype(dtype)
    elif base == DT_INT64:
        vals = np.array(list(tp.int64_val), dtype=np.int64)
    elif base == DT_BOOL:
        vals = np.array(list(tp.bool_val), dtype=np.bool_)
    elif base == DT_HALF:
        vals = np.array(list(tp.half_val), dtype=np.int64).astype(np.uint16).view(np.float16)
    elif base == DT_UINT32:
        vals = np.array(list(tp.uint32_val), dtype=np.uint32)
    elif base == DT_UINT64:
        vals = np.array(list(tp.uint64_val), dtype=np.uint64)
    elif base == DT_STRING:
        vals = np.array(list(tp.string_val), dtype=np.object_)
    else:
        raise RefError("tensor of element type %d has no reference semantics" % tp.dtype)
    if vals.size > n:
        raise RefError("a constant tensor holds %d values for %d elements" % (vals.size, n))
    if vals.size == 0:
        out = np.zeros(n, dtype=dtype) if dtype != np.object_ else np.full(n, b"", dtype=np.object_)
    elif vals.size < n:  # the last value fills the rest
        out = np.concatenate([vals, np.full(n - vals.size, vals[-1], dtype=dtype)])
    else:
        out = vals
    return out.astype(dtype).reshape(shape)


# ------------------------------------------------------------------- nodes

class Node:
    __slots__ = ("name", "op", "inputs", "controls", "attr")

    def __init__(self, nd):
        self.name = nd.name
        self.op = nd.op
        self.inputs = []    # (producer, port)
        self.controls = []  # producer names
        for text in nd.input:
            if text.startswith("^"):
                self.controls.append(text[1:])
                continue
            name, sep, port = text.rpartition(":")
            if sep and port.isdigit():
                self.inputs.append((name, int(port)))
            else:
                self.inputs.append((text, 0))
        self.attr = nd.attr

    def has(self, key):
        return key in self.attr

    def _get(self, key, default, read):
        if key not in self.attr:
            if default is None:
                raise RefError("node %s: attribute %s is missing" % (self.name, key))
            return default
        return read(self.attr[key])

    def i(self, key, default=None):
        return self._get(key, default, lambda a: int(a.i))

    def b(self, key, default=False):
        return bool(self.attr[key].b) if key in self.attr else default

    def s(self, key, default=""):
        return self.attr[key].s.decode("utf-8", "replace") if key in self.attr else default

    def ints(self, key, default=None):
        return list(self._get(key, default, lambda a: [int(v) for v in a.list.i]))

    def type(self, key, default=None):
        return self._get(key, default, lambda a: int(a.type))

    def fail(self, text):
        raise RefError("%s %s: %s" % (self.op, self.name, text))


class _Dead:
    def __repr__(self):
        return "DEAD"


DEAD = _Dead()


class TensorArray:
    """The state behind a TensorArrayV3 handle."""

    def __init__(self, node, size):
        self.node = node
        self.dtype = np_type(node.type("dtype"))
        self.dynamic = node.b("dynamic_size")
        self.clear_after_read = node.b("clear_after_read", True)
        self.identical_shapes = node.b("identical_element_shapes")
        self.elem_shape = None
        if node.has("element_shape"):
            sh = node.attr["element_shape"].shape
            if not sh.unknown_rank and all(d.size >= 0 for d in sh.dim):
                self.elem_shape = tuple(int(d.size) for d in sh.dim)
        self.items = [None] * size
        self.read_done = [False] * size

    def _index(self, index, growing=False):
        index = int(index)
        if index < 0:
            self.node.fail("tensor array index %d is negative" % index)
        if index >= len(self.items):
            if not (growing and self.dynamic):
                self.node.fail("tensor array index %d is outside its size %d" % (index, len(self.items)))
            self.items += [None] * (index + 1 - len(self.items))
            self.read_done += [False] * (index + 1 - len(self.read_done))
        return index

    def write(self, index, value):
        index = self._index(index, growing=True)
        if self.items[index] is not None or self.read_done[index]:
            self.node.fail("tensor array element %d is written twice" % index)
        value = np.asarray(value).astype(self.dtype)
        if self.elem_shape is not None and value.shape != self.elem_shape:
            self.node.fail("tensor array element of shape %s, expected %s" % (list(value.shape), list(self.elem_shape)))
        self.items[index] = value
        if self.identical_shapes:  # every element has the shape of the first written
            self.elem_shape = value.shape

    def _shape_for_unwritten(self):
        if self.elem_shape is None:
            self.node.fail("reads an element never written, and the element shape is not known")
        return self.elem_shape

    def read(self, index):
        index = self._index(index)
        if self.read_done[index]:
            self.node.fail("tensor array element %d is read twice (clear_after_read)" % index)
        v = self.items[index]
        if v is None:
            v = np.zeros(self._shape_for_unwritten(), dtype=self.dtype)
        elif self.clear_after_read:
            self.items[index] = None
            self.read_done[index] = True
        return v


# ---------------------------------------------------------------- helpers

def _is_float(a):
    return a.dtype.kind == "f"


def _is_int(a):
    return a.dtype.kind in "iu"


def _scalar_int(node, v, what):
    v = np.asarray(v)
    if v.size != 1 or not _is_int(v):
        node.fail("%s must be one integer, not %s" % (what, v.tolist()))
    return int(v.reshape(-1)[0])


def _int_list(node, v, what):
    v = np.asarray(v)
    if not _is_int(v) or v.ndim > 1:
        node.fail("%s must be integers of rank 0 or 1" % what)
    return [int(x) for x in v.reshape(-1)]


def _axis(node, axis, rank, what="axis"):
    if axis < -rank or axis >= rank:
        node.fail("%s %d is outside [%d, %d)" % (what, axis, -rank, rank))
    return axis + rank if axis < 0 else axis


def _same_type(node, a, b):
    if a.dtype != b.dtype:
        node.fail("inputs of types %s and %s" % (a.dtype, b.dtype))


def _broadcast(node, *xs):
    try:
        return np.broadcast_shapes(*[x.shape for x in xs])
    except ValueError:
        node.fail("shapes %s do not broadcast" % [list(x.shape) for x in xs])


def _pred(node, p):
    p = np.asarray(p)
    if p.size < 1:
        node.fail("the predicate is empty")
    return bool(p.reshape(-1)[0])


def _round_like(x, dtype):
    """float64 intermediate results rounded to the op's type."""
    return np.asarray(x).astype(dtype)


# ------------------------------------------------------------ op semantics

def op_identity(node, xs):
    return [xs[0]]


def op_const(node, xs):
    if not node.has("value"):
        node.fail("no value")
    return [decode_tensor(node.attr["value"].tensor)]


def op_reshape(node, xs):
    x, shape = xs
    dims = _int_list(node, shape, "shape")
    unknown = [k for k, d in enumerate(dims) if d == -1]
    if len(unknown) > 1 or any(d < -1 for d in dims):
        node.fail("shape %s is not a shape" % dims)
    if unknown:
        known = int(np.prod([d for d in dims if d != -1], dtype=np.int64))
        if known == 0 or x.size % known:
            node.fail("cannot reshape %d elements to %s" % (x.size, dims))
        dims[unknown[0]] = x.size // known
    if int(np.prod(dims, dtype=np.int64)) != x.size:
        node.fail("cannot reshape %d elements to %s" % (x.size, dims))
    return [x.reshape(dims)]


def op_expand_dims(node, xs):
    x, dim = xs
    d = _scalar_int(node, dim, "dim")
    d = _axis(node, d, x.ndim + 1, "dim")
    return [np.expand_dims(x, d)]


def op_squeeze(node, xs):
    x = xs[0]
    dims = node.ints("squeeze_dims", []) or node.ints("axis", [])
    if not dims:
        return [x.reshape([d for d in x.shape if d != 1])]
    axes = sorted({_axis(node, d, x.ndim, "squeeze dim") for d in dims})
    for a in axes:
        if x.shape[a] != 1:
            node.fail("cannot squeeze dimension %d of size %d" % (a, x.shape[a]))
    return [x.reshape([d for k, d in enumerate(x.shape) if k not in axes])]


def op_transpose(node, xs):
    x, perm = xs
    p = _int_list(node, perm, "perm")
    if sorted(_axis(node, a, x.ndim, "perm entry") for a in p) != list(range(x.ndim)) or len(p) != x.ndim:
        node.fail("perm %s is not a permutation of %d axes" % (p, x.ndim))
    return [np.transpose(x, [_axis(node, a, x.ndim) for a in p])]


def cast(x, dtype):
    """TensorFlow's Cast: float to integer truncates toward zero (values
    beyond the type wrap as the C conversion through int64 does), to bool is
    "not zero"."""
    dtype = np.dtype(dtype)
    x = np.asarray(x)
    if dtype == np.bool_:
        return x != 0
    if _is_float(x) and dtype.kind in "iu":
        t = np.trunc(x.astype(np.float64))
        t = np.where(np.isfinite(t), t, 0)
        t = np.clip(t, -2.0 ** 63, 2.0 ** 63 - 1024)
        return t.astype(np.int64).astype(dtype)
    return x.astype(dtype)


def op_cast(node, xs):
    return [cast(xs[0], np_type(node.type("DstT")))]


def op_shape(node, xs):
    dt = np_type(node.type("out_type", DT_INT32))
    return [np.array(xs[0].shape, dtype=dt)]


def op_rank(node, xs):
    return [np.array(xs[0].ndim, dtype=np.int32)]


def op_fill(node, xs):
    dims, value = xs
    d = _int_list(node, dims, "dims")
    if any(v < 0 for v in d):
        node.fail("negative dimension in %s" % d)
    if value.size != 1 or value.ndim != 0:
        node.fail("value must be a scalar")
    return [np.full(d, value.reshape(()), dtype=value.dtype)]


def op_range(node, xs):
    start, limit, delta = xs
    for v, what in ((start, "start"), (limit, "limit"), (delta, "delta")):
        if v.size != 1 or v.ndim != 0:
            node.fail("%s must be a scalar" % what)
    dtype = np.dtype(np_type(node.type("Tidx", DT_INT32))) if node.has("Tidx") else start.dtype
    if dtype.kind in "iu":
        s, l, d = int(start), int(limit), int(delta)
        if d == 0:
            node.fail("delta must not be 0")
        if (d > 0 and s > l) or (d < 0 and s < l):
            node.fail("start %d, limit %d and delta %d go nowhere" % (s, l, d))
        size = (abs(l - s) + abs(d) - 1) // abs(d)
        info = np.iinfo(dtype)
        span = info.max - info.min + 1
        vals = [((s + k * d - info.min) % span) + info.min for k in range(size)]
        return [np.array(vals, dtype=dtype)]
    s, l, d = (np.asarray(v).astype(dtype).reshape(()) for v in (start, limit, delta))
    if d == 0:
        node.fail("delta must not be 0")
    if (d > 0 and s > l) or (d < 0 and s < l):
        node.fail("start %s, limit %s and delta %s go nowhere" % (s, l, d))
    size = int(np.ceil(np.abs((l - s) / d)))  # computed in the element type
    out = np.empty(size, dtype=dtype)
    val = s
    for k in range(size):  # TensorFlow adds delta step by step in the type
        out[k] = val
        val = dtype.type(val + d)
    return [out]


def _conv_dims(node, data_format):
    if data_format == "NHWC":
        return 1, 2, 3
    if data_format == "NCHW":
        return 2, 3, 1
    node.fail("data_format %s" % data_format)


def _padding(node, size, k, stride, dilation, padding, explicit=None):
    """Output size and the padding before and after one spatial axis."""
    keff = (k - 1) * dilation + 1
    if padding == "VALID":
        out = (size - keff) // stride + 1 if size >= keff else 0
        return out, 0, 0
    if padding == "SAME":
        out = -(-size // stride)
        total = max((out - 1) * stride + keff - size, 0)
        return out, total // 2, total - total // 2
    if padding == "EXPLICIT":
        before, after = explicit
        padded = size + before + after
        out = (padded - keff) // stride + 1 if padded >= keff else 0
        return out, before, after
    node.fail("padding %s" % padding)


def _windows(node, x_nhwc, kh, kw, strides, dilations, padding, explicit, pad_value):
    """The input padded, and for each kernel position the strided view of it:
    yields (i, j, view of shape [N, OH, OW, C])."""
    n, h, w, c = x_nhwc.shape
    oh, ph0, ph1 = _padding(node, h, kh, strides[0], dilations[0], padding, explicit and explicit[0])
    ow, pw0, pw1 = _padding(node, w, kw, strides[1], dilations[1], padding, explicit and explicit[1])
    xp = np.pad(x_nhwc, ((0, 0), (ph0, ph1), (pw0, pw1), (0, 0)), constant_values=pad_value)
    views = []
    for i in range(kh):
        for j in range(kw):
            r0, c0 = i * dilations[0], j * dilations[1]
            v = xp[:, r0:r0 + (oh - 1) * strides[0] + 1:strides[0], c0:c0 + (ow - 1) * strides[1] + 1:strides[1], :]
            views.append((i, j, v[:, :oh, :ow, :]))
    return oh, ow, views


def _to_nhwc(x, fmt):
    return x if fmt == "NHWC" else np.transpose(x, (0, 2, 3, 1))


def _from_nhwc(x, fmt):
    return x if fmt == "NHWC" else np.transpose(x, (0, 3, 1, 2))


def _explicit(node, fmt, hi, wi):
    if node.s("padding") != "EXPLICIT":
        return None
    p = node.ints("explicit_paddings")
    if len(p) != 8:
        node.fail("explicit_paddings needs 8 entries")
    return ((p[2 * hi], p[2 * hi + 1]), (p[2 * wi], p[2 * wi + 1]))


def op_conv2d(node, xs):
    x, f = xs
    _same_type(node, x, f)
    if x.ndim != 4 or f.ndim != 4:
        node.fail("input and filter must be 4-d")
    fmt = node.s("data_format", "NHWC")
    hi, wi, ci = _conv_dims(node, fmt)
    st = node.ints("strides")
    dil = node.ints("dilations", [1, 1, 1, 1])
    if len(st) != 4 or len(dil) != 4 or st[0] != 1 or st[ci] != 1 or dil[0] != 1 or dil[ci] != 1:
        node.fail("strides %s / dilations %s" % (st, dil))
    kh, kw, cin, cout = f.shape
    if x.shape[ci] != cin:
        node.fail("input depth %d, filter depth %d" % (x.shape[ci], cin))
    xn = _to_nhwc(x, fmt).astype(np.float64)
    oh, ow, views = _windows(node, xn, kh, kw, (st[hi], st[wi]), (dil[hi], dil[wi]), node.s("padding"),
                             _explicit(node, fmt, hi, wi), 0.0)
    acc = np.zeros((x.shape[0], oh, ow, cout))
    fd = f.astype(np.float64)
    for i, j, v in views:
        acc += v @ fd[i, j]
    return [_from_nhwc(_round_like(acc, x.dtype), fmt)]


def op_maxpool(node, xs, skip_nan=False):
    """TensorFlow's MaxPool; a window holding a NaN gives NaN. With
    `skip_nan` the maximum is taken by comparison from -inf, so a NaN is
    passed over (-inf for a window of NaNs): TensorFlow leaves that case to
    the kernel, and numcheck compares no element the two rules disagree on."""
    x = xs[0]
    if x.ndim != 4:
        node.fail("input must be 4-d")
    fmt = node.s("data_format", "NHWC")
    hi, wi, ci = _conv_dims(node, fmt)
    k = node.ints("ksize")
    st = node.ints("strides")
    if len(k) != 4 or len(st) != 4 or k[0] != 1 or k[ci] != 1 or st[0] != 1 or st[ci] != 1:
        node.fail("ksize %s / strides %s must be 1 on the batch and channel axes" % (k, st))
    xn = _to_nhwc(x, fmt)
    low = -np.inf if _is_float(x) else np.iinfo(x.dtype).min
    oh, ow, views = _windows(node, xn, k[hi], k[wi], (st[hi], st[wi]), (1, 1), node.s("padding"),
                             _explicit(node, fmt, hi, wi), low)
    out = None
    for _, _, v in views:
        if skip_nan:
            out = np.fmax(np.full_like(v, low) if out is None else out, v)
        else:
            out = v.copy() if out is None else np.maximum(out, v)
    if out is None:
        node.fail("empty window")
    return [_from_nhwc(out.astype(x.dtype), fmt)]


def op_matmul(node, xs):
    a, b = xs
    _same_type(node, a, b)
    if a.ndim != 2 or b.ndim != 2:
        node.fail("inputs must be matrices")
    if node.b("transpose_a"):
        a = a.T
    if node.b("transpose_b"):
        b = b.T
    if a.shape[1] != b.shape[0]:
        node.fail("inner dimensions %d and %d" % (a.shape[1], b.shape[0]))
    if _is_int(a):
        return [(a.astype(np.int64) @ b.astype(np.int64)).astype(a.dtype)]
    return [_round_like(a.astype(np.float64) @ b.astype(np.float64), a.dtype)]


def op_pad(node, xs):
    x, p = xs
    p = np.asarray(p)
    if not _is_int(p) or p.shape != (x.ndim, 2) or (p < 0).any():
        node.fail("paddings of shape %s for rank %d" % (list(p.shape), x.ndim))
    return [np.pad(x, [(int(a), int(b)) for a, b in p], constant_values=0)]


def _binary(fn):
    def op(node, xs):
        a, b = xs
        _same_type(node, a, b)
        _broadcast(node, a, b)
        return [np.asarray(fn(node, a, b))]
    return op


def _float_only(fn):
    def op(node, xs):
        for x in xs:
            if not _is_float(x):
                node.fail("element type %s is not a float type" % x.dtype)
        return fn(node, xs)
    return op


def _int_div(node, a, b):
    if _is_float(a):
        return np.divide(a, b)
    if (b == 0).any():
        node.fail("integer division by zero")
    q = np.abs(a.astype(np.int64)) // np.abs(b.astype(np.int64))
    sign = np.where((a < 0) != (b < 0), -1, 1)
    return (q * sign).astype(a.dtype)


def _bool_binary(fn):
    def op(node, xs):
        a, b = xs
        if a.dtype != np.bool_ or b.dtype != np.bool_:
            node.fail("inputs must be bool")
        _broadcast(node, a, b)
        return [np.asarray(fn(a, b))]
    return op


def op_bias_add(node, xs):
    x, bias = xs
    _same_type(node, x, bias)
    if bias.ndim != 1:
        node.fail("bias must be 1-d")
    fmt = node.s("data_format", "NHWC")
    if fmt == "NCHW" and x.ndim >= 3:
        axis = 1
    elif fmt in ("NHWC", "NCHW"):
        axis = x.ndim - 1
    else:
        node.fail("data_format %s" % fmt)
    if x.ndim < 2 or x.shape[axis] != bias.shape[0]:
        node.fail("bias of %d values for channel dimension %s" % (bias.shape[0], x.shape[axis] if x.ndim else None))
    shape = [1] * x.ndim
    shape[axis] = bias.shape[0]
    return [np.asarray(x + bias.reshape(shape))]


def op_add_n(node, xs):
    out = xs[0]
    for x in xs[1:]:
        _same_type(node, out, x)
        if x.shape != out.shape:
            node.fail("inputs of shapes %s and %s" % (list(out.shape), list(x.shape)))
        out = out + x
    return [np.asarray(out)]


def _unary_f64(fn):
    """A float function computed in float64 and rounded to the input's type."""
    def op(node, xs):
        x = xs[0]
        return [_round_like(fn(x.astype(np.float64)), x.dtype)]
    return _float_only(op)


def op_relu(node, xs):
    x = xs[0]
    return [np.maximum(x, x.dtype.type(0))]


def op_neg(node, xs):
    return [np.asarray(-xs[0])]


def op_square(node, xs):
    return [np.asarray(xs[0] * xs[0])]


def op_reciprocal(node, xs):
    x = xs[0]
    if _is_float(x):
        return [np.asarray(x.dtype.type(1) / x)]
    return [_int_div(node, np.ones_like(x), x)]


def _int_pow(node, a, b):
    if (b < 0).any():
        node.fail("integers to negative integer powers are not allowed")
    a, b = np.broadcast_arrays(a, b)
    out = np.ones(a.shape, dtype=a.dtype)
    base = a.copy()
    e = b.astype(np.int64).copy()
    while (e > 0).any():  # square and multiply, wrapping in the type
        odd = (e & 1) == 1
        out = np.where(odd, out * base, out)
        base = base * base
        e >>= 1
    return out


def op_pow(node, xs):
    a, b = xs
    _same_type(node, a, b)
    _broadcast(node, a, b)
    if _is_float(a):
        return [_round_like(np.power(a.astype(np.float64), b.astype(np.float64)), a.dtype)]
    return [_int_pow(node, a, b)]


def op_softmax(node, xs):
    x = xs[0]
    if x.ndim < 1:
        node.fail("input must have at least one dimension")
    d = x.astype(np.float64)
    e = np.exp(d - d.max(axis=-1, keepdims=True))
    return [_round_like(e / e.sum(axis=-1, keepdims=True), x.dtype)]


def _reduction_axes(node, x, axes):
    ax = _int_list(node, axes, "reduction indices")
    return tuple(sorted({_axis(node, a, x.ndim, "reduction index") for a in ax}))


def _reduction(fn):
    """Sum or Prod: float sums in float64 rounded once, integers wrapping."""
    def op(node, xs):
        x, axes = xs
        ax = _reduction_axes(node, x, axes)
        keep = node.b("keep_dims")
        if _is_float(x):
            return [_round_like(fn(x.astype(np.float64), axis=ax, keepdims=keep), x.dtype)]
        return [np.asarray(fn(x, axis=ax, keepdims=keep, dtype=x.dtype))]
    return op


def op_mean(node, xs):
    x, axes = xs
    ax = _reduction_axes(node, x, axes)
    keep = node.b("keep_dims")
    count = int(np.prod([x.shape[a] for a in ax], dtype=np.int64))
    if _is_float(x):
        return [_round_like(np.mean(x.astype(np.float64), axis=ax, keepdims=keep), x.dtype)]
    if count == 0:
        node.fail("integer mean of no elements")
    total = np.asarray(np.sum(x, axis=ax, keepdims=keep, dtype=x.dtype))
    return [_int_div(node, total, np.asarray(count).astype(x.dtype))]


def op_slice(node, xs):
    x, begin, size = xs
    b = _int_list(node, begin, "begin")
    s = _int_list(node, size, "size")
    if len(b) != x.ndim or len(s) != x.ndim:
        node.fail("begin %s and size %s for rank %d" % (b, s, x.ndim))
    idx = []
    for k, (bb, ss) in enumerate(zip(b, s)):
        if ss == -1:
            ss = x.shape[k] - bb
        if bb < 0 or ss < 0 or bb + ss > x.shape[k]:
            node.fail("begin %d and size %d outside dimension %d of size %d" % (bb, ss, k, x.shape[k]))
        idx.append(slice(bb, bb + ss))
    return [x[tuple(idx)]]


def strided_slice(node, x, begin, end, strides, begin_mask, end_mask, ellipsis_mask, new_axis_mask,
                  shrink_axis_mask):
    """TensorFlow's StridedSlice on a value of known shape."""
    n = len(begin)
    if len(end) != n or len(strides) != n:
        node.fail("begin, end and strides of different lengths")
    if ellipsis_mask & (ellipsis_mask - 1):
        node.fail("more than one ellipsis")
    if not ellipsis_mask:  # an implicit ellipsis closes the slice list
        ellipsis_mask |= 1 << n
        n += 1
    after_ellipsis = 0
    seen_ellipsis = False
    for i in range(n):
        if seen_ellipsis and (new_axis_mask >> i) & 1:
            after_ellipsis += 1
        if (ellipsis_mask >> i) & 1:
            seen_ellipsis = True
    # The dense specification: one entry per input dimension.
    rank = x.ndim
    dense = []  # (begin, end, stride, begin masked, end masked, shrink)
    final = []  # dense index, "new" or "shrink"
    full = 0
    for i in range(n):
        if (ellipsis_mask >> i) & 1:
            nxt = min(rank - (n - i) + 1 + after_ellipsis, rank)
            while full < nxt:
                dense.append((0, 0, 1, True, True, False))
                final.append(full)
                full += 1
        elif (new_axis_mask >> i) & 1:
            final.append("new")
        else:
            if full == rank:
                node.fail("index %d out of range for a value of rank %d" % (i, rank))
            shrink = bool((shrink_axis_mask >> i) & 1)
            dense.append((begin[i], end[i], strides[i], bool((begin_mask >> i) & 1), bool((end_mask >> i) & 1),
                          shrink))
            final.append("shrink" if shrink else full)
            full += 1
    while full < rank:  # not reached with the implicit ellipsis, kept for safety
        dense.append((0, 0, 1, True, True, False))
        final.append(full)
        full += 1
    out = x
    sizes = []
    for axis, (b, e, s, bm, em, shrink) in enumerate(dense):
        dim = x.shape[axis]
        if s == 0:
            node.fail("stride 0")
        if shrink:
            fwd = b + dim if b < 0 else b
            if fwd < 0 or fwd >= dim:
                node.fail("index %d out of bounds for dimension %d of size %d" % (b, axis, dim))
            b, e = fwd, fwd + 1
        else:
            lo, hi = (0, dim) if s > 0 else (-1, dim - 1)

            def canonical(v, masked, is_end):
                if masked:
                    if s > 0:
                        return hi if is_end else lo
                    return lo if is_end else hi
                v = v + dim if v < 0 else v
                return min(max(v, lo), hi)
            b = canonical(b, bm, False)
            e = canonical(e, em, True)
        length = e - b
        if shrink:
            length = 1
        if length == 0 or (length < 0) != (s < 0):
            size = 0
        else:
            q = abs(length) // abs(s)  # C division: the quotient truncates
            size = q + (1 if abs(length) % abs(s) else 0)
        sizes.append(size)
        idx = np.array([b + k * s for k in range(size)], dtype=np.int64)
        out = np.take(out, idx, axis=axis)
    shape = []
    for f in final:
        if f == "new":
            shape.append(1)
        elif f != "shrink":
            shape.append(sizes[f])
    return out.reshape(shape)


def op_strided_slice(node, xs):
    x, begin, end, strides = xs
    lists = [_int_list(node, v, w) for v, w in ((begin, "begin"), (end, "end"), (strides, "strides"))]
    masks = [node.i(k, 0) for k in ("begin_mask", "end_mask", "ellipsis_mask", "new_axis_mask",
                                    "shrink_axis_mask")]
    return [strided_slice(node, x, *lists, *masks)]


def _concat(node, axis_v, values):
    axis = _scalar_int(node, axis_v, "axis")
    if not values:
        node.fail("nothing to concatenate")
    first = values[0]
    axis = _axis(node, axis, max(first.ndim, 1))
    for v in values[1:]:
        _same_type(node, first, v)
        if v.ndim != first.ndim or any(a != b for k, (a, b) in enumerate(zip(v.shape, first.shape)) if k != axis):
            node.fail("shapes %s and %s do not concatenate on axis %d" % (list(first.shape), list(v.shape), axis))
    return [np.concatenate(values, axis=axis)]


def op_concat(node, xs):
    return _concat(node, xs[0], xs[1:])


def op_concat_v2(node, xs):
    return _concat(node, xs[-1], xs[:-1])


def op_split(node, xs):
    axis_v, x = xs
    num = node.i("num_split")
    axis = _axis(node, _scalar_int(node, axis_v, "axis"), x.ndim)
    if num < 1 or x.shape[axis] % num:
        node.fail("dimension %d of size %d does not split in %d" % (axis, x.shape[axis], num))
    return list(np.split(x, num, axis=axis))


def op_unpack(node, xs):
    x = xs[0]
    axis = _axis(node, node.i("axis", 0), x.ndim)
    num = node.i("num", x.shape[axis])
    if num != x.shape[axis]:
        node.fail("num %d for dimension of size %d" % (num, x.shape[axis]))
    return [np.take(x, k, axis=axis) for k in range(num)]


def op_pack(node, xs):
    first = xs[0]
    axis = _axis(node, node.i("axis", 0), first.ndim + 1)
    for v in xs[1:]:
        _same_type(node, first, v)
        if v.shape != first.shape:
            node.fail("values of shapes %s and %s" % (list(first.shape), list(v.shape)))
    return [np.stack(xs, axis=axis)]


def op_gather(node, xs):
    params, indices = xs
    if not _is_int(indices):
        node.fail("indices must be integers")
    if params.ndim < 1:
        node.fail("params must have at least one dimension")
    bad = (indices < 0) | (indices >= params.shape[0])
    if bad.any():
        node.fail("index %d outside [0, %d)" % (int(indices[bad].reshape(-1)[0]), params.shape[0]))
    return [np.take(params, indices.astype(np.int64), axis=0)]


def op_loop_cond(node, xs):
    return [np.asarray(_pred(node, xs[0]))]


def op_tensor_array(node, xs):
    size = _scalar_int(node, xs[0], "size")
    if size < 0:
        node.fail("negative size")
    return [TensorArray(node, size), np.array(0.0, dtype=np.float32)]


def _ta(node, h):
    if not isinstance(h, TensorArray):
        node.fail("input 0 is not a tensor array")
    return h


def op_ta_write(node, xs):
    h, index, value, flow = xs
    _ta(node, h).write(_scalar_int(node, index, "index"), value)
    return [np.asarray(flow)]


def op_ta_read(node, xs):
    h, index, flow = xs
    return [_ta(node, h).read(_scalar_int(node, index, "index"))]


def op_ta_scatter(node, xs):
    h, indices, value, flow = xs
    ta = _ta(node, h)
    idx = _int_list(node, indices, "indices")
    if value.ndim < 1 or value.shape[0] != len(idx):
        node.fail("%d indices for a value of shape %s" % (len(idx), list(value.shape)))
    for k, i in enumerate(idx):
        ta.write(i, value[k])
    return [np.asarray(flow)]


def op_ta_gather(node, xs):
    h, indices, flow = xs
    ta = _ta(node, h)
    idx = _int_list(node, indices, "indices")
    items = [ta.read(i) for i in idx]
    if not items:
        return [np.zeros((0,) + tuple(ta._shape_for_unwritten()), dtype=ta.dtype)]
    if any(v.shape != items[0].shape for v in items):
        node.fail("elements of different shapes")
    return [np.stack(items)]


def op_ta_size(node, xs):
    return [np.array(len(_ta(node, xs[0]).items), dtype=np.int32)]


OPS = {
    "Const": op_const,
    "Identity": op_identity, "StopGradient": op_identity, "ValueCopy": op_identity,
    "Reshape": op_reshape, "ExpandDims": op_expand_dims, "Squeeze": op_squeeze, "Transpose": op_transpose,
    "Cast": op_cast, "Shape": op_shape, "Rank": op_rank, "Fill": op_fill, "Range": op_range,
    "Conv2D": _float_only(op_conv2d), "MaxPool": op_maxpool, "MatMul": op_matmul, "Pad": op_pad,
    "Add": _binary(lambda n, a, b: a + b), "Sub": _binary(lambda n, a, b: a - b),
    "Mul": _binary(lambda n, a, b: a * b), "BiasAdd": op_bias_add, "AddN": op_add_n,
    "Div": _binary(_int_div), "RealDiv": _binary(_int_div),
    "Less": _binary(lambda n, a, b: a < b), "Equal": _binary(lambda n, a, b: a == b),
    "LogicalAnd": _bool_binary(np.logical_and), "LogicalOr": _bool_binary(np.logical_or),
    "LogicalXor": _bool_binary(np.logical_xor),
    "SquaredDifference": _binary(lambda n, a, b: (a - b) * (a - b)),
    "Sigmoid": _unary_f64(lambda x: 1.0 / (1.0 + np.exp(-x))),
    "Tanh": _unary_f64(np.tanh), "Relu": op_relu, "Sqrt": _unary_f64(np.sqrt),
    "Rsqrt": _unary_f64(lambda x: 1.0 / np.sqrt(x)), "Log": _unary_f64(np.log), "Pow": op_pow,
    "Neg": op_neg, "Reciprocal": op_reciprocal, "Square": op_square, "Softmax": _float_only(op_softmax),
    "Sum": _reduction(np.sum), "Mean": op_mean, "Prod": _reduction(np.prod), "Slice": op_slice, "StridedSlice": op_strided_slice,
    "Concat": op_concat, "ConcatV2": op_concat_v2, "Split": op_split, "Unpack": op_unpack, "Pack": op_pack,
    "Gather": op_gather, "LoopCond": op_loop_cond,
    "TensorArrayV3": op_tensor_array, "TensorArrayWriteV3": op_ta_write, "TensorArrayReadV3": op_ta_read,
    "TensorArrayScatterV3": op_ta_scatter, "TensorArrayGatherV3": op_ta_gather,
    "TensorArraySizeV3": op_ta_size,
}


def op_logical_not(node, xs):
    if xs[0].dtype != np.bool_:
        node.fail("input must be bool")
    return [np.logical_not(xs[0])]


OPS["LogicalNot"] = op_logical_not

# Ops that route values between frames or branches; the executor does them.
FLOW_OPS = {"Switch", "Merge", "Enter", "Exit", "NextIteration"}
# Ops whose results depend on more than their inputs' values.
STATEFUL_OPS = FLOW_OPS | {"LoopCond"} | {k for k in OPS if k.startswith("TensorArray")}

N_OUTPUTS = {"Switch": 2, "Merge": 2, "TensorArrayV3": 2}


# ----------------------------------------------------------- checkpoints

# A checkpoint with prefix P is P.index, a sorted string table (the leveldb
# table format, blocks without compression) mapping "" to a BundleHeaderProto
# and each variable's name to a BundleEntryProto, and the data files
# P.data-SSSSS-of-NNNNN holding the tensors' bytes (little-endian,
# row-major). The compiler's freezer checks the checksums before it writes a
# program; here they are not checked again.

TABLE_MAGIC = 0xDB4775248B80FB57
TABLE_FOOTER = 48
BLOCK_TRAILER = 5  # compression type, masked CRC-32C


def _varint(buf, pos, what):
    value, shift = 0, 0
    while True:
        if pos >= len(buf) or shift > 63:
            raise RefError("%s: a number runs past its block" % what)
        byte = buf[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value, pos
        shift += 7


def _block(data, handle, what):
    offset, size = handle
    if offset + size + BLOCK_TRAILER > len(data):
        raise RefError("%s: a block lies outside the file" % what)
    if data[offset + size] != 0:
        raise RefError("%s: a block is compressed (type %d)" % (what, data[offset + size]))
    return data[offset:offset + size]


def _block_entries(block, what):
    """The (key, value) pairs of one table block, in order."""
    if len(block) < 4:
        raise RefError("%s: a block is too short" % what)
    restarts = int.from_bytes(block[-4:], "little")
    end = len(block) - 4 - 4 * restarts
    if restarts < 1 or end < 0:
        raise RefError("%s: a block's restart array is malformed" % what)
    pos, key, out = 0, b"", []
    while pos < end:
        shared, pos = _varint(block, pos, what)
        fresh, pos = _varint(block, pos, what)
        vlen, pos = _varint(block, pos, what)
        if shared > len(key) or pos + fresh + vlen > end:
            raise RefError("%s: a block entry is malformed" % what)
        key = key[:shared] + block[pos:pos + fresh]
        pos += fresh
        out.append((key, block[pos:pos + vlen]))
        pos += vlen
    return out


def _handle(buf, pos, what):
    offset, pos = _varint(buf, pos, what)
    size, pos = _varint(buf, pos, what)
    return (offset, size), pos


def table_entries(data, what="table"):
    """Every (key, value) of a sorted string table file, in key order."""
    if len(data) < TABLE_FOOTER or int.from_bytes(data[-8:], "little") != TABLE_MAGIC:
        raise RefError("%s is not a sorted string table" % what)
    footer = data[-TABLE_FOOTER:]
    _, pos = _handle(footer, 0, what)  # the meta index, unused
    index, _ = _handle(footer, pos, what)
    out = []
    for _, value in _block_entries(_block(data, index, what), what):
        out += _block_entries(_block(data, _handle(value, 0, what)[0], what), what)
    return out


def checkpoint_prefix(path):
    """The prefix of the checkpoint `path` names: itself, or, for a folder,
    the latest checkpoint its "checkpoint" state file names."""
    if not os.path.isdir(path):
        return path
    _proto_modules()
    state_pb2 = importlib.import_module("tensorflow.core.protobuf.checkpoint_state_pb2")
    from google.protobuf import text_format
    state = state_pb2.CheckpointState()
    try:
        with open(os.path.join(path, "checkpoint"), encoding="utf-8") as f:
            text_format.Parse(f.read(), state)
    except (OSError, text_format.ParseError) as e:
        raise RefError("the checkpoint folder %s has no readable state file: %s" % (path, e))
    if not state.model_checkpoint_path:
        raise RefError("the state file of %s names no checkpoint" % path)
    return os.path.join(path, state.model_checkpoint_path)


def read_checkpoint(path, python_dir=None):
    """The tensors of a checkpoint: name -> numpy array."""
    _proto_modules(python_dir)
    bundle_pb2 = importlib.import_module("tensorflow.core.protobuf.tensor_bundle_pb2")
    prefix = checkpoint_prefix(path)
    try:
        with open(prefix + ".index", "rb") as f:
            entries = table_entries(f.read(), prefix + ".index")
    except OSError as e:
        raise RefError("cannot read the checkpoint %s: %s" % (prefix, e))
    if not entries or entries[0][0] != b"":
        raise RefError("the checkpoint %s has no header entry" % prefix)
    header = bundle_pb2.BundleHeaderProto()
    header.ParseFromString(entries[0][1])
    if header.endianness != 0:
        raise RefError("the checkpoint %s is big-endian" % prefix)
    shards = {}
    tensors = {}
    for key, value in entries[1:]:
        name = key.decode("utf-8", "replace")
        entry = bundle_pb2.BundleEntryProto()
        entry.ParseFromString(value)
        if entry.slices:
            raise RefError("checkpoint tensor %s is stored in slices" % name)
        dtype = np_type(entry.dtype, "checkpoint element type")
        if dtype == np.object_:
            raise RefError("checkpoint tensor %s holds strings" % name)
        shape = tuple(int(d.size) for d in entry.shape.dim)
        count = int(np.prod(shape, dtype=np.int64))
        if entry.size != count * dtype.itemsize or not 0 <= entry.shard_id < max(header.num_shards, 1):
            raise RefError("checkpoint tensor %s: its entry does not fit its shape" % name)
        if entry.shard_id not in shards:
            data = "%s.data-%05d-of-%05d" % (prefix, entry.shard_id, header.num_shards)
            try:
                with open(data, "rb") as f:
                    shards[entry.shard_id] = f.read()
            except OSError as e:
                raise RefError("cannot read the checkpoint data %s: %s" % (data, e))
        raw = shards[entry.shard_id][entry.offset:entry.offset + entry.size]
        if len(raw) != entry.size:
            raise RefError("checkpoint tensor %s lies outside its data file" % name)
        tensors[name] = np.frombuffer(raw, dtype=dtype.newbyteorder("<")).astype(dtype).reshape(shape)
    return tensors


VARIABLE_OPS = ("VariableV2", "Variable", "VarHandleOp")


def read_graph_def(path, python_dir=None):
    """A GraphDef from a binary or text GraphDef file, or the graph of a
    MetaGraphDef (a name ending in ".meta", binary or text)."""
    pb = _proto_modules(python_dir)
    from google.protobuf import text_format
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise RefError("cannot read the graph %s: %s" % (path, e))
    if path.endswith(".meta"):
        meta_pb2 = importlib.import_module("tensorflow.core.protobuf.meta_graph_pb2")
        message, pick = meta_pb2.MetaGraphDef(), lambda m: m.graph_def
    else:
        message, pick = pb.GraphDef(), lambda m: m
    try:
        message.ParseFromString(data)
        return pick(message)
    except Exception:  # not binary: try the text form
        pass
    try:
        return pick(text_format.Parse(data.decode("utf-8"), message))
    except (UnicodeDecodeError, text_format.ParseError) as e:
        raise RefError("%s is neither a binary nor a text %s: %s" % (path, type(message).__name__, e))


def freeze(graph_def, tensors):
    """The graph with every variable replaced by a constant holding its
    checkpoint value, and every read of a resource variable by an Identity
    (in place; the variables the graph has but does not use may be absent
    from the checkpoint)."""
    frozen = {}
    for nd in graph_def.node:
        if nd.op not in VARIABLE_OPS:
            continue
        name = nd.name
        if name not in tensors and nd.op == "VarHandleOp" and "shared_name" in nd.attr:
            name = nd.attr["shared_name"].s.decode("utf-8", "replace")
        if name not in tensors:
            continue
        value = tensors[name]
        dtype = int(nd.attr["dtype"].type)
        dtype = dtype % 100 if dtype > 100 else dtype
        if np.dtype(np_type(dtype)) != value.dtype:
            raise RefError("variable %s is %s in the graph and %s in the checkpoint" % (nd.name, np_type(dtype),
                                                                                      value.dtype))
        nd.op = "Const"
        nd.ClearField("attr")
        nd.attr["dtype"].type = dtype
        t = nd.attr["value"].tensor
        t.dtype = dtype
        for d in value.shape:
            t.tensor_shape.dim.add().size = d
        t.tensor_content = value.astype(value.dtype.newbyteorder("<")).tobytes()
        frozen[nd.name] = dtype
    for nd in graph_def.node:
        if nd.op == "ReadVariableOp" and nd.input and nd.input[0] in frozen:
            nd.op = "Identity"
            nd.attr["T"].type = frozen[nd.input[0]]
    return graph_def


# ---------------------------------------------------------------- the graph

class Graph:
    """The nodes of a GraphDef by name, in file order."""

    def __init__(self, graph_def):
        self.nodes = {}
        for nd in graph_def.node:
            if nd.name in self.nodes:
                raise RefError("two nodes are called %s" % nd.name)
            self.nodes[nd.name] = Node(nd)

    @classmethod
    def from_bytes(cls, data, python_dir=None):
        return cls(parse_graph(data, python_dir))

    @classmethod
    def from_file(cls, path, python_dir=None):
        with open(path, "rb") as f:
            return cls.from_bytes(f.read(), python_dir)

    @classmethod
    def from_checkpoint(cls, graph_path, checkpoint, python_dir=None):
        """A graph (GraphDef or MetaGraphDef file) with its variables'
        values from a checkpoint (prefix, or a folder with a state file)."""
        return cls(freeze(read_graph_def(graph_path, python_dir), read_checkpoint(checkpoint, python_dir)))

    def node(self, name):
        if name not in self.nodes:
            raise RefError("no node is called %s" % name)
        return self.nodes[name]

    def needed(self, fetch_names):
        """Names of the nodes the fetched ones depend on, themselves included."""
        seen = set()
        todo = list(fetch_names)
        while todo:
            name = todo.pop()
            if name in seen:
                continue
            node = self.node(name)
            seen.add(name)
            todo += [p for p, _ in node.inputs] + node.controls
        return seen


def split_output_name(text):
    """ "name:port" -> (name, port); a plain name is port 0."""
    name, sep, port = text.rpartition(":")
    if sep and port.isdigit():
        return name, int(port)
    return text, 0


class Evaluation:
    """One run of a graph: values are tagged by their frame context, a tuple
    of (frame name, iteration) pairs from the outermost loop in."""

    MAX_FIRINGS = 2000000

    def __init__(self, graph, feeds, transform_const=None, override=None):
        self.g = graph
        self.feeds = feeds
        self.transform_const = transform_const
        # override(node, inputs): the node's outputs computed another way
        # (an approximation the device is known to use), or None for the
        # op's own semantics.
        self.override = override
        self.values = {}     # (name, ctx) -> list of outputs
        self.arrived = {}    # (name, ctx) -> list of input values (None: not yet)
        self.fired = set()
        self.global_values = {}
        self.frame_consts = {}  # (parent ctx, frame) -> [(enter name, value)]
        self.frame_iters = {}   # (parent ctx, frame) -> set of iterations begun
        self.exit_state = {}    # (exit name, parent ctx) -> "live" / "dead"
        self.queue = collections.deque()  # first in, first out: every ready op gets its turn
        self.firings = 0

    # -- running single ops

    def compute(self, node, xs):
        if node.op == "Placeholder":
            if node.name not in self.feeds:
                node.fail("no value given for this model input")
            return [cast(self.feeds[node.name], np_type(node.type("dtype")))]
        fn = OPS.get(node.op)
        if fn is None:
            raise RefError("%s %s: op type %s has no reference semantics" % (node.op, node.name, node.op))
        for x in xs:
            if isinstance(x, TensorArray) and node.op not in ("TensorArrayWriteV3", "TensorArrayReadV3",
                                                             "TensorArrayScatterV3", "TensorArrayGatherV3",
                                                             "TensorArraySizeV3", "Identity", "Enter"):
                node.fail("a tensor array handle is used as data")
        xs = [x if isinstance(x, TensorArray) else np.asarray(x) for x in xs]
        try:
            outs = self.override(node, xs) if self.override is not None else None
            if outs is None:
                outs = fn(node, xs)
        except RefError:
            raise
        except (ValueError, IndexError, TypeError, OverflowError, MemoryError) as e:
            raise RefError("%s %s: %s" % (node.op, node.name, e))
        if node.op == "Const" and self.transform_const is not None:
            outs = [self.transform_const(node, outs[0])]
        return outs

    # -- the run

    def run(self, fetches):
        names = [split_output_name(f) for f in fetches]
        needed = self.g.needed([n for n, _ in names])
        nodes = [self.g.nodes[n] for n in self.g.nodes if n in needed]
        # Values that depend on no control flow: computed once and visible in
        # every frame (TensorFlow asks for an Enter or a control edge; graphs
        # that omit it still mean this).
        is_global = {}

        def global_(name, stack=()):
            if name in is_global:
                return is_global[name]
            node = self.g.nodes[name]
            if node.op in STATEFUL_OPS or name in stack:
                is_global[name] = False
                return False
            res = all(global_(p, stack + (name,)) for p in [p for p, _ in node.inputs] + node.controls)
            is_global[name] = res
            return res

        for n in nodes:
            global_(n.name)
        order = self._topo([n for n in nodes if is_global[n.name]])
        for node in order:
            xs = [self._global_out(p, port) for p, port in node.inputs]
            self.global_values[node.name] = self._check_outs(node, self.compute(node, xs))
        self.is_global = is_global
        self.consumers = {}
        for node in nodes:
            if is_global[node.name]:
                continue
            slots = [(p, port) for p, port in node.inputs] + [(c, -1) for c in node.controls]
            for k, (p, port) in enumerate(slots):
                if not is_global[p]:
                    self.consumers.setdefault(p, []).append((node.name, k, port))
        for node in nodes:
            if is_global[node.name]:
                continue
            if self._pending_slots(node) == 0 or (node.op == "Merge" and any(is_global[p] for p, _ in node.inputs)):
                self._schedule(node.name, ())
        while True:
            self._drain()
            if self._resolve_dead_exit():
                continue
            break
        results = []
        for name, port in names:
            if is_global[name]:
                outs = self.global_values[name]
            else:
                outs = self.values.get((name, ()))
                if outs is None:
                    raise RefError("%s never gets a value in the reference run (a loop or branch that never "
                                   "ends or joins)" % name)
            if port >= len(outs):
                raise RefError("%s has no output %d" % (name, port))
            results.append(outs[port])
        return results

    def _topo(self, nodes):
        names = {n.name for n in nodes}
        done, order = set(), []
        for n in nodes:
            stack = [(n, False)]
            while stack:
                node, expanded = stack.pop()
                if node.name in done:
                    continue
                if expanded:
                    done.add(node.name)
                    order.append(node)
                    continue
                stack.append((node, True))
                for p in [p for p, _ in node.inputs] + node.controls:
                    if p in names and p not in done:
                        stack.append((self.g.nodes[p], False))
        return order

    def _global_out(self, name, port):
        outs = self.global_values[name]
        if port >= len(outs):
            raise RefError("%s has no output %d" % (name, port))
        return outs[port]

    def _check_outs(self, node, outs):
        want = N_OUTPUTS.get(node.op)
        if node.op == "Split":
            want = node.i("num_split")
        elif node.op == "Unpack":
            want = len(outs)
        elif want is None:
            want = 1
        if len(outs) != want:
            node.fail("gives %d outputs, %d expected" % (len(outs), want))
        return outs

    def _pending_slots(self, node):
        slots = [p for p, _ in node.inputs] + node.controls
        return sum(1 for p in slots if not self.is_global[p])

    def _slot_list(self, node, ctx):
        key = (node.name, ctx)
        if key not in self.arrived:
            self.arrived[key] = [None] * (len(node.inputs) + len(node.controls))
        return self.arrived[key]

    def _schedule(self, name, ctx):
        if (name, ctx) in self.fired:
            return
        self.fired.add((name, ctx))
        self.queue.append((name, ctx))

    def _drain(self):
        while self.queue:
            name, ctx = self.queue.popleft()
            self.firings += 1
            if self.firings > self.MAX_FIRINGS:
                raise RefError("the run does not end (more than %d op runs)" % self.MAX_FIRINGS)
            self._fire(self.g.nodes[name], ctx)

    def _inputs(self, node, ctx):
        got = self.arrived.get((node.name, ctx))
        xs = []
        for k, (p, port) in enumerate(node.inputs):
            if self.is_global[p]:
                xs.append(self._global_out(p, port))
            else:
                xs.append(got[k])
        ctrl = []
        for k, p in enumerate(node.controls):
            ctrl.append(None if self.is_global[p] else got[len(node.inputs) + k])
        return xs, ctrl

    def _fire(self, node, ctx):
        xs, ctrl = self._inputs(node, ctx)
        op = node.op
        if op == "Merge":
            live = [(k, x) for k, x in enumerate(xs) if x is not None and x is not DEAD]
            if live:
                k, x = live[0]
                outs = [x, np.array(k, dtype=np.int32)]
            else:
                outs = [DEAD, DEAD]
        elif any(x is DEAD for x in xs) or any(c is DEAD for c in ctrl):
            n = N_OUTPUTS.get(op, 1)
            if op == "Split":
                n = node.i("num_split")
            elif op == "Unpack":
                n = node.i("num", 1)
            outs = [DEAD] * n
        elif op == "Switch":
            if len(xs) != 2:
                node.fail("needs a data input and a predicate")
            p = _pred(node, xs[1])
            outs = [DEAD, xs[0]] if p else [xs[0], DEAD]
        elif op in ("Enter", "Exit", "NextIteration"):
            outs = [xs[0]]
        else:
            outs = self._check_outs(node, self.compute(node, xs))
        self.values[(node.name, ctx)] = outs
        self._propagate(node, ctx, outs)

    def _dest_ctx(self, node, ctx):
        if node.op == "Enter":
            return ctx + ((node.s("frame_name"), 0),)
        if node.op == "Exit":
            if not ctx:
                node.fail("an Exit outside any loop")
            return ctx[:-1]
        if node.op == "NextIteration":
            if not ctx:
                node.fail("a NextIteration outside any loop")
            frame, it = ctx[-1]
            return ctx[:-1] + ((frame, it + 1),)
        return ctx

    def _propagate(self, node, ctx, outs):
        dest = self._dest_ctx(node, ctx)
        if node.op == "NextIteration":
            if outs[0] is DEAD:
                return  # deadness stops at the back edge
            self._begin_iteration(dest)
        if node.op == "Exit":
            key = (node.name, dest)
            if outs[0] is DEAD:
                self.exit_state.setdefault(key, "dead")
                return  # held until the loop is over
            if self.exit_state.get(key) == "live":
                node.fail("leaves its loop twice")
            self.exit_state[key] = "live"
            self.values[key] = outs  # an Exit's value belongs to the frame it leaves to
        if node.op == "Enter":
            self._begin_iteration(dest)
            if node.b("is_constant"):
                fkey = (ctx, node.s("frame_name"))
                self.frame_consts.setdefault(fkey, []).append((node.name, outs[0]))
                for it in sorted(self.frame_iters[fkey]):
                    self._deliver(node.name, ctx + ((node.s("frame_name"), it),), outs)
                return
        self._deliver(node.name, dest, outs)

    def _begin_iteration(self, ctx):
        fkey = (ctx[:-1], ctx[-1][0])
        its = self.frame_iters.setdefault(fkey, set())
        it = ctx[-1][1]
        if it in its:
            return
        its.add(it)
        for name, value in self.frame_consts.get(fkey, []):
            self._deliver(name, ctx, [value])

    def _deliver(self, producer, ctx, outs):
        # A control edge is dead when its producer is: every output dead.
        control = DEAD if all(o is DEAD for o in outs) else True
        for name, slot, port in self.consumers.get(producer, []):
            node = self.g.nodes[name]
            if port >= len(outs):
                raise RefError("%s reads output %d of %s, which has %d" % (name, port, producer, len(outs)))
            value = outs[port] if port >= 0 else control
            slots = self._slot_list(node, ctx)
            if slots[slot] is not None:
                raise RefError("%s receives input %d twice in one frame iteration" % (name, slot))
            slots[slot] = value
            if node.op == "Merge":
                if value is not DEAD and slot < len(node.inputs):
                    self._schedule(name, ctx)
                elif all(s is not None for k, s in enumerate(slots) if self._merge_slot_possible(node, k, ctx)):
                    self._schedule(name, ctx)
            elif all(s is not None for k, s in enumerate(slots) if not self._slot_global(node, k)):
                self._schedule(name, ctx)

    def _merge_slot_possible(self, node, k, ctx):
        """Whether input k of a Merge can still arrive in `ctx`: a loop's
        NextIteration brings nothing to iteration 0, an Enter of a loop
        variable nothing to a later iteration."""
        if k >= len(node.inputs):
            return True
        producer = self.g.nodes[node.inputs[k][0]]
        first = not ctx or ctx[-1][1] == 0
        if producer.op == "NextIteration":
            return not first
        if producer.op == "Enter" and not producer.b("is_constant"):
            return first
        return True

    def _slot_global(self, node, k):
        if k < len(node.inputs):
            return self.is_global[node.inputs[k][0]]
        return self.is_global[node.controls[k - len(node.inputs)]]

    def _resolve_dead_exit(self):
        """Nothing can run any more, so the loops are over: an Exit that only
        ever saw dead values is dead. One at a time, innermost first, as
        each may let more run."""
        pending = [key for key, state in self.exit_state.items() if state == "dead"]
        if not pending:
            return False
        name, ctx = max(pending, key=lambda key: len(key[1]))
        self.exit_state[(name, ctx)] = "dead-sent"
        self.values[(name, ctx)] = [DEAD]
        self._deliver(name, ctx, [DEAD])
        return True


def evaluate(graph, feeds, fetches, transform_const=None, override=None):
    """Values of `fetches` ("name" or "name:port") for the given model inputs
    (name -> array). A fetched value that a conditional leaves dead comes
    back as DEAD. `override`: see Evaluation."""
    with np.errstate(all="ignore"):
        return Evaluation(graph, feeds, transform_const, override).run(fetches)
