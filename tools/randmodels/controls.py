"""Control inputs as tf.control_dependencies adds them to a finished graph.

Made:
  - on ops of the root context (data ops, Identities, Consts), from ops of
    the root context that no Switch leads to (model inputs, constants, ops
    on them): they always run, so the control input orders ops and changes
    no value;
  - on data ops of a loop's body, from the Identity of a variable of that
    loop (its current value): the compiler drops it as it drops the pivot's;
  - on Identities and Consts of a conditional's branch or a loop's body,
    from ops of the same branch or body (its other Identities and Consts,
    its data ops, the Merges and Exits of conditionals and loops it holds):
    added beside a Const's control input from the pivot, or in its place, as
    tf.cond and tf.while_loop leave a Const with a control input from its
    own context, when the op it comes from is dead whenever the branch or
    the pass is not taken;
  - rarely, on a data op of a branch or a body from an op of the same
    context that a Switch leads to, which the compiler refuses: the pair is
    kept in g.refused_controls, for the judge to know that refusal.
An op gets a control input only from an op earlier in the node list, never
from one it already reads.

Never made (its runs prove nothing about them):
  - control inputs on an op of the root context from an op a Switch leads
    to (a conditional's Merge, a loop's Exit, what reads them), which the
    compiler refuses on data ops;
  - control inputs from outside a conditional or a loop into it, or from a
    branch or body out of it, or between the two branches of a conditional;
  - control inputs from a Switch, an Enter, a NextIteration, a Placeholder
    inside a context, or from a loop's head (its Merges, predicate,
    LoopCond);
  - control inputs on control-flow ops, on Placeholders, on the Identities
    that take a Switch's port (tf.cond's and tf.while_loop's own pivots),
    or on an op of a branch or body that runs also when it is not taken.

Every choice is drawn from a random stream of its own, so that the graph
without its control inputs is the one the seed made before they were added.
"""

import random

FLOW = {"Switch", "Merge", "Enter", "Exit", "NextIteration", "LoopCond"}
KEPT = {"Identity", "Const"}  # the ops the compiler keeps control inputs on

# what share of the graphs get control inputs, and of those the share with
# a data op the compiler refuses
SHARE = 0.5
REFUSED_SHARE = 0.04


def data_refs(n):
    """(name, port) of each data input of node n."""
    refs = []
    for i in n.inputs:
        if not i.startswith("^"):
            name, _, port = i.partition(":")
            refs.append((name, int(port or 0)))
    return refs


def controls_of(n):
    return [i[1:] for i in n.inputs if i.startswith("^")]


def loop_pivot(g, n):
    """Whether n is a loop variable's Identity in the loop's body (of port 1
    of a Switch on a LoopCond)."""
    if n.op != "Identity":
        return False
    sw = g.by_name.get(data_refs(n)[0][0])
    return sw is not None and sw.op == "Switch" and g.by_name[data_refs(sw)[1][0]].op == "LoopCond"


def after_switch(g):
    """The nodes a Switch leads to, through data or control inputs."""
    readers = {}
    for n in g.nodes:
        for i in n.inputs:
            readers.setdefault(i.lstrip("^").split(":")[0], []).append(n.name)
    todo = [n.name for n in g.nodes if n.op == "Switch"]
    seen = set(todo)
    while todo:
        for r in readers.get(todo.pop(), []):
            if r not in seen:
                seen.add(r)
                todo.append(r)
    return seen


def dead_when_closed(g, gates):
    """The nodes that are dead whenever the values `gates` (Switch ports and
    the nodes of them, as (name, port)) are: an op with a dead input (data
    or control) is dead, a conditional's Merge when both its inputs are, a
    loop's Merge when its Enter is."""
    gates = [(name, port) for name, port in gates if name in g.by_name]  # (captures never read are gone)
    ports = {(name, port) for name, port in gates if g.by_name[name].op == "Switch"}
    dead = {name for name, _ in gates if g.by_name[name].op != "Switch"}
    changed = True
    while changed:
        changed = False
        for n in g.nodes:
            if n.name in dead:
                continue
            ins = [r[0] in dead or r in ports for r in data_refs(n)]
            if n.op == "Merge":
                loop = any(g.by_name[r[0]].op == "NextIteration" for r in data_refs(n) if r[0] in g.by_name)
                now = ins[0] if loop else all(ins)
            else:
                now = any(ins) or any(c in dead for c in controls_of(n))
            if now:
                dead.add(n.name)
                changed = True
    return dead


