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


def judge(rc, out, err, output_exists, timed_out, names, refused_controls=()):
    """`refused_controls`: the (op, control input) pairs the graph holds
    that the compiler refuses; the refusal of another pair as one a Switch
    leads to is a fault (the generator made it from an op that always runs,
    or the import took a loop variable's Identity for an op after a Switch)."""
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
        m = AFTER_SWITCH.match(errors[0])
        if m:
            if (m.group(1), m.group(2)) not in refused_controls:
                return Result("fault", "refused a control input not made to be refused: " +
                              normalise(errors[0], names), errors[0])
            return Result("refused", "as it should: " + normalise(errors[0], names), errors[0])
        return Result("refused", normalise(errors[0], names), errors[0])
    return Result("fault", "exit status %d" % rc)
