// Whole compiles through the real quarlix program: the binary container and
// the C source it writes, the console output and exit status of good and
// failed compiles, and the temporary files it leaves (none).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "decode.h"
#include "container_decode.h"
#include "test_helper.h"

namespace {

using qtest::be32;
using qtest::bytes;

// The settings every configuration here starts from. Each test copies a fixture as model.pb and
// appends its input, output and output-file keys.
const std::string kBase = "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\n";
// Matches the e2e_shapes fixture: a 2x3 input named input and an output named out.
const std::string kShapesIo = "INPUT_OPS: {input: [2, 3]}\nOUTPUT_OPS: [out]\n";

// pid stays -1 and out stays empty when the run printed no complete first line.
struct CompileRun {
  qtest::RunResult result;
  long pid = -1;
  std::string out;  // stdout without the process id line
};

// Runs `quarlix compile net.yaml [--verbose]` in `dir`, through a shell that
// prints the process id first (exec keeps it), so the temporary files of
// that very process can be looked for afterwards. A program it writes is
// checked whole, as run_quarlix does.
CompileRun compile(const qtest::TempDir& dir, bool verbose = false) {
  // The quarlix path is passed to the shell as $0, so it is not spliced into the command text.
  const std::string cmd = "echo $$; exec \"$0\" compile net.yaml" + std::string(verbose ? " --verbose" : "");
  CompileRun r;
  r.result = qtest::run_program("/bin/sh", {"-c", cmd, qtest::bin_dir() + "/quarlix"}, dir.path());
  // Without a line break there is no pid. expect_no_temp_files then fails on the -1.
  const std::size_t nl = r.result.out.find('\n');
  if (nl != std::string::npos) {
    r.pid = std::strtol(r.result.out.substr(0, nl).c_str(), nullptr, 10);
    r.out = r.result.out.substr(nl + 1);
  }
  // Only a compile that exited 0 has a program to check.
  if (r.result.status == 0) qtest::check_compiled_program("net.yaml", dir.path());
  return r;
}

// The printed lines with the progress dots taken out; after the last line
// break only dots may stand.
std::vector<std::string> lines_of(const std::string& out) {
  const std::string text = qtest::without_progress_dots(out);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // Lines are split at each line break. Text after the last one is dropped from the result, and
  // this expectation reports it if any remains.
  EXPECT_EQ(start, text.size()) << out;
  return lines;
}

// Looks for /tmp/npu_<pid>.bin, /tmp/cpu_<pid>.bin and /tmp/op_<pid>.bin of the compile's process.
void expect_no_temp_files(long pid) {
  ASSERT_GT(pid, 0);
  for (const char* kind : {"npu", "cpu", "op"}) {
    const std::string p = "/tmp/" + std::string(kind) + "_" + std::to_string(pid) + ".bin";
    EXPECT_FALSE(qtest::file_exists(p)) << p;
  }
}

// Copies the fixture and writes the configuration the compile reads, base settings first.
void setup(const qtest::TempDir& dir, const std::string& fixture, const std::string& yaml) {
  qtest::copy_fixture(dir, fixture, "model.pb");
  qtest::write_config(dir, kBase + yaml);
}

TEST(EndToEnd, ShapeGraphCompilesToAContainer) {
  qtest::TempDir dir;
  setup(dir, "e2e_shapes", kShapesIo + "OUTPUT_FILE: out.bin\n");
  CompileRun r = compile(dir);
  ASSERT_EQ(r.result.status, 0) << r.result.out << r.result.err;
  EXPECT_EQ(r.result.err, "");
  expect_no_temp_files(r.pid);

  // The memory report, then "Compile OK.", then the line break that ends the
  // dots.
  const std::vector<std::string> lines = lines_of(r.out);
  // Eleven lines: the report header, its entries, the Total line, a rule, "Compile OK." and the
  // empty line from the final break.
  ASSERT_EQ(lines.size(), 11u) << r.out;
  EXPECT_EQ(lines[0], "Memory allocation info:");
  EXPECT_EQ(lines[7].rfind("Total Memory Size: ", 0), 0u);
  EXPECT_EQ(lines[8], "------------------------");
  EXPECT_EQ(lines[9], "Compile OK.");
  EXPECT_EQ(lines[10], "");

  const std::string file = qtest::read_file(dir.file("out.bin"));
  // 13 bytes is the smallest possible container: 4 magic, 4 length, 1 NUL and the 4-byte end
  // marker.
  ASSERT_GE(file.size(), 13u);
  EXPECT_EQ(file.substr(0, 4), "NPUB");
  // A big-endian 32-bit length at offset 4 gives the size of the JSON header that starts at offset
  // 8.
  const uint32_t json_len = be32(file, 4);
  // Guards the substr and the NUL read below against a length that runs past the file.
  ASSERT_LE(8u + json_len + 1, file.size());
  const auto head = nlohmann::json::parse(file.substr(8, json_len));
  EXPECT_EQ(file[8 + json_len], '\0');

  ASSERT_EQ(head["ops"].size(), 2u);
  EXPECT_EQ(head["ops"][0]["op_name"], "input");
  EXPECT_EQ(head["ops"][0]["io_type"], 0);
  EXPECT_EQ(head["ops"][0]["shape"], nlohmann::json::array({2, 3}));
  EXPECT_EQ(head["ops"][1]["op_name"], "out");
  EXPECT_EQ(head["ops"][1]["io_type"], 1);
  EXPECT_EQ(head["ops"][1]["shape"], nlohmann::json::array({2, 3}));
  EXPECT_EQ(head["input_num"], 1);
  EXPECT_EQ(head["output_num"], 1);
  EXPECT_EQ(head["group_num"], 1);
  EXPECT_EQ(head["groups"], nlohmann::json::parse(R"([{"npu_addr": 0}])"));
  // 24 = 2 x 3 elements x 4 bytes per float, for both the input and the output.
  EXPECT_EQ(head["cpu_in_len"], 24);
  EXPECT_EQ(head["cpu_out_len"], 24);
  EXPECT_EQ(head["version"], "1.0.3");

  const std::size_t npu_len = head["npu_content_len"], cpu_len = head["cpu_prepared_len"],
                    ops_len = head["ops_content_len"];
  EXPECT_EQ(lines[1], "Mem0(ops): " + std::to_string(ops_len));
  EXPECT_EQ(lines[3], "Mem2(instruction): " + std::to_string(npu_len));
  // Sections follow the header's NUL in this order: NPU commands, CPU prepared data, op records,
  // then four 0xff bytes.
  const std::size_t at = 8 + json_len + 1;
  ASSERT_EQ(file.size(), at + npu_len + cpu_len + ops_len + 4);  // no debug information
  EXPECT_EQ(file.substr(file.size() - 4), std::string(4, '\xff'));

  // One matrix transpose, from the input's region into the output's.
  const auto cmds = qxfile::decode_npu(bytes(file, at, npu_len));
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].name, "Transpose");
  EXPECT_EQ(cmds[0].offset, 0);
  EXPECT_EQ(cmds[0].next, -1);
  ASSERT_EQ(cmds[0].operands.size(), 2u);
  EXPECT_EQ(cmds[0].operands[0].addr_type, 3u);  // CPU_IN_ADDR
  EXPECT_EQ(cmds[0].operands[1].addr_type, 4u);  // CPU_OUT_ADDR

  // One record per op in program order; the output's names its command.
  const auto ops = qxfile::decode_ops(bytes(file, at + npu_len + cpu_len, ops_len));
  ASSERT_EQ(ops.records.size(), 13u);
  // Each record's op_id equals its position in the section.
  for (std::size_t i = 0; i < ops.records.size(); ++i) EXPECT_EQ(ops.records[i].op_id, int32_t(i));
  // Record 8 is the output op out. Its slots hold the offsets of the records that feed it.
  const auto& out_rec = ops.records[8];
  EXPECT_EQ(out_rec.shape, (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(out_rec.cmd_addr, 0u);
  EXPECT_EQ(out_rec.addr_type, 4u);
  EXPECT_EQ(out_rec.input_ops_num, 2);
  // Its inputs are the records of ops 3 (the reshape) and 7 (the permutation).
  ASSERT_EQ(out_rec.input_slots.size(), 2u);
  EXPECT_EQ(out_rec.input_slots[0], ops.records[3].offset);
  EXPECT_EQ(out_rec.input_slots[1], ops.records[7].offset);
}

// The parameter selects the 16-bit ZRK mode when true and plain float otherwise.
class CSource : public testing::TestWithParam<bool> {};

TEST_P(CSource, CompilesWithACCompiler) {
  const bool zrk = GetParam();
  qtest::TempDir dir;
  setup(dir, "e2e_shapes",
        kShapesIo + "OUTPUT_FILE: net.c\nOUTPUT_TYPE: c_code\nC_CODE_PREFIX: demo_\n" +
            (zrk ? "ZRK: true\nFLOAT16: true\nFLOAT16_EXP_BITS: 5\n" : ""));
  CompileRun r = compile(dir);
  ASSERT_EQ(r.result.status, 0) << r.result.out << r.result.err;
  expect_no_temp_files(r.pid);
  const std::string c = qtest::read_file(dir.file("net.c"));
  // Under ZRK with FLOAT16 the element type is unsigned short; otherwise it is float.
  EXPECT_NE(c.find(zrk ? "typedef unsigned short npu_data_t;" : "typedef float npu_data_t;"), std::string::npos);
  // The structure names carry the configured C_CODE_PREFIX.
  EXPECT_NE(c.find("struct demo_input {\n\tnpu_data_t input[2][3];\n}"), std::string::npos) << c;
  EXPECT_NE(c.find("struct demo_output {\n\tnpu_data_t out[2][3];\n}"), std::string::npos) << c;
  // Compiles only to an object file, with warnings as errors, so any warning in the generated C
  // fails the test.
  auto cc = qtest::run_program("cc", {"-std=c99", "-Wall", "-Werror", "-include", "stddef.h", "-c", "net.c", "-o",
                                      "net.o"},
                               dir.path());
  EXPECT_EQ(cc.status, 0) << cc.out << cc.err;
  EXPECT_TRUE(qtest::file_exists(dir.file("net.o")));
}

// The test names end in Zrk16 or Float32 after the parameter.
INSTANTIATE_TEST_SUITE_P(Modes, CSource, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Zrk16" : "Float32"; });

TEST(EndToEnd, VerboseListsTheGroups) {
  // Both modes run; the quiet one must print no GROUPS section at all.
  for (bool verbose : {true, false}) {
    qtest::TempDir dir;
    setup(dir, "e2e_shapes", kShapesIo + "OUTPUT_FILE: out.bin\n");
    CompileRun r = compile(dir, verbose);
    ASSERT_EQ(r.result.status, 0) << r.result.out;
    const std::vector<std::string> lines = lines_of(r.out);
    if (!verbose) {
      EXPECT_EQ(r.out.find("GROUPS"), std::string::npos);
      continue;
    }
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "---------GROUPS---------");
    EXPECT_EQ(lines[1], "Group index: 1, extended: 1, device: ignore");
    EXPECT_EQ(lines[2], "op_name: input, index: 0, type: Placeholder");
    std::size_t total = 0;
    while (total < lines.size() && lines[total] != "total groups: 1") ++total;
    ASSERT_LT(total + 2, lines.size());
    // The last op's rule and a blank line come right before the summary.
    EXPECT_EQ(lines[total - 1], "");
    EXPECT_EQ(lines[total - 2], std::string(72, '='));
    EXPECT_EQ(lines[total + 1], "------------------------");
    EXPECT_EQ(lines[total + 2], "Memory allocation info:");
    // Every op once: 13 ops, each ending with its rule.
    std::size_t rules = 0;
    // One 72-character rule per op: 13, as many as the op records of the shape graph.
    for (const auto& l : lines) rules += l == std::string(72, '=');
    EXPECT_EQ(rules, 13u);
  }
}

// One failing compile: the test name, the fixture copied as model.pb, the keys added to the base
// settings, and the exact lines expected.
struct FailCase {
  const char* what;
  const char* fixture;
  std::string yaml;
  std::vector<std::string> lines;  // printed lines, dots removed
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.what; }

class Failures : public testing::TestWithParam<FailCase> {};

TEST_P(Failures, PrintTheTextAndExitWithStatusOne) {
  const FailCase& c = GetParam();
  qtest::TempDir dir;
  setup(dir, c.fixture, c.yaml);
  // A file from before the run; it must come through a failed compile unchanged.
  qtest::write_file(dir.file("old.bin"), "previous output");
  CompileRun r = compile(dir);
  // Failures exit with status 1 and print their text on standard output, leaving standard error
  // empty.
  EXPECT_EQ(r.result.status, 1);
  EXPECT_EQ(r.result.err, "");
  EXPECT_EQ(lines_of(r.out), c.lines) << r.out;
  expect_no_temp_files(r.pid);
  EXPECT_FALSE(qtest::file_exists(dir.file("out.bin")));
  EXPECT_EQ(qtest::read_file(dir.file("old.bin")), "previous output");
}

// Each case's what becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, Failures,
    testing::Values(
        FailCase{"UnsupportedTypes", "e2e_unsupported",
                 "INPUT_OPS: {input: [1, 4]}\nOUTPUT_OPS: [c]\nOUTPUT_FILE: out.bin\n",
                 {"Foo is not supported!", "Bar is not supported!", "Some op types are not supported!",
                  "Error! Now Exit..."}},
        FailCase{"TwoNodesOfOneName", "e2e_duplicate_name",
                 "INPUT_OPS: {input: [1, 4]}\nOUTPUT_OPS: [out]\nOUTPUT_FILE: out.bin\n",
                 {"[ERROR] node b: the graph has more than one node of this name", "Error! Now Exit..."}},
        FailCase{"InputNotConfigured", "e2e_shapes", "INPUT_OPS: {}\nOUTPUT_OPS: [out]\nOUTPUT_FILE: out.bin\n",
                 {"[ERROR] config INPUT_OPS error, expected input ops ['input'] are not in config file.",
                  "Some input_ops are mismatch!", "Error! Now Exit..."}},
        FailCase{"ConfiguredInputIsNoPlaceholder", "e2e_shapes",
                 "INPUT_OPS: {input: [2, 3], id: [2, 3]}\nOUTPUT_OPS: [out]\nOUTPUT_FILE: out.bin\n",
                 {"[ERROR] config INPUT_OPS error, input ops ['id'] in config file are not in pb file.",
                  "Some input_ops are mismatch!", "Error! Now Exit..."}},
        FailCase{"OutputMissing", "e2e_shapes",
                 "INPUT_OPS: {input: [2, 3]}\nOUTPUT_OPS: [nowhere, gone]\nOUTPUT_FILE: out.bin\n",
                 {"[ERROR] config OUTPUT_OPS error, output ops nowhere in config file are not in pb file.",
                  "Some output_ops are mismatch!", "Error! Now Exit..."}},
        FailCase{"FailureInsideAPass", "e2e_unordered",
                 "INPUT_OPS: {input: [1, 4]}\nOUTPUT_OPS: [out]\nOUTPUT_FILE: out.bin\n",
                 {"[BUG] generate op shape and exe info error", "Error! Now Exit..."}},
        FailCase{"OutputIsAnAliasOfTheInput", "e2e_alias_out",
                 "INPUT_OPS: {input: [2, 3]}\nOUTPUT_OPS: [in_id]\nOUTPUT_FILE: out.bin\n",
                 {"[ERROR] config OUTPUT_OPS error, output op in_id only aliases the model input input, which is "
                  "not supported",
                  "Error! Now Exit..."}},
        // What the device cannot compute as the graph does is refused.
        FailCase{"PoolingWindowOverChannels", "pool_channel_window",
                 "INPUT_OPS: {input: [1, 4, 4, 3]}\nOUTPUT_OPS: [pool]\nOUTPUT_FILE: out.bin\n",
                 {"[ERROR] MaxPool pool: ksize [1, 1, 1, 3] must be 1 on the batch and channel axes of data format "
                  "b'NHWC'",
                  "Error! Now Exit..."}},
        FailCase{"InputReadsAPortItsProducerLacks", "split_port_beyond",
                 "INPUT_OPS: {input: [4, 2]}\nOUTPUT_OPS: [out]\nOUTPUT_FILE: out.bin\n",
                 {"[ERROR] node out: input 'sp:3' reads port 3 of Split sp, which has ports 0 to 1",
                  "Error! Now Exit..."}},
        FailCase{"NchwBiasAddAfterAnOutputConvolution", "binary_conv_bias",
                 "INPUT_OPS: {input: [1, 3, 4, 4]}\nOUTPUT_OPS: [conv, \"logits(merged)\"]\nOUTPUT_FILE: out.bin\n",
                 {"[ERROR] BiasAdd logits: an NCHW bias addition runs only fused into the convolution before it, and "
                  "it cannot be fused: conv is a model output",
                  "Error! Now Exit..."}},
        FailCase{"OutputFileCannotBeWritten", "e2e_shapes",
                 kShapesIo + "OUTPUT_FILE: no/such/dir/out.bin\n",
                 {"[Errno 2] No such file or directory: 'no/such/dir/out.bin'", "Error! Now Exit..."}}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace

namespace {

// Runs quarlix directly, without the shell, so that RunOptions such as a file-size limit or a
// closed standard output apply to it.
qtest::RunResult run_compile(const qtest::TempDir& dir, const qtest::RunOptions& options = {},
                             bool verbose = false) {
  std::vector<std::string> args = {"compile", "net.yaml"};
  if (verbose) args.push_back("--verbose");
  return qtest::run_program(qtest::bin_dir() + "/quarlix", args, dir.path(), options);
}

// A write that fails half way (a file-size limit standing in for a full
// disk) leaves the earlier output as it was, or no output where there was
// none, and no new file beside it.
TEST(EndToEnd, FailedOutputWriteLeavesTheOldFile) {
  // The check is repeated for both output types.
  for (const std::string type : {"raw", "c_code"}) {
    qtest::TempDir dir;
    setup(dir, "e2e_shapes", kShapesIo + "OUTPUT_FILE: out.bin\nOUTPUT_TYPE: " + type + "\n");
    ASSERT_EQ(run_compile(dir).status, 0) << type;
    const auto good = qtest::tree_snapshot(dir.path());
    // After a good compile the directory holds exactly these three files.
    ASSERT_EQ(good.size(), 3u);  // model.pb, net.yaml, out.bin
    // The command files are smaller than the output, which holds them all.
    qtest::RunOptions full_disk;
    // One byte less than the good output, so the output write fails part way. Example: a 500-byte
    // out.bin gives a 499-byte limit.
    full_disk.file_size_limit = static_cast<long long>(good.at("out.bin").size()) - 1;
    for (bool old_output : {true, false}) {
      // The second pass removes the output, to check that a failed write creates none.
      if (!old_output) std::filesystem::remove(dir.file("out.bin"));
      const auto before = qtest::tree_snapshot(dir.path());
      const qtest::RunResult r = run_compile(dir, full_disk);
      EXPECT_EQ(r.status, 1) << type << r.out << r.err;
      // The file-size limit makes the write fail with errno 27, and its text is printed before the
      // exit line.
      EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"[Errno 27] File too large: 'out.bin'", "Error! Now Exit..."}))
          << type;
      // An unchanged tree means no partial or temporary file was left beside the output.
      EXPECT_EQ(qtest::tree_snapshot(dir.path()), before) << type << " old output " << old_output;
      expect_no_temp_files(r.pid);
    }
  }
}

