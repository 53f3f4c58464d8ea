"""Running one compile (pbtxt2pb, then quarlix) in a work folder, and the
numeric check of its output; a C source is checked against the container
the same configuration compiles to."""

import json
import os
import re
import shutil
import subprocess

from .generator import config_text
from .judge import Expected, Result, judge
from .pool import NUMCHECK, Checker


class Runner:
    def __init__(self, args):
        self.args = args
        self.quarlix = os.path.abspath(args.quarlix)
        self.pbtxt2pb = os.path.abspath(args.pbtxt2pb or os.path.join(os.path.dirname(self.quarlix), "pbtxt2pb"))
        qx = args.qxrun or os.path.join(os.path.dirname(os.path.dirname(self.quarlix)), "tests", "bin", "qxrun")
        self.qxrun = os.path.abspath(qx)
        self.checker = Checker()

    def compile(self, pbtxt, config, names, work, refused_controls=(), made=None):
        """Compiles in `work` (emptied first); returns the Result
        (`refused_controls`: see judge; `made`: the graph, for the other
        refusals it was made to meet)."""
        if os.path.isdir(work):
            shutil.rmtree(work)
        os.makedirs(work)
        with open(os.path.join(work, "model.pbtxt"), "w") as f:
            f.write(pbtxt)
        with open(os.path.join(work, "net.yaml"), "w") as f:
            f.write(config_text(config))
        p = subprocess.run([self.pbtxt2pb, "tensorflow.GraphDef", "model.pbtxt", "model.pb"], cwd=work,
                           capture_output=True, text=True)
        if p.returncode != 0:
            return Result("fault", "generator: pbtxt2pb refused the model", p.stderr.strip())
        timed_out = False
        try:
            p = subprocess.run([self.quarlix, "compile", "net.yaml"], cwd=work, capture_output=True,
                               stdin=subprocess.DEVNULL, timeout=self.args.timeout)
            rc, out, err = p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")
        except OSError as e:
            return Result("fault", "can't run quarlix: %s" % e.strerror)
        except subprocess.TimeoutExpired as e:
            timed_out = True
            rc, out, err = -9, (e.stdout or b"").decode(errors="replace"), (e.stderr or b"").decode(errors="replace")
        with open(os.path.join(work, "stdout"), "w") as f:
            f.write(out)
        with open(os.path.join(work, "stderr"), "w") as f:
            f.write(err)
        exists = os.path.exists(os.path.join(work, config["OUTPUT_FILE"]))
        expected = None if made is None else Expected.of(made, names, config["OUTPUT_OPS"])
        return judge(rc, out, err, exists, timed_out, names, refused_controls, expected)

    def numcheck(self, config, work, seed, timeout=None):
        """Runs the numeric check on a compiled container: None when it can't
        run, else (status, first lines of its report). A C source is checked
        through its container twin (c_source_twin): its bytes must be the
        container's (else status C_SOURCE_DIFFERS), and the container runs."""
        if not (self.args.numcheck and os.path.exists(NUMCHECK)):
            return None
        if not os.path.exists(self.qxrun):
            return None
        config_name, container = "net.yaml", config["OUTPUT_FILE"]
        if config.get("OUTPUT_TYPE") == "c_code":
            problem = self.c_source_twin(config, work)
            if problem is not None:
                with open(os.path.join(work, "numcheck.log"), "w") as f:
                    f.write(problem + "\n")
                return C_SOURCE_DIFFERS, problem
            config_name, container = "twin.yaml", "twin.bin"
        argv = ["--config", os.path.join(work, config_name), "--container", os.path.join(work, container),
                "--qxrun", self.qxrun, "--seed", str(seed % 100000)]
        rc, text = self.checker.run(argv, timeout or self.args.timeout * 2)
        with open(os.path.join(work, "numcheck.log"), "w") as f:
            f.write(text + "\n")
        return rc, text


    def c_source_twin(self, config, work):
        """Compiles the configuration again as a container (twin.yaml,
        twin.bin in `work`) and compares the C source with it; None when
        they hold the same program, else what differs."""
        twin = dict(config)
        twin.pop("C_CODE_PREFIX", None)
        twin["OUTPUT_TYPE"], twin["OUTPUT_FILE"] = "raw", "twin.bin"
        with open(os.path.join(work, "twin.yaml"), "w") as f:
            f.write(config_text(twin))
        try:
            p = subprocess.run([self.quarlix, "compile", "twin.yaml"], cwd=work, capture_output=True,
                               stdin=subprocess.DEVNULL, timeout=self.args.timeout)
        except subprocess.TimeoutExpired:
            return "C source: the container twin's compile did not end"
        out = [l.lstrip(".") for l in p.stdout.decode(errors="replace").splitlines() if l.strip(". ")]
        if p.returncode != 0 or not out or out[-1] != "Compile OK.":
            return "C source: the container twin did not compile: %s" % " / ".join(out[-2:])
        try:
            with open(os.path.join(work, config["OUTPUT_FILE"]), encoding="ascii") as f:
                source = f.read()
            with open(os.path.join(work, "twin.bin"), "rb") as f:
                container = f.read()
        except (OSError, UnicodeDecodeError) as e:
            return "C source: cannot read it or its twin: %s" % e
        return c_source_differs(source, container, config.get("C_CODE_PREFIX") or "", config.get("ZRK") is True)


