"""The graph a random model is built in: its nodes with their output shapes
and element types, written as GraphDef text; and the edits the minimiser
makes to it (pruning to the outputs, cloning, rerouting a value's readers)."""

import random

FLOAT, INT, BOOL = "DT_FLOAT", "DT_INT32", "DT_BOOL"
# (a tensor array's handle)
RESOURCE = "DT_RESOURCE"


def prod(xs):
    p = 1
    for x in xs:
        p *= x
    return p


# ---------------------------------------------------------------- graph


class Tensor:
    """A value of the graph: node output `ref` of `shape` and `dtype`.
    `value` is its content when it is known here (constants, shapes),
    a flat list. `ctx` is the control context it lives in."""

    __slots__ = ("ref", "shape", "dtype", "value", "ctx", "node")

    def __init__(self, ref, shape, dtype, ctx, node, value=None):
        self.ref, self.shape, self.dtype, self.ctx, self.node, self.value = ref, list(shape), dtype, ctx, node, value


class Node:
    __slots__ = ("name", "op", "inputs", "attrs", "outs", "ctx", "static")

    def __init__(self, name, op, inputs, attrs, ctx):
        self.name, self.op, self.inputs, self.attrs, self.ctx = name, op, list(inputs), list(attrs), ctx
        self.outs = []  # (shape, dtype) per output port
        self.static = False  # its value is known while compiling


def a_type(t):
    return "type: %s" % t


def a_int(i):
    return "i: %d" % i


def a_bool(b):
    return "b: %s" % ("true" if b else "false")


def a_str(s):
    return 's: "%s"' % s


def a_float(f):
    return "f: %r" % float(f)


def a_ints(xs):
    return "list { %s }" % " ".join("i: %d" % x for x in xs)


def shape_text(shape):
    if shape is None:
        return "shape { unknown_rank: true }"
    return "shape { %s }" % " ".join("dim { size: %d }" % d for d in shape)


def num_text(v, dtype):
    if dtype == BOOL:
        return "true" if v else "false"
    if dtype == INT:
        return "%d" % v
    r = repr(float(v))
    return r if ("e" in r or "." in r or "n" in r) else r + ".0"


def tensor_text(values, shape, dtype):
    key = {FLOAT: "float_val", INT: "int_val", BOOL: "bool_val"}[dtype]
    dims = " ".join("dim { size: %d }" % d for d in shape)
    vals = " ".join("%s: %s" % (key, num_text(v, dtype)) for v in values)
    return "tensor { dtype: %s tensor_shape { %s } %s }" % (dtype, dims, vals)


class Graph:
    def __init__(self, rng):
        self.rng = rng
        self.nodes = []
        self.by_name = {}
        self.count = 0
        self.inputs = {}  # placeholder name -> shape (INPUT_OPS)
        self.input_data = {}  # placeholder name -> flat values
        self.consumed = set()
        self.features = set()
        self.no_series = False  # leave out the SERIES op types
        self.zrk = False  # the configuration sets ZRK (16-bit elements)
        self.captures = []  # the Enters and Switches that take values into contexts
        # the builder of a conditional's branch or a loop's body that made each
        # of its nodes (by name); the root's nodes and the parts of loops and
        # conditionals that tf.cond and tf.while_loop make have none
        self.scope = {}
        # the gates of those builders: the values of a branch or a body that
        # are dead when it is not taken (name, port)
        self.gates = {}
        # (op, control input) pairs the compiler refuses: a data op with a
        # control input from a value a Switch leads to
        self.refused_controls = set()
        # the Merges of branches of different shapes on a predicate decided on
        # the device, which the compiler refuses wherever both may run, and
        # those of them that may run whatever the model's inputs: a compile
        # must refuse them
        self.shape_merges = set()
        self.shape_merges_run = set()
        # ops on a branch a fixed predicate never takes, made model outputs:
        # the compile must refuse them
        self.dead_outputs = set()
        self.seed = 0  # the seed the graph is made from (make_model sets it)
        self.streams = {}  # random streams of their own, by the forms they draw

    def stream(self, what):
        """The random stream of its own that draws the forms `what`: drawing
        them leaves the draws of the rest of the graph as they were."""
        s = self.streams.get(what)
        if s is None:
            s = self.streams[what] = random.Random("%s-%s" % (self.seed, what))
        return s

    def name(self, op, ctx):
        self.count += 1
        prefix = (ctx + "/") if ctx else ""
        return "%s%s_%d" % (prefix, op.lower(), self.count)

    def add(self, op, inputs, attrs, outs, ctx=None, name=None):
        n = Node(name or self.name(op, ctx), op, [t if isinstance(t, str) else t.ref for t in inputs], attrs, ctx)
        n.outs = [(list(s), d) for s, d in outs]
        data = [t if isinstance(t, str) else t.ref for t in inputs if not (isinstance(t, str) and t.startswith("^"))]
        n.static = op == "Const" or (op not in ("Placeholder", "Merge") and
                                     all(self.by_name[r.split(":")[0]].static for r in data
                                         if r.split(":")[0] in self.by_name))
        for t in inputs:
            ref = t if isinstance(t, str) else t.ref
            self.consumed.add(ref.lstrip("^").split(":")[0])
        self.nodes.append(n)
        self.by_name[n.name] = n
        self.features.add(op)
        return n

    def out(self, node, port=0, value=None):
        shape, dtype = node.outs[port]
        ref = node.name if port == 0 else "%s:%d" % (node.name, port)
        return Tensor(ref, shape, dtype, node.ctx, node.name, value)

    def const(self, values, shape, dtype, ctx=None, control=None):
        values = list(values)
        n = self.add("Const", [control] if control else [],
                     [("dtype", a_type(dtype)), ("value", tensor_text(values, shape, dtype))],
                     [(shape, dtype)], ctx)
        return self.out(n, value=values)

    def placeholder(self, shape, dtype, data=None, rng=None):
        """A model input; `rng`: the stream that draws how its shape is
        written (the graph's own by default)."""
        attrs = [("dtype", a_type(dtype))]
        form = (rng or self.rng).random()
        if form < 0.4:
            attrs.append(("shape", shape_text(shape)))
        elif form < 0.55 and shape:
            attrs.append(("shape", shape_text([-1] + shape[1:])))
        elif form < 0.65:
            attrs.append(("shape", shape_text(None)))
        n = self.add("Placeholder", [], attrs, [(shape, dtype)])
        n.static = data is not None
        self.inputs[n.name] = list(shape)
        if data is not None:
            data = list(data)
            # Now and then the data is written as the other kind of number:
            # whole numbers for a float input ("[1, 2]"), floats for an
            # integer input ("[7.0, 9.0]"); the input takes them in its type.
            if dtype in (FLOAT, INT) and self.stream("input data").random() < 0.3:
                data = [int(round(v)) for v in data] if dtype == FLOAT else [float(v) for v in data]
                self.features.add("INPUT_DATA written as whole numbers" if dtype == FLOAT else
                                  "INPUT_DATA written as floats")
            self.input_data[n.name] = data
            self.features.add("INPUT_DATA")
        return self.out(n, value=None if data is None else list(data))

    def text(self):
        lines = []
        for n in self.nodes:
            lines.append("node {")
            lines.append('  name: "%s"' % n.name)
            lines.append('  op: "%s"' % n.op)
            for i in n.inputs:
                lines.append('  input: "%s"' % i)
            for k, v in n.attrs:
                lines.append('  attr { key: "%s" value { %s } }' % (k, v))
            lines.append("}")
        lines.append("versions { producer: 26 }")
        return "\n".join(lines) + "\n"