// With standard output a pipe nobody reads, the compile still runs to its
// end: a good compile writes its output and exits 0, a failed one exits 1;
// both remove their temporary files.
TEST(EndToEnd, ClosedStandardOutputDoesNotEndTheCompile) {
  struct Case {
    const char* what;
    const char* fixture;
    std::string yaml;
    bool verbose;
    int status;
  } cases[] = {
      {"good compile", "e2e_shapes", kShapesIo + "OUTPUT_FILE: out.bin\n", false, 0},
      {"good compile, verbose", "e2e_shapes", kShapesIo + "OUTPUT_FILE: out.bin\n", true, 0},
      {"failed compile", "e2e_unordered", "INPUT_OPS: {input: [1, 4]}\nOUTPUT_OPS: [out]\nOUTPUT_FILE: out.bin\n",
       false, 1},
  };
  for (const Case& c : cases) {
    // The same compile runs twice: once with standard output read, as the reference, and once with
    // it closed.
    qtest::TempDir seen, closed;
    setup(seen, c.fixture, c.yaml);
    setup(closed, c.fixture, c.yaml);
    // The reference run must end as expected; otherwise the comparison below means nothing.
    ASSERT_EQ(run_compile(seen, {}, c.verbose).status, c.status) << c.what;
    qtest::RunOptions options;
    options.closed_stdout = true;
    const qtest::RunResult r = run_compile(closed, options, c.verbose);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    expect_no_temp_files(r.pid);
    // The closed-output run must leave the same files as the reference run.
    EXPECT_EQ(qtest::tree_snapshot(closed.path()), qtest::tree_snapshot(seen.path())) << c.what;
  }
}

