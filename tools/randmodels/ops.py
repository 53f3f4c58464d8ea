"""The op makers of the random generator: each takes the builder and adds
one op (or a short run of ops) of the supported types over the values of
the current context."""

from .graph import BOOL, FLOAT, INT, a_bool, a_int, a_ints, a_str, a_type, prod
from .shapes import (broadcast, const_values, factorise, partner_shape, rand_floats, rand_shape, rand_values,
                     strided_slice_shape)


# Each maker takes the builder and returns the new tensors it made (added to
# the pool) or None when the pool has nothing it can use. `b.pick(...)`
# chooses an operand of the current context.


UNARY = ["Sigmoid", "Tanh", "Relu", "Sqrt", "Rsqrt", "Log", "Neg", "Reciprocal", "Square"]
# The functions the device computes from series tables (--no-series leaves
# them out, so that a fault in the tables does not hide the others).
SERIES = {"Sigmoid", "Tanh", "Sqrt", "Rsqrt", "Log", "Reciprocal", "Pow", "Softmax"}
POSITIVE = {"Sqrt", "Rsqrt", "Log", "Reciprocal"}


def enter_attrs(dtype, frame, constant):
    return [("T", a_type(dtype)), ("frame_name", a_str(frame)), ("is_constant", a_bool(constant)),
            ("parallel_iterations", a_int(10))]


class Builder:
    """Adds ops to one control context: the root, a loop body (kind "loop")
    or a branch of a conditional (kind "branch"). `parent` is the builder
    of the enclosing context; values of enclosing contexts are read through
    `capture`, which enters them into each loop and switches them into
    each branch on the way in."""

    def __init__(self, rng, g, ctx=None, pool=None, control=None, shape_keeping=False, parent=None, kind=None):
        self.rng, self.g, self.ctx = rng, g, ctx
        self.pool = pool if pool is not None else []
        self.control = control  # what constants of this context depend on
        self.shape_keeping = shape_keeping
        self.parent, self.kind = parent, kind
        self.frame = None  # a loop's frame name
        self.pred, self.port = None, None  # a branch's predicate and the Switch port it takes
        # a branch's predicate where it is fixed while compiling and its value
        # known here (True or False), else None
        self.fixed = None
        # a loop's pivot (its first Merge while the predicate is made, then
        # its first variable's Identity): tf.while_loop's control edge from
        # it goes to each op of the loop that reads loop invariants only,
        # which would else run again in each pass, taken or not
        self.pivot = None
        self.captured = {}  # ref of an outer value -> its value here
        # the key its nodes are marked with in g.scope (None: not marked);
        # a branch or a loop body marks them, the root and a loop's head don't
        self.scope = None if parent is None else self

    def mark(self, name):
        """Marks node `name` as made in this builder's context."""
        if self.scope is not None:
            self.g.scope[name] = self.scope

    def gate(self, t):
        """Notes t as a value this context takes in through a Switch port,
        dead when the context is not taken."""
        if self.scope is not None:
            name, _, port = t.ref.partition(":")
            self.g.gates.setdefault(self.scope, set()).add((name, int(port or 0)))

    def depth(self):
        return 0 if self.parent is None else 1 + self.parent.depth()

    def loops(self):
        return 0 if self.parent is None else (self.kind == "loop") + self.parent.loops()

    def ancestors(self):
        b = self.parent
        while b is not None:
            yield b
            b = b.parent

    def pick(self, pred=lambda t: True, dtype=FLOAT):
        cands = [t for t in self.pool if t.dtype == dtype and pred(t)]
        if not cands:
            return None
        # recent values more often: makes chains rather than fans
        if self.rng.random() < 0.6:
            return cands[-1] if self.rng.random() < 0.5 else cands[max(0, len(cands) - 3):][self.rng.randrange(min(3, len(cands)))]
        return self.rng.choice(cands)

    def pick_outer(self, pred=lambda t: True, dtype=FLOAT):
        """A value of an enclosing context, taken in level by level."""
        outer = list(self.ancestors())
        if not outer:
            return None
        t = self.rng.choice(outer).pick(pred, dtype)
        return None if t is None else self.capture(t)

    def invariant_edge(self, inputs):
        """The control edge tf.while_loop adds to an op of its body whose
        inputs are all loop invariants: from the body's pivot."""
        if self.pivot is None:
            return []
        refs = [t if isinstance(t, str) else t.ref for t in inputs]
        if not refs or any(r.startswith("^") for r in refs):
            return []
        for r in refs:
            n = self.g.by_name[r.split(":")[0]]
            if n.op != "Enter" or n.ctx != self.ctx or ("is_constant", a_bool(True)) not in n.attrs:
                return []
        return ["^" + self.pivot]

    def capture(self, t):
        """t, a value of this context or an enclosing one, as read here."""
        if self.parent is None or t.ctx == self.ctx:
            return t
        if t.ref in self.captured:
            return self.captured[t.ref]
        outer = self.parent.capture(t)
        if self.kind == "loop":
            ins = [outer] + self.parent.invariant_edge([outer])
            n = self.g.add("Enter", ins, enter_attrs(t.dtype, self.frame, True), [(t.shape, t.dtype)], self.ctx)
            v = self.g.out(n, value=outer.value)
        else:
            ins = [outer, self.pred]
            n = self.g.add("Switch", ins + self.parent.invariant_edge(ins), [("T", a_type(t.dtype))],
                           [(t.shape, t.dtype)] * 2, self.ctx)
            v = self.g.out(n, self.port, value=outer.value)
            self.gate(v)
        self.captured[t.ref] = v
        self.g.captures.append(n.name)
        return v

    def const(self, values, shape, dtype):
        ctl = None
        if self.control is not None:
            kind, pivot = self.control
            if kind == "enter":
                # made outside the loop and entered as a loop invariant
                outer = self.parent.const(values, shape, dtype)
                n = self.g.add("Enter", [outer], enter_attrs(dtype, pivot, True), [(shape, dtype)], self.ctx)
                return self.g.out(n, value=list(values))
            ctl = "^" + pivot
        t = self.g.const(values, shape, dtype, self.ctx, ctl)
        self.mark(t.node)
        return t

    def cint(self, values, shape=None):
        values = list(values)
        return self.const(values, [len(values)] if shape is None else shape, INT)

    def emit(self, op, inputs, attrs, outs, value=None):
        n = self.g.add(op, list(inputs) + self.invariant_edge(inputs), attrs, outs, self.ctx)
        self.mark(n.name)
        ts = [self.g.out(n, p, value if p == 0 else None) for p in range(len(outs))]
        return n, ts

    def push(self, ts):
        for t in ts:
            self.pool.append(t)
        return ts