# The numeric check's status for a C source whose bytes are not its
# container twin's.
C_SOURCE_DIFFERS = 6


def c_identifier(name):
    return "".join(c if c.isascii() and (c.isalnum() or c == "_") else "_" for c in name)


def c_source_differs(source, container, prefix, zrk):
    """What a C source holds otherwise than the container of the same
    program (None when nothing): the three byte arrays (the CPU data may be
    declared longer, the rest zeros), the group offsets, the scratch length,
    the settings and the input and output members with their shapes."""
    if container[:4] != b"NPUB":
        return "C source: the twin is no container"
    n = int.from_bytes(container[4:8], "big")
    head = json.loads(container[8:8 + n].decode())
    at = 8 + n + 1
    parts = {}
    for key, length in (("npu_content", head["npu_content_len"]), ("cpu_content", head["cpu_prepared_len"]),
                        ("ops_content", head["ops_content_len"])):
        parts[key] = container[at:at + length]
        at += length

    def array(name):
        m = re.search(r"const unsigned char %s%s\[(\d+)\] __attribute__ \(\(aligned\(4\)\)\) = \{([^}]*)\};"
                      % (re.escape(prefix), name), source)
        if m is None:
            return None, None
        return int(m.group(1)), bytes(int(x, 16) for x in re.findall(r"0x([0-9a-f]{2})", m.group(2)))

    for key, want in parts.items():
        declared, got = array(key)
        if got is None:
            return "C source: no array %s%s" % (prefix, key)
        if len(got) > declared:
            return "C source: %s declares %d bytes and lists %d" % (key, declared, len(got))
        got += bytes(declared - len(got))  # C fills the rest of an array with zeros
        full = want if key != "cpu_content" else want + bytes(max(0, head["cpu_content_len"] - len(want)))
        if key == "cpu_content" and declared != head["cpu_content_len"]:
            return "C source: cpu_content declares %d bytes, the container %d" % (declared, head["cpu_content_len"])
        if got != full:
            first = next((i for i in range(min(len(got), len(full))) if got[i] != full[i]), min(len(got), len(full)))
            return "C source: %s differs from the container's from byte %d (%d and %d bytes)" % (
                key, first, len(got), len(full))
    m = re.search(r"cmd_group_offs\[\] = \{([^}]*)\}", source)
    offs = [int(x, 16) for x in re.findall(r"0x([0-9a-f]+)", m.group(1))] if m else None
    if offs != [g["npu_addr"] for g in head["groups"]]:
        return "C source: group offsets %s, the container's %s" % (offs, [g["npu_addr"] for g in head["groups"]])
    tmp = head["tmp_content_len"]
    want_tmp = ("const unsigned char *%stmp_content = NULL;" % prefix if tmp == 0 else
                "const unsigned char %stmp_content[%d] __attribute__ ((aligned(4)));" % (prefix, tmp))
    if want_tmp not in source:
        return "C source: no scratch area of %d bytes" % tmp
    for line in ('const unsigned int %ssecure = %d;' % (prefix, 1 if head["secure"] else 0),
                 'const char *%sversion = "%s";' % (prefix, head["version"]),
                 'const char *%spb_md5 = "%s";' % (prefix, head["pb_md5"]),
                 "typedef %s npu_data_t;" % ("unsigned short" if zrk else "float")):
        if line not in source:
            return "C source: no line %s" % line
    for io, struct_name in ((0, "input"), (1, "output")):
        m = re.search(r"struct %s%s \{\n(.*?)\n\} __attribute__ \(\(packed\)\);" % (re.escape(prefix), struct_name),
                      source, re.S)
        if m is None:
            return "C source: no struct %s%s" % (prefix, struct_name)
        members = re.findall(r"npu_data_t (\w+)((?:\[\d+\])*);", m.group(1))
        want = []
        for op in head["ops"]:
            if op["io_type"] == io:
                member = (c_identifier(op["op_name"]), "".join("[%d]" % d for d in op["shape"]))
                if member not in want:
                    want.append(member)
        # (an output the program also keeps elsewhere is a member as well)
        if (sorted(members) != sorted(want)) if io == 0 else not set(want) <= set(members):
            return "C source: struct %s members %s, the container's %s" % (struct_name, members, want)
    return None
