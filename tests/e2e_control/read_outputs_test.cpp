// Tensor-array reads that are model outputs themselves (a model returning
// ta.read(k)). A read owns no buffer: its consumers find the element through
// its record. As an output it needs a place in the output region, and the
// header, the C source and the device must all name that place: a read used
// to keep its output entry at address -1 (the device refused the container,
// the C source stopped). Each form is compiled alone (the nodes its outputs
// need) in both modes and, where no loop fixes it, in other node orders; the
// container runs on the device model against the reference (the run_quarlix
// check), its header names every output with a place, and the C source of the
// same configuration compiles with each member where the header places it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "container_decode.h"
#include "graph_cuts.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "test_helper.h"

namespace {

const std::string kBase = "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\n";
const char* const kModes[] = {"", "ZRK: true\n"};

struct Form {
  const char* what;
  const char* fixture;
  std::string inputs;                // INPUT_OPS
  std::vector<std::string> outputs;  // OUTPUT_OPS, the read first
  bool acyclic;                      // reordered too
};

const std::vector<Form> kForms = {
    {"the read alone", "ta_read_outputs", "x: [3, 2, 4]", {"read_alone"}, true},
    {"the read also written into another array", "ta_read_outputs", "x: [3, 2, 4]",
     {"read_to_array", "array2_read"}, true},
    {"the read also transposed", "ta_read_outputs", "x: [3, 2, 4]", {"read_transposed", "t"}, true},
    {"the transpose named first", "ta_read_outputs", "x: [3, 2, 4]", {"t", "read_transposed"}, true},
    {"the read also returned by a conditional", "ta_read_outputs", "x: [3, 2, 4], p: [1]",
     {"read_cond", "cond/Merge"}, true},
    {"the read after a loop", "loop_ta_read_outputs", "y: [2, 4]", {"read_after"}, false},
    {"the read after a loop, also negated", "loop_ta_read_outputs", "y: [2, 4]", {"read_last", "neg"}, false},
    {"two reads after a loop", "loop_ta_read_outputs", "y: [2, 4]", {"read_after", "read_last"}, false},
};

std::string list_of(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += (s.empty() ? "" : ", ") + n;
  return "[" + s + "]";
}

// Compiles `g` into `file` of `dir` with the configuration lines `yaml`;
// false (and a failure) when it does not compile.
bool compile(const qtest::TempDir& dir, const tensorflow::GraphDef& g, const std::string& yaml) {
  qtest::write_file(dir.file("model.pb"), g.SerializeAsString());
  qtest::write_config(dir, kBase + yaml);
  const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Compile OK."), std::string::npos) << r.out;
  return r.status == 0;
}

// The header lists each configured output once, by its name, at a place in
// the output region that lies within it.
void expect_outputs_placed(const nlohmann::json& head, const std::vector<std::string>& outputs, int element) {
  std::vector<std::string> listed;
  for (const auto& op : head["ops"]) {
    if (op["io_type"] != 1) continue;
    const std::string name = op["op_name"];
    listed.push_back(name);
    long bytes = element;
    for (long d : op["shape"]) bytes *= d;
    const long at = op["cpu_addr"];
    EXPECT_GE(at, 0) << name;
    EXPECT_LE(at + bytes, long(head["cpu_out_len"])) << name;
  }
  std::vector<std::string> wanted = outputs;
  std::sort(wanted.begin(), wanted.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, wanted);
}

// The C source of the configuration compiles, with each member of its
// structures where the header of the container places it.
void expect_c_source_matches(const qtest::TempDir& dir, const tensorflow::GraphDef& g, const std::string& yaml,
                             const nlohmann::json& head, int element) {
  if (!compile(dir, g, yaml + "OUTPUT_FILE: net.c\nOUTPUT_TYPE: c_code\n")) return;
  std::string checks = "#include \"net.c\"\n";
  for (const auto& op : head["ops"]) {
    long bytes = element;
    for (long d : op["shape"]) bytes *= d;
    std::string member = op["op_name"];
    for (char& c : member)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    checks += qtest::c_member_check(op["io_type"] == 0 ? "input" : "output", member, op["cpu_addr"], bytes);
  }
  qtest::write_file(dir.file("check.c"), checks);
  const qtest::RunResult cc = qtest::run_program(
      "cc", {"-std=c99", "-Wall", "-Werror", "-include", "stddef.h", "-c", "check.c", "-o", "check.o"}, dir.path());
  EXPECT_EQ(cc.status, 0) << cc.err << checks;
}

}  // namespace

TEST(ReadOutputs, EachFormRunsWithItsOutputsPlacedAlikeInHeaderCSourceAndDevice) {
  for (const Form& form : kForms) {
    const tensorflow::GraphDef graph = qtest::needed_by(qtest::load_graph(form.fixture), form.outputs);
    const std::string io = "INPUT_OPS: {" + form.inputs + "}\nOUTPUT_OPS: " + list_of(form.outputs) + "\n";
    for (unsigned order = 0; order < (form.acyclic ? 3u : 1u); ++order) {
      const tensorflow::GraphDef g = order == 0 ? graph : qtest::shuffled(graph, order);
      for (const char* mode : kModes) {
        SCOPED_TRACE(std::string(form.what) + ", order " + std::to_string(order) + (*mode ? ", ZRK" : ""));
        const int element = *mode ? 2 : 4;
        qtest::TempDir dir;
        const std::string yaml = io + mode;
        if (!compile(dir, g, yaml + "OUTPUT_FILE: out.bin\n")) continue;
        const nlohmann::json head = qtest::decode_container(qtest::read_file(dir.file("out.bin"))).head;
        expect_outputs_placed(head, form.outputs, element);
        expect_c_source_matches(dir, g, yaml, head, element);
      }
    }
  }
}