def positive(b, x):
    """x made positive (a Sigmoid in front, or x*x + 0.25 without series) so
    that Log and Sqrt stay finite."""
    if b.g.no_series:
        _, (sq,) = b.emit("Square", [x], [("T", a_type(FLOAT))], [(x.shape, FLOAT)])
        _, (y,) = b.emit("Add", [sq, b.const([0.25], [], FLOAT)], [("T", a_type(FLOAT))], [(x.shape, FLOAT)])
        return y
    _, (y,) = b.emit("Sigmoid", [x], [("T", a_type(FLOAT))], [(x.shape, FLOAT)])
    return y


# What a loop body of a ZRK graph leaves out: ops that make values grow
# each iteration, which soon pass the 16-bit range (65504), where the device's
# values become infinite and a trial can no longer be compared.
ZRK_LOOP_GROWTH = {"Square", "Reciprocal", "Rsqrt", "Pow", "Div", "RealDiv"}


def tame(b, ops):
    """`ops` without those that make values grow, in a ZRK loop body."""
    if b.g.zrk and b.shape_keeping:
        return [o for o in ops if o not in ZRK_LOOP_GROWTH]
    return ops


def mk_unary(b):
    op = b.rng.choice(tame(b, [u for u in UNARY if u not in SERIES] if b.g.no_series else UNARY))
    if op in ("Neg", "Square", "Relu") and b.rng.random() < 0.15:
        x = b.pick(dtype=INT)
        if x is not None:
            _, ts = b.emit(op, [x], [("T", a_type(INT))], [(x.shape, INT)])
            return b.push(ts)
    x = b.pick()
    if x is None:
        return None
    if op in POSITIVE and b.rng.random() < 0.85:
        x = positive(b, x)
    if op == "Sigmoid":
        x = far_argument(b, x)
    _, ts = b.emit(op, [x], [("T", a_type(FLOAT))], [(x.shape, FLOAT)])
    return b.push(ts)


# Factors that take a Sigmoid's argument far out now and then: beyond the
# +-7,580 where the device's table stops, and (3e38, maybe times 1e30 once
# more) to +-inf where the product overflows. A ZRK graph keeps within the
# 16-bit range (65504).
FAR_FACTORS = [4e3, -4e3, 1e5, -1e5, 3e38, -3e38, 3e38, -3e38]
FAR_FACTORS_ZRK = [4e3, -4e3, 2e4, -2e4]


def far_argument(b, x):
    """x, or now and then x times a large constant (drawn from a stream of
    its own: the rest of the graph stays the seed's)."""
    srng = b.g.stream("sigmoid")
    if srng.random() >= 0.4:
        return x
    f = srng.choice(FAR_FACTORS_ZRK if b.g.zrk else FAR_FACTORS)
    ins = [x, b.const([f], [], FLOAT)]
    if srng.random() < 0.5:
        ins.reverse()
    _, (y,) = b.emit("Mul", ins, [("T", a_type(FLOAT))], [(x.shape, FLOAT)])
    if abs(f) > 1e30 and srng.random() < 0.6:
        # every element but 0 overflows, small ones too
        _, (y,) = b.emit("Mul", [y, b.const([1e30], [], FLOAT)], [("T", a_type(FLOAT))], [(x.shape, FLOAT)])
    b.g.features.add("Sigmoid of a far argument" if abs(f) < 1e30 else "Sigmoid of an overflowing argument")
    return y


def operand_like(b, shape, dtype, nonzero=False):
    """An operand of `shape`: a pooled value when one fits, else a constant."""
    if not nonzero and b.rng.random() < 0.4:
        t = b.pick(lambda t: t.shape == shape, dtype)
        if t is not None:
            return t
    return b.const(const_values(b.rng, prod(shape), dtype, nonzero), shape, dtype)


def mk_binary(b):
    rng = b.rng
    dtype = INT if rng.random() < 0.12 else FLOAT
    ops = ["Add", "Sub", "Mul", "Div", "RealDiv", "SquaredDifference", "Pow"] if dtype == FLOAT else \
        ["Add", "Sub", "Mul", "Div"]
    if b.g.no_series:
        ops = [o for o in ops if o not in SERIES]
    op = rng.choice(tame(b, ops))
    x = b.pick(dtype=dtype)
    if x is None:
        return None
    other = partner_shape(rng, x.shape, grow=not b.shape_keeping)
    if op in ("Div", "RealDiv") and rng.random() < 0.7:
        y = b.const(const_values(rng, prod(other), dtype, nonzero=True), other, dtype)
    elif op == "Pow":
        x = positive(b, x)
        exps = [rng.choice([0.5, 2.0, 3.0, -1.0, 1.5, 0.0, -0.5])]
        y = b.const(exps, [] if rng.random() < 0.8 else [1] * min(len(x.shape), 2), FLOAT)
        other = y.shape
    else:
        y = operand_like(b, other, dtype, nonzero=op == "Div")
        if op in ("Div", "RealDiv") and y.dtype == FLOAT and y.value is None:
            y = positive(b, y)
    out = broadcast(x.shape, other)
    if out is None:
        return None
    if b.shape_keeping and out != x.shape:
        return None
    ins = [x, y]
    if op not in ("Div", "RealDiv", "Pow") and rng.random() < 0.3:
        ins.reverse()
    _, ts = b.emit(op, ins, [("T", a_type(dtype))], [(out, dtype)])
    return b.push(ts)


