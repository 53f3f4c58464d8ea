"""Control flow in the forms tf.cond and tf.while_loop build it."""

from .graph import BOOL, FLOAT, INT, a_bool, a_int, a_str, a_type, prod
from .ops import BODY_MAKERS, MAKERS, Builder, weighted


def predicate(b):
    """A scalar boolean in the root context: a model input (maybe fixed by
    INPUT_DATA), or a comparison of two scalars the graph computes."""
    rng, g = b.rng, b.g
    r = rng.random()
    if r < 0.6:
        data = [rng.random() < 0.5] if rng.random() < 0.4 else None
        return g.placeholder([], BOOL, data=data)
    x = b.pick(lambda t: True)
    if x is None:
        return g.placeholder([], BOOL)
    ax = b.cint(list(range(len(x.shape))))
    _, (s,) = b.emit("Sum", [x, ax], [("T", a_type(FLOAT)), ("Tidx", a_type(INT))], [([], FLOAT)])
    _, (p,) = b.emit("Less", [s, b.const([0.0], [], FLOAT)], [("T", a_type(FLOAT))], [([], BOOL)])
    return p


def mk_cond(b):
    """tf.cond: the operands pass through Switches on the predicate, each
    branch computes from its port, a Merge joins the branch results."""
    rng, g = b.rng, b.g
    if b.ctx is not None:
        return None
    x = b.pick()
    if x is None:
        return None
    pred = predicate(b)
    k = g.count + 1
    ctx = "cond_%d" % k
    # the pivots tf.cond makes: Switch(pred, pred) and an Identity per port
    pivots = {}
    if rng.random() < 0.5:
        sw = g.add("Switch", [pred, pred], [("T", a_type(BOOL))], [([], BOOL), ([], BOOL)], ctx)
        for port, nm in ((1, "switch_t"), (0, "switch_f")):
            n = g.add("Identity", [g.out(sw, port)], [("T", a_type(BOOL))], [([], BOOL)], ctx,
                      name="%s/%s" % (ctx, nm))
            pivots[port] = n.name
    sw = g.add("Switch", [x, pred], [("T", a_type(FLOAT))], [(x.shape, FLOAT)] * 2, ctx)
    results = {}
    keep = rng.random() < 0.6  # both branches give x's shape
    target = None
    for port in (1, 0):
        bb = Builder(rng, g, ctx, pool=[g.out(sw, port)],
                     control=("ctl", pivots[port]) if port in pivots and rng.random() < 0.8 else None,
                     shape_keeping=keep)
        steps = rng.randint(0, 3)
        for _ in range(steps):
            weighted(rng, MAKERS if not keep else BODY_MAKERS)(bb)
        cands = [t for t in bb.pool if t.dtype == FLOAT and (target is None or t.shape == target)]
        if not keep and target is None:
            cands = [t for t in cands if t.ref != g.out(sw, port).ref] or cands
        if not cands:
            # the branches can't meet in the true branch's shape: both give
            # x's shape, the true one through an Identity of its port
            t1 = Builder(rng, g, ctx)
            _, (results[1],) = t1.emit("Identity", [g.out(sw, 1)], [("T", a_type(FLOAT))], [(x.shape, FLOAT)])
            target = x.shape
            cands = [t for t in bb.pool if t.dtype == FLOAT and t.shape == target]
        res = rng.choice(cands[-2:])
        if res.ref == g.out(sw, port).ref and rng.random() < 0.7:
            _, (res,) = bb.emit("Identity", [res], [("T", a_type(FLOAT))], [(res.shape, FLOAT)])
        results[port] = res
        target = res.shape
    # the false branch first, as tf.cond joins them
    m = g.add("Merge", [results[0], results[1]], [("N", a_int(2)), ("T", a_type(FLOAT))],
              [(target, FLOAT), ([], INT)], None, name="%s/Merge" % ctx)
    g.features.add("cond")
    return b.push([g.out(m)])


