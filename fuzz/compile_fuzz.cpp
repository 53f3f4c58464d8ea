// compile_fuzz: a structure-aware fuzzer of whole compiles.
//
// It takes model fixtures in protobuf text form, changes them the way a
// hostile or careless model would differ (numbers, shapes, element types, op
// types, inputs and ports, string attributes, duplicated and dropped lines
// and nodes), writes the model and a configuration that names its inputs and
// outputs, and runs `quarlix compile` on them. A run passes when it ends
// either
//   - with status 0, "Compile OK." last, nothing on standard error, and an
//     output file that reads back (a container whose sections decode, or C
//     source a C compiler accepts), or
//   - with status 1, nothing on standard error, the error printed on
//     standard output, and no output file;
// and in both cases no temporary file is left, in the run's directory or in
// /tmp. Anything else (a signal, a sanitizer report, a hang, a message on
// standard error, a stray file) is a finding; each kind is saved once under
// the findings directory with the model and configuration that caused it.
//
//   compile_fuzz --quarlix PATH --seeds DIR [--seeds DIR...]
//                [--replay DIR] [--runs N | --time SECONDS] [--seed S]
//                [--jobs J] [--findings DIR] [--timeout SECONDS]
//
// --replay runs every saved case of DIR (NAME.pbtxt with NAME.yaml) as it
// is, before any mutation. The exit status is 1 when anything was found.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>
#include <nlohmann/json.hpp>

#include "decode.h"
#include "tensorflow/core/framework/graph.pb.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Rng = std::mt19937_64;

// ---------------------------------------------------------------- options

struct Options {
  std::string quarlix;
  std::vector<std::string> seed_dirs;
  std::string replay_dir;
  std::string findings_dir = "compile-findings";
  long runs = -1;
  double seconds = -1;
  uint64_t seed = 0;
  int jobs = 1;
  int timeout = 120;
  bool verbose = false;
};

// Prints the reason and the usage line to standard error, then exits with status 2. This keeps bad
// arguments apart from the run's own result, where 0 means no findings and 1 means findings.
[[noreturn]] void usage(const std::string& why) {
  std::cerr << "compile_fuzz: " << why
            << "\nusage: compile_fuzz --quarlix PATH --seeds DIR [--seeds DIR...] [--replay DIR]"
               " [--runs N | --time SECONDS] [--seed S] [--jobs J] [--findings DIR] [--timeout SECONDS] [--verbose]\n";
  std::exit(2);
}

// Reads the flags from left to right, so a later --runs, --time, --seed, --jobs or --timeout
// overrides an earlier one. Each --seeds adds another directory. Numeric values go through
// std::stol, std::stod, std::stoull or std::stoi, and these throw on text that isn't a number.
Options parse_options(int argc, char** argv) {
  Options o;
  // With no --seed, the seed comes from the steady clock. It is printed at start-up so the run can
  // be repeated with --seed.
  o.seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      // Steps i past the flag, so the loop's own ++i skips the value that was used.
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--quarlix") o.quarlix = value();
    else if (a == "--seeds") o.seed_dirs.push_back(value());
    else if (a == "--replay") o.replay_dir = value();
    else if (a == "--findings") o.findings_dir = value();
    else if (a == "--runs") o.runs = std::stol(value());
    else if (a == "--time") o.seconds = std::stod(value());
    else if (a == "--seed") o.seed = std::stoull(value());
    else if (a == "--jobs") o.jobs = std::max(1, std::stoi(value()));
    else if (a == "--timeout") o.timeout = std::max(1, std::stoi(value()));
    else if (a == "--verbose") o.verbose = true;
    else usage("unknown argument " + a);
  }
  if (o.quarlix.empty()) usage("--quarlix is required");
  o.quarlix = fs::absolute(o.quarlix).string();  // it runs inside the run's directory
  if (o.seed_dirs.empty() && o.replay_dir.empty()) usage("give --seeds or --replay");
  // When neither --runs nor --time is given, a run stops after 100 mutants. When both are given,
  // both limits apply and the first one reached ends the run.
  if (o.runs < 0 && o.seconds < 0) o.runs = 100;
  return o;
}

// ---------------------------------------------------------------- helpers

std::string read_file(const fs::path& p) {
  // A missing or unreadable file gives an empty string, not an error.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
  // Truncates any existing file. Write errors are not reported.
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// The vector must not be empty: for an empty vector, size() - 1 wraps to the largest size_t.
template <typename T>
const T& pick(Rng& rng, const std::vector<T>& v) {
  return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
}

// Draws from [0, 1), so chance(rng, 0) is never true and chance(rng, 1) is always true.
bool chance(Rng& rng, double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

// Returns 0 to n - 1, so n must be at least 1. For example, below(rng, 3) gives 0, 1 or 2.
int below(Rng& rng, int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

// Drops every tokenizer and parser message, so mutants that don't parse make no noise on standard
// error.
class SilentErrors : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int, google::protobuf::io::ColumnNumber, const std::string&) override {}
};

std::optional<tensorflow::GraphDef> parse_graph(const std::string& text) {
  tensorflow::GraphDef g;
  SilentErrors errors;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errors);
  // Any text that isn't a valid GraphDef gives nullopt, and the caller counts it as unparsable.
  if (!parser.ParseFromString(text, &g)) return std::nullopt;
  return g;
}

// ---------------------------------------------------------------- mutations

// A match of a pattern in the text: where it is and its groups.
struct Hit {
  // pos and len are byte offsets into the searched text. groups[0] is the whole match and
  // groups[k] is the k-th capture; a capture that took no part in the match is an empty string.
  std::size_t pos, len;
  std::vector<std::string> groups;
};