def mk_compare(b):
    rng = b.rng
    dtype = INT if rng.random() < 0.3 else FLOAT
    x = b.pick(dtype=dtype)
    if x is None:
        return None
    other = partner_shape(rng, x.shape, grow=not b.shape_keeping)
    y = operand_like(b, other, dtype)
    out = broadcast(x.shape, other)
    op = rng.choice(["Less", "Equal"])
    attrs = [("T", a_type(dtype))]
    if op == "Equal" and rng.random() < 0.5:
        attrs.append(("incompatible_shape_error", a_bool(True)))
    _, (c,) = b.emit(op, [x, y], attrs, [(out, BOOL)])
    res = [c]
    r = rng.random()
    if r < 0.3:
        z = operand_like(b, out, BOOL)
        _, (c,) = b.emit(rng.choice(["LogicalAnd", "LogicalOr"]), [c, z], [], [(out, BOOL)])
        res.append(c)
    elif r < 0.5:
        _, (c,) = b.emit("LogicalNot", [c], [], [(out, BOOL)])
        res.append(c)
    if rng.random() < 0.4:
        dst = FLOAT if rng.random() < 0.8 else INT
        _, (f,) = b.emit("Cast", [c], [("SrcT", a_type(BOOL)), ("DstT", a_type(dst)), ("Truncate", a_bool(False))],
                         [(out, dst)])
        res.append(f)
    return b.push(res)


def mk_cast(b):
    rng = b.rng
    src = rng.choice([FLOAT, INT])
    x = b.pick(dtype=src)
    if x is None:
        return None
    if rng.random() < 0.5:
        x = b.const(const_values(rng, prod(x.shape), src), x.shape, src)
    dst = INT if src == FLOAT else FLOAT
    attrs = [("SrcT", a_type(src)), ("DstT", a_type(dst))]
    if rng.random() < 0.5:
        attrs.append(("Truncate", a_bool(False)))
    _, ts = b.emit("Cast", [x], attrs, [(x.shape, dst)])
    return b.push(ts)


def mk_biasadd(b):
    rng = b.rng
    nchw = rng.random() < 0.3
    if nchw:
        x = b.pick(lambda t: len(t.shape) == 4)
    else:
        x = b.pick(lambda t: len(t.shape) >= 2)
    if x is None:
        return None
    c = x.shape[1] if nchw else x.shape[-1]
    bias = b.const(const_values(rng, c, FLOAT), [c], FLOAT)
    attrs = [("T", a_type(FLOAT))]
    if nchw or rng.random() < 0.9:
        attrs.append(("data_format", a_str("NCHW" if nchw else "NHWC")))
    _, ts = b.emit("BiasAdd", [x, bias], attrs, [(x.shape, FLOAT)])
    return b.push(ts)


def mk_addn(b):
    rng = b.rng
    x = b.pick()
    if x is None:
        return None
    ins = [x] + [operand_like(b, x.shape, FLOAT) for _ in range(rng.randint(1, 3))]
    rng.shuffle(ins)
    _, ts = b.emit("AddN", ins, [("N", a_int(len(ins))), ("T", a_type(FLOAT))], [(x.shape, FLOAT)])
    return b.push(ts)


def spatial(d, k, s, padding):
    if padding == "SAME":
        return (d + s - 1) // s
    if d < k:
        return 0
    return (d - k + s) // s


def mk_conv(b):
    rng = b.rng
    x = b.pick(lambda t: len(t.shape) == 4)
    if x is None:
        return None
    nchw = rng.random() < 0.35
    n, h, w, c = (x.shape[0], x.shape[2], x.shape[3], x.shape[1]) if nchw else x.shape
    kh, kw = rng.randint(1, 3), rng.randint(1, 3)
    sh, sw = rng.choice([1, 1, 2]), rng.choice([1, 1, 2])
    padding = rng.choice(["SAME", "VALID"])
    oh, ow = spatial(h, kh, sh, padding), spatial(w, kw, sw, padding)
    if oh < 1 or ow < 1:
        padding, oh, ow = "SAME", spatial(h, kh, sh, "SAME"), spatial(w, kw, sw, "SAME")
    o = rng.choice([1, 2, 3, 4, 8])
    filt = b.const(const_values(rng, kh * kw * c * o, FLOAT), [kh, kw, c, o], FLOAT)
    strides = [1, 1, sh, sw] if nchw else [1, sh, sw, 1]
    attrs = [("T", a_type(FLOAT)), ("padding", a_str(padding)), ("strides", a_ints(strides))]
    if nchw or rng.random() < 0.9:
        attrs.append(("data_format", a_str("NCHW" if nchw else "NHWC")))
    if rng.random() < 0.5:
        attrs.append(("dilations", a_ints([1, 1, 1, 1])))
    if rng.random() < 0.3:
        attrs.append(("use_cudnn_on_gpu", a_bool(True)))
    out = [n, o, oh, ow] if nchw else [n, oh, ow, o]
    _, ts = b.emit("Conv2D", [x, filt], attrs, [(out, FLOAT)])
    res = list(ts)
    r = rng.random()
    if r < 0.35:
        # the bias a convolution layer adds
        bias = b.const(const_values(rng, o, FLOAT), [o], FLOAT)
        attrs = [("T", a_type(FLOAT))]
        if nchw or rng.random() < 0.9:
            attrs.append(("data_format", a_str("NCHW" if nchw else "NHWC")))
        _, ts = b.emit("BiasAdd", [ts[0], bias], attrs, [(out, FLOAT)])
        res += ts
    elif r < 0.55:
        shape = [o, 1, 1] if nchw else [o]
        if rng.random() < 0.3:
            shape = [1] + shape if nchw else [1, 1, 1, o]
        bias = b.const(const_values(rng, o, FLOAT), shape, FLOAT)
        _, ts = b.emit("Add", [ts[0], bias], [("T", a_type(FLOAT))], [(broadcast(out, shape), FLOAT)])
        res += ts
    if rng.random() < 0.4:
        _, ts = b.emit("Relu", [res[-1]], [("T", a_type(FLOAT))], [(res[-1].shape, FLOAT)])
        res += ts
    return b.push(res)


