"""The command line: runs graphs of a seed on a pool of threads, keeps and
minimises what fails, and reports."""

import argparse
import concurrent.futures
import json
import os
import random
import re
import shutil
import sys
import tempfile
import threading
import time

from .generator import config_text, make_config, make_model
from .minimise import minimise, numeric_signature
from .pool import NUMCHECK, SOURCE
from .runner import C_SOURCE_DIFFERS, Runner


def slug(text):
    return re.sub(r"[^A-Za-z0-9]+", "-", text).strip("-")[:60] or "x"


def run_one(runner, args, index, lock, state):
    seed = args.seed * 1000003 + index
    g, outs = make_model(seed, args.no_series)
    if args.only_loops and "while" not in g.features:
        with lock:
            state["skipped"] += 1
        return
    config = make_config(random.Random(seed ^ 0x5EED), g, outs)
    names = [n.name for n in g.nodes]
    work = os.path.join(state["scratch"], "w%d" % index)
    r = runner.compile(g.text(), config, names, work, g.refused_controls, g)
    num = None
    if r.verdict == "good":
        num = runner.numcheck(config, work, seed)
    with lock:
        state["done"] += 1
        with open(os.path.join(args.out, "results.jsonl"), "a") as f:
            f.write(json.dumps({"seed": args.seed, "graph": index, "loops": "while" in g.features,
                                "verdict": r.verdict, "kind": r.kind,
                                "numcheck": None if num is None else num[0],
                                "outside16": 0 if num is None else num[1].count("outside the 16-bit range")})
                    + "\n")
        for f in g.features:
            state["features"][f] = state["features"].get(f, 0) + 1
        if r.verdict == "good":
            state["good"] += 1
            if num is not None:
                key = {0: "agree", 1: "MISMATCH", 3: "device model stopped", 4: "reference can't evaluate",
                       5: "outside the 16-bit range", C_SOURCE_DIFFERS: "C SOURCE DIFFERS"}.get(
                    num[0], "numcheck status %d" % num[0])
                state["numeric"][key] = state["numeric"].get(key, 0) + 1
                if num[0] not in (0, 4, 5):
                    state["numeric_cases"].append((index, key, num[1].splitlines()[:3]))
        elif r.verdict == "refused":
            state["refused"].setdefault(r.kind, []).append(index)
        else:
            state["faults"].setdefault(r.kind, []).append(index)
    keep_dir = None
    if r.verdict == "fault" or (num is not None and num[0] not in (0, 4, 5)):
        keep_dir = os.path.join(args.out, "fault-%d-%d" % (args.seed, index) if r.verdict == "fault"
                                else "numeric-%d-%d" % (args.seed, index))
        if os.path.isdir(keep_dir):
            shutil.rmtree(keep_dir)
        shutil.copytree(work, keep_dir)
        with open(os.path.join(keep_dir, "verdict.txt"), "w") as f:
            f.write("%s\n%s\n%s\n" % (r.verdict, r.kind, r.detail))
    elif r.verdict == "refused":
        rdir = os.path.join(args.out, "refused", slug(r.kind))
        with lock:
            first = not os.path.isdir(rdir)
            if first:
                os.makedirs(rdir)
        if first:
            for f in ("model.pbtxt", "net.yaml", "stdout"):
                shutil.copy(os.path.join(work, f), rdir)
    # the first fault of each signature, and the first numeric disagreement
    # of each kind, minimised
    key, check_seed = None, None
    if r.verdict == "fault":
        key = r.kind
    elif num is not None and num[0] in (1, 3, C_SOURCE_DIFFERS):
        key, check_seed = "numeric: " + numeric_signature(*num), seed
    if key is not None and not args.no_minimise:
        with lock:
            fresh = key not in state["minimised"]
            if fresh:
                state["minimised"].add(key)
        if fresh:
            sig = r.kind if check_seed is None else key[len("numeric: "):]
            h, o, c = minimise(runner, g, outs, config, sig, work + "m", args.minimise_budget, check_seed,
                               state["deadline"])
            mdir = os.path.join(keep_dir, "min")
            os.makedirs(mdir, exist_ok=True)
            with open(os.path.join(mdir, "model.pbtxt"), "w") as f:
                f.write(h.text())
            with open(os.path.join(mdir, "net.yaml"), "w") as f:
                f.write(config_text(c))
            last = runner.compile(h.text(), c, [n.name for n in h.nodes], work + "m", h.refused_controls, h)
            same = last.kind == r.kind
            if check_seed is not None:
                again = runner.numcheck(c, work + "m", check_seed) if last.verdict == "good" else None
                same = again is not None and numeric_signature(*again) == sig
            for f in ("stdout", "stderr", "numcheck.log"):
                if os.path.exists(os.path.join(work + "m", f)):
                    shutil.copy(os.path.join(work + "m", f), mdir)
            with lock:
                state["min_sizes"][key] = (len(h.nodes), len(g.nodes), keep_dir, same)
            shutil.rmtree(work + "m", ignore_errors=True)
    shutil.rmtree(work, ignore_errors=True)
    if not args.quiet and r.verdict == "fault":
        with lock:
            print("FAULT graph %d: %s" % (index, r.kind), flush=True)


