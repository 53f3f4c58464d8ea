"""A whole random model (graph, outputs) for a seed, and its configuration
of random settings, written as YAML.

Control flow comes in the forms flow.py lists (and never in those it lists
as never made), among them conditionals whose branches give different
shapes, on a predicate fixed while compiling or decided on the device, and
conditionals on a flag fixed outside and taken into a branch through a
Switch's port, with outputs on the branch the flag takes or never takes.
Each such form is drawn from a random stream of its own (Graph.stream), so
that a seed's graphs without it are the ones it made before.

Folds that follow their element type (ops.mk_typed_fold) come in these
forms only: half values as input data of the root context, squared in half
and cast to float32 or to int32; int32 means of constants or input data;
bool input data written as numbers; a MatMul of two float32 constants,
and one whose products cancel or overflow in float32 (its NaN or inf seen
only through Equal(p, p), never by another op).
Forms of element types it never makes: a half input read at run time, a
half constant, half values that overflow, a half op other than Mul and
Cast, a reduction or MatMul of half values, a fold of an integer type other
than int32 (uint8 and int8 inputs included), a float32 reduction whose
value overflows or is NaN, a NaN or inf folded value read by any op but
Equal, and any of these forms inside a loop or a
conditional."""

import json
import random

from .controls import add_control_inputs
from .flow import mk_cond, mk_ta_cond, mk_while
from .graph import FLOAT, INT, Graph, a_type, prod, drop_unread, shuffle_order
from .ops import MAKERS, Builder, mk_typed_fold, weighted
from .shapes import rand_floats, rand_shape, rand_values


def make_model(seed, no_series=False, controls=True, views=True):
    """The graph of `seed` and its outputs; `controls`: with the control
    inputs of tf.control_dependencies added (controls.py), which change
    nothing else in it; `views`: with the views a moved loop value passes
    through now and then (flow.py), which add nodes and nothing else."""
    rng = random.Random(seed)
    g = Graph(rng)
    g.seed = seed
    g.views = views
    g.wanted_outputs = []  # the nodes a maker made to be model outputs
    g.no_series = no_series
    # (drawn here, apart from the other settings, so that the graph can keep
    # its values in the mode's range)
    g.zrk = random.Random(seed ^ 0x16B17).random() < 0.3
    b = Builder(rng, g)
    for _ in range(rng.randint(1, 3)):
        shape = rand_shape(rng)
        if rng.random() < 0.1:
            b.pool.append(g.placeholder(shape, FLOAT, data=rand_floats(rng, prod(shape))))
        else:
            b.pool.append(g.placeholder(shape, FLOAT))
    if rng.random() < 0.1:
        shape = rand_shape(rng, 2)
        # (fixed now and then: the draw comes from the input data's own stream)
        fixed = g.stream("input data").random() < 0.4
        b.pool.append(g.placeholder(shape, INT, data=rand_values(g.stream("input data"), prod(shape), INT)
                                    if fixed else None))
    steps = rng.randint(2, 12)
    # a conditional's reads of a tensor array, before one of the steps (drawn
    # apart: the graphs without it are the ones the seed made before)
    ta_step = None
    forms = g.stream("tensor array")
    if forms.random() < 0.2:
        ta_step = forms.randrange(steps)
    # a fold that follows its element type, before one of the steps (drawn
    # apart, as the reads above)
    typed = g.stream("typed fold")
    typed_step = typed.randrange(steps) if typed.random() < 0.25 else None
    for step in range(steps):
        if step == typed_step:
            mk_typed_fold(b, typed)
        if step == ta_step:
            mk_ta_cond(b)
        r = rng.random()
        if r < 0.08:
            mk_cond(b)
        elif r < 0.16:
            mk_while(b)
        else:
            weighted(rng, MAKERS)(b)
    # outputs: the values nobody reads, then maybe one more
    computed = [t for t in b.pool if g.by_name[t.node].op not in ("Placeholder", "Const") and t.ctx is None]
    # (an op of several results can't be named as an output, except a Merge;
    # nor a Split or Unpack of one part: the name stands for its whole result
    # here, [1] + the part's shape, where TensorFlow means port 0)
    computed = [t for t in computed if (len(g.by_name[t.node].outs) == 1 and g.by_name[t.node].op not in
                                        ("Split", "Unpack")) or g.by_name[t.node].op == "Merge"]
    # (a value known while compiling has no place in the output region)
    if rng.random() < 0.9:
        computed = [t for t in computed if not g.by_name[t.node].static]
    sinks = [t for t in computed if t.node not in g.consumed and ":" not in t.ref]
    outs = []
    for t in reversed(sinks):
        if len(outs) < 3 and t.node not in outs:
            outs.append(t.node)
    outs += [name for name in g.wanted_outputs if name not in outs]
    extra = [t.node for t in computed if ":" not in t.ref and t.node not in outs]
    if extra and (not outs or rng.random() < 0.15):
        outs.append(rng.choice(extra))
    if not outs:
        x = b.pool[-1]
        if x.dtype != FLOAT:
            x = g.placeholder([2], FLOAT)
        n = g.add("Identity", [x], [("T", a_type(x.dtype))], [(x.shape, x.dtype)])
        outs.append(n.name)
    drop_unread(g, g.captures)
    # a shuffled node order: loops whose back edges cross, conditionals
    # whose parts come in any order
    order = random.Random(seed ^ 0x0DE5)
    if g.features & {"while", "cond"} and order.random() < 0.5:
        shuffle_order(g, order)
        g.features.add("shuffled order")
    if controls:
        add_control_inputs(g, seed)
    return g, outs