def mk_pool(b):
    rng = b.rng
    x = b.pick(lambda t: len(t.shape) == 4)
    if x is None:
        return None
    nchw = rng.random() < 0.35
    n, h, w, c = (x.shape[0], x.shape[2], x.shape[3], x.shape[1]) if nchw else x.shape
    kh, kw = rng.randint(1, 3), rng.randint(1, 3)
    sh, sw = rng.choice([1, 2, 2]), rng.choice([1, 2, 2])
    padding = rng.choice(["SAME", "VALID"])
    oh, ow = spatial(h, kh, sh, padding), spatial(w, kw, sw, padding)
    if oh < 1 or ow < 1:
        padding, oh, ow = "SAME", spatial(h, kh, sh, "SAME"), spatial(w, kw, sw, "SAME")
    lay = (lambda a, b_: [1, 1, a, b_]) if nchw else (lambda a, b_: [1, a, b_, 1])
    attrs = [("T", a_type(FLOAT)), ("ksize", a_ints(lay(kh, kw))), ("strides", a_ints(lay(sh, sw))),
             ("padding", a_str(padding))]
    if nchw or rng.random() < 0.9:
        attrs.append(("data_format", a_str("NCHW" if nchw else "NHWC")))
    out = [n, c, oh, ow] if nchw else [n, oh, ow, c]
    _, ts = b.emit("MaxPool", [x], attrs, [(out, FLOAT)])
    return b.push(ts)


def mk_matmul(b):
    rng = b.rng
    x = b.pick(lambda t: len(t.shape) == 2)
    if x is None:
        return None
    m, k = x.shape
    ta = tb = False
    if rng.random() < 0.04:
        ta, tb = rng.random() < 0.5, True
        if ta:
            m, k = k, m
    n = rng.choice([1, 2, 3, 4, 8])
    wshape = [n, k] if tb else [k, n]
    y = operand_like(b, wshape, FLOAT)
    ins = [x, y]
    out = [m, n]
    if not ta and not tb and rng.random() < 0.2:
        # x on the right: [n2, m] x [m, k]
        n2 = rng.choice([1, 2, 3])
        y = operand_like(b, [n2, m], FLOAT)
        ins, out = [y, x], [n2, k]
    attrs = [("T", a_type(FLOAT))]
    if ta or tb or rng.random() < 0.5:
        attrs += [("transpose_a", a_bool(ta)), ("transpose_b", a_bool(tb))]
    _, ts = b.emit("MatMul", ins, attrs, [(out, FLOAT)])
    return b.push(ts)


def mk_pad(b):
    rng = b.rng
    x = b.pick(lambda t: len(t.shape) >= 1 and prod(t.shape) <= 128)
    if x is None:
        return None
    pads = [[rng.choice([0, 0, 1, 2]), rng.choice([0, 0, 1, 2])] for _ in x.shape]
    p = b.cint([v for pr in pads for v in pr], [len(x.shape), 2])
    out = [d + l + r for d, (l, r) in zip(x.shape, pads)]
    _, ts = b.emit("Pad", [x, p], [("T", a_type(FLOAT)), ("Tpaddings", a_type(INT))], [(out, FLOAT)])
    return b.push(ts)


def mk_reduce(b):
    rng = b.rng
    op = rng.choice(["Sum", "Mean", "Mean", "Prod"])
    dtype = INT if op == "Sum" and rng.random() < 0.1 else FLOAT
    x = b.pick(lambda t: len(t.shape) >= 1, dtype)
    if x is None:
        return None
    r = len(x.shape)
    axes = sorted(rng.sample(range(r), rng.randint(1, r))) if rng.random() < 0.95 else []
    axes_text = [a - r if rng.random() < 0.3 else a for a in axes]
    rng.shuffle(axes_text)
    keep = rng.random() < 0.4
    if len(axes_text) == 1 and rng.random() < 0.5:
        ax = b.cint(axes_text, [])
    else:
        ax = b.cint(axes_text)
    out = [1 if i in axes else d for i, d in enumerate(x.shape)] if keep else \
        [d for i, d in enumerate(x.shape) if i not in axes]
    attrs = [("T", a_type(dtype)), ("Tidx", a_type(INT))]
    if keep or rng.random() < 0.5:
        attrs.append(("keep_dims", a_bool(keep)))
    _, ts = b.emit(op, [x, ax], attrs, [(out, dtype)])
    return b.push(ts)


