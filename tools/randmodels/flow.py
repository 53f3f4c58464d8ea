"""Control flow in the forms tf.cond and tf.while_loop build them.

Loops carry one to four variables (an int32 counter and float32 tensors):
next values computed in the body, swaps, rotations and shifts (a next value
that is another variable's current one, as in (i + 1, x + y, x), now and then
through data-less views: ExpandDims and an Unpack of one part), variables
carried unchanged, and variables never read after the loop. Values from
outside a loop are entered as invariants (Enter is_constant), level by
level into nested loops; body constants hang on the body's pivot, and an op
of the body that reads invariants only gets the control edge from the pivot
tf.while_loop gives it. Loops nest two deep, started from values of the
body or from outside values taken in level by level (Neg(i0) among them).
Conditionals sit in loop bodies and in branches, three deep, on predicates
computed there or on model inputs entered and switched in. A loop's limit
is now and then a conditional's choice of two constants, made before the
loop or in its condition (each branch then tests the counter against its
own constant and the Merge is the loop's predicate). Control inputs
of tf.control_dependencies are added to the finished graph (controls.py).
Now and then a branch's result is a model output, where the conditional
stands in the root and its predicate is a model input fixed by INPUT_DATA
(branch_output): on the branch not taken it must be refused.

Branches of different shapes (shapes_apart): now and then a conditional
outside loops gives one branch's result reduced over an axis with keep_dims
(Mean or Sum; without keep_dims where every axis has one element, a scalar
made [1] by ExpandDims) and the other's through an elementwise op of its
whole value. Its predicate is mostly fixed while compiling (a boolean model
input fixed by INPUT_DATA or a root constant, taken in through the Switches
of the conditionals around it, or a constant of its context): the Merge then
has the taken branch's shape. Now and then the device decides it (an open
boolean input taken in, or Sum(x) < 0 of a run-time value): the compile must
refuse that Merge wherever both branches may run (g.shape_merges; in the
root, or under fixed predicates that take their branches, it must be
refused: g.shape_merges_run).

A flag fixed outside, taken in (flag_cond): now and then a branch outside
loops holds tf.cond(flag, ...) on a root boolean constant or a boolean model
input fixed by INPUT_DATA, taken in through a Switch on the predicate of
each conditional on the way (read at its port, maybe through an Identity),
as TensorFlow captures a value made outside a conditional. Now and then one
of its results is a model output (flag_output): on the branch the flag takes
where every branch around it is taken too (a fixed predicate taking it), or
on the branch the flag never takes, which the compile must refuse
(g.dead_outputs, as branch_output's outputs on the branch not taken).

Tensor arrays (mk_ta_cond), in one form: a float32 array of fixed size made
in the root context and filled once by TensorArrayScatterV3 with the rows of
a value at the indices of a Range (to the row count read from its Shape, as
ta.unstack does, or to a constant); then tf.cond(p, lambda: ta.read(i),
lambda: ta.read(j)) with constant indices, the handle (DT_RESOURCE) and the
flow switched into each branch (a Switch per branch, or one for both), each
read maybe through views (Identity, a Reshape to its own shape) into the
Merge; and now and then a loop whose first float variable starts from that
Merge or from another read of the array in the root (maybe through views),
and whose next value is now and then a read of the array in the body
(handle and flow entered as loop invariants; the array then keeps what is
read: clear_after_read false). Now and then a read of the array in the root
(no view) is a model output, and the values made after it may read it too:
an NPU op, a Transpose, a conditional's Switch, a loop's Enter, the scatter
of another array (the array of such a read keeps what is read:
clear_after_read false).

Forms this generator never makes (its runs prove nothing about them):
  - a model output inside a loop; in a branch that runs for some model
    inputs and not for others (a predicate the device decides around it);
    in a nested conditional but for flag_output's;
  - a loop predicate other than a counter below a limit (a constant, one
    entered from outside, or a conditional's choice of two constants made
    before the loop and entered), the Merge of a conditional in the loop's
    condition whose branches each test the counter against a constant, or a
    boolean model input fixed to false (a loop whose predicate reads float
    variables or an open input; a limit computed from data);
  - loop variables of other element types than float32 and the int32
    counter, or whose shape changes from pass to pass;
  - branches of different shapes in a loop body or in a branch inside a
    loop, or joined by a Merge whose predicate is fixed through an Enter; a
    predicate of such a conditional computed from values known while
    compiling (Less of constants); branches whose shapes differ otherwise
    than by one reduced axis or a scalar made [1];
  - a fixed flag taken into a branch inside a loop (through an Enter), read
    by anything but the predicate of a conditional, or taken in through a
    Switch on another predicate than that of a conditional around it;
  - a next value that is a loop invariant or a value of an enclosing
    context; an Exit read inside the loop it leaves;
  - loops nested more than two deep; conditionals nested more than three
    deep in a loop body, or more than four contexts deep anywhere;
  - a Switch on the predicate of a conditional that does not enclose it
    (conditionals that do not nest), a Merge of more than two inputs;
  - control edges other than those tf.cond and tf.while_loop add and those
    of tf.control_dependencies that controls.py adds (it lists the ones it
    never makes: into a loop or a conditional from outside, out of one,
    between loops, on a root op from a Merge or an Exit or what reads them);
  - tensor arrays other than the form above: arrays made in a loop or a
    branch, written in a loop (TensorArrayWriteV3), of dynamic size, of
    other element types than float32, or as a loop variable; reads at
    indices computed at run time; TensorArrayGatherV3, TensorArraySizeV3,
    TensorArrayConcatV3 and the rest of the array ops; reads in a
    conditional inside a loop or another conditional; a read in a branch or
    a loop body, or a view of a read, as a model output; a read of the
    flow a loop leaves (its Exit);
  - stacks, gradients of loops, parallel_iterations other than 10.
"""

