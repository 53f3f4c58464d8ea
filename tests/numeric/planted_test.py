"""Wrong programs planted in containers the real compiler wrote: each must be
caught by the numeric check (a difference, status 1, or a device stop,
status 3), while the container as written passes. This is the numeric
check's own test: a check that lets one of these through cannot see a wrong
number the compiler writes.

Each case compiles a small graph with the real quarlix, changes the bytes of
one thing in the container (a command operand, an attribute word, a record,
the prepared data) and runs numcheck.py on the result."""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("QUARLIX_SOURCE_DIR") or os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "reference"))
from graphs import F32, I32, G  # noqa: E402

BIN_DIR = os.environ.get("QUARLIX_BIN_DIR", "")
QXRUN = os.environ.get("QUARLIX_QXRUN", "")
NUMCHECK = os.path.join(SOURCE_DIR, "tests", "numeric", "numcheck.py")

BASE = "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\nOUTPUT_FILE: out.bin\n"

# Command kinds and the operand forms of their bodies (FORMAT.md); "i" an
# int word, "f" a float word.
V, M, A = "V", "M", "A"
BODY = {
    1: [M, M, M], 2: [V, V, V], 3: [V, V, V], 4: [V, V, V],
    6: [A, A, "i", "i", "i", "i", A], 7: [A, A, "i", "i", "i", "i", A, A],
    8: [A, "i", "i", "i", "i", "i", "i", "i", "i", A, "i", "i", "i", "i"],
    9: [V, V, "f"], 10: [V, V], 11: [V, V, "i", "i", "i", "f"], 12: [M, M, "i", "i"],
    13: [V, "f", V], 14: [V, V], 15: [M, M], 17: ["i"], 18: [],
}
FIXED = {V: 3, M: 4, A: 6}  # words before the data-bytes word


class Operand:
    def __init__(self, form, at, words, data_at, data_len):
        self.form, self.at, self.words, self.data_at, self.data_len = form, at, words, data_at, data_len

    @property
    def offset_at(self):
        return self.at + 4

    @property
    def dims_at(self):  # A: dims[4]; M: row, col
        return self.at + 8


class Command:
    def __init__(self, at, kind, size):
        self.at, self.kind, self.size = at, kind, size
        self.operands = []  # Operand
        self.ints = []  # byte positions of int words


class Record:
    def __init__(self, at, fields, slots_at, shape_at, attr_at):
        self.at = at
        (self.size, self.op_id, self.type_id, self.n, self.output_addr, self.d, self.attr_size, self.cmd_addr,
         self.addr_type) = fields
        self.slots_at, self.shape_at, self.attr_at = slots_at, shape_at, attr_at


class Container:
    """An "NPUB" file as a mutable byte array, with the places of its
    commands, prepared data and records."""

    def __init__(self, data):
        self.b = bytearray(data)
        assert self.b[:4] == b"NPUB"
        n = struct.unpack_from(">I", self.b, 4)[0]
        self.head = json.loads(self.b[8:8 + n].decode())
        self.npu_at = 9 + n
        self.cpu_at = self.npu_at + self.head["npu_content_len"]
        self.ops_at = self.cpu_at + self.head["cpu_prepared_len"]
        self.commands = self._commands()
        self.records = self._records()

    def u32(self, at):
        return struct.unpack_from("<I", self.b, at)[0]

    def i32(self, at):
        return struct.unpack_from("<i", self.b, at)[0]

    def put_i32(self, at, v):
        struct.pack_into("<i", self.b, at, v)

    def _commands(self):
        out, at, end = [], self.npu_at, self.cpu_at
        while at < end:
            kind = self.u32(at)
            if kind == 0:
                at += 4
                continue
            size = self.u32(at + 8)
            c = Command(at - self.npu_at, kind, size)
            p = at + 16
            for part in BODY.get(kind, []):
                if part in FIXED:
                    words = FIXED[part] + 1
                    data_len = self.u32(p + 4 * (words - 1))
                    c.operands.append(Operand(part, p, words, p + 4 * words, data_len))
                    p += 4 * words + (data_len + 3) // 4 * 4
                else:
                    c.ints.append(p)
                    p += 4
            out.append(c)
            at += size
        return out

    def _records(self):
        out, at = [], self.ops_at + 16
        for _ in range(self.u32(self.ops_at + 8)):
            fields = struct.unpack_from("<IiiiIiIII", self.b, at)
            n, d = fields[3], fields[5]
            slots_at = at + 36
            out.append(Record(at, fields, slots_at, slots_at + 4 * n, slots_at + 4 * n + 4 * d))
            at += fields[0]
        return out

    def of_kind(self, kind):
        return [c for c in self.commands if c.kind == kind]

    def of_type(self, type_id):
        return [r for r in self.records if r.type_id == type_id]

    def cpu_floats(self):
        """Byte positions of the prepared image's float32 elements."""
        return range(self.cpu_at, self.ops_at - 3, 4)

    def carried_tables(self):
        """The series commands that carry their table: (type id, byte position
        of the span, of the coefficients)."""
        for cmd in self.of_kind(5):
            p = self.npu_at + cmd.at + 16
            for _ in range(2):
                p += 16 + (self.u32(p + 12) + 3) // 4 * 4
            type_id, carried, elem = self.i32(p), self.u32(p + 20), self.u32(p + 16)
            if carried:
                yield type_id, p + 24, p + 24 + (4 * elem + 3) // 4 * 4

    def with_head(self, change):
        """The container's bytes with its header changed by `change(head)`."""
        head = json.loads(json.dumps(self.head))
        change(head)
        text = json.dumps(head).encode()
        n = struct.unpack_from(">I", self.b, 4)[0]
        return b"NPUB" + struct.pack(">I", len(text)) + text + bytes(self.b[8 + n:])