def mk_softmax(b):
    x = b.pick(lambda t: len(t.shape) >= 1)
    if x is None or b.g.no_series:
        return None
    _, ts = b.emit("Softmax", [x], [("T", a_type(FLOAT))], [(x.shape, FLOAT)])
    return b.push(ts)


def mk_transpose(b):
    rng = b.rng
    x = b.pick(lambda t: len(t.shape) >= 2, FLOAT if rng.random() < 0.9 else INT)
    if x is None:
        return None
    perm = list(range(len(x.shape)))
    rng.shuffle(perm)
    p = b.cint(perm)
    out = [x.shape[i] for i in perm]
    _, ts = b.emit("Transpose", [x, p], [("T", a_type(x.dtype)), ("Tperm", a_type(INT))], [(out, x.dtype)])
    res = list(ts)
    if b.shape_keeping:
        inv = [perm.index(i) for i in range(len(perm))]
        _, ts = b.emit("Transpose", [ts[0], b.cint(inv)], [("T", a_type(x.dtype)), ("Tperm", a_type(INT))],
                       [(x.shape, x.dtype)])
        res += ts
    return b.push(res)


def shape_operand(b, x, target):
    """An int32 operand giving `target` as a new shape for x: a constant
    (maybe with one -1), or one that folds from Shape, StridedSlice and
    Pack."""
    rng = b.rng
    t = list(target)
    if t and rng.random() < 0.3:
        t[rng.randrange(len(t))] = -1
    if t and x.shape and t[0] == x.shape[0] and rng.random() < 0.2 and b.control is None:
        _, (shp,) = b.emit("Shape", [x], [("T", a_type(x.dtype)), ("out_type", a_type(INT))],
                           [([len(x.shape)], INT)], value=list(x.shape))
        attrs = [("T", a_type(INT)), ("Index", a_type(INT)), ("begin_mask", a_int(0)), ("end_mask", a_int(0)),
                 ("ellipsis_mask", a_int(0)), ("new_axis_mask", a_int(0)), ("shrink_axis_mask", a_int(1))]
        _, (d0,) = b.emit("StridedSlice", [shp, b.cint([0]), b.cint([1]), b.cint([1])], attrs, [([], INT)])
        rest = [b.cint([v], []) for v in t[1:]]
        ins = [d0] + rest
        _, (pk,) = b.emit("Pack", ins, [("N", a_int(len(ins))), ("T", a_type(INT)), ("axis", a_int(0))],
                          [([len(ins)], INT)])
        return pk
    if not t and rng.random() < 0.5:
        return b.cint([], [0])
    return b.cint(t)


def mk_reshape(b):
    rng = b.rng
    x = b.pick(lambda t: True, FLOAT if rng.random() < 0.9 else INT)
    if x is None:
        return None
    n = prod(x.shape)
    target = factorise(rng, n, rng.randint(1 if n > 1 else 0, 4))
    s = shape_operand(b, x, target)
    _, ts = b.emit("Reshape", [x, s], [("T", a_type(x.dtype)), ("Tshape", a_type(INT))], [(target, x.dtype)])
    res = list(ts)
    if b.shape_keeping:
        _, ts = b.emit("Reshape", [ts[0], b.cint(x.shape)], [("T", a_type(x.dtype)), ("Tshape", a_type(INT))],
                       [(x.shape, x.dtype)])
        res += ts
    return b.push(res)


def mk_expand(b):
    rng = b.rng
    x = b.pick(lambda t: len(t.shape) < 4, FLOAT if rng.random() < 0.9 else INT)
    if x is None or b.shape_keeping:
        return None
    r = len(x.shape)
    ax = rng.randint(-(r + 1), r)
    pos = ax if ax >= 0 else ax + r + 1
    out = x.shape[:pos] + [1] + x.shape[pos:]
    a = b.cint([ax], [] if rng.random() < 0.8 else [1])
    _, ts = b.emit("ExpandDims", [x, a], [("T", a_type(x.dtype)), ("Tdim", a_type(INT))], [(out, x.dtype)])
    return b.push(ts)


def mk_squeeze(b):
    rng = b.rng
    x = b.pick(lambda t: 1 in t.shape)
    if x is None or b.shape_keeping:
        return None
    ones = [i for i, d in enumerate(x.shape) if d == 1]
    r = len(x.shape)
    if rng.random() < 0.3:
        dims, attrs = ones, []
        if rng.random() < 0.5:
            attrs = [("squeeze_dims", "list { }")]
    else:
        dims = sorted(rng.sample(ones, rng.randint(1, len(ones))))
        attrs = [("squeeze_dims", a_ints([d - r if rng.random() < 0.3 else d for d in dims]))]
    out = [d for i, d in enumerate(x.shape) if i not in dims]
    _, ts = b.emit("Squeeze", [x], [("T", a_type(FLOAT))] + attrs, [(out, FLOAT)])
    return b.push(ts)


def mk_identity(b):
    rng = b.rng
    x = b.pick(dtype=rng.choice([FLOAT, FLOAT, FLOAT, INT, BOOL]))
    if x is None:
        return None
    _, ts = b.emit(rng.choice(["Identity", "Identity", "StopGradient"]), [x], [("T", a_type(x.dtype))],
                   [(x.shape, x.dtype)])
    return b.push(ts)


def mk_slice(b):
    rng = b.rng
    x = b.pick(lambda t: len(t.shape) >= 1 and prod(t.shape) > 1)
    if x is None or b.shape_keeping:
        return None
    begin, size, out = [], [], []
    for d in x.shape:
        bg = rng.randint(0, d - 1)
        if rng.random() < 0.2:
            sz = -1
            out.append(d - bg)
        else:
            sz = rng.randint(1, d - bg)
            out.append(sz)
        begin.append(bg)
        size.append(sz)
    _, ts = b.emit("Slice", [x, b.cint(begin), b.cint(size)], [("T", a_type(FLOAT)), ("Index", a_type(INT))],
                   [(out, FLOAT)])
    return b.push(ts)