import random

from .controls import dead_when_closed
from .graph import BOOL, FLOAT, INT, RESOURCE, a_bool, a_int, a_str, a_type, prod, shape_text
from .ops import BODY_MAKERS, MAKERS, Builder, enter_attrs, weighted

MAX_LOOPS = 2  # loops in loops
MAX_DEPTH = 4  # contexts in contexts


def flow_makers(base, cond_weight, loop_weight):
    return list(base) + [(mk_cond, cond_weight), (mk_while, loop_weight)]


def predicate(b):
    """A scalar boolean of b's context: a model input (maybe fixed by
    INPUT_DATA) entered and switched in, or a comparison of two scalars the
    context computes."""
    rng, g = b.rng, b.g
    r = rng.random()
    x = b.pick(lambda t: True)
    if r < 0.6 or x is None:
        data = [rng.random() < 0.5] if rng.random() < 0.4 else None
        return b.capture(g.placeholder([], BOOL, data=data))
    ax = b.cint(list(range(len(x.shape))))
    _, (s,) = b.emit("Sum", [x, ax], [("T", a_type(FLOAT)), ("Tidx", a_type(INT))], [([], FLOAT)])
    _, (p,) = b.emit("Less", [s, b.const([0.0], [], FLOAT)], [("T", a_type(FLOAT))], [([], BOOL)])
    return p


def scoped(b, name):
    return (b.ctx + "/" if b.ctx else "") + name


def mk_cond(b, flag=None):
    """tf.cond: the operands pass through Switches on the predicate, each
    branch computes from its port, a Merge joins the branch results.
    `flag`: the predicate, a flag fixed outside and taken in (flag_cond);
    else predicate() makes it, or the form of branches of different shapes
    (shapes_predicate)."""
    rng, g = b.rng, b.g
    if b.depth() >= MAX_DEPTH:
        return None
    x = b.pick()
    if x is None and b.parent is not None:
        x = b.pick_outer()
    if x is None:
        return None
    shapes = branch_shapes(b)
    if flag is not None:
        pred = flag
    elif shapes is not None:
        pred = shapes_predicate(b, shapes)
    else:
        pred = predicate(b)
    # the predicate's value where it is fixed while compiling and known here
    fixed = bool(pred.value[0]) if pred.value is not None else None
    ctx = scoped(b, "cond_%d" % (g.count + 1))
    in_loop = b.loops() > 0
    # the pivots tf.cond makes: Switch(pred, pred) and an Identity per port
    pivots = {}
    if in_loop or rng.random() < 0.5:
        ins = [pred, pred]
        sw = g.add("Switch", ins + b.invariant_edge(ins), [("T", a_type(BOOL))], [([], BOOL), ([], BOOL)], ctx)
        for port, nm in ((1, "switch_t"), (0, "switch_f")):
            n = g.add("Identity", [g.out(sw, port)], [("T", a_type(BOOL))], [([], BOOL)], ctx,
                      name="%s/%s" % (ctx, nm))
            pivots[port] = n.name
        if rng.random() < 0.6:
            n = g.add("Identity", [pred] + b.invariant_edge([pred]), [("T", a_type(BOOL))], [([], BOOL)], ctx,
                      name="%s/pred_id" % ctx)
            pred = g.out(n)
    shared = None
    if rng.random() < 0.5:
        # one Switch of x for both branches (else one per branch, as
        # tf.cond makes them)
        ins = [x, pred]
        shared = g.add("Switch", ins + b.invariant_edge(ins), [("T", a_type(FLOAT))], [(x.shape, FLOAT)] * 2, ctx)
        g.captures.append(shared.name)
    results, builders = {}, {}
    keep = b.shape_keeping or rng.random() < 0.6  # both branches give x's shape
    makers = flow_makers(BODY_MAKERS, 3, 1.5) if keep else flow_makers(MAKERS, 6, 3)
    target = None
    for port in (1, 0):
        bb = Builder(rng, g, ctx, control=("ctl", pivots[port]) if port in pivots and (in_loop or rng.random() < 0.8)
                     else None, shape_keeping=keep, parent=b, kind="branch")
        bb.pred, bb.port, bb.fixed = pred, port, fixed
        builders[port] = bb
        if port in pivots:
            bb.mark(pivots[port])
            bb.gate(g.out(g.by_name[pivots[port]]))
        if shared is not None:
            bb.captured[x.ref] = g.out(shared, port)
            bb.gate(bb.captured[x.ref])
        xin = bb.capture(x)
        bb.pool.append(xin)
        if b.parent is not None and rng.random() < 0.3:
            extra = bb.pick_outer()
            if extra is not None:
                bb.pool.append(extra)
        for _ in range(rng.randint(0, 3)):
            weighted(rng, makers)(bb)
        flag_cond(bb)
        cands = [t for t in bb.pool if t.dtype == FLOAT and (target is None or t.shape == target)]
        if not keep and target is None:
            cands = [t for t in cands if t.ref != xin.ref] or cands
        if not cands:
            # the branches can't meet in the true branch's shape: both give
            # x's shape, the true one through an Identity of its port
            t1 = Builder(rng, g, ctx, parent=b)
            _, (results[1],) = t1.emit("Identity", [results["x1"]], [("T", a_type(FLOAT))], [(x.shape, FLOAT)])
            target = x.shape
            cands = [t for t in bb.pool if t.dtype == FLOAT and t.shape == target]
        res = rng.choice(cands[-2:])
        if res.ref == xin.ref and rng.random() < 0.7:
            _, (res,) = bb.emit("Identity", [res], [("T", a_type(FLOAT))], [(res.shape, FLOAT)])
        results[port] = res
        results["x%d" % port] = xin
        target = res.shape
    apart = shapes is not None
    if apart:
        shapes_apart(builders, results, shapes)
    if apart and fixed is not None:
        target = results[1 if fixed else 0].shape  # (the Merge takes the taken branch's shape)
    # the false branch first, as tf.cond joins them
    m = g.add("Merge", [results[0], results[1]], [("N", a_int(2)), ("T", a_type(FLOAT))],
              [(target, FLOAT), ([], INT)], b.ctx, name="%s/Merge" % ctx)
    b.mark(m.name)
    g.features.add("cond")
    if apart and fixed is None:
        g.shape_merges.add(m.name)
        if may_run(b):
            g.shape_merges_run.add(m.name)
    if flag is None:
        branch_output(b, pred, results)
    else:
        flag_output(b, fixed, results)
    if b.loops():
        g.features.add("cond in a loop, %d deep" % (1 + sum(1 for a in [b] + list(b.ancestors())
                                                           if a.kind == "branch")))
    return b.push([g.out(m)])