def add_control_inputs(g, seed):
    rng = random.Random("%d-ctl" % seed)
    if rng.random() >= SHARE:
        return
    at = {n.name: k for k, n in enumerate(g.nodes)}
    late = after_switch(g)
    dead = {s: dead_when_closed(g, g.gates.get(s, ())) for s in set(g.scope.values())}

    def choose(sources):
        # recent ones more often: the ops just made, as the block around them
        return rng.choice(sources[-3:] if rng.random() < 0.5 else sources)

    def fresh(t, x):
        return x != t.name and x not in {r[0] for r in data_refs(t)} and x not in controls_of(t)

    def root_pair():
        targets = [n for n in g.nodes if n.ctx is None and n.op not in FLOW and n.op != "Placeholder"]
        rng.shuffle(targets)
        if rng.random() < 0.3:
            # (tf.identity under tf.control_dependencies, the usual way to
            # order a value after an op, though a root has few Identities)
            targets.sort(key=lambda n: n.op != "Identity")
        for t in targets:
            sources = [n.name for n in g.nodes[:at[t.name]] if n.ctx is None and n.name not in late and fresh(t, n.name)]
            if sources:
                return t, choose(sources)
        return None

    def inner_pair(kept, pivots=False):
        """A target of a branch or body (an Identity or Const when `kept`,
        else a data op) and a source of its context; a data op's source is
        a loop variable's Identity when `pivots`, else an op a Switch leads
        to and no such Identity."""
        targets = [n for n in g.nodes if n.name in g.scope and (n.op in KEPT) == kept and n.op not in FLOW and
                   n.name in dead[g.scope[n.name]] and
                   not any(g.by_name[r[0]].op == "Switch" for r in data_refs(n))]
        rng.shuffle(targets)
        if kept and rng.random() < 0.5:
            targets.sort(key=lambda n: n.op != "Identity")  # (fewer than the Consts)
        for t in targets:
            s = g.scope[t.name]
            sources = [n.name for n in g.nodes[:at[t.name]] if g.scope.get(n.name) is s and
                       n.op not in ("Switch", "Enter", "NextIteration") and fresh(t, n.name) and
                       (kept or (loop_pivot(g, n) if pivots else n.name in dead[s] and not loop_pivot(g, n)))]
            if sources:
                return t, choose(sources)
        return None

    for _ in range(rng.randint(1, 4)):
        r = rng.random()
        pair = root_pair() if r < 0.45 else inner_pair(True) if r < 0.85 else inner_pair(False, pivots=True)
        if pair is None:
            continue
        t, x = pair
        if t.op == "Const" and t.ctx is not None:
            pivots = controls_of(t)
            if pivots and x in dead[g.scope[t.name]] and rng.random() < 0.5:
                # (tf.cond and tf.while_loop give the pivot's control input
                # only to a Const without one from its own context)
                t.inputs = [i for i in t.inputs if i != "^" + pivots[0]]
        t.inputs.append("^" + x)
        g.features.add("control input on %s %s" % ("a root" if t.ctx is None else "an inner",
                                                    t.op if t.op in KEPT else "data op"))
        if loop_pivot(g, g.by_name[x]):
            g.features.add("control input from a loop variable")
    if g.gates and rng.random() < REFUSED_SHARE / SHARE:
        pair = inner_pair(False)
        if pair is not None:
            t, x = pair
            t.inputs.append("^" + x)
            g.refused_controls.add((t.name, x))
            g.features.add("control input after a Switch on a data op (refused)")