def mk_strided(b):
    rng = b.rng
    x = b.pick(lambda t: len(t.shape) >= 1)
    if x is None or b.shape_keeping:
        return None
    for _ in range(20):
        r = len(x.shape)
        m = rng.randint(1, r + 1)
        elm = (1 << rng.randrange(m)) if rng.random() < 0.2 else 0
        nam = 0
        if rng.random() < 0.15:
            nam = (1 << rng.randrange(m)) & ~elm
        sam = 0
        for i in range(m):
            if rng.random() < 0.2 and not (elm | nam) >> i & 1:
                sam |= 1 << i
        bm = em = 0
        begin, end, strides = [], [], []
        for i in range(m):
            d = x.shape[min(i, r - 1)]
            s = rng.choice([1, 1, 1, 2, -1]) if not (sam >> i) & 1 else 1
            if (sam >> i) & 1:
                begin.append(rng.randint(-d, d - 1))
                end.append(begin[-1] + 1)
            else:
                begin.append(rng.randint(-d, d))
                end.append(rng.randint(-d, d))
                if rng.random() < 0.3:
                    bm |= 1 << i
                if rng.random() < 0.3:
                    em |= 1 << i
            strides.append(s)
        out = strided_slice_shape(x.shape, begin, end, strides, bm, em, elm, nam, sam)
        if out is None or 0 in out or len(out) > 5:
            continue
        attrs = [("T", a_type(FLOAT)), ("Index", a_type(INT)), ("begin_mask", a_int(bm)), ("end_mask", a_int(em)),
                 ("ellipsis_mask", a_int(elm)), ("new_axis_mask", a_int(nam)), ("shrink_axis_mask", a_int(sam))]
        _, ts = b.emit("StridedSlice", [x, b.cint(begin), b.cint(end), b.cint(strides)], attrs, [(out, FLOAT)])
        return b.push(ts)
    return None


def mk_concat(b):
    rng = b.rng
    x = b.pick(lambda t: len(t.shape) >= 1)
    if x is None or b.shape_keeping:
        return None
    r = len(x.shape)
    axis = rng.randrange(r)
    ins = [x]
    for _ in range(rng.randint(1, 3)):
        shape = list(x.shape)
        shape[axis] = rng.choice([x.shape[axis], 1, 2, 3])
        ins.append(operand_like(b, shape, FLOAT))
    rng.shuffle(ins)
    out = list(x.shape)
    out[axis] = sum(t.shape[axis] for t in ins)
    ax = b.cint([axis - r if rng.random() < 0.3 else axis], [])
    if rng.random() < 0.7:
        _, ts = b.emit("ConcatV2", ins + [ax], [("N", a_int(len(ins))), ("T", a_type(FLOAT)), ("Tidx", a_type(INT))],
                       [(out, FLOAT)])
    else:
        _, ts = b.emit("Concat", [ax] + ins, [("N", a_int(len(ins))), ("T", a_type(FLOAT))], [(out, FLOAT)])
    return b.push(ts)


def mk_split(b):
    rng = b.rng
    x = b.pick(lambda t: any(d > 1 for d in t.shape))
    if x is None or b.shape_keeping:
        return None
    r = len(x.shape)
    axis = rng.choice([i for i, d in enumerate(x.shape) if d > 1])
    n = rng.choice([k for k in range(1, x.shape[axis] + 1) if x.shape[axis] % k == 0])
    out = list(x.shape)
    out[axis] //= n
    ax = b.cint([axis - r if rng.random() < 0.3 else axis], [])
    _, ts = b.emit("Split", [ax, x], [("T", a_type(FLOAT)), ("num_split", a_int(n))], [(out, FLOAT)] * n)
    return b.push(ts)


def mk_unpack(b):
    rng = b.rng
    x = b.pick(lambda t: len(t.shape) >= 1 and max(t.shape) <= 6)
    if x is None or b.shape_keeping:
        return None
    r = len(x.shape)
    axis = rng.randrange(r)
    n = x.shape[axis]
    out = x.shape[:axis] + x.shape[axis + 1:]
    _, ts = b.emit("Unpack", [x], [("T", a_type(FLOAT)), ("num", a_int(n)),
                                   ("axis", a_int(axis - r if rng.random() < 0.3 else axis))], [(out, FLOAT)] * n)
    return b.push(ts)


def mk_pack(b):
    rng = b.rng
    x = b.pick(lambda t: len(t.shape) < 4)
    if x is None or b.shape_keeping:
        return None
    ins = [x] + [operand_like(b, x.shape, FLOAT) for _ in range(rng.randint(0, 2))]
    rng.shuffle(ins)
    r = len(x.shape)
    axis = rng.randint(-(r + 1), r)
    pos = axis if axis >= 0 else axis + r + 1
    out = x.shape[:pos] + [len(ins)] + x.shape[pos:]
    _, ts = b.emit("Pack", ins, [("N", a_int(len(ins))), ("T", a_type(FLOAT)), ("axis", a_int(axis))],
                   [(out, FLOAT)])
    return b.push(ts)