def branch_output(b, pred, results):
    """Now and then a branch's result made a model output, where the
    conditional stands in the root and its predicate is a model input fixed
    by INPUT_DATA (result_output). Draws only from the graph's "branch
    outputs" stream."""
    g = b.g
    if b.parent is not None or pred.node not in g.input_data:
        return
    result_output(g, g.stream("branch outputs"), 0.3, results, bool(g.input_data[pred.node][0]), "branch", True)


def result_output(g, rng, share, results, fixed, where, taken_runs):
    """Now and then (`share` of the draws of `rng`) one of `results`, a
    conditional's branch results on a predicate fixed to `fixed`, made a
    model output: on the branch taken it is computed (where `taken_runs`,
    the branch taken always runs; else only the other is made an output);
    on the other it never runs, and the compile must refuse it (TensorFlow
    can't fetch it)."""
    if rng.random() >= share:
        return
    port = rng.choice([0, 1])
    res = results[port]
    n = g.by_name[res.node]
    if ":" in res.ref or n.static or n.op in ("Switch", "Merge") or len(n.outs) != 1:
        return
    taken = fixed == (port == 1)
    if taken and not taken_runs:
        return
    g.features.add("output on the %s %s" % (where, "taken" if taken else "not taken"))
    g.wanted_outputs.append(res.node)
    if not taken:
        g.dead_outputs.add(res.node)


def may_run(b):
    """Whether b's context may run for some model inputs whatever is decided
    while compiling: no enclosing branch lies on the port its fixed
    predicate never takes (False when one does; None when a predicate is
    fixed but its value unknown here, or a loop may run no pass)."""
    for a in [b] + list(b.ancestors()):
        if a.kind == "loop":
            return None
        if a.kind != "branch":
            continue
        if a.fixed is not None:
            if a.fixed != (a.port == 1):
                return False
        elif a.pred is None or a.g.by_name[a.pred.node].static:
            return None
    return True


def always_runs(b):
    """Whether b's context runs whatever the model's inputs: each enclosing
    branch lies on the port its fixed predicate takes (no loop)."""
    return all(a.kind is None or (a.kind == "branch" and a.fixed is not None and a.fixed == (a.port == 1))
               for a in [b] + list(b.ancestors()))


# ------------------------------------------------- branches of other shapes

# what share of the conditionals outside loops give branches of different
# shapes, and of those the share whose predicate the device decides
SHAPES_SHARE = 0.1
SHAPES_ON_DEVICE = 0.25


def branch_shapes(b):
    """The random stream of the form of branches of different shapes when
    this conditional (in b's context) takes it, else None. Outside loops
    only. Draws only from the graph's "branch shapes" stream."""
    if b.loops():
        return None
    rng = b.g.stream("branch shapes")
    return rng if rng.random() < SHAPES_SHARE else None


