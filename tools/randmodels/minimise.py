"""Shrinking a failing model while its fault (or numeric disagreement) stays
the same."""

import re
import time

from .graph import BOOL, a_type, clone, prune, replace_uses, shape_text
from .runner import C_SOURCE_DIFFERS


MINIMISE_CHECK_SECONDS = 20
# the ops that make up a loop or a conditional: never bypassed (a Merge
# reading a body value without its NextIteration is no loop)
FLOW_OPS = {"Enter", "Exit", "NextIteration", "Switch", "Merge", "LoopCond"}


def numeric_signature(status, text):
    """What a numeric disagreement is, for keeping it while minimising: the
    device model's message, an output shape, or differing values."""
    if status == 3:
        return "stopped: " + re.sub(r"-?\d+", "N", text.split("qxrun:")[-1].strip())[:100]
    if status == C_SOURCE_DIFFERS:
        return re.sub(r"\d+", "N", text.splitlines()[0])[:100]
    if "has shape" in text:
        return "shape"
    if "16-bit constants" in text:
        return "16-bit constants"
    return "status %d" % status


def minimise(runner, g, outs, config, signature, work, budget, seed=None, deadline=None):
    """Shrinks the model while the compile keeps the same fault signature
    (or, with a seed, while the good compile keeps the same numeric
    disagreement, numeric_signature): fewer outputs, nodes turned into model
    inputs, nodes bypassed, simpler settings. Returns (graph, outputs,
    config). Stops at `deadline` (a time.time()) when one is given."""
    tries = [0]

    def finish(h, o, c):
        """The configuration `c` for graph h with outputs o."""
        c = dict(c)
        c["INPUT_OPS"] = dict(h.inputs)
        c["OUTPUT_OPS"] = list(o)
        if h.input_data:
            c["INPUT_DATA"] = dict(h.input_data)
        else:
            c.pop("INPUT_DATA", None)
        return c

    def still(h, o, c):
        if tries[0] >= budget or (deadline is not None and time.time() > deadline):
            return False
        tries[0] += 1
        c = finish(h, o, c)
        r = runner.compile(h.text(), c, [n.name for n in h.nodes], work, h.refused_controls, h)
        if seed is None:
            return r.verdict == "fault" and r.kind == signature
        # (a shrunk loop may no longer end: the reference then runs until
        # its limit, far longer than a check takes)
        num = runner.numcheck(c, work, seed, MINIMISE_CHECK_SECONDS) if r.verdict == "good" else None
        return num is not None and num[0] in (1, 3, C_SOURCE_DIFFERS) and numeric_signature(*num) == signature

    changed = True
    while changed and tries[0] < budget:
        changed = False
        # fewer outputs
        for o in list(outs):
            if len(outs) > 1:
                h = clone(g)
                o2 = [x for x in outs if x != o]
                prune(h, o2)
                if still(h, o2, config):
                    g, outs, changed = h, o2, True
        # a node becomes a model input (root context, one output port used;
        # an Exit so, the loop it leaves may go)
        for n in reversed(list(g.nodes)):
            if n.name not in g.by_name or n.op in ("Placeholder", "Const") or n.ctx is not None:
                continue
            if n.op in ("Merge", "Switch") or len(n.outs) != 1:
                continue
            shape, dtype = n.outs[0]
            if dtype == BOOL:
                continue  # (a loop predicate left open would loop for ever)
            h = clone(g)
            m = h.by_name[n.name]
            m.op, m.inputs = "Placeholder", []
            m.attrs = [("dtype", a_type(dtype)), ("shape", shape_text(shape))]
            h.inputs[m.name] = list(shape)
            prune(h, outs)
            if still(h, outs, config):
                g, changed = h, True
        # a node bypassed: its readers take an input of the same shape and type
        # (a loop's next values stay: bypassed, a counter would stop
        # counting and the loop never end)
        nexts = {i.split(":")[0] for m in g.nodes if m.op == "NextIteration" for i in m.inputs}
        for n in reversed(list(g.nodes)):
            if n.name not in g.by_name or len(n.outs) != 1 or n.name in outs or n.op in FLOW_OPS or n.name in nexts:
                continue
            for i in n.inputs:
                if i.startswith("^"):
                    continue
                src, port = (i.split(":") + ["0"])[:2]
                s = g.by_name.get(src)
                if s is None or int(port) >= len(s.outs) or s.outs[int(port)] != n.outs[0] or s.ctx != n.ctx:
                    continue
                h = clone(g)
                replace_uses(h, n.name, i)
                prune(h, outs)
                if still(h, outs, config):
                    g, changed = h, True
                    break
        # simpler settings
        for key, value in (("OUTPUT_TYPE", None), ("ZRK", None), ("FLOAT16", None), ("COMPRESS", False),
                           ("ACT_FUNC_USE_NPU", None), ("DEBUG_INFO_ENABLE", None), ("SECURE", False),
                           ("NPU_UNIT", "NPU32")):
            if key not in config or config[key] == value:
                continue
            c = dict(config)
            if value is None:
                del c[key]
            else:
                c[key] = value
            if key == "FLOAT16":
                c.pop("FLOAT16_EXP_BITS", None)
            if key == "COMPRESS":
                for k in ("COMPRESS_QUANT_BITS", "COMPRESS_TYPE", "QUANT_BLOCK_SIZE"):
                    c.pop(k, None)
            if key == "OUTPUT_TYPE":
                c.pop("C_CODE_PREFIX", None)
                c["OUTPUT_FILE"] = "out.bin"
            if still(g, outs, c):
                config, changed = c, True
    return g, outs, finish(g, outs, config)