def mk_gather(b):
    rng = b.rng
    x = b.pick(lambda t: len(t.shape) >= 1)
    if x is None or b.shape_keeping:
        return None
    if rng.random() < 0.6:
        # a table known while compiling
        shape = rand_shape(rng, rng.randint(1, 3), 64)
        x = b.const(const_values(rng, prod(shape), FLOAT), shape, FLOAT)
    ishape = rng.choice([[], [1], [2], [3], [2, 2]])
    vals = [rng.randrange(x.shape[0]) for _ in range(prod(ishape))]
    idx = None
    if b.control is None and rng.random() < 0.15:
        idx = b.g.placeholder(ishape, INT, data=vals)  # indices fixed by INPUT_DATA
    if idx is None:
        idx = b.cint(vals, ishape)
    out = ishape + x.shape[1:]
    attrs = [("Tparams", a_type(FLOAT)), ("Tindices", a_type(INT))]
    if rng.random() < 0.5:
        attrs.append(("validate_indices", a_bool(True)))
    _, ts = b.emit("Gather", [x, idx], attrs, [(out, FLOAT)])
    return b.push(ts)


def mk_fill(b):
    rng = b.rng
    if b.shape_keeping:
        return None
    x = b.pick(lambda t: len(t.shape) >= 1) if rng.random() < 0.4 and b.control is None else None
    if x is not None:
        shape = list(x.shape)
        _, (dims,) = b.emit("Shape", [x], [("T", a_type(FLOAT)), ("out_type", a_type(INT))], [([len(shape)], INT)],
                            value=shape)
    else:
        shape = rand_shape(rng, rng.randint(1, 3), 64)
        dims = b.cint(shape)
    dtype = FLOAT if rng.random() < 0.85 else INT
    v = b.const(rand_values(rng, 1, dtype), [], dtype)
    _, ts = b.emit("Fill", [dims, v], [("T", a_type(dtype)), ("index_type", a_type(INT))], [(shape, dtype)])
    res = list(ts)
    if x is not None and dtype == FLOAT:
        _, ts = b.emit("Add", [x, ts[0]], [("T", a_type(FLOAT))], [(shape, FLOAT)])
        res += ts
    return b.push(res)