// The C structures put every input and output where the container's header
// says the device keeps it, also when outputs share data ("rr" is a Reshape
// of "r") and whatever the element size.
TEST(EndToEnd, CStructuresMatchTheHeader) {
  struct Case {
    const char* fixture;
    std::string io;
    bool zrk;
  } cases[] = {
      {"e2e_shared_out", "INPUT_OPS: {x: [2, 4]}\nOUTPUT_OPS: [rr, s, r]\n", false},
      {"e2e_shared_out", "INPUT_OPS: {x: [2, 4]}\nOUTPUT_OPS: [rr, s, r]\n", true},
      {"e2e_shared_out", "INPUT_OPS: {x: [2, 4]}\nOUTPUT_OPS: [s, rr]\n", false},
      {"e2e_shapes", kShapesIo, false},
  };
  for (const Case& c : cases) {
    // Labels each case in the failure messages.
    const std::string what = std::string(c.fixture) + " " + c.io + (c.zrk ? " ZRK" : "");
    const std::string mode = c.zrk ? "ZRK: true\nFLOAT16: true\nFLOAT16_EXP_BITS: 5\n" : "";
    qtest::TempDir dir;
    // The binary container is built first, only to read its header, whose addresses the C
    // structures are checked against.
    setup(dir, c.fixture, c.io + mode + "OUTPUT_FILE: net.bin\n");
    qtest::RunResult r = run_compile(dir);
    ASSERT_EQ(r.status, 0) << what << r.out << r.err;
    const std::string file = qtest::read_file(dir.file("net.bin"));
    const auto head = qtest::decode_container(file).head;
    // setup is run again on the same directory, now with C output, so the C file comes from the
    // same model and settings.
    setup(dir, c.fixture, c.io + mode + "OUTPUT_FILE: net.c\nOUTPUT_TYPE: c_code\n");
    r = run_compile(dir);
    ASSERT_EQ(r.status, 0) << what << r.out << r.err;

    // Bytes per element: 2 under ZRK, 4 for float.
    const int element = c.zrk ? 2 : 4;
    std::string checks = "#include \"net.c\"\n";
    for (const auto& op : head["ops"]) {
      const std::string tag = op["io_type"] == 0 ? "input" : "output";
      const std::string name = op["op_name"];
      long bytes = element;
      // Example: input x of shape [2, 4] as float gives 4 x 8 = 32 bytes.
      for (long d : op["shape"]) bytes *= d;
      // Adds a check that the member for this op sits at the header's cpu_addr with this size.
      checks += qtest::c_member_check(tag, name, op["cpu_addr"], bytes);
    }
    // An array of size -1 does not compile, so check.c compiles only when sizeof matches the
    // header's length.
    checks += "typedef char input_size[sizeof(struct input) == " + std::to_string(int(head["cpu_in_len"])) +
              " ? 1 : -1];\n";
    checks += "typedef char output_size[sizeof(struct output) == " + std::to_string(int(head["cpu_out_len"])) +
              " ? 1 : -1];\n";
    qtest::write_file(dir.file("check.c"), checks);
    const auto cc = qtest::run_program(
        "cc", {"-std=c99", "-Wall", "-Werror", "-include", "stddef.h", "-c", "check.c", "-o", "check.o"}, dir.path());
    // Shows the start of net.c next to the checks, to help diagnose a mismatch.
    EXPECT_EQ(cc.status, 0) << what << "\n" << cc.err << checks << qtest::read_file(dir.file("net.c")).substr(0, 600);
  }
}