def shapes_predicate(b, rng):
    """The predicate of a conditional of branches of different shapes, in b's
    context: mostly one fixed while compiling (a boolean model input fixed
    by INPUT_DATA or a root constant, taken in; or a constant of the
    context), now and then one the device decides (an open boolean input
    taken in, or Sum(x) < 0 of a value the context computes at run time).
    The fixed one carries its value."""
    g = b.g
    if rng.random() >= SHAPES_ON_DEVICE:
        v = rng.random() < 0.5
        kind = rng.random()
        if kind < 0.5:
            return b.capture(g.placeholder([], BOOL, data=[v], rng=rng))
        if kind < 0.85 or b.parent is None:
            return b.capture(g.const([v], [], BOOL))
        return b.const([v], [], BOOL)
    xs = [t for t in b.pool if t.dtype == FLOAT and not g.by_name[t.node].static]
    if not xs or rng.random() < 0.5:
        return b.capture(g.placeholder([], BOOL, rng=rng))
    x = rng.choice(xs)
    ax = b.cint(list(range(len(x.shape))))
    _, (s,) = b.emit("Sum", [x, ax], [("T", a_type(FLOAT)), ("Tidx", a_type(INT))], [([], FLOAT)])
    _, (p,) = b.emit("Less", [s, b.const([0.0], [], FLOAT)], [("T", a_type(FLOAT))], [([], BOOL)])
    return p


def shapes_apart(builders, results, rng):
    """Gives the branches different shapes: one branch's result reduced
    (Mean or Sum) over an axis of more than one element with keep_dims,
    or, where every axis has one, over an axis without (a scalar made [1]
    by ExpandDims); the other's through an elementwise op of its whole
    value. Where a branch's result does not hang on its branch (made of
    the branch's constants only, in a branch without pivots: it runs
    whichever branch is taken, and the Merge may take it beside the other),
    both ops read their branch's port instead."""
    if not all(gated(builders[p], results[p]) for p in (0, 1)):
        results[0], results[1] = results["x0"], results["x1"]
    port = rng.choice([0, 1])
    bb, res = builders[port], results[port]
    if not res.shape:
        _, (results[port],) = bb.emit("ExpandDims", [res, bb.cint([0], [])],
                                      [("T", a_type(FLOAT)), ("Tdim", a_type(INT))], [([1], FLOAT)])
    else:
        wide = [a for a, d in enumerate(res.shape) if d > 1]
        keep = bool(wide)
        axis = rng.choice(wide) if keep else rng.randrange(len(res.shape))
        out = [1 if a == axis else d for a, d in enumerate(res.shape)] if keep else \
            [d for a, d in enumerate(res.shape) if a != axis]
        ax = bb.cint([axis - len(res.shape) if rng.random() < 0.3 else axis], [])
        attrs = [("T", a_type(FLOAT)), ("Tidx", a_type(INT)), ("keep_dims", a_bool(keep))]
        _, (results[port],) = bb.emit(rng.choice(["Mean", "Mean", "Sum"]), [res, ax], attrs, [(out, FLOAT)])
    other = builders[1 - port]
    x = results[1 - port]
    _, (results[1 - port],) = other.emit(rng.choice(["Neg", "Relu", "Square"]), [x], [("T", a_type(FLOAT))],
                                         [(x.shape, FLOAT)])
    b = bb.parent
    g = b.g
    g.features.add("cond of branches of different shapes, predicate %s" %
                   ("decided on the device" if bb.fixed is None else "fixed"))
    if b.parent is not None:
        g.features.add("cond of branches of different shapes in a branch")


def gated(b, t):
    """Whether value t of branch b is dead whenever b is not taken."""
    gates = b.g.gates.get(b.scope, ())
    name, _, port = t.ref.partition(":")
    return (name, int(port or 0)) in gates or name in dead_when_closed(b.g, gates)


# ------------------------------------------------ a flag fixed outside, taken in

FLAG_SHARE = 0.07  # of the branches outside loops


def flag_cond(b):
    """Now and then in branch b, tf.cond(flag, ...) on a flag fixed outside
    (a root boolean constant, or a boolean model input fixed by INPUT_DATA),
    taken into the branch as TensorFlow captures a value made outside a
    conditional: through a Switch on the predicate of each conditional on
    the way in, read at its port, maybe through an Identity. Draws only
    from the graph's "fixed flag" stream (the inner conditional's own ops
    from b's)."""
    g = b.g
    if b.kind != "branch" or b.loops() or b.depth() >= MAX_DEPTH:
        return None
    rng = g.stream("fixed flag")
    if rng.random() >= FLAG_SHARE:
        return None
    v = rng.random() < 0.5
    root = rng.random() < 0.5
    t = b.capture(g.const([v], [], BOOL) if root else g.placeholder([], BOOL, data=[v], rng=rng))
    if rng.random() < 0.5:
        _, (t,) = b.emit("Identity", [t], [("T", a_type(BOOL))], [([], BOOL)])
    t.value = [v]
    g.features.add("cond on a %s taken into a branch" % ("root constant" if root else "fixed input"))
    return mk_cond(b, flag=t)


