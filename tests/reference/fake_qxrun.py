#!/usr/bin/python3
"""A stand-in for the device model in the numeric check's tests:

    fake_qxrun.py CONTAINER IN_DIR OUT_DIR

It follows the plan (JSON) named by $FAKE_QXRUN_PLAN: "model" (a GraphDef),
"outputs" (the tensors to write, one a container output, or a map from
container output names to tensors), "feeds" (values of
inputs that are constants), "zrk" (round inputs, weights and outputs to
16-bit floats as the device would), "changes" ([output k, index, "add", "times",
"set" or "ulps", number]: planted faults), "stored16" (with "zrk": every
value an op makes is also rounded to a 16-bit float, as the device stores it), "truncate" (output k written one
value short), "status" and "message" (a device that stops), "log" (a file
that receives the inputs of each run, one JSON line each).
"""

import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "numeric"))
import numcheck  # noqa: E402
import tfref  # noqa: E402


class Stored(tfref.Evaluation):
    """The model as a device computes it that keeps every float value it makes
    (partial sums of an AddN too) in a 16-bit element."""

    def compute(self, node, xs):
        if node.op == "AddN":  # the operands one by one, each partial sum stored
            acc = xs[0]
            for x in xs[1:]:
                acc = numcheck.round16(np.add(acc, x, dtype=np.float64), 5).astype(np.asarray(xs[0]).dtype)
            return [acc]
        outs = super().compute(node, xs)
        return [numcheck.round16(np.asarray(o), 5).astype(np.asarray(o).dtype)
                if not isinstance(o, tfref.TensorArray) and o is not tfref.DEAD and np.asarray(o).dtype.kind == "f"
                else o for o in outs]


def main(argv):
    container, in_dir, out_dir = argv[:3]
    with open(os.environ["FAKE_QXRUN_PLAN"]) as f:
        plan = json.load(f)
    if plan.get("status", 0):
        sys.stderr.write("qxrun: %s\n" % plan.get("message", ""))
        return plan["status"]
    with open(container, "rb") as f:
        data = f.read()
    (length,) = struct.unpack(">I", data[4:8])
    ops = json.loads(data[8:8 + length])["ops"]
    ins = [op for op in ops if op["io_type"] == 0]
    outs = [op for op in ops if op["io_type"] == 1]
    zrk = plan.get("zrk", False)
    feeds = {k: np.array(v) for k, v in plan.get("feeds", {}).items()}
    seen = {}
    for k, op in enumerate(ins):
        v = np.fromfile(os.path.join(in_dir, "in%d.bin" % k), dtype="<f4").reshape(op["shape"])
        seen[op["op_name"]] = v.reshape(-1).tolist()
        feeds[op["op_name"]] = numcheck.round16(v, 5) if zrk else v
    if plan.get("log"):
        with open(plan["log"], "a") as f:
            f.write(json.dumps(seen) + "\n")
    transform = None
    if zrk:
        def transform(node, value):
            return numcheck.round16(value, 5) if value.dtype == np.float32 else value
    graph = tfref.Graph.from_file(plan["model"])
    fetch = plan["outputs"]
    if isinstance(fetch, dict):
        fetch = [fetch[op["op_name"]] for op in outs]
    if zrk and plan.get("stored16"):
        values = Stored(graph, feeds, transform).run(fetch)
    else:
        values = tfref.evaluate(graph, feeds, fetch, transform_const=transform)
    for k, (op, v) in enumerate(zip(outs, values)):
        v = np.zeros(op["shape"]) if v is tfref.DEAD else np.asarray(v)
        v = v.astype(np.float32).reshape(-1)
        if zrk:
            v = numcheck.round16(v, 5)
        for out, index, how, number in plan.get("changes", []):
            if out == k:
                if how == "ulps":  # `number` steps of float32 away
                    for _ in range(int(number)):
                        v[index] = np.nextafter(v[index], np.float32(np.inf))
                else:
                    v[index] = {"add": v[index] + number, "times": v[index] * number, "set": number}[how]
        if plan.get("truncate") == k:
            v = v[:-1]
        v.astype("<f4").tofile(os.path.join(out_dir, "out%d.bin" % k))
    with open(os.path.join(out_dir, "run.json"), "w") as f:
        json.dump({"steps": 1, "ran": [], "error": None}, f)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
