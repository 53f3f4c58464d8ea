"""One run of a graph: its ops fired as their inputs arrive, values tagged by
the loop frame and iteration they belong to."""

import collections

import numpy as np

from .errors import RefError, TwoValuesAtMerge
from .nodes import DEAD, TensorArray
from .graph import split_output_name
from .ops import N_OUTPUTS, OPS, STATEFUL_OPS, cast, _pred
from .tensors import np_type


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
        if got is None:  # (a Merge run by an input of no control flow alone)
            got = [None] * (len(node.inputs) + len(node.controls))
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
                    other = [k for k, s in enumerate(slots[:len(node.inputs)])
                             if k != slot and (self.is_global[node.inputs[k][0]] or
                                               (s is not None and s is not DEAD))]
                    if other:
                        raise TwoValuesAtMerge("Merge %s gets a value on input %d and on input %d in one run: "
                                               "TensorFlow passes on whichever comes first"
                                               % (name, min(other[0], slot), max(other[0], slot)))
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