def compile_graph(g, yaml, tmp):
    with open(os.path.join(tmp, "model.pb"), "wb") as f:
        f.write(g.g.SerializeToString())
    with open(os.path.join(tmp, "net.yaml"), "w") as f:
        f.write(BASE + yaml)
    r = subprocess.run([os.path.join(BIN_DIR, "quarlix"), "compile", "net.yaml"], cwd=tmp, capture_output=True,
                       text=True)
    if r.returncode != 0 or "Compile OK." not in r.stdout:
        raise AssertionError("compile failed: " + r.stdout + r.stderr)
    with open(os.path.join(tmp, "out.bin"), "rb") as f:
        return Container(f.read())


def numcheck(tmp, data):
    path = os.path.join(tmp, "planted.bin")
    with open(path, "wb") as f:
        f.write(data)
    r = subprocess.run(["/usr/bin/python3", NUMCHECK, "--config", os.path.join(tmp, "net.yaml"), "--container",
                        path, "--qxrun", QXRUN], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


# Graphs the cases plant their faults in.
def two_inputs(op):
    g = G()
    g.input("x")
    g.input("y")
    g.add("out", op, ["x", "y"], T=F32)
    return g, "INPUT_OPS: {x: [4, 8], y: [4, 8]}\nOUTPUT_OPS: [out]\n"


def conv():
    g = G()
    g.input("x")
    rng = np.random.default_rng(3)
    g.const("w", rng.standard_normal((3, 3, 2, 4)).astype(np.float32))
    g.add("out", "Conv2D", ["x", "w"], T=F32, strides=[1, 1, 1, 1], padding="VALID", data_format="NHWC")
    return g, "INPUT_OPS: {x: [1, 6, 5, 2]}\nOUTPUT_OPS: [out]\n"


def matmul_const():
    g = G()
    g.input("x")
    g.const("w", np.arange(12, dtype=np.float32).reshape(4, 3) / 7.0)
    g.const("b", np.array([0.5, -1.0, 2.0], dtype=np.float32))
    g.add("mm", "MatMul", ["x", "w"], T=F32)
    g.add("out", "Add", ["mm", "b"], T=F32)
    return g, "INPUT_OPS: {x: [2, 4]}\nOUTPUT_OPS: [out]\n"


def concat():
    g = G()
    g.input("x")
    g.input("y")
    g.const("axis", np.array(1, dtype=np.int32))
    g.add("out", "ConcatV2", ["x", "y", "axis"], T=F32, N=2, Tidx=I32)
    return g, "INPUT_OPS: {x: [3, 4], y: [3, 5]}\nOUTPUT_OPS: [out]\n"


def split():
    g = G()
    g.input("x")
    g.const("axis", np.array(0, dtype=np.int32))
    g.add("sp", "Split", ["axis", "x"], T=F32, num_split=2)
    g.add("out", "Sub", ["sp", "sp:1"], T=F32)
    return g, "INPUT_OPS: {x: [2, 6]}\nOUTPUT_OPS: [out]\n"


def mcu_ops():
    """MCU ops with attribute words: a strided slice, a pack, a broadcast
    addition and a transpose."""
    g = G()
    g.input("x")
    g.input("y")
    g.const("begin", np.array([1, 0], dtype=np.int32))
    g.const("end", np.array([4, 6], dtype=np.int32))
    g.const("strides", np.array([1, 2], dtype=np.int32))
    g.add("ss", "StridedSlice", ["x", "begin", "end", "strides"], T=F32, Index=I32, begin_mask=0, end_mask=0,
          ellipsis_mask=0, new_axis_mask=0, shrink_axis_mask=0)
    g.add("pk", "Pack", ["ss", "ss"], T=F32, N=2, axis=1)
    g.add("bc", "Add", ["x", "y"], T=F32)
    g.const("perm", np.array([1, 0], dtype=np.int32))
    g.add("tr", "Transpose", ["x", "perm"], T=F32, Tperm=I32)
    return g, "INPUT_OPS: {x: [4, 6], y: [1, 6]}\nOUTPUT_OPS: [pk, bc, tr]\n"


def series_ops():
    """The functions the NPU computes from series tables."""
    g = G()
    g.input("x")
    g.add("sg", "Sigmoid", ["x"], T=F32)
    g.add("th", "Tanh", ["x"], T=F32)
    g.add("sm", "Softmax", ["x"], T=F32)
    return g, "INPUT_OPS: {x: [4, 8]}\nOUTPUT_OPS: [sg, th, sm]\nACT_FUNC_USE_NPU: true\n"


def weights_zrk():
    """A product with weights no 16-bit float holds exactly, and the weights
    copied into an output."""
    g = G()
    g.input("x")
    g.const("w", np.array([0.3, -0.7, 1.3, 2.7], dtype=np.float32))
    g.add("y", "Mul", ["x", "w"], T=F32)
    g.const("axis", np.array(0, dtype=np.int32))
    g.add("joined", "ConcatV2", ["x", "w", "axis"], T=F32, N=2, Tidx=I32)
    return g, "INPUT_OPS: {x: [4]}\nOUTPUT_OPS: [y, joined]\nZRK: true\n"


def folded_weights_zrk():
    """Weights the compiler folds: a product of constants, passed through a
    conditional on a constant predicate, and a Softmax of them in the branch
    the predicate leaves dead; and the input flattened by a shape computed
    from its own."""
    g = G()
    g.input("x0")
    g.add("shape", "Shape", ["x0"], T=F32, out_type=I32)
    g.const("from", np.array([1], dtype=np.int32))
    g.const("to", np.array([3], dtype=np.int32))
    g.const("step", np.array([1], dtype=np.int32))
    g.add("inner", "StridedSlice", ["shape", "from", "to", "step"], T=I32, Index=I32, begin_mask=0, end_mask=0,
          ellipsis_mask=0, new_axis_mask=0, shrink_axis_mask=0)
    g.const("axis0", np.array([0], dtype=np.int32))
    g.add("count", "Prod", ["inner", "axis0"], T=I32, Tidx=I32, keep_dims=False)
    g.const("rows", np.array(-1, dtype=np.int32))
    g.add("flat_shape", "Pack", ["rows", "count"], T=I32, N=2, axis=0)
    g.add("x", "Reshape", ["x0", "flat_shape"], T=F32, Tshape=I32)
    g.const("a", np.array([0.3, -0.7, 1.3, 2.7], dtype=np.float32))
    g.const("b", np.array([1.7, 0.9, -2.1, 0.45], dtype=np.float32))
    g.add("w", "Mul", ["a", "b"], T=F32)
    g.const("p", np.array(True))
    g.add("sw", "Switch", ["w", "p"], T=F32)
    g.add("soft", "Softmax", ["sw"], T=F32)
    g.add("y0", "Mul", ["x", "soft"], T=F32)
    g.add("y1", "Mul", ["x", "sw:1"], T=F32)
    g.add("y", "Merge", ["y0", "y1"], T=F32, N=2)
    return g, "INPUT_OPS: {x0: [1, 2, 2]}\nOUTPUT_OPS: [y]\nZRK: true\n"


def series_zrk():
    g, yaml = series_ops()
    return g, yaml + "ZRK: true\n"


class Planted(unittest.TestCase):
    def plant(self, graph, mutate):
        """Compiles `graph`, checks the container as written passes, then
        applies `mutate(container)` (which yields one description per planted
        program, after changing the container's bytes) and checks each
        planted program is caught."""
        g, yaml = graph
        with tempfile.TemporaryDirectory() as tmp:
            c = compile_graph(g, yaml, tmp)
            status, text = numcheck(tmp, bytes(c.b))
            self.assertEqual(status, 0, "the container as written must pass: " + text)
            original = bytes(c.b)
            planted = 0
            for what in mutate(c):
                planted += 1
                status, text = numcheck(tmp, bytes(c.b))
                self.assertIn(status, (1, 3), "not caught: %s\n%s" % (what, text))
                c.b[:] = original
            self.assertGreater(planted, 0, "nothing to plant in")

    def test_sub_operands_swapped(self):
        def mutate(c):
            for cmd in c.of_kind(3):
                a, b = cmd.operands[0], cmd.operands[1]
                self.assertEqual((a.data_len, b.data_len), (0, 0))
                da, db = bytes(c.b[a.at:a.at + 16]), bytes(c.b[b.at:b.at + 16])
                c.b[a.at:a.at + 16], c.b[b.at:b.at + 16] = db, da
                yield "Sub at %d with its operands swapped" % cmd.at
        self.plant(two_inputs("Sub"), mutate)

    def test_add_reads_its_first_input_twice(self):
        def mutate(c):
            for cmd in c.of_kind(2):
                a, b = cmd.operands[0], cmd.operands[1]
                c.b[b.at:b.at + 16] = bytes(c.b[a.at:a.at + 16])
                yield "Add at %d reading its first operand twice" % cmd.at
        self.plant(two_inputs("Add"), mutate)

    def test_conv_input_dims_as_nhwc(self):
        def mutate(c):
            for cmd in c.of_kind(6) + c.of_kind(7):
                x = cmd.operands[0]
                n, ch, h, w = struct.unpack_from("<4i", c.b, x.dims_at)
                struct.pack_into("<4i", c.b, x.dims_at, n, h, w, ch)
                yield "Conv2D at %d with its input dims as NHWC" % cmd.at
        self.plant(conv(), mutate)

    def test_conv_filter_data_changed(self):
        def mutate(c):
            for cmd in c.of_kind(6) + c.of_kind(7):
                f = cmd.operands[1]
                if f.data_len:
                    v = struct.unpack_from("<f", c.b, f.data_at)[0]
                    struct.pack_into("<f", c.b, f.data_at, v + 1.0)
                else:
                    at = c.cpu_at + c.i32(f.offset_at)
                    struct.pack_into("<f", c.b, at, struct.unpack_from("<f", c.b, at)[0] + 1.0)
                yield "Conv2D at %d with one filter value changed" % cmd.at
        self.plant(conv(), mutate)

    def test_conv_stride_changed(self):
        def mutate(c):
            for cmd in c.of_kind(6) + c.of_kind(7):
                for k in (2, 3):
                    at = cmd.ints[k]
                    c.put_i32(at, c.i32(at) + 1)
                    yield "Conv2D at %d with stride word %d changed" % (cmd.at, k)
        self.plant(conv(), mutate)

    def test_every_prepared_constant_changed(self):
        def mutate(c):
            for at in c.cpu_floats():
                v = struct.unpack_from("<f", c.b, at)[0]
                struct.pack_into("<f", c.b, at, v + 1.0)
                yield "prepared element at %d changed" % (at - c.cpu_at)
        self.plant(matmul_const(), mutate)

    def test_every_mcu_attribute_word_changed(self):
        def mutate(c):
            for r in c.records:
                if r.type_id in (60, 61, 5010, 5011, 5012):  # routing words: not data
                    continue
                for k in range(r.attr_size // 4):
                    at = r.attr_at + 4 * k
                    c.put_i32(at, c.i32(at) + 1)
                    yield "record of op %d (type %d): attribute word %d changed" % (r.op_id, r.type_id, k)
        self.plant(mcu_ops(), mutate)

    def test_concat_copies_the_wrong_part(self):
        def mutate(c):
            copies = c.of_kind(12)
            self.assertGreaterEqual(len(copies), 2)
            src = copies[-1].operands[0]
            c.put_i32(src.offset_at, c.i32(src.offset_at) + 4 * 1)
            yield "the last MatrixCopy of the concatenation reads one element further"
        self.plant(concat(), mutate)

    def test_split_view_moved_onto_its_sibling(self):
        def mutate(c):
            for cmd in c.of_kind(3):
                a, b = cmd.operands[0], cmd.operands[1]
                c.put_i32(a.offset_at, c.i32(b.offset_at))
                yield "the first Split view read at the second one's place"
        self.plant(split(), mutate)

    def test_mcu_record_shapes_transposed(self):
        def mutate(c):
            mcu = {cmd.at for cmd in c.of_kind(17)}
            for r in c.records:
                if r.d >= 2 and r.cmd_addr in mcu:
                    shape = list(struct.unpack_from("<%di" % r.d, c.b, r.shape_at))
                    if shape != shape[::-1]:
                        struct.pack_into("<%di" % r.d, c.b, r.shape_at, *shape[::-1])
                        yield "record of op %d (type %d): shape %s reversed" % (r.op_id, r.type_id, shape)
        self.plant(mcu_ops(), mutate)

    def test_series_table_made_coarser(self):
        # The device and a reference that reads the container's tables agree
        # whatever the tables hold: each table must also stay within its
        # stated accuracy of its function.
        def mutate(c):
            for type_id, _, p in list(c.carried_tables()):
                for k in range(36):
                    v = struct.unpack_from("<f", c.b, p + 4 * k)[0]
                    struct.pack_into("<f", c.b, p + 4 * k, v * 1.01)
                yield "series table of type %d with every coefficient 1 %% larger" % type_id
        self.plant(series_ops(), mutate)

    def test_output_or_input_left_out_of_the_header(self):
        def drop(name):
            def change(head):
                head["ops"] = [op for op in head["ops"] if op["op_name"] != name]
            return change

        def reshape(name):
            def change(head):
                for op in head["ops"]:
                    if op["op_name"] == name:
                        op["shape"] = op["shape"][::-1]
            return change

        def mutate(c):
            for name in ("pk", "bc", "tr", "x", "y"):
                c.b[:] = c.with_head(drop(name))
                yield "%s left out of the header" % name
            c.b[:] = c.with_head(reshape("x"))
            yield "input x with its shape reversed in the header"
        self.plant(mcu_ops(), mutate)

    def test_zrk_constant_one_unit_off(self):
        # Each 16-bit weight the program carries or prepares, one unit in the
        # last place off: within the arithmetic tolerance, not the value.
        def mutate(c):
            for cmd in c.commands:
                for op in cmd.operands:
                    for at in range(op.data_at, op.data_at + op.data_len - 1, 2):
                        v = struct.unpack_from("<H", c.b, at)[0]
                        if v & 0x7FFF:
                            struct.pack_into("<H", c.b, at, v - 1)
                            yield "carried element at %d of the command at %d one unit lower" % (at, cmd.at)
            for at in range(c.cpu_at, c.ops_at - 1, 2):
                v = struct.unpack_from("<H", c.b, at)[0]
                if v & 0x7FFF:
                    struct.pack_into("<H", c.b, at, v - 1)
                    yield "prepared element at %d one unit lower" % (at - c.cpu_at)
        for graph in (weights_zrk, folded_weights_zrk):
            with self.subTest(graph.__name__):
                self.plant(graph(), mutate)

    def test_zrk_series_bound_one_unit_off(self):
        def mutate(c):
            for type_id, span, _ in list(c.carried_tables()):
                for k in range(4):
                    at = span + 2 * k
                    v = struct.unpack_from("<H", c.b, at)[0]
                    struct.pack_into("<H", c.b, at, v ^ 1)
                    yield "series bound %d of type %d one unit off" % (k, type_id)
                    struct.pack_into("<H", c.b, at, v)
        self.plant(series_zrk(), mutate)


if __name__ == "__main__":
    unittest.main()