def flag_output(b, fixed, results):
    """Now and then a result of a conditional on a fixed flag (flag_cond)
    made a model output (result_output): on the branch taken only where
    every branch around it is taken too. Draws only from the graph's "fixed
    flag" stream."""
    result_output(b.g, b.g.stream("fixed flag"), 0.4, results, fixed, "inner branch", always_runs(b))


def limit_cond(b, limits, i=None):
    """tf.cond(q, lambda: K1, lambda: K2) made in b's context, on a boolean
    model input q (maybe fixed by INPUT_DATA): the branches' constants hang
    on the pivots, the Merge joins them (int32). With `i` (the loop counter
    read in the loop's condition, b the loop's builder), each branch tests
    i < K instead and the Merge gives the loop's predicate. Draws only from
    the graph's "loop limits" stream."""
    g = b.g
    rng = g.stream("loop limits")
    q = b.capture(g.placeholder([], BOOL, data=[rng.random() < 0.5] if rng.random() < 0.5 else None, rng=rng))
    ctx = scoped(b, "cond_%d" % (g.count + 1))
    sw = g.add("Switch", [q, q] + b.invariant_edge([q, q]), [("T", a_type(BOOL))], [([], BOOL)] * 2, ctx)
    results = {}
    for port, nm in ((1, "switch_t"), (0, "switch_f")):
        pivot = g.add("Identity", [g.out(sw, port)], [("T", a_type(BOOL))], [([], BOOL)], ctx,
                      name="%s/%s" % (ctx, nm))
        bb = Builder(rng, g, ctx, control=("ctl", pivot.name), parent=b, kind="branch")
        bb.pred, bb.port = q, port
        bb.mark(pivot.name)
        bb.gate(g.out(pivot))
        k = bb.const([limits[1 - port]], [], INT)
        if i is None:
            results[port] = k
        else:
            _, (results[port],) = bb.emit("Less", [bb.capture(i), k], [("T", a_type(INT))], [([], BOOL)])
    dtype = INT if i is None else BOOL
    m = g.add("Merge", [results[0], results[1]], [("N", a_int(2)), ("T", a_type(dtype))],
              [([], dtype), ([], INT)], b.ctx, name="%s/Merge" % ctx)
    b.mark(m.name)
    return g.out(m)


def loop_init(b, like=None):
    """A float start value for a loop variable made in b's context: a value
    of the context, or one from outside taken in level by level; `like`
    asks for that shape."""
    rng = b.rng
    if like is None:
        def fits(t):
            return prod(t.shape) <= 128
    else:
        def fits(t):
            return t.shape == like.shape
    if b.parent is not None and rng.random() < 0.3:
        t = b.pick_outer(fits)
        if t is not None:
            return t
    t = b.pick(lambda t: fits(t) and t is not like)
    if t is not None or like is None:
        return t
    r = rng.random()
    if r < 0.5:
        # a value derived from the first, as relu(y) or -x
        _, (t,) = b.emit(rng.choice(["Relu", "Neg"]), [like], [("T", a_type(FLOAT))], [(like.shape, FLOAT)])
        return t
    from .shapes import const_values
    return b.const(const_values(rng, prod(like.shape), FLOAT), like.shape, FLOAT)


def counter_start(b):
    """The counter's start: 0 made in b's context, or an outside constant i0
    taken in level by level (or its Neg, an op on invariants only)."""
    rng, g = b.rng, b.g
    if b.parent is None or rng.random() < 0.5:
        return b.const([0], [], INT)
    if rng.random() < 0.5:
        return b.capture(g.const([rng.randint(0, 1)], [], INT))
    i0 = b.capture(g.const([-rng.randint(0, 2)], [], INT))
    _, (t,) = b.emit("Neg", [i0], [("T", a_type(INT))], [([], INT)])
    return t