// Settings that pass the checks as whole numbers written as floats are used
// as those numbers: the compile goes through.
TEST(EndToEnd, WholeNumberSettingsWrittenAsFloats) {
  // Each setting must be accepted as the whole number its float stands for.
  for (const std::string settings : {"QUANT_BLOCK_SIZE: 64.0\n", "QUANT_BLOCK_SIZE: -1.0\n",
                                     "COMPRESS: true\nCOMPRESS_QUANT_BITS: 8.0\n",
                                     "FLOAT16: true\nFLOAT16_EXP_BITS: 5.0\nZRK: true\n"}) {
    qtest::TempDir dir;
    // kBase sets COMPRESS; a later key of the same name would be a duplicate.
    qtest::copy_fixture(dir, "e2e_shapes", "model.pb");
    std::string base = kBase;
    // Removes the 16 characters of "COMPRESS: false\n" from the base when the case sets COMPRESS
    // itself.
    if (settings.rfind("COMPRESS:", 0) == 0) base.replace(base.find("COMPRESS: false\n"), 16, "");
    qtest::write_config(dir, base + kShapesIo + "OUTPUT_FILE: out.bin\n" + settings);
    const qtest::RunResult r = run_compile(dir);
    EXPECT_EQ(r.status, 0) << settings << r.out << r.err;
    // Checks for the success line as well as the status.
    EXPECT_NE(r.out.find("Compile OK.\n"), std::string::npos) << settings << r.out;
    EXPECT_EQ(r.err, "") << settings;
  }
}

}  // namespace