def drop_unread(g, names):
    """Removes the nodes of `names` that nothing reads, again until none
    is left (the values a context took in and never used: tf.cond and
    tf.while_loop take in only what is read)."""
    names = set(names)
    while True:
        read = {i.lstrip("^").split(":")[0] for n in g.nodes for i in n.inputs}
        gone = {n.name for n in g.nodes if n.name in names and n.name not in read}
        if not gone:
            return
        g.nodes = [n for n in g.nodes if n.name not in gone]
        for name in gone:
            del g.by_name[name]
        names -= gone


def shuffle_order(g, rng):
    """The nodes in a random order in which each comes after the nodes it
    reads (data and control), but for the back edges: a loop's Merge names
    its NextIteration, which comes later."""
    names = {n.name for n in g.nodes}
    waits, readers = {}, {}
    for n in g.nodes:
        deps = set()
        for i in n.inputs:
            src = i.lstrip("^").split(":")[0]
            if src in names and not (n.op == "Merge" and g.by_name[src].op == "NextIteration"):
                deps.add(src)
        waits[n.name] = len(deps)
        for d in deps:
            readers.setdefault(d, []).append(n.name)
    ready = [n.name for n in g.nodes if waits[n.name] == 0]
    order = []
    while ready:
        name = ready.pop(rng.randrange(len(ready)))
        order.append(g.by_name[name])
        for r in readers.get(name, []):
            waits[r] -= 1
            if waits[r] == 0:
                ready.append(r)
    assert len(order) == len(g.nodes)
    g.nodes = order


def consumers_of(nodes):
    users = {}
    for n in nodes:
        for i in n.inputs:
            users.setdefault(i.lstrip("^").split(":")[0], []).append(n.name)
    return users


def prune(g, outs):
    """Keeps the nodes the outputs need (walking inputs, control inputs and
    the loop back edges), drops the inputs no longer in the graph."""
    need = set()
    stack = list(outs)
    while stack:
        n = stack.pop()
        if n in need or n not in g.by_name:
            continue
        need.add(n)
        for i in g.by_name[n].inputs:
            stack.append(i.lstrip("^").split(":")[0])
    g.nodes = [n for n in g.nodes if n.name in need]
    g.by_name = {n.name: n for n in g.nodes}
    g.inputs = {k: v for k, v in g.inputs.items() if k in need}
    g.input_data = {k: v for k, v in g.input_data.items() if k in need}


def clone(g):
    h = Graph(g.rng)
    for n in g.nodes:
        m = Node(n.name, n.op, n.inputs, n.attrs, n.ctx)
        m.outs = [(list(s), d) for s, d in n.outs]
        h.nodes.append(m)
        h.by_name[m.name] = m
    h.inputs = {k: list(v) for k, v in g.inputs.items()}
    h.input_data = {k: list(v) for k, v in g.input_data.items()}
    h.count = g.count
    h.no_series, h.zrk = g.no_series, g.zrk
    h.seed = g.seed
    h.refused_controls = set(g.refused_controls)
    h.shape_merges, h.shape_merges_run = set(g.shape_merges), set(g.shape_merges_run)
    h.dead_outputs = set(g.dead_outputs)
    return h


def replace_uses(g, old_ref, new_ref):
    for n in g.nodes:
        n.inputs = [new_ref if (i == old_ref or (old_ref == i.split(":")[0] and i.endswith(":0"))) else i
                    for i in n.inputs]