def mk_while(b, first=None, next_first=None):
    """tf.while_loop: the loop variables enter the frame, a Merge joins each
    entry with its NextIteration, the predicate goes through LoopCond into a
    Switch per variable; the body works on port 1 (through an Identity),
    Exit takes port 0. `first`: the first float variable's start value;
    `next_first(lb)`: makes its next value in the body builder lb."""
    rng, g = b.rng, b.g
    if b.loops() >= MAX_LOOPS or b.depth() >= MAX_DEPTH - 1:
        return None
    x = loop_init(b) if first is None else first
    if x is None:
        return None
    counter = rng.random() < 0.8
    nfloat = rng.randint(1, 4 - counter) if rng.random() < 0.95 or not counter else 0
    if first is not None:
        nfloat = max(nfloat, 1)
    vars_ = [x] if nfloat else []
    while len(vars_) < nfloat:
        t = loop_init(b, x if rng.random() < 0.7 else None)
        if t is None:
            break
        vars_.append(t)
    if counter:
        vars_.insert(rng.randrange(len(vars_) + 1) if rng.random() < 0.3 else 0, counter_start(b))
    ci = next((i for i, v in enumerate(vars_) if v.dtype == INT), None)
    ctx = scoped(b, "while_%d" % (g.count + 1))
    frame = ctx + "/while_context"
    lb = Builder(rng, g, ctx, shape_keeping=True, parent=b, kind="loop")
    lb.frame = frame
    lb.scope = None  # (the loop's head is no part of its body)
    tf_form = rng.random() < 0.8
    merges, nexts = [], []
    for v in vars_:
        e = g.add("Enter", [v] + b.invariant_edge([v]),
                  enter_attrs(v.dtype, frame, False), [(v.shape, v.dtype)], ctx)
        nxt_name = g.name("NextIteration", ctx)
        merges.append(g.add("Merge", [g.out(e), nxt_name], [("N", a_int(2)), ("T", a_type(v.dtype))],
                            [(v.shape, v.dtype), ([], INT)], ctx))
        nexts.append(nxt_name)
    # the predicate: its constants hang on the first Merge
    lb.pivot = merges[0].name
    lb.control = ("ctl", lb.pivot) if tf_form else ("enter", frame)
    if counter:
        limit = rng.randint(0, 4)
        n = lb.const([limit], [], INT) if rng.random() < 0.5 else lb.capture(g.const([limit], [], INT))
        # Now and then the limit is a conditional's value, made before the
        # loop or in its condition, drawn from a stream of its own so that
        # the rest of the graph stays.
        form = g.stream("loop limits").random() if getattr(g, "limits", True) else 1.0
        if form < 0.15:
            n = lb.capture(limit_cond(b, [limit, g.stream("loop limits").randint(0, 4)]))
            g.features.add("loop limit from a conditional before the loop")
        if form < 0.15 or form >= 0.3:
            _, (pred,) = lb.emit("Less", [g.out(merges[ci]), n], [("T", a_type(INT))], [([], BOOL)])
        else:
            pred = limit_cond(lb, [limit, g.stream("loop limits").randint(0, 4)], g.out(merges[ci]))
            g.features.add("loop condition reads a conditional")
    else:
        # a boolean input fixed to false: the loop never runs its body (an
        # input left open would loop for ever when true)
        pred = lb.capture(g.placeholder([], BOOL, data=[False]))
    _, (lc,) = lb.emit("LoopCond", [pred], [], [([], BOOL)])
    switches = [g.add("Switch", [g.out(m), lc], [("T", a_type(v.dtype))], [(v.shape, v.dtype)] * 2, ctx)
                for v, m in zip(vars_, merges)]
    idents = [g.out(g.add("Identity", [g.out(sw, 1)], [("T", a_type(v.dtype))], [(v.shape, v.dtype)], ctx))
              for v, sw in zip(vars_, switches)]
    # the body: its constants hang on the pivot (the first variable's
    # Identity), or are made outside and entered
    lb.pivot = idents[0].node
    lb.control = ("ctl", lb.pivot) if tf_form or rng.random() < 0.5 else ("enter", frame)
    lb.pool = list(idents)
    lb.scope = lb
    for t in idents:
        lb.mark(t.node)
        lb.gate(t)
    for _ in range(rng.choice([0, 0, 1, 2])):
        t = lb.pick_outer(lambda t: prod(t.shape) <= 256)
        if t is not None:
            lb.pool.append(t)  # a loop invariant read in the body
            g.features.add("invariant in a loop")
    body_out = list(idents)
    floats = [i for i, v in enumerate(vars_) if v.dtype == FLOAT]
    # the variables that take another one's current value
    moved = set()
    shape_groups = {}
    for i in floats:
        shape_groups.setdefault(tuple(vars_[i].shape), []).append(i)
    groups = [ids for ids in shape_groups.values() if len(ids) >= 2]
    if groups and rng.random() < 0.6:
        ids = rng.choice(groups)
        rng.shuffle(ids)
        kind = rng.choice(["swap", "shift", "rotation"] if len(ids) >= 3 else ["swap", "shift"])
        if kind == "swap":
            a, c = ids[:2]
            body_out[a], body_out[c] = idents[c], idents[a]
            moved |= {a, c}
        elif kind == "rotation":
            a, c, d = ids[:3]
            body_out[a], body_out[c], body_out[d] = idents[c], idents[d], idents[a]
            moved |= {a, c, d}
        else:
            # (x, y) -> (x op y, x): y keeps x's previous value
            a, c = ids[:2]
            op = rng.choice(["Add", "Sub", "Mul"] if not g.zrk else ["Add", "Sub"])
            _, (s,) = lb.emit(op, [idents[a], idents[c]], [("T", a_type(FLOAT))], [(vars_[a].shape, FLOAT)])
            lb.pool.append(s)
            body_out[a], body_out[c] = s, idents[a]
            moved |= {a, c}
        g.features.add("loop variables: " + kind)
        # Now and then a moved value passes through views first (ExpandDims,
        # then the one part of an Unpack: data-less, the variable's own shape),
        # drawn from a stream of its own so that the rest of the graph stays.
        vrng = random.Random("%s-view-%s" % (getattr(g, "seed", 0), frame))
        for m in sorted(moved) if getattr(g, "views", True) else ():
            t = body_out[m]
            if t not in idents or len(t.shape) >= 4 or vrng.random() >= 0.3:
                continue
            ax = lb.cint([0], [])
            _, (e,) = lb.emit("ExpandDims", [t, ax], [("T", a_type(FLOAT)), ("Tdim", a_type(INT))],
                              [([1] + t.shape, FLOAT)])
            _, (u,) = lb.emit("Unpack", [e], [("T", a_type(FLOAT)), ("num", a_int(1)), ("axis", a_int(0))],
                              [(t.shape, FLOAT)])
            body_out[m] = u
            g.features.add("loop variables: a moved value through views")
    makers = flow_makers(BODY_MAKERS, 4, 1.5)
    for _ in range(rng.randint(1, 3)):
        weighted(rng, makers)(lb)
    for i in floats:
        if i in moved:
            continue
        v = vars_[i]
        cands = [t for t in lb.pool if t.shape == v.shape and t.dtype == v.dtype and t.ctx == ctx and
                 g.by_name[t.node].op != "Enter"]
        body_out[i] = rng.choice(cands[-2:])
    if next_first is not None and x.dtype == FLOAT:
        xi = next(i for i, v in enumerate(vars_) if v is x)
        if xi not in moved:
            body_out[xi] = next_first(lb)
    if ci is not None:
        one = lb.const([1], [], INT)
        _, (inc,) = lb.emit("Add", [idents[ci], one], [("T", a_type(INT))], [([], INT)])
        body_out[ci] = inc
    exits = []
    for i, v in enumerate(vars_):
        g.add("NextIteration", [body_out[i]], [("T", a_type(v.dtype))], [(v.shape, v.dtype)], ctx, name=nexts[i])
    for i, v in enumerate(vars_):
        ex = g.add("Exit", [g.out(switches[i], 0)], [("T", a_type(v.dtype))], [(v.shape, v.dtype)], b.ctx,
                   name=g.name("Exit", ctx))
        b.mark(ex.name)
        exits.append(g.out(ex))
    g.features.add("while")
    g.features.add("loop of %d variables" % len(vars_))
    if b.loops():
        g.features.add("loop in a loop")
    # the variables read after the loop (the others are never read)
    read = [exits[i] for i in floats if rng.random() < 0.75]
    if floats and not read:
        read = [exits[rng.choice(floats)]]
    if ci is not None and (not floats or rng.random() < 0.3):
        read.append(exits[ci])
    return b.push(read)