std::vector<Hit> find_all(const std::string& text, const std::regex& re) {
  std::vector<Hit> hits;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    Hit h{static_cast<std::size_t>(it->position()), static_cast<std::size_t>(it->length()), {}};
    for (std::size_t g = 0; g < it->size(); ++g) h.groups.push_back((*it)[g].str());
    hits.push_back(std::move(h));
  }
  return hits;
}

// Splices the replacement over the match. For example, "abcdef" with pos 2, len 2 and "X" gives
// "abXef". The Hit must come from this same text.
std::string replace_at(const std::string& text, const Hit& h, const std::string& with) {
  return text.substr(0, h.pos) + with + text.substr(h.pos + h.len);
}

// Boundary values for integer fields: zero, small counts, powers of two, and the edges of the
// signed and unsigned 32-bit and 64-bit ranges, plus one value past several of those edges.
const std::vector<std::string> kInts = {
    "0", "1", "-1", "2", "3", "4", "5", "7", "8", "16", "255", "256", "65535", "65536", "1000000",
    "2147483647", "-2147483648", "2147483648", "4294967295", "4294967296", "1099511627776",
    "9223372036854775807", "-9223372036854775808", "-2", "-3", "-4"};
const std::vector<std::string> kFloats = {"0", "-0.0", "1", "-1", "0.5", "2", "1e-45", "1e-38", "65504",
                                          "65520", "1e10", "3.4e38", "1e39", "-1e39", "nan", "inf", "-inf"};
// DT_FLOAT and DT_INT32 appear twice each, so pick returns them twice as often as each other type.
const std::vector<std::string> kTypes = {
    "DT_FLOAT", "DT_FLOAT", "DT_INT32", "DT_INT32", "DT_BOOL", "DT_INT64", "DT_HALF", "DT_DOUBLE",
    "DT_STRING", "DT_UINT8", "DT_INT8", "DT_INT16", "DT_RESOURCE", "DT_FLOAT_REF", "DT_INVALID", "DT_BFLOAT16"};
const std::vector<std::string> kOps = {
    "Add", "AddN", "BiasAdd", "Cast", "Concat", "ConcatV2", "Const", "Conv2D", "Div", "Enter", "Equal", "Exit",
    "ExpandDims", "Fill", "Gather", "Identity", "Less", "Log", "LogicalAnd", "LogicalNot", "LogicalOr",
    "LogicalXor", "LoopCond", "MatMul", "MaxPool", "Mean", "Merge", "Mul", "Neg", "NextIteration", "Pack", "Pad",
    "Placeholder", "Pow", "Prod", "Range", "Rank", "RealDiv", "Reciprocal", "Relu", "Reshape", "Rsqrt", "Shape",
    "Sigmoid", "Slice", "Softmax", "Split", "Sqrt", "Square", "SquaredDifference", "Squeeze", "StopGradient",
    "StridedSlice", "Sub", "Sum", "Switch", "Tanh", "TensorArrayGatherV3", "TensorArrayReadV3",
    "TensorArrayScatterV3", "TensorArraySizeV3", "TensorArrayV3", "TensorArrayWriteV3", "Transpose", "Unpack",
    "NoOp", "VariableV2", "Moments", "Max", "Size"};
const std::vector<std::string> kStrings = {"SAME", "VALID", "NHWC", "NCHW", "", "EXPLICIT", "NDHWC", "same",
                                           "x", "input", "\\000", "\\377\\376", "frame", "loop/while"};
const std::vector<std::string> kAttrKeys = {
    "T", "dtype", "value", "shape", "data_format", "padding", "strides", "ksize", "axis", "N", "Tidx",
    "keep_dims", "transpose_a", "transpose_b", "num_split", "num", "begin_mask", "end_mask",
    "shrink_axis_mask", "new_axis_mask", "ellipsis_mask", "squeeze_dims", "DstT", "SrcT", "frame_name",
    "dilations", "Tperm", "Tshape", "out_type", "element_shape", "dynamic_size", "clear_after_read"};