def mk_range(b):
    rng = b.rng
    if b.shape_keeping:
        return None
    if rng.random() < 0.15:
        start, delta = rng.choice([0.0, 0.5, -1.0]), rng.choice([0.5, 1.0, 0.25])
        n = rng.randint(1, 8)
        limit = start + delta * n - delta / 2
        vals = [start, limit, delta]
        ins = [b.const([v], [], FLOAT) for v in vals]
        _, ts = b.emit("Range", ins, [("Tidx", a_type(FLOAT))], [([n], FLOAT)])
        return b.push(ts)
    start, delta = rng.randint(-3, 3), rng.choice([1, 1, 2, 3, -1])
    n = rng.randint(1, 8)
    limit = start + delta * n
    if rng.random() < 0.5:
        limit -= (1 if delta > 0 else -1) * rng.randint(0, abs(delta) - 1) if abs(delta) > 1 else 0
    n = max(0, -(-(limit - start) // delta)) if delta > 0 else max(0, -(-(start - limit) // -delta))
    if n < 1:
        return None
    ins = [b.const([v], [], INT) for v in (start, limit, delta)]
    _, ts = b.emit("Range", ins, [("Tidx", a_type(INT))], [([n], INT)],
                   value=[start + i * delta for i in range(n)])
    res = list(ts)
    if rng.random() < 0.7:
        _, ts = b.emit("Cast", [ts[0]], [("SrcT", a_type(INT)), ("DstT", a_type(FLOAT))], [([n], FLOAT)])
        res += ts
    return b.push(res)


def mk_shape_rank(b):
    rng = b.rng
    x = b.pick(lambda t: True, rng.choice([FLOAT, FLOAT, INT]))
    if x is None or b.shape_keeping or b.control is not None:
        return None
    if rng.random() < 0.5 or not x.shape:
        _, ts = b.emit("Rank", [x], [("T", a_type(x.dtype))], [([], INT)], value=[len(x.shape)])
    else:
        _, ts = b.emit("Shape", [x], [("T", a_type(x.dtype)), ("out_type", a_type(INT))],
                       [([len(x.shape)], INT)], value=list(x.shape))
    _, cs = b.emit("Cast", [ts[0]], [("SrcT", a_type(INT)), ("DstT", a_type(FLOAT))], [(ts[0].shape, FLOAT)])
    return b.push(ts + cs)


def mk_view_chain(b):
    """A run of aliases and views one after another."""
    made = []
    for _ in range(b.rng.randint(2, 4)):
        f = b.rng.choice([mk_identity, mk_reshape, mk_squeeze, mk_expand, mk_slice, mk_split, mk_unpack,
                          mk_transpose, mk_strided])
        r = f(b)
        if r:
            made += r
    return made or None


# (half values are made only as input data, which the compiler folds)
HALF = "DT_HALF"


def to_float(b, x, via_int=False):
    """x (folded) as a float32 tensor through Cast, through int32 first with
    `via_int`."""
    if via_int:
        _, (x,) = b.emit("Cast", [x], [("SrcT", a_type(x.dtype)), ("DstT", a_type(INT))], [(x.shape, INT)])
    _, ts = b.emit("Cast", [x], [("SrcT", a_type(x.dtype)), ("DstT", a_type(FLOAT))], [(x.shape, FLOAT)])
    return ts


def mk_typed_fold(b, rng):
    """One fold of the root context whose value depends on its element type,
    every draw from `rng` (a stream of its own), its float32 result added to
    the pool: half input data (each value rounded to half precision, squared
    in half now and then, cast to int32 now and then), the int32 mean of
    integers of either sign (truncated toward zero), bool input data written
    as numbers (any number not 0 is true), or a MatMul of two float
    constants, now and then followed by one whose products cancel or
    overflow in float32 (float32_edge_matmul). Values stay small, in the
    16-bit range, but for the constants of that second product."""
    g = b.g
    kind = rng.choice(["half", "int mean", "bool data", "matmul"])
    g.features.add("typed fold: " + kind)
    shape = rand_shape(rng, rng.randint(1, 2), 24)
    n = prod(shape)
    if kind == "half":
        lim = rng.choice([1.0, 60.0])
        h = g.placeholder(shape, HALF, data=[round(rng.uniform(-lim, lim), 3) for _ in range(n)], rng=rng)
        if rng.random() < 0.4:
            _, (h,) = b.emit("Mul", [h, h], [("T", a_type(HALF))], [(shape, HALF)])
        return b.push(to_float(b, h, via_int=rng.random() < 0.3))
    if kind == "int mean":
        data = [rng.randint(-9, 9) for _ in range(n)]
        x = g.placeholder(shape, INT, data=data, rng=rng) if rng.random() < 0.5 else b.const(data, shape, INT)
        axes = list(range(len(shape))) if rng.random() < 0.3 else [len(shape) - 1]
        out = [d for i, d in enumerate(shape) if i not in axes]
        _, (m,) = b.emit("Mean", [x, b.cint(axes)], [("T", a_type(INT)), ("Tidx", a_type(INT)),
                                                     ("keep_dims", a_bool(False))], [(out, INT)])
        return b.push(to_float(b, m))
    if kind == "bool data":
        data = [rng.choice([0, 0, 1, 2, -1, 7]) for _ in range(n)]
        p = g.placeholder(shape, BOOL, data=data, rng=rng)
        return b.push(to_float(b, p))
    # (square now and then: operands taken in the wrong order then fold to
    # a product of the right shape)
    m, k, c = [rng.randint(2, 4)] * 3 if rng.random() < 0.5 else [rng.randint(1, 4) for _ in range(3)]
    x = b.const(rand_floats(rng, m * k), [m, k], FLOAT)
    y = b.const(rand_floats(rng, k * c), [k, c], FLOAT)
    _, ts = b.emit("MatMul", [x, y], [("T", a_type(FLOAT))], [([m, c], FLOAT)])
    b.push(ts)
    # (drawn after the product above, so that the graphs without it are the
    # ones the seed made before)
    if rng.random() < 0.4:
        # (added to an input and made a model output, so that the value
        # always reaches the device)
        (e,) = float32_edge_matmul(b, rng)
        p = b.g.placeholder(e.shape, FLOAT, rng=rng)
        _, (s,) = b.emit("Add", [p, e], [("T", a_type(FLOAT))], [(e.shape, FLOAT)])
        b.g.wanted_outputs.append(s.node)
        b.push([e, s])
    return ts


def float32_edge_matmul(b, rng):
    """A MatMul of float32 constants whose value a fold in double precision
    gets wrong, its finite result: products that cancel (4096 * 4096 + 1 -
    4096 * 4096 is 0 in float32 in the order of the shared axis, 1 in
    double), or products beyond the float32 range (inf, and inf - inf, NaN,
    where the double sum is finite), taken through Equal(p, p) and a Cast,
    so that a NaN shows as 0 and never reaches an op of its own."""
    g = b.g
    m, c = rng.randint(1, 3), rng.randint(1, 3)
    if rng.random() < 0.5:
        g.features.add("typed fold: matmul cancels")
        xs = []
        for _ in range(m):
            s = rng.choice([1.0, 1.0, -1.0])
            xs += [4096.0 * s, rng.choice([1.0, 0.5, -1.0]), -4096.0 * s]
        x = b.const(xs, [m, 3], FLOAT)
        y = b.const([4096.0] * c + [1.0] * c + [4096.0] * c, [3, c], FLOAT)
        _, ts = b.emit("MatMul", [x, y], [("T", a_type(FLOAT))], [([m, c], FLOAT)])
        return ts
    g.features.add("typed fold: matmul overflows")
    xs = []
    for _ in range(m):
        xs += [2e19, rng.choice([2e19, -2e19])]
    x = b.const(xs, [m, 2], FLOAT)
    y = b.const([2e19] * (2 * c), [2, c], FLOAT)
    _, (p,) = b.emit("MatMul", [x, y], [("T", a_type(FLOAT))], [([m, c], FLOAT)])
    _, (same,) = b.emit("Equal", [p, p], [("T", a_type(FLOAT))], [([m, c], BOOL)])
    return to_float(b, same)


MAKERS = [
    (mk_unary, 10), (mk_binary, 12), (mk_compare, 3), (mk_cast, 2), (mk_biasadd, 3), (mk_addn, 2),
    (mk_conv, 6), (mk_pool, 4), (mk_matmul, 3), (mk_pad, 2), (mk_reduce, 4), (mk_softmax, 2),
    (mk_transpose, 3), (mk_reshape, 4), (mk_expand, 2), (mk_squeeze, 2), (mk_identity, 2), (mk_slice, 3),
    (mk_strided, 3), (mk_concat, 3), (mk_split, 3), (mk_unpack, 2), (mk_pack, 2), (mk_gather, 2),
    (mk_fill, 1), (mk_range, 1), (mk_shape_rank, 1), (mk_view_chain, 3),
]
BODY_MAKERS = [(mk_unary, 4), (mk_binary, 5), (mk_transpose, 1), (mk_reshape, 1), (mk_identity, 1),
               (mk_softmax, 1), (mk_addn, 1)]


def weighted(rng, table):
    total = sum(w for _, w in table)
    r = rng.uniform(0, total)
    for f, w in table:
        r -= w
        if r <= 0:
            return f
    return table[-1][0]