def make_config(rng, g, outs):
    c = {}
    c["NPU_UNIT"] = rng.choice(["NPU16", "NPU32", "NPU32", "NPU64"])
    c["SECURE"] = rng.random() < 0.1
    compress = rng.random() < 0.12
    c["COMPRESS"] = compress
    if compress:
        c["COMPRESS_QUANT_BITS"] = rng.randint(4, 10)
        if rng.random() < 0.3:
            c["COMPRESS_TYPE"] = rng.choice(["LINEAR", "TRIANGLE", "GAUSSIAN"])
        if rng.random() < 0.3:
            c["QUANT_BLOCK_SIZE"] = rng.choice([-1, 1, 16, 64])
    rng.random()  # (the draw of ZRK, which the graph made: see make_model)
    if g.zrk:
        c["ZRK"] = True
    if not compress and rng.random() < 0.25:
        c["FLOAT16"] = True
        c["FLOAT16_EXP_BITS"] = rng.choice([5, 5, 8, rng.randint(1, 8)])
    if rng.random() < 0.15:
        c["ACT_FUNC_USE_NPU"] = False
    c_code = rng.random() < 0.2
    if c_code:
        c["OUTPUT_TYPE"] = "c_code"
        c["C_CODE_PREFIX"] = rng.choice(["", "net_"])
        c["OUTPUT_FILE"] = "out.c"
    else:
        if rng.random() < 0.5:
            c["OUTPUT_TYPE"] = "raw"
        c["OUTPUT_FILE"] = "out.bin"
    if rng.random() < 0.1:
        c["DEBUG_INFO_ENABLE"] = True
    c["PB_FILE"] = "model.pb"
    c["INPUT_OPS"] = dict(g.inputs)
    c["OUTPUT_OPS"] = list(outs)
    if g.input_data:
        c["INPUT_DATA"] = dict(g.input_data)
    return c


def yaml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, float)):
        return repr(v)
    if isinstance(v, str):
        return json.dumps(v)
    if isinstance(v, list):
        return "[" + ", ".join(yaml_value(x) for x in v) + "]"
    if isinstance(v, dict):
        return "{" + ", ".join("%s: %s" % (json.dumps(k), yaml_value(x)) for k, x in v.items()) + "}"
    raise TypeError(v)


def config_text(c):
    return "".join("%s: %s\n" % (k, yaml_value(v)) for k, v in c.items())