# ------------------------------------------------------------ tensor arrays


def tensor_array(b, x, clear):
    """tf.TensorArray(tf.float32, size=n).unstack(x) in b's context: an array
    of x's rows (n of them) filled by TensorArrayScatterV3 at the indices of a
    Range (0 to the row count, read from x's Shape as unstack does, or a
    constant); its handle and the flow after the scatter."""
    rng, g = b.rng, b.g
    n, elem = x.shape[0], x.shape[1:]
    attrs = [("dtype", a_type(FLOAT)), ("element_shape", shape_text(elem if rng.random() < 0.5 else None)),
             ("dynamic_size", a_bool(False)), ("clear_after_read", a_bool(clear)),
             ("identical_element_shapes", a_bool(True)), ("tensor_array_name", a_str(""))]
    _, (h, flow) = b.emit("TensorArrayV3", [b.cint([n], [])], attrs, [([], RESOURCE), ([], FLOAT)])
    if rng.random() < 0.6:
        _, (shp,) = b.emit("Shape", [x], [("T", a_type(FLOAT)), ("out_type", a_type(INT))],
                           [([len(x.shape)], INT)], value=list(x.shape))
        attrs = [("T", a_type(INT)), ("Index", a_type(INT)), ("begin_mask", a_int(0)), ("end_mask", a_int(0)),
                 ("ellipsis_mask", a_int(0)), ("new_axis_mask", a_int(0)), ("shrink_axis_mask", a_int(1))]
        _, (limit,) = b.emit("StridedSlice", [shp, b.cint([0]), b.cint([1]), b.cint([1])], attrs, [([], INT)],
                             value=[n])
    else:
        limit = b.cint([n], [])
    _, (rows,) = b.emit("Range", [b.cint([0], []), limit, b.cint([1], [])], [("Tidx", a_type(INT))], [([n], INT)],
                        value=list(range(n)))
    _, (flow,) = b.emit("TensorArrayScatterV3", [h, rows, x, flow], [("T", a_type(FLOAT))], [([], FLOAT)])
    g.features.add("TensorArray filled by a scatter")
    return h, flow


