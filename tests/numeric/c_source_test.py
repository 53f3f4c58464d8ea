"""The random graph compiler's check of C source outputs (tools/random-models):
a C source must hold the bytes and the settings of the container the same
configuration compiles to. Real compiles of a few generated graphs pass;
each planted change to the source (one byte of each array, a group offset,
an input's shape, the element type, the settings) is caught."""

import os
import random
import re
import shutil
import tempfile
import unittest

from random_models_tool import Args, rm


def flip_first_byte(source, array):
    """The source with the first listed byte of `array` changed."""
    at = source.index(array + "[")
    at = source.index("0x", source.index("{", at))
    old = source[at:at + 4]
    return source[:at] + ("0x01" if old != "0x01" else "0x02") + source[at + 4:]


class CSource(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        """The first three C sources of a fixed seed that compile, of
        different settings (ZRK, a prefix), each with its container twin."""
        cls.tmp = tempfile.mkdtemp(prefix="c_source_test_")
        runner = rm.Runner(Args)
        cls.cases = []
        seen = set()
        for index in range(400):
            seed = 4242 * 1000003 + index
            g, outs = rm.make_model(seed)
            config = rm.make_config(random.Random(seed ^ 0x5EED), g, outs)
            key = (config.get("ZRK") is True, bool(config.get("C_CODE_PREFIX")))
            if config.get("OUTPUT_TYPE") != "c_code" or key in seen:
                continue
            work = os.path.join(cls.tmp, "g%d" % index)
            if runner.compile(g.text(), config, [n.name for n in g.nodes], work).verdict != "good":
                continue
            problem = runner.c_source_twin(config, work)
            with open(os.path.join(work, "out.c")) as f:
                source = f.read()
            with open(os.path.join(work, "twin.bin"), "rb") as f:
                container = f.read()
            cls.cases.append((index, config, problem, source, container))
            seen.add(key)
            if len(seen) == 3:
                break

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_sources_as_compiled_hold_their_containers(self):
        self.assertGreaterEqual(len(self.cases), 2)
        for index, config, problem, _, _ in self.cases:
            with self.subTest(graph=index):
                self.assertIsNone(problem)
                # the twin is a container the numeric check can run
                with open(os.path.join(self.tmp, "g%d" % index, "twin.yaml")) as f:
                    self.assertIn('OUTPUT_TYPE: "raw"', f.read())

    def test_planted_changes_are_caught(self):
        for index, config, _, source, container in self.cases:
            prefix = config.get("C_CODE_PREFIX") or ""
            zrk = config.get("ZRK") is True
            plants = {
                "npu byte": flip_first_byte(source, prefix + "npu_content"),
                "ops byte": flip_first_byte(source, prefix + "ops_content"),
                "group offset": re.sub(r"(cmd_group_offs\[\] = \{0x)([0-9a-f]+)",
                                       lambda m: m.group(1) + "%x" % (int(m.group(2), 16) + 4), source),
                "input shape": re.sub(r"(struct \w*input \{\n\tnpu_data_t \w+)\[(\d+)\]",
                                      lambda m: "%s[%d]" % (m.group(1), int(m.group(2)) + 1), source, count=1),
                "element type": source.replace("typedef unsigned short npu_data_t;", "typedef float npu_data_t;")
                if zrk else source.replace("typedef float npu_data_t;", "typedef unsigned short npu_data_t;"),
                "secure": re.sub(r"secure = (\d)", lambda m: "secure = %d" % (1 - int(m.group(1))), source),
                "scratch": re.sub(r"tmp_content\[(\d+)\]", lambda m: "tmp_content[%d]" % (int(m.group(1)) + 4),
                                  source) if "tmp_content[" in source else
                source.replace("tmp_content = NULL;", "tmp_content[4] __attribute__ ((aligned(4)));"),
            }
            if re.search(r"cpu_content\[\d+\][^{]*= \{\n\t0x", source):
                plants["cpu byte"] = flip_first_byte(source, prefix + "cpu_content")
            for what, planted in plants.items():
                with self.subTest(graph=index, plant=what):
                    self.assertNotEqual(planted, source)
                    self.assertIsNotNone(rm.c_source_differs(planted, container, prefix, zrk))


if __name__ == "__main__":
    unittest.main()