def main():
    ap = argparse.ArgumentParser(description="Compiles random valid TensorFlow graphs with quarlix.")
    ap.add_argument("--quarlix", required=True)
    ap.add_argument("--pbtxt2pb", help="default: beside quarlix")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int)
    ap.add_argument("--time", type=float, help="run for this many seconds instead of --count graphs")
    ap.add_argument("--out", default="random-models-out")
    ap.add_argument("-j", "--jobs", type=int, default=2)
    ap.add_argument("--timeout", type=int, default=120, help="seconds per compile")
    ap.add_argument("--numcheck", action="store_true")
    ap.add_argument("--qxrun", help="default: <build>/tests/bin/qxrun of the quarlix given")
    ap.add_argument("--no-minimise", action="store_true")
    ap.add_argument("--no-series", action="store_true", help="no op types the device computes from series tables")
    ap.add_argument("--minimise-budget", type=int, default=150, help="compiles per minimised fault")
    ap.add_argument("--only-loops", action="store_true", help="compile only the graphs that have a while loop")
    ap.add_argument("--first", type=int, default=0, help="index of the first graph")
    ap.add_argument("--show", type=int, help="print graph N's model and configuration and stop")
    ap.add_argument("--quiet", action="store_true")
    args = ap.parse_args()
    if args.show is not None:
        g, outs = make_model(args.seed * 1000003 + args.show, args.no_series)
        sys.stdout.write(g.text())
        sys.stdout.write("# ---- net.yaml\n" + "".join(
            "# " + l + "\n" for l in config_text(make_config(random.Random((args.seed * 1000003 + args.show) ^ 0x5EED),
                                                             g, outs)).splitlines()))
        return 0
    if args.count is None and args.time is None:
        args.count = 40
    args.jobs = max(1, min(args.jobs, 4))
    runner = Runner(args)
    for tool in (runner.quarlix, runner.pbtxt2pb):
        if not os.access(tool, os.X_OK):
            print("random-models: can't run %s" % tool, file=sys.stderr)
            return 2
    os.makedirs(args.out, exist_ok=True)
    if args.numcheck and not os.path.exists(NUMCHECK):
        print("random-models: %s is absent: no numeric check" % os.path.relpath(NUMCHECK, SOURCE))
    elif args.numcheck and not os.path.exists(runner.qxrun):
        print("random-models: %s is absent: no numeric check" % runner.qxrun)
    state = {"done": 0, "skipped": 0, "good": 0, "refused": {}, "faults": {}, "features": {}, "numeric": {}, "numeric_cases": [],
             "minimised": set(), "min_sizes": {}, "scratch": tempfile.mkdtemp(prefix="random-models-")}
    lock = threading.Lock()
    start = time.time()
    # (with --time, minimising stops when the time is up, a little after the
    # last graph started)
    state["deadline"] = None if args.time is None else start + args.time
    try:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            futures = set()
            index = args.first
            while True:
                if args.count is not None and index >= args.first + args.count:
                    break
                if args.time is not None and time.time() - start > args.time:
                    break
                while len(futures) >= args.jobs * 2:
                    done, futures = concurrent.futures.wait(futures, return_when=concurrent.futures.FIRST_COMPLETED)
                    for f in done:
                        f.result()
                futures.add(pool.submit(run_one, runner, args, index, lock, state))
                index += 1
            for f in concurrent.futures.as_completed(futures):
                f.result()
    finally:
        runner.checker.close()
        shutil.rmtree(state["scratch"], ignore_errors=True)
    elapsed = time.time() - start
    report(state, args, elapsed)
    bad = state["faults"] or any(k in ("MISMATCH", "C SOURCE DIFFERS") or k.startswith("numcheck status") or k == "device model stopped"
                                 for k in state["numeric"])
    return 1 if bad else 0


def report(state, args, elapsed):
    n = state["done"]
    refused = sum(len(v) for v in state["refused"].values())
    faults = sum(len(v) for v in state["faults"].values())
    print("random-models: seed %d, %d graphs in %.0f s: %d compiled, %d refused, %d faults%s" %
          (args.seed, n, elapsed, state["good"], refused, faults,
           " (%d without loops left out)" % state["skipped"] if state["skipped"] else ""))
    if state["refused"]:
        print("\n%6s  refused because" % "graphs")
        for kind, idx in sorted(state["refused"].items(), key=lambda kv: -len(kv[1])):
            print("%6d  %s" % (len(idx), kind))
    if state["faults"]:
        print("\n%6s  FAULT (kept in %s)" % ("graphs", args.out))
        for kind, idx in sorted(state["faults"].items(), key=lambda kv: -len(kv[1])):
            print("%6d  %s   graphs %s" % (len(idx), kind, " ".join(map(str, sorted(idx)[:8]))))
            if kind in state["min_sizes"]:
                m, full, where, same = state["min_sizes"][kind]
                print("        minimised %d -> %d nodes: %s/min%s" % (full, m, where, "" if same else " (changed)"))
    if state["numeric"]:
        print("\n%6s  numeric check" % "graphs")
        for kind, k in sorted(state["numeric"].items()):
            print("%6d  %s" % (k, kind))
        for index, key, lines in sorted(state["numeric_cases"])[:20]:
            print("        graph %d: %s: %s" % (index, key, " / ".join(lines)))
        for key, (m, full, where, same) in sorted(state["min_sizes"].items()):
            if key.startswith("numeric: "):
                print("        %s: minimised %d -> %d nodes: %s/min%s" % (key, full, m, where, "" if same else " (changed)"))
    feats = state["features"]
    print("\nop types and forms used (graphs): " +
          ", ".join("%s %d" % (k, v) for k, v in sorted(feats.items())))