def ta_read(b, h, flow, n, elem):
    """A read of a constant index of the array, then maybe views of it
    (Identity, a Reshape to its own shape, or both, or a Transpose that keeps
    the axes' order or reverses them and back): all of elem's shape."""
    rng = b.rng
    _, (r,) = b.emit("TensorArrayReadV3", [h, b.cint([rng.randrange(n)], []), flow], [("dtype", a_type(FLOAT))],
                     [(elem, FLOAT)])
    for kind in rng.choice([[], [], ["Identity"], ["Reshape"], ["Identity", "Reshape"], ["Reshape", "Identity"],
                            ["Transpose"], ["Transpose", "Identity"]]):
        if kind == "Transpose" and not elem:
            continue
        if kind == "Transpose":
            # The same order (data moved nowhere), or reversed and back (a
            # real transpose of the element, then its inverse).
            perms = [list(range(len(elem)))]
            if len(elem) >= 2 and rng.random() < 0.5:
                perms = [list(reversed(range(len(elem))))] * 2
            for perm in perms:
                shape = [r.shape[a] for a in perm]
                _, (r,) = b.emit("Transpose", [r, b.cint(perm)], [("T", a_type(FLOAT)), ("Tperm", a_type(INT))],
                                 [(shape, FLOAT)])
            b.g.features.add("TensorArray read through a Transpose")
        elif kind == "Identity":
            _, (r,) = b.emit("Identity", [r], [("T", a_type(FLOAT))], [(elem, FLOAT)])
        else:
            _, (r,) = b.emit("Reshape", [r, b.cint(elem)], [("T", a_type(FLOAT)), ("Tshape", a_type(INT))],
                             [(elem, FLOAT)])
        b.g.features.add("TensorArray read through a view")
    return r


def mk_ta_cond(b):
    """tf.cond(p, lambda: ta.read(i), lambda: ta.read(j)) over an array
    filled from a value of the root context: the array's handle and flow are
    switched into each branch (one Switch per branch, or one for both), each
    branch reads it (maybe through views) and a Merge joins the reads; now
    and then a read of the array in the root as a model output. Then now
    and then a loop whose first variable starts from that Merge or from
    another read of the array (maybe through views), and whose next value is
    now and then a read of the array in the body (handle and flow entered as
    loop invariants)."""
    rng, g = b.rng, b.g
    if b.parent is not None:
        return None
    x = b.pick(lambda t: len(t.shape) >= 1 and 1 <= t.shape[0] <= 8 and prod(t.shape) <= 128)
    if x is None:
        return None
    n, elem = x.shape[0], x.shape[1:]
    loop = rng.random() < 0.4
    # a read of the array in the root that is a model output (drawn apart:
    # the graphs without it are the ones the seed made before)
    out_read = g.stream("tensor array output")
    as_output = out_read.random() < 0.5
    # (an element read in more than one run of a read, or by two reads,
    # keeps its value)
    h, flow = tensor_array(b, x, clear=not loop and not as_output and rng.random() < 0.5)
    pred = predicate(b)
    ctx = scoped(b, "cond_%d" % (g.count + 1))
    sw = g.add("Switch", [pred, pred], [("T", a_type(BOOL))], [([], BOOL), ([], BOOL)], ctx)
    pivots = {}
    for port, nm in ((1, "switch_t"), (0, "switch_f")):
        pivots[port] = g.add("Identity", [g.out(sw, port)], [("T", a_type(BOOL))], [([], BOOL)], ctx,
                             name="%s/%s" % (ctx, nm)).name
    if rng.random() < 0.6:
        pred = g.out(g.add("Identity", [pred], [("T", a_type(BOOL))], [([], BOOL)], ctx, name="%s/pred_id" % ctx))
    shared = {}
    if rng.random() < 0.3:
        for t in (h, flow):
            shared[t.ref] = g.add("Switch", [t, pred], [("T", a_type(t.dtype))], [(t.shape, t.dtype)] * 2, ctx)
            g.captures.append(shared[t.ref].name)
    results = {}
    for port in (1, 0):
        bb = Builder(rng, g, ctx, control=("ctl", pivots[port]), shape_keeping=True, parent=b, kind="branch")
        bb.pred, bb.port = pred, port
        bb.mark(pivots[port])
        bb.gate(g.out(g.by_name[pivots[port]]))
        for ref, node in shared.items():
            bb.captured[ref] = g.out(node, port)
            bb.gate(bb.captured[ref])
        results[port] = ta_read(bb, bb.capture(h), bb.capture(flow), n, elem)
    # the false branch first, as tf.cond joins them
    m = g.add("Merge", [results[0], results[1]], [("N", a_int(2)), ("T", a_type(FLOAT))],
              [(elem, FLOAT), ([], INT)], b.ctx, name="%s/Merge" % ctx)
    g.features.add("cond")
    g.features.add("TensorArray read in a conditional")
    merged = b.push([g.out(m)])
    if as_output:
        # the read itself, no view: the values made after it may read it too
        _, (r,) = b.emit("TensorArrayReadV3", [h, b.cint([out_read.randrange(n)], []), flow],
                         [("dtype", a_type(FLOAT))], [(elem, FLOAT)])
        b.push([r])
        g.wanted_outputs.append(r.node)
        g.features.add("TensorArray read as a model output")
    if not loop:
        return merged
    if rng.random() < 0.5:
        first = merged[0]
    else:
        first = ta_read(b, h, flow, n, elem)
        g.features.add("TensorArray read as a loop's start value")
    next_first = None
    if rng.random() < 0.5:
        def next_first(lb):
            g.features.add("TensorArray read as a loop's next value")
            return ta_read(lb, lb.capture(h), lb.capture(flow), n, elem)
    return merged + (mk_while(b, first, next_first) or [])
