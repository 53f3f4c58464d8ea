"""What each op type computes, on numpy arrays, as TensorFlow's CPU kernels
do."""

import numpy as np

from .nodes import TensorArray
from .tensors import DT_INT32, decode_tensor, np_type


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
    """float64 intermediate results rounded to the op's type (to half
    precision through float32, as a half kernel computing in float rounds
    its result)."""
    x = np.asarray(x)
    if np.dtype(dtype) == np.float16:
        with np.errstate(over="ignore"):
            return x.astype(np.float32).astype(dtype)
    return x.astype(dtype)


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
    with np.errstate(over="ignore"):  # (beyond the type's range: inf)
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
    if a.dtype == np.float32:
        return [_matmul_float32(a, b)]
    return [_round_like(a.astype(np.float64) @ b.astype(np.float64), a.dtype)]


def _matmul_float32(a, b):
    """A float32 product as the kernel computes it: one float32 accumulator
    per result element, starting at 0, adding the products a[i, p] * b[p, j]
    in the order of p, each product and each sum rounded to float32, so a
    sum overflows to inf and inf - inf is NaN (numpy's @ would add pairwise,
    or in another order). The sums run over p for every element at once."""
    acc = np.zeros((a.shape[0], b.shape[1]), dtype=np.float32)
    with np.errstate(all="ignore"):
        for p in range(a.shape[1]):
            acc = acc + np.multiply.outer(a[:, p], b[p, :])
    return acc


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


def _reduce_float32(x, ax, keep, how):
    """A float32 or half reduction as the kernel computes it for a few
    elements: in float32 arithmetic, one accumulator per result taking the
    elements one by one in the row-major order of the reduced axes (numpy's
    accumulate runs in order; its sum would add pairwise), rounded at every
    step, so a sum overflows to inf and inf * 0 is NaN; a mean divides that
    sum by the count in float32. `how`: "sum", "prod" or "mean"."""
    if x.dtype == np.float64:
        fn = {"sum": np.sum, "prod": np.prod, "mean": np.mean}[how]
        return fn(x, axis=ax, keepdims=keep)
    kept = [a for a in range(x.ndim) if a not in ax]
    runs = np.transpose(x, kept + list(ax)).astype(np.float32)
    runs = runs.reshape([x.shape[a] for a in kept] + [int(np.prod([x.shape[a] for a in ax], dtype=np.int64))])
    with np.errstate(all="ignore"):
        if runs.shape[-1] == 0:
            acc = np.full(runs.shape[:-1], 1.0 if how == "prod" else 0.0, dtype=np.float32)
        else:
            step = np.multiply if how == "prod" else np.add
            acc = step.accumulate(runs, axis=-1, dtype=np.float32)[..., -1]
        if how == "mean":
            acc = acc / np.float32(runs.shape[-1])
    out_shape = [1 if a in ax else d for a, d in enumerate(x.shape)] if keep else [x.shape[a] for a in kept]
    return _round_like(acc.reshape(out_shape), x.dtype)


def _reduction(fn, how):
    """Sum or Prod: floats as _reduce_float32, integers wrapping."""
    def op(node, xs):
        x, axes = xs
        ax = _reduction_axes(node, x, axes)
        keep = node.b("keep_dims")
        if _is_float(x):
            return [np.asarray(_reduce_float32(x, ax, keep, how))]
        return [np.asarray(fn(x, axis=ax, keepdims=keep, dtype=x.dtype))]
    return op


def op_mean(node, xs):
    x, axes = xs
    ax = _reduction_axes(node, x, axes)
    keep = node.b("keep_dims")
    count = int(np.prod([x.shape[a] for a in ax], dtype=np.int64))
    if _is_float(x):
        return [np.asarray(_reduce_float32(x, ax, keep, "mean"))]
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
    "Sum": _reduction(np.sum, "sum"), "Mean": op_mean, "Prod": _reduction(np.prod, "prod"), "Slice": op_slice,
    "StridedSlice": op_strided_slice,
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