// Group 1 is the field name with its colon and space, for example "size: ". Group 2 is the number,
// nan or inf. mutate_number puts group 1 back unchanged and rewrites only the value.
const std::regex kNumberRe(R"re((\b(?:size|i|f|float_val|int_val|int64_val|half_val|double_val|producer): )(-?[0-9][0-9.eE+-]*|nan|inf|-inf))re");
const std::regex kDimRe(R"re(dim \{ size: -?[0-9]+ \} ?)re");
const std::regex kTypeRe(R"re(\bDT_[A-Z0-9_]+)re");
const std::regex kOpRe(R"re(\bop: "([^"]*)")re");
// The optional trailing newline is part of the match. Deleting a hit therefore removes its line
// ending too, and a rewrite can put the newline back.
const std::regex kInputRe(R"re(\binput: "([^"]*)\"\n?)re");
// The value may hold backslash escapes, so an escaped quote does not end the match early.
const std::regex kStringRe(R"re(\bs: "([^"\\]|\\.)*")re");
const std::regex kKeyRe(R"re(\bkey: "([^"]*)")re");
// The value runs up to a space, a closing brace or a line end, and one trailing space is taken
// with it. Dropping an item this way leaves the list's separators even.
const std::regex kListItemRe(R"re(\b(i|f|b|type|float_val|int_val|bool_val): [^ }\n]+ ?)re");
const std::regex kBoolRe(R"re(\b(b|bool_val): (true|false))re");
const std::regex kNameRe(R"re(\bname: "([^"]*)")re");

// Collects every quoted name field wherever it stands, so these are the candidates that
// random_input uses for edges.
std::vector<std::string> node_names(const std::string& text) {
  std::vector<std::string> names;
  for (const Hit& h : find_all(text, kNameRe)) names.push_back(h.groups[1]);
  return names;
}

// Start and end (one past the closing brace and its line break) of every
// top-level node block.
std::vector<std::pair<std::size_t, std::size_t>> node_blocks(const std::string& text) {
  // Only a "node {" at the start of the text or at the start of a line counts as a block. The
  // closing brace is found by counting depth from there. Example: "node {\n  name: \"a\"\n}\n"
  // gives the block (0, 21), with the newline after the brace included.
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  for (std::size_t at = text.find("node {"); at != std::string::npos; at = text.find("node {", at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    int depth = 0;
    std::size_t i = at;
    for (; i < text.size(); ++i) {
      if (text[i] == '{') ++depth;
      if (text[i] == '}' && --depth == 0) break;
    }
    // An unclosed block ends the scan; the blocks found before it are returned.
    if (i >= text.size()) break;
    std::size_t end = i + 1;
    if (end < text.size() && text[end] == '\n') ++end;
    blocks.emplace_back(at, end);
  }
  return blocks;
}

// Rewrites one number picked at random. A float field gets a special float value. Any other field
// gets, in 40% of cases, an arithmetic neighbour of its old value, and otherwise a value from
// kInts.
std::string mutate_number(Rng& rng, const std::string& text) {
  const auto hits = find_all(text, kNumberRe);
  if (hits.empty()) return text;
  const Hit& h = pick(rng, hits);
  const std::string& field = h.groups[1];
  const std::string& old = h.groups[2];
  // group 1 is tested by its name. "f: " must be at the start, so that "i: " and "size: " fall
  // through to the integer path.
  const bool is_float = field.rfind("f:", 0) == 0 || field.find("float_val") != std::string::npos ||
                        field.find("half_val") != std::string::npos || field.find("double_val") != std::string::npos;
  std::string with;
  if (is_float) {
    with = pick(rng, kFloats);
  } else if (chance(rng, 0.4)) {
    long long v = 0;
    try {
      // A value that isn't an integer (nan, a float, or one out of long long range) makes stoll
      // throw, and the arithmetic then starts from 0.
      v = std::stoll(old);
    } catch (...) {
    }
    const int how = below(rng, 4);
    long long r = 0;
    // The four kinds are v + 1, v - 1, 2v and -v. Example: old "3" with how 2 gives "6". With how
    // 1, old "-9223372036854775808" overflows, so a value is drawn from kInts instead.
    const bool overflow = how == 0   ? __builtin_add_overflow(v, 1LL, &r)
                          : how == 1 ? __builtin_sub_overflow(v, 1LL, &r)
                          : how == 2 ? __builtin_mul_overflow(v, 2LL, &r)
                                     : __builtin_sub_overflow(0LL, v, &r);
    with = overflow ? pick(rng, kInts) : std::to_string(r);
  } else {
    with = pick(rng, kInts);
  }
  return replace_at(text, h, field + with);
}

std::string mutate_dim(Rng& rng, const std::string& text) {
  const auto hits = find_all(text, kDimRe);
  // A model with no dim blocks still gets a mutation, this time of a number.
  if (hits.empty()) return mutate_number(rng, text);
  const Hit& h = pick(rng, hits);
  // The three cases drop the dim (rank falls by one), double it (rank grows by one), or set its
  // size to a value from kInts.
  switch (below(rng, 3)) {
    case 0: return replace_at(text, h, "");
    case 1: return replace_at(text, h, h.groups[0] + h.groups[0]);
    default: return replace_at(text, h, "dim { size: " + pick(rng, kInts) + " } ");
  }
}

std::string mutate_type(Rng& rng, const std::string& text) {
  const auto hits = find_all(text, kTypeRe);
  if (hits.empty()) return text;
  return replace_at(text, pick(rng, hits), pick(rng, kTypes));
}

std::string mutate_op(Rng& rng, const std::string& text) {
  const auto hits = find_all(text, kOpRe);
  if (hits.empty()) return text;
  return replace_at(text, pick(rng, hits), "op: \"" + pick(rng, kOps) + "\"");
}

// Makes an edge reference: in 10% of cases a control input "^name", in 30% a port from 0 to 3, in
// 10% a malformed or extreme port, and in the other 50% a bare name. With no named nodes, the
// reference is "nowhere".
std::string random_input(Rng& rng, const std::vector<std::string>& names) {
  std::string in = names.empty() ? "nowhere" : pick(rng, names);
  const int how = below(rng, 10);
  if (how == 0) return "^" + in;
  if (how <= 3) return in + ":" + std::to_string(below(rng, 4));
  if (how == 4) return in + ":" + pick(rng, std::vector<std::string>{"-1", "99", "2147483647", "x", ""});
  return in;
}

std::string mutate_input(Rng& rng, const std::string& text) {
  const auto names = node_names(text);
  const auto hits = find_all(text, kInputRe);
  // When the model has no inputs, or in 15% of cases, a new input line is added instead of editing
  // an existing one.
  if (hits.empty() || chance(rng, 0.15)) {
    // Give some node one more input.
    const auto blocks = node_blocks(text);
    if (blocks.empty()) return text;
    const auto& b = pick(rng, blocks);
    // op is the end of the "node {" line and line is the end of the line after it. The new input
    // is inserted after that second line, so it lands inside the block. A block with fewer than
    // three lines is left as it is.
    const std::size_t op = text.find("\n", b.first);
    if (op == std::string::npos || op >= b.second) return text;
    const std::size_t line = text.find("\n", op + 1);
    if (line == std::string::npos || line >= b.second) return text;
    return text.substr(0, line + 1) + "  input: \"" + random_input(rng, names) + "\"\n" + text.substr(line + 1);
  }
  const Hit& h = pick(rng, hits);
  switch (below(rng, 5)) {
    case 0: return replace_at(text, h, "");
    // The match ends in its newline, so the copy after the two spaces starts a line of its own,
    // and the input is listed twice.
    case 1: return replace_at(text, h, h.groups[0] + "  " + h.groups[0]);
    default: {
      // Same node on another port, or another node.
      std::string with = chance(rng, 0.4) ? h.groups[1].substr(0, h.groups[1].find(':')) + ":" +
                                                std::to_string(below(rng, 3))
                                          : random_input(rng, names);
      // Puts the newline back when the match took one, so the next field does not join this line.
      const bool nl = !h.groups[0].empty() && h.groups[0].back() == '\n';
      return replace_at(text, h, "input: \"" + with + "\"" + (nl ? "\n" : ""));
    }
  }
}

std::string mutate_string(Rng& rng, const std::string& text) {
  const auto hits = find_all(text, kStringRe);
  if (hits.empty()) return text;
  return replace_at(text, pick(rng, hits), "s: \"" + pick(rng, kStrings) + "\"");
}

std::string mutate_key(Rng& rng, const std::string& text) {
  const auto hits = find_all(text, kKeyRe);
  if (hits.empty()) return text;
  return replace_at(text, pick(rng, hits), "key: \"" + pick(rng, kAttrKeys) + "\"");
}

std::string mutate_list_item(Rng& rng, const std::string& text) {
  const auto hits = find_all(text, kListItemRe);
  if (hits.empty()) return text;
  const Hit& h = pick(rng, hits);
  if (chance(rng, 0.5)) return replace_at(text, h, "");
  // Doubles the item, with a space between the copies when the match did not already end in one.
  // For example, "i: 2 " becomes "i: 2 i: 2 ".
  return replace_at(text, h, h.groups[0] + (h.groups[0].back() == ' ' ? "" : " ") + h.groups[0]);
}

std::string mutate_bool(Rng& rng, const std::string& text) {
  const auto hits = find_all(text, kBoolRe);
  // With no boolean in the text, the edit falls back to dropping or doubling a list item.
  if (hits.empty()) return mutate_list_item(rng, text);
  const Hit& h = pick(rng, hits);
  return replace_at(text, h, h.groups[1] + ": " + (h.groups[2] == "true" ? "false" : "true"));
}

// Duplicates or drops one line whose braces balance.
std::string mutate_line(Rng& rng, const std::string& text) {
  // Only non-blank lines with as many '{' as '}' qualify, so the text keeps balanced braces
  // whatever happens. Dropping a line and doubling it are equally likely.
  std::vector<std::pair<std::size_t, std::size_t>> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(at, end - at);
    if (std::count(line.begin(), line.end(), '{') == std::count(line.begin(), line.end(), '}') &&
        line.find_first_not_of(" \n") != std::string::npos)
      lines.emplace_back(at, end);
    at = end;
  }
  if (lines.empty()) return text;
  const auto& [a, b] = pick(rng, lines);
  const std::string line = text.substr(a, b - a);
  return text.substr(0, a) + (chance(rng, 0.5) ? "" : line + line) + text.substr(b);
}

// Duplicates, drops or swaps whole nodes.
std::string mutate_node(Rng& rng, const std::string& text) {
  // Each case edits one block picked at random: it is removed, it is written twice in a row, or it
  // is moved next to a second block, which is also picked at random.
  const auto blocks = node_blocks(text);
  if (blocks.empty()) return text;
  const auto& [a, b] = pick(rng, blocks);
  const std::string block = text.substr(a, b - a);
  switch (below(rng, 3)) {
    case 0: return text.substr(0, a) + text.substr(b);
    case 1: return text.substr(0, a) + block + block + text.substr(b);
    default: {
      const auto& [c, d] = pick(rng, blocks);
      // When c is at or before a, the block moves to c, ahead of the text that stood between.
      // Picking the same block gives back the text unchanged.
      if (c <= a) return text.substr(0, c) + block + text.substr(c, a - c) + text.substr(b);
      // When c is past a, c is at or past b, because blocks don't overlap. The block is moved to
      // just after block c..d. Example: blocks A B C, moving A after C, gives B C A.
      return text.substr(0, a) + text.substr(b, d - b) + block + text.substr(d);
    }
  }
}

std::string mutate(Rng& rng, std::string text) {
  using Mutator = std::string (*)(Rng&, const std::string&);
  // Repeated entries act as weights. Of 19 entries, numbers and inputs have 3 each; dims, types,
  // ops and lines have 2 each; the other five kinds have 1 each.
  static const std::vector<Mutator> mutators = {
      mutate_number, mutate_number, mutate_number, mutate_dim,    mutate_dim,  mutate_type, mutate_type,
      mutate_op,     mutate_op,     mutate_input,  mutate_input,  mutate_input, mutate_string, mutate_key,
      mutate_list_item, mutate_bool, mutate_line,  mutate_line,   mutate_node};
  // Applies one to three edits, each to the result of the one before.
  const int count = 1 + below(rng, 3);
  for (int i = 0; i < count; ++i) text = pick(rng, mutators)(rng, text);
  return text;
}

// ---------------------------------------------------------------- configuration

std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// Strips a leading control marker and any port. For example, "^conv:1" gives "conv", which is how
// consumers refer to the node.
std::string base_name(const std::string& input) {
  std::string n = input;
  if (!n.empty() && n[0] == '^') n.erase(0, 1);
  return n.substr(0, n.find(':'));
}

// A configuration naming the graph's placeholders as inputs (with their
// shapes, unknown sizes made concrete) and its unconsumed nodes as outputs,
// with settings chosen at random.
std::string make_config(Rng& rng, const tensorflow::GraphDef& g, const std::string& output_name, bool c_code) {
  // Settings are drawn one after another from the same rng. NPU_UNIT is NPU32 in 70% of cases and
  // NPU16 or NPU64 in 15% each. COMPRESS_QUANT_BITS falls in 4 to 10, and FLOAT16 is only ever set
  // when COMPRESS is false.
  std::ostringstream y;
  y << "NPU_UNIT: " << (chance(rng, 0.7) ? "NPU32" : chance(rng, 0.5) ? "NPU16" : "NPU64") << "\n";
  y << "SECURE: " << (chance(rng, 0.15) ? "true" : "false") << "\n";
  const bool compress = chance(rng, 0.1);
  y << "COMPRESS: " << (compress ? "true" : "false") << "\n";
  if (compress) y << "COMPRESS_QUANT_BITS: " << 4 + below(rng, 7) << "\n";
  if (chance(rng, 0.25)) y << "ZRK: true\n";
  if (!compress && chance(rng, 0.2)) y << "FLOAT16: true\nFLOAT16_EXP_BITS: " << 1 + below(rng, 8) << "\n";
  if (chance(rng, 0.1)) y << "DEBUG_INFO_ENABLE: true\n";
  if (chance(rng, 0.15)) y << "ACT_FUNC_USE_NPU: false\n";
  if (chance(rng, 0.1)) y << "QUANT_BLOCK_SIZE: " << pick(rng, std::vector<int>{1, 2, 16, 64}) << "\n";
  if (c_code) y << "OUTPUT_TYPE: c_code\nC_CODE_PREFIX: net_\n";
  y << "PB_FILE: model.pb\nOUTPUT_FILE: " << output_name << "\n";

  // Every node named by any input, whether a data edge or a control edge, counts as consumed and
  // therefore is not an output.
  std::set<std::string> consumed;
  for (const auto& n : g.node())
    for (const auto& in : n.input()) consumed.insert(base_name(in));
  // Writes a flow mapping such as INPUT_OPS: {"x": [1, 3]}. An empty mapping, " {}", is written
  // when no placeholder is kept.
  y << "INPUT_OPS:";
  bool any_input = false;
  for (const auto& n : g.node()) {
    // About 3% of placeholders are left out of the inputs on purpose.
    if (n.op() != "Placeholder" || chance(rng, 0.03)) continue;
    std::vector<long long> dims;
    auto it = n.attr().find("shape");
    if (it != n.attr().end() && it->second.has_shape() && !it->second.shape().unknown_rank())
      for (const auto& d : it->second.shape().dim()) dims.push_back(d.size() < 0 ? 1 + below(rng, 4) : d.size());
    else
      dims = {1 + below(rng, 4)};
    // In 5% of cases one dim is set to -1, 0 or 1, so that the compiler also sees a bad or
    // degenerate input shape.
    if (chance(rng, 0.05) && !dims.empty()) dims[below(rng, static_cast<int>(dims.size()))] = below(rng, 3) - 1;
    y << (any_input ? ", " : " {") << quoted(n.name()) << ": [";
    for (std::size_t i = 0; i < dims.size(); ++i) y << (i ? ", " : "") << dims[i];
    y << "]";
    any_input = true;
  }
  y << (any_input ? "}\n" : " {}\n");

  std::vector<std::string> outputs;
  for (const auto& n : g.node())
    if (!consumed.count(n.name()) && n.op() != "Placeholder" && n.op() != "NoOp") outputs.push_back(n.name());
  // A graph with no unconsumed node, and 15% of the others, gets one or two random nodes as
  // outputs instead. These may be the same node or a placeholder. An empty graph keeps an empty
  // list.
  if ((outputs.empty() || chance(rng, 0.15)) && g.node_size() > 0) {
    outputs = {g.node(below(rng, g.node_size())).name()};
    if (chance(rng, 0.3)) outputs.push_back(g.node(below(rng, g.node_size())).name());
  }
  y << "OUTPUT_OPS: [";
  for (std::size_t i = 0; i < outputs.size(); ++i) y << (i ? ", " : "") << quoted(outputs[i]);
  y << "]\n";
  return y.str();
}

// ---------------------------------------------------------------- running

struct Case {
  // Replays take their output file name from their own configuration. Mutants use net.c or
  // out.bin.
  std::string label;   // where it came from
  std::string pbtxt;   // the model as text
  std::string yaml;    // its configuration
  std::string output;  // OUTPUT_FILE
  // True when the configuration asks for C source. judge then compiles that file instead of
  // decoding a container.
  bool c_code = false;
};

struct Outcome {
  int status = -1;  // exit status, or -1
  // Set only when the process ended by a signal. That includes the SIGKILL sent when the run times
  // out.
  int signal = 0;
  bool timed_out = false;
  // Its process id, which names the npu_, cpu_ and op_ .bin files that judge looks for in /tmp.
  long pid = 0;
  std::string out, err;
  std::vector<std::string> left;  // files in the run directory besides the inputs
  std::vector<std::string> temps; // /tmp files of the run's process
};

// The printed lines with the progress dots taken out (dots only ever stand
// between whole lines).
std::vector<std::string> lines_of(const std::string& out) {
  // A line that is only dots is dropped altogether. For example, "....Compile OK." reads as
  // "Compile OK.".
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    line.erase(0, std::min(line.find_first_not_of('.'), line.size()));
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

Outcome run_quarlix(const Options& opt, const fs::path& dir) {
  Outcome o;
  // The compiler runs in dir/work. Its standard output and standard error go to files in dir, so
  // they are never counted as files left behind, and standard input is /dev/null.
  const fs::path work = dir / "work";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string out_path = (dir / "stdout").string(), err_path = (dir / "stderr").string();
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawn_file_actions_addchdir_np is a non-standard extension. It makes the child change
  // directory before exec, so that net.yaml and model.pb resolve inside work.
  posix_spawn_file_actions_addchdir_np(&fa, work.c_str());
  std::vector<std::string> args = {opt.quarlix, "compile", "net.yaml"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Passing environ gives the compiler this process's environment.
  const int rc = posix_spawn(&pid, opt.quarlix.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::cerr << "compile_fuzz: can't run " << opt.quarlix << "\n";
    std::exit(2);
  }
  o.pid = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.timeout);
  int wstatus = 0;
  // Polls every 5 ms. Once the deadline has passed it sends SIGKILL once, then keeps waiting until
  // the child is reaped, so no zombie is left.
  for (;;) {
    const pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline && !o.timed_out) {
      o.timed_out = true;
      ::kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) o.signal = WTERMSIG(wstatus);
  o.out = read_file(out_path);
  o.err = read_file(err_path);
  // Anything in work besides the two inputs is listed, including a good output file. judge decides
  // which of them are allowed.
  for (const auto& e : fs::directory_iterator(work)) {
    const std::string n = e.path().filename().string();
    if (n != "model.pb" && n != "net.yaml") o.left.push_back(n);
  }
  // Sorted, so the file named in a finding doesn't depend on the order the directory is listed in.
  std::sort(o.left.begin(), o.left.end());
  for (const char* kind : {"npu", "cpu", "op"}) {
    const std::string p = "/tmp/" + std::string(kind) + "_" + std::to_string(pid) + ".bin";
    if (fs::exists(p)) {
      o.temps.push_back(p);
      // Removed once it has been recorded, so a later process that gets the same pid isn't blamed
      // for it.
      fs::remove(p);
    }
  }
  return o;
}

// Why a finished container is not readable, or "".
std::string check_container(const std::string& file) {
  // Expected layout: "NPUB", a 4-byte big-endian JSON length, the JSON header, one more byte, then
  // the npu, cpu and ops sections in that order. Example: length bytes 00 00 01 00 give json_len
  // 256, so the sections start at 8 + 256 + 1 = 265.
  if (file.size() < 13 || file.compare(0, 4, "NPUB") != 0) return "no NPUB header";
  const uint32_t json_len = uint32_t(uint8_t(file[4])) << 24 | uint32_t(uint8_t(file[5])) << 16 |
                            uint32_t(uint8_t(file[6])) << 8 | uint32_t(uint8_t(file[7]));
  if (8u + json_len + 1 > file.size()) return "header runs past the file";
  nlohmann::json head;
  try {
    // A header that isn't JSON, lacks a length key, or holds a length that isn't a non-negative
    // number throws. The catch below turns that into an "unreadable" reason.
    head = nlohmann::json::parse(file.substr(8, json_len));
    const std::size_t npu = head.at("npu_content_len"), cpu = head.at("cpu_prepared_len"),
                      ops = head.at("ops_content_len");
    const std::size_t at = 8 + json_len + 1;
    if (at + npu + cpu + ops > file.size()) return "sections run past the file";
    auto section = [&](std::size_t from, std::size_t n) {
      return std::vector<uint8_t>(file.begin() + static_cast<long>(from), file.begin() + static_cast<long>(from + n));
    };
    (void)qxfile::decode_npu(section(at, npu));
    (void)qxfile::decode_ops(section(at + npu + cpu, ops));
  } catch (const std::exception& e) {
    return std::string("unreadable: ") + e.what();
  }
  return "";
}

// Why the C source does not compile, or "".
std::string check_c_source(const fs::path& dir, const std::string& name) {
  // Checks syntax only, with stddef.h included first, so a failure means the C source itself is
  // wrong. The compiler's messages go to cc.log.
  const std::string cmd = "cd '" + (dir / "work").string() + "' && cc -std=c99 -fsyntax-only -include stddef.h '" +
                          name + "' >'" + (dir / "cc.log").string() + "' 2>&1";
  // A shell or compiler that fails to start also returns nonzero, and is reported the same way.
  if (std::system(cmd.c_str()) == 0) return "";
  std::string log = read_file(dir / "cc.log");
  return "C source does not compile: " + log.substr(0, log.find('\n'));
}

// Replaces digits runs and quoted names so that one kind of finding has one
// signature.
std::string normalize(std::string s) {
  // Quoted text goes first, so that digits inside names don't survive as N. Example: unknown op
  // "Foo2" at 12 becomes unknown op '_' at N. Digits inside words change too, so "int32" becomes
  // "intN". The result is cut to 160 characters.
  s = std::regex_replace(s, std::regex(R"('[^']*'|"[^"]*")"), "'_'");
  s = std::regex_replace(s, std::regex(R"(0x[0-9a-f]+|[0-9]+)"), "N");
  return s.substr(0, 160);
}

// The first frame of a sanitizer report that is in quarlix's own code.
std::string sanitizer_signature(const std::string& err) {
  // The last SUMMARY line overrides any earlier one, and a "runtime error:" line is used only when
  // no summary has been seen yet. The frame is the first stack line that has "#", " in " and
  // "quarlix".
  std::string summary;
  std::istringstream in(err);
  std::string frame;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SUMMARY:", 0) == 0) summary = line;
    if (frame.empty() && line.find(" in ") != std::string::npos && line.find("quarlix") != std::string::npos &&
        line.find("#") != std::string::npos) {
      frame = line.substr(line.find(" in ") + 4);
    }
    if (summary.empty() && line.find("runtime error:") != std::string::npos) summary = line;
  }
  // A path:line:col of the first report line identifies it well enough.
  return normalize(summary.substr(0, 100)) + " @ " + frame.substr(0, 140);
}

// The verdict on a run: "" when it passes, else the finding's signature.
std::string judge(const Case& c, const fs::path& dir, const Outcome& o) {
  // The checks run in a fixed order: hang, sanitizer report, signal, /tmp files, stray files, then
  // the status rules. A sanitizer report therefore wins over the signal that may follow it.
  if (o.timed_out) return "hang";
  if (o.err.find("Sanitizer") != std::string::npos || o.err.find("runtime error:") != std::string::npos)
    return "sanitizer: " + sanitizer_signature(o.err);
  if (o.signal) return "signal " + std::to_string(o.signal);
  const auto lines = lines_of(o.out);
  std::vector<std::string> stray;
  for (const auto& f : o.left)
    if (!(o.status == 0 && f == c.output)) stray.push_back(f);
  if (!o.temps.empty()) return "temporary file left in /tmp";
  if (!stray.empty()) return "file left in the run directory (" + normalize(stray[0]) + ")";
  if (o.status == 0) {
    if (!o.err.empty()) return "success with standard error: " + normalize(o.err.substr(0, o.err.find('\n')));
    if (lines.empty() || lines.back() != "Compile OK.") return "status 0 without Compile OK.";
    const std::string problem =
        c.c_code ? check_c_source(dir, c.output) : check_container(read_file(dir / "work" / c.output));
    if (!problem.empty()) return "bad output: " + normalize(problem);
    return "";
  }
  if (o.status == 1) {
    if (!o.err.empty())
      return "failure on standard error: " + normalize(o.err.substr(0, o.err.find('\n')));
    if (lines.empty()) return "failure without a message";
    // When the last line is "Error! Now Exit...", the line before it must carry the reason.
    // Otherwise the last line itself must start with "[ERROR]".
    const bool via_session = lines.back() == "Error! Now Exit...";
    const std::string& why = via_session ? (lines.size() >= 2 ? lines[lines.size() - 2] : lines.back()) : lines.back();
    if (via_session && lines.size() < 2) return "failure without a message";
    if (!via_session && why.rfind("[ERROR]", 0) != 0) return "failure without an [ERROR] line: " + normalize(why);
    // "[BUG] ..." lines are the compiler's refusals of graphs its ops can't
    // take; what must not show is a C++ exception's own text.
    for (const char* leak : {"std::", "basic_string", "vector::", "bad_alloc", "bad_variant", "Exception"})
      if (why.find(leak) != std::string::npos) return "internal error: " + normalize(why);
    return "";
  }
  // Any status other than 0 or 1, including -1 for a run that was killed, is a finding.
  return "exit status " + std::to_string(o.status);
}

// ---------------------------------------------------------------- the loop

struct Seed {
  std::string name, pbtxt, yaml;  // yaml empty: make one
};

struct Shared {
  // Holds a reference, so the Options must outlive this object; in main they do.
  explicit Shared(const Options& o) : opt(o) {}
  const Options& opt;
  // Both lists are filled before any worker starts and are only read after that, so they need no
  // lock.
  std::vector<Seed> seeds;
  std::vector<Seed> replays;
  fs::path scratch;
  // Guards findings and every write to std::cout from the workers.
  std::mutex mu;
  std::map<std::string, int> findings;  // signature -> count
  // next hands out case indices; indices below replays.size() are replays, and the rest are
  // mutants. The counters are read for progress lines without taking mu.
  std::atomic<long> next{0}, done{0}, compiled{0}, refused{0}, unparsable{0};
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// Every replay runs whatever --runs or --time say. Only mutants count toward --runs. Example: 3
// replays and --runs 10 run indices 0 to 12. --time is checked only when a case is fetched, so a
// compile already running finishes past the limit.
bool keep_going(Shared& s, long i) {
  if (i < static_cast<long>(s.replays.size())) return true;
  if (s.opt.runs >= 0 && i - static_cast<long>(s.replays.size()) >= s.opt.runs) return false;
  if (s.opt.seconds >= 0 &&
      std::chrono::duration<double>(std::chrono::steady_clock::now() - s.start).count() > s.opt.seconds)
    return false;
  return true;
}

void record(Shared& s, const Case& c, const Outcome& o, const std::string& verdict) {
  std::lock_guard<std::mutex> lock(s.mu);
  // Every occurrence is counted, but only the first is printed, and at most three are saved per
  // signature.
  const int n = s.findings[verdict]++;
  if (n == 0) std::cout << "FINDING (" << c.label << "): " << verdict << std::endl;
  if (n >= 3) return;
  // The directory name comes from the signature's hash plus the occurrence number, so the saved
  // samples of one kind share a prefix.
  const fs::path keep = fs::path(s.opt.findings_dir) /
                        ("f" + std::to_string(std::hash<std::string>()(verdict) % 1000000) + "_" + std::to_string(n));
  fs::create_directories(keep);
  write_file(keep / "model.pbtxt", c.pbtxt);
  write_file(keep / "net.yaml", c.yaml);
  write_file(keep / "stdout", o.out);
  write_file(keep / "stderr", o.err);
  write_file(keep / "verdict", verdict + "\nfrom: " + c.label + "\nstatus: " + std::to_string(o.status) +
                                   " signal: " + std::to_string(o.signal) + "\n");
}

void worker(Shared& s, int id) {
  // Each worker has its own scratch directory, so concurrent runs never see each other's files.
  const fs::path dir = s.scratch / ("job" + std::to_string(id));
  for (long i = s.next++; keep_going(s, i); i = s.next++) {
    // The rng depends only on the seed and the case index, not on the thread, so --seed with any
    // --jobs reproduces the same cases. Example: seed 5 and index 7 give 5 * 1000003 + 7 =
    // 5000022.
    Rng rng(s.opt.seed * 1000003u + static_cast<uint64_t>(i));
    Case c;
    if (i < static_cast<long>(s.replays.size())) {
      const Seed& r = s.replays[static_cast<std::size_t>(i)];
      c.label = "replay " + r.name;
      c.pbtxt = r.pbtxt;
      c.yaml = r.yaml;
      c.c_code = c.yaml.find("c_code") != std::string::npos;
      std::smatch m;
      // A configuration with no OUTPUT_FILE line is assumed to write out.bin.
      c.output = std::regex_search(c.yaml, m, std::regex(R"(OUTPUT_FILE: *(\S+))")) ? m[1].str() : "out.bin";
    } else {
      const Seed& seed = pick(rng, s.seeds);
      c.label = seed.name + " #" + std::to_string(i);
      c.pbtxt = mutate(rng, seed.pbtxt);
      c.c_code = chance(rng, 0.2);
      c.output = c.c_code ? "net.c" : "out.bin";
    }
    const auto graph = parse_graph(c.pbtxt);
    if (!graph) {
      ++s.unparsable;
      // A saved case that no longer parses is reported and counted as a finding, so the exit
      // status becomes 1. A mutant that doesn't parse is only counted.
      if (i < static_cast<long>(s.replays.size())) {
        std::lock_guard<std::mutex> lock(s.mu);
        std::cout << "compile_fuzz: " << c.label << " is no GraphDef\n";
        s.findings["unreadable replay case"]++;
      }
      continue;
    }
    // Built from the parsed graph, so the inputs and outputs it names exist in the model that gets
    // written.
    if (c.yaml.empty()) c.yaml = make_config(rng, *graph, c.output, c.c_code);
    // Wiping the directory first keeps files from this worker's previous run from being judged as
    // left by this one.
    fs::remove_all(dir);
    fs::create_directories(dir / "work");
    std::string bytes;
    // The model is written in binary form from the parsed graph, so the compiler only ever
    // receives valid protobuf.
    graph->SerializeToString(&bytes);
    write_file(dir / "work" / "model.pb", bytes);
    write_file(dir / "work" / "net.yaml", c.yaml);
    const Outcome o = run_quarlix(s.opt, dir);
    (o.status == 0 ? s.compiled : s.refused)++;
    const std::string verdict = judge(c, dir, o);
    if (s.opt.verbose) {
      const auto lines = lines_of(o.out);
      std::lock_guard<std::mutex> lock(s.mu);
      std::cout << c.label << ": status " << o.status << ", " << (lines.empty() ? "" : lines.back()) << " "
                << (lines.size() >= 2 ? lines[lines.size() - 2] : "") << "\n";
    }
    if (!verdict.empty()) record(s, c, o, verdict);
    // Unparsable cases skip this line, so done counts only compiles actually run; a progress line
    // follows every 500 of them.
    const long d = ++s.done;
    if (d % 500 == 0) {
      std::lock_guard<std::mutex> lock(s.mu);
      std::cout << "compile_fuzz: " << d << " runs, " << s.compiled << " compiled, " << s.refused << " refused, "
                << s.findings.size() << " kinds of finding" << std::endl;
    }
  }
  fs::remove_all(dir);
}

// Skips files whose names contain ".meta.". When with_config is true, a model with no matching
// .yaml is skipped.
std::vector<Seed> load_seeds(const std::string& dir, bool with_config) {
  std::vector<Seed> seeds;
  if (!fs::is_directory(dir)) usage("no directory " + dir);
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (e.path().extension() != ".pbtxt" || n.find(".meta.") != std::string::npos) continue;
    Seed s{n, read_file(e.path()), ""};
    if (with_config) {
      fs::path y = e.path();
      y.replace_extension(".yaml");
      if (!fs::exists(y)) continue;
      s.yaml = read_file(y);
    }
    seeds.push_back(std::move(s));
  }
  // Sorted by name because directory order is unspecified. pick's indices must map to the same
  // files every time for --seed to reproduce a run.
  std::sort(seeds.begin(), seeds.end(), [](const Seed& a, const Seed& b) { return a.name < b.name; });
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse_options(argc, argv);
  Shared s(opt);
  // Models from all seed directories go into one pool, and any of them can be mutated.
  for (const auto& d : opt.seed_dirs) {
    auto more = load_seeds(d, false);
    s.seeds.insert(s.seeds.end(), more.begin(), more.end());
  }
  if (!opt.replay_dir.empty()) s.replays = load_seeds(opt.replay_dir, true);
  // Runs may explicitly be zero (--runs 0 or --time 0) with empty seed directories, for example to
  // replay only.
  if (s.seeds.empty() && opt.runs != 0 && opt.seconds != 0 && !opt.seed_dirs.empty()) usage("no seed models found");
  // With only --replay, the saved cases also serve as the models to mutate.
  if (s.seeds.empty()) s.seeds = s.replays;
  char tmpl[] = "/tmp/compile_fuzz.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) usage("can't make a scratch directory");
  s.scratch = tmpl;
  std::cout << "compile_fuzz: seed " << opt.seed << ", " << s.seeds.size() << " models, " << s.replays.size()
            << " saved cases, " << opt.jobs << " jobs" << std::endl;

  std::vector<std::thread> threads;
  // The workers share s by reference and take case indices from s.next until keep_going says stop.
  for (int j = 0; j < opt.jobs; ++j) threads.emplace_back(worker, std::ref(s), j);
  for (auto& t : threads) t.join();
  // Removed only after every thread has joined, since each one deletes its own job directory when
  // it finishes.
  fs::remove_all(s.scratch);

  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - s.start).count();
  std::cout << "compile_fuzz: " << s.done << " runs in " << static_cast<long>(secs) << " s: " << s.compiled
            << " compiled, " << s.refused << " refused, " << s.unparsable << " mutants were no GraphDef\n";
  for (const auto& [verdict, count] : s.findings) std::cout << "  " << count << " x " << verdict << "\n";
  // Any finding, including an unreadable replay case, makes the exit status 1.
  return s.findings.empty() ? 0 : 1;
}