def mk_while(b):
    """tf.while_loop: the loop variables (a counter and one or two tensors)
    enter the frame, a Merge joins each entry with its NextIteration, the
    predicate (the counter below a limit, or a boolean model input) goes
    through LoopCond into a Switch per variable; the body works on port 1,
    Exit takes port 0."""
    rng, g = b.rng, b.g
    if b.ctx is not None:
        return None
    xs = []
    for _ in range(rng.randint(1, 2)):
        x = b.pick(lambda t: t not in xs and prod(t.shape) <= 128)
        if x is not None:
            xs.append(x)
    if not xs:
        return None
    k = g.count + 1
    ctx = "while_%d" % k
    frame = ctx + "/while_context"

    def enter(t, const=False):
        n = g.add("Enter", [t], [("T", a_type(t.dtype)), ("frame_name", a_str(frame)),
                                 ("is_constant", a_bool(const)), ("parallel_iterations", a_int(10))],
                  [(t.shape, t.dtype)], ctx)
        return g.out(n)

    counter = rng.random() < 0.8
    vars_ = list(xs)
    if counter:
        vars_ = [g.const([0], [], INT)] + vars_
    merges, nexts = [], []
    for v in vars_:
        e = enter(v)
        nxt_name = g.name("NextIteration", ctx)
        m = g.add("Merge", [e, nxt_name], [("N", a_int(2)), ("T", a_type(v.dtype))], [(v.shape, v.dtype), ([], INT)],
                  ctx)
        merges.append(m)
        nexts.append(nxt_name)
    if counter:
        limit = enter(g.const([rng.randint(0, 4)], [], INT), const=True)
        less = g.add("Less", [g.out(merges[0]), limit], [("T", a_type(INT))], [([], BOOL)], ctx)
        pred = g.out(less)
    else:
        # a boolean input fixed to false: the loop never runs its body (an
        # input left open would loop for ever when true)
        p = g.placeholder([], BOOL, data=[False])
        pred = enter(p, const=True)
    lc = g.add("LoopCond", [pred], [], [([], BOOL)], ctx)
    switches, idents = [], []
    for v, m in zip(vars_, merges):
        sw = g.add("Switch", [g.out(m), g.out(lc)], [("T", a_type(v.dtype))], [(v.shape, v.dtype)] * 2, ctx)
        idn = g.add("Identity", [g.out(sw, 1)], [("T", a_type(v.dtype))], [(v.shape, v.dtype)], ctx)
        switches.append(sw)
        idents.append(idn)
    body_out = []
    start = 1 if counter else 0
    if counter:
        one = Builder(rng, g, ctx, control=("ctl", idents[0].name)).const([1], [], INT) if rng.random() < 0.5 else \
            enter(g.const([1], [], INT), const=True)
        inc = g.add("Add", [g.out(idents[0]), one], [("T", a_type(INT))], [([], INT)], ctx)
        body_out.append(g.out(inc))
    for i in range(start, len(vars_)):
        v = vars_[i]
        pool = [g.out(idents[i])]
        ctl = ("ctl", idents[i].name) if rng.random() < 0.5 else ("enter", frame)
        bb = Builder(rng, g, ctx, pool=pool, control=ctl, shape_keeping=True)
        for _ in range(rng.randint(1, 3)):
            weighted(rng, BODY_MAKERS)(bb)
        cands = [t for t in bb.pool if t.shape == v.shape and t.dtype == v.dtype]
        body_out.append(cands[-1])
    exits = []
    for i, v in enumerate(vars_):
        g.add("NextIteration", [body_out[i]], [("T", a_type(v.dtype))], [(v.shape, v.dtype)], ctx, name=nexts[i])
        ex = g.add("Exit", [g.out(switches[i], 0)], [("T", a_type(v.dtype))], [(v.shape, v.dtype)], None,
                   name=g.name("Exit", ctx))
        exits.append(g.out(ex))
    g.features.add("while")
    return b.push(exits[start:] + ([exits[0]] if counter and rng.random() < 0.3 else []))
