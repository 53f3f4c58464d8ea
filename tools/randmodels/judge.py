"""What a compile's status and output say: good, refused with one clear
reason, or a fault, with a signature that groups faults of one kind."""

import re


class Result:
    def __init__(self, verdict, kind, detail=""):
        self.verdict = verdict  # "good", "refused" or "fault"
        self.kind = kind  # refusal kind / fault signature
        self.detail = detail


def normalise(text, names):
    for n in sorted(names, key=len, reverse=True):
        if len(n) > 2:
            text = text.replace(n, "<node>")
    text = re.sub(r"'[^']*'|\"[^\"]*\"", "'_'", text)
    text = re.sub(r"\[[-0-9, .e]*\]", "[..]", text)
    text = re.sub(r"-?\b\d+(\.\d+)?\b", "N", text)
    return text[:120]


# The refusal of a data op's control input from an op a Switch leads to.
AFTER_SWITCH = re.compile(r"^\[ERROR\] op (\S+) has a control input from (\S+), which a Switch leads to")
# The refusals of a conditional's Merge of inputs of different shapes that
# may both run, of a loop variable whose shape changes, and of a model output
# that never runs.
MERGE_SHAPES = re.compile(r"^\[ERROR\] Merge (\S+) joins inputs of different shapes that may both run: ")
LOOP_SHAPE = re.compile(r"^\[ERROR\] Merge (\S+) heads a while loop whose variable changes shape: ")
NEVER_RUNS = re.compile(r"^\[ERROR\] output op (\S+) never runs: ")


class Expected:
    """The refusals a graph was made to meet beside its control inputs:
    `merges`, the Merges of branches of different shapes on a predicate the
    device decides (refused where both may run), `must` those of them that
    may run whatever the inputs, and `dead`, the model outputs on a branch a
    fixed predicate never takes; a compile must refuse the last two."""

    def __init__(self, merges=(), must=(), dead=()):
        self.merges, self.must, self.dead = set(merges), set(must), set(dead)

    @classmethod
    def of(cls, g, names, outputs):
        """What graph g (with the nodes `names` and the model outputs
        `outputs`: a minimised graph keeps fewer) was made to meet."""
        return cls(g.shape_merges, g.shape_merges_run & set(names), g.dead_outputs & set(outputs))


def expected_refusal(error, refused_controls, expected, names):
    """The verdict on a refusal of a form the generator makes to be refused
    (None for the other refusals): right where the graph was made for it, a
    fault elsewhere. A loop variable never changes shape here."""
    m = AFTER_SWITCH.match(error)
    if m:
        if (m.group(1), m.group(2)) not in refused_controls:
            return Result("fault", "refused a control input not made to be refused: " + normalise(error, names), error)
        return Result("refused", "as it should: " + normalise(error, names), error)
    for pattern, made, what in ((MERGE_SHAPES, expected.merges, "a Merge of one shape"),
                                (NEVER_RUNS, expected.dead, "an output that runs"),
                                (LOOP_SHAPE, (), "a loop variable that keeps its shape")):
        m = pattern.match(error)
        if m:
            if m.group(1) not in made:
                return Result("fault", "refused %s: %s" % (what, normalise(error, names)), error)
            return Result("refused", "as it should: " + normalise(error, names), error)
    return None


def judge(rc, out, err, output_exists, timed_out, names, refused_controls=(), expected=None):
    """`refused_controls`: the (op, control input) pairs the graph holds
    that the compiler refuses; the refusal of another pair as one a Switch
    leads to is a fault (the generator made it from an op that always runs,
    or the import took a loop variable's Identity for an op after a Switch).
    `expected`: the graph's other refusals (Expected); a refusal of their
    kind that the graph was not made for is a fault, and so is a compile
    that meets none of those it must."""
    expected = expected or Expected()
    if timed_out:
        return Result("fault", "hang (timeout)")
    if "Sanitizer" in err or "runtime error:" in err:
        line = next((l for l in err.splitlines() if "runtime error:" in l or l.startswith("SUMMARY:")), "sanitizer")
        return Result("fault", "sanitizer: " + normalise(re.sub(r"^.*?/(src|apps|platform)/", "", line), names))
    if rc < 0:
        return Result("fault", "signal %d" % -rc)
    lines = [l.lstrip(".") for l in out.splitlines()]
    lines = [l for l in lines if l.strip()]
    bugs = [l for l in lines if "[BUG]" in l]
    errors = [l for l in lines if l.startswith("[ERROR]")]
    if bugs:
        return Result("fault", "[BUG] " + normalise(bugs[0].split("[BUG]", 1)[1].strip(), names), bugs[0])
    if rc == 0:
        if err.strip():
            return Result("fault", "success with standard error: " + normalise(err.splitlines()[0], names))
        if not lines or lines[-1] != "Compile OK.":
            return Result("fault", "status 0 without Compile OK.")
        if errors:
            return Result("fault", "Compile OK. after an [ERROR] line", errors[0])
        if not output_exists:
            return Result("fault", "Compile OK. without the output file")
        if expected.must:
            return Result("fault", "Compile OK. with a Merge of different shapes that may both run",
                          " ".join(sorted(expected.must)))
        if expected.dead:
            return Result("fault", "Compile OK. with an output that never runs", " ".join(sorted(expected.dead)))
        return Result("good", "")
    if rc == 1:
        if err.strip():
            return Result("fault", "failure on standard error: " + normalise(err.strip().splitlines()[0], names),
                          err.strip().splitlines()[0])
        if output_exists:
            return Result("fault", "failure leaving an output file")
        if len(errors) > 1:
            return Result("fault", "several [ERROR] lines", " | ".join(errors[:3]))
        if not errors:
            if lines and lines[-1] == "Error! Now Exit...":
                return Result("fault", "Error! Now Exit... without an [ERROR] reason: " +
                              normalise(lines[-2] if len(lines) > 1 else "", names),
                              lines[-2] if len(lines) > 1 else "")
            return Result("fault", "failure without an [ERROR] line: " + normalise(lines[-1] if lines else "", names))
        return expected_refusal(errors[0], refused_controls, expected, names) or \
            Result("refused", normalise(errors[0], names), errors[0])
    return Result("fault", "exit status %d" % rc)
