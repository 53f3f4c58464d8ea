// Whole compiles of generated graph families and of the real models, side by
// side with a floor: the same process harness reading the same binary
// GraphDef, parsing it, walking every node, serialising it again and writing
// the bytes. One table row per family and size:
//
//   family  nodes  compile  floor  ratio  compile/node  floor/node  peak MiB (compile, floor)  mem ratio
//   runs  [compile/node added  floor/node added]
//
// The last two columns (from a family's second size on) divide what the
// row's times grew since the size before by the nodes added: a process pays
// a fixed cost of its own whatever the graph, which dominates the per-node
// columns of small graphs; the added-node columns show how the work itself
// grows.
// Times are CPU seconds (user + system) of the child that does the work,
// medians of several runs; peaks are each child's own maximum resident set
// (wait4), so runs never mix. The machine may be shared: judge by ratios.
//
// Families (about `nodes` nodes each):
//   add_chain    Placeholder [64], then Add of the running value and a [64]
//                float constant, again and again
//   alias_chain  Placeholder, one Add, then Identity / ExpandDims / Reshape
//                in turn (each an alias of the Add), a Relu at the end
//   wide         Placeholder [16], then independent branches Const, Mul, Relu
//   conv_block   NHWC [1,8,8,4] through Conv2D + BiasAdd + Relu + MaxPool
//                blocks, each with its own filter and bias
//   real         each real model of the test data folder that compiles
//
// Selection (environment):
//   QUARLIX_BENCH_FAMILIES  comma list (default: all five)
//   QUARLIX_BENCH_SIZES     comma list of node counts (default 1000,10000,100000,200000)
//   QUARLIX_BENCH_REPS      runs per row (default 5 up to 10,000 nodes, else 3)
//   QUARLIX_BENCH_LIMIT     CPU seconds one compile may take (default 300); a
//                           family stops growing once a compile hits it
//   QUARLIX_TESTDATA_DIR    the real models' folder (default: the build's)
//   QUARLIX_BENCH_KEEP      when set, the generated models and their
//                           configurations are kept (for profiling) and
//                           their folders printed
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "quarlix/config/config.h"
#include "quarlix/core/heap.h"
#include "quarlix/driver/compiler.h"
#include "tensorflow/core/framework/graph.pb.h"

#ifndef QUARLIX_BENCH_TESTDATA
#define QUARLIX_BENCH_TESTDATA ""
#endif

namespace {

using tensorflow::GraphDef;
using tensorflow::NodeDef;

// ---------------------------------------------------------------- graphs

void set_shape(tensorflow::TensorShapeProto* shape, const std::vector<int64_t>& dims) {
  for (int64_t d : dims) shape->add_dim()->set_size(d);
}

NodeDef* add_node(GraphDef& g, const std::string& name, const std::string& op,
                  const std::vector<std::string>& inputs = {}) {
  NodeDef* n = g.add_node();
  n->set_name(name);
  n->set_op(op);
  for (const std::string& in : inputs) n->add_input(in);
  if (op != "Const" && op != "Placeholder") (*n->mutable_attr())["T"].set_type(tensorflow::DT_FLOAT);
  return n;
}

void add_placeholder(GraphDef& g, const std::string& name, const std::vector<int64_t>& dims) {
  NodeDef* n = add_node(g, name, "Placeholder");
  (*n->mutable_attr())["dtype"].set_type(tensorflow::DT_FLOAT);
  set_shape((*n->mutable_attr())["shape"].mutable_shape(), dims);
}

// A float constant of distinct values, stored as tensor_content.
void add_float_const(GraphDef& g, const std::string& name, const std::vector<int64_t>& dims, uint32_t seed) {
  NodeDef* n = add_node(g, name, "Const");
  (*n->mutable_attr())["dtype"].set_type(tensorflow::DT_FLOAT);
  auto* t = (*n->mutable_attr())["value"].mutable_tensor();
  t->set_dtype(tensorflow::DT_FLOAT);
  set_shape(t->mutable_tensor_shape(), dims);
  int64_t count = 1;
  for (int64_t d : dims) count *= d;
  std::vector<float> values(static_cast<std::size_t>(count));
  uint32_t x = seed * 2654435761u + 1;
  for (float& v : values) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<float>(x >> 8) / static_cast<float>(1 << 24) - 0.5f;
  }
  t->set_tensor_content(std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
}

void add_int_const(GraphDef& g, const std::string& name, const std::vector<int>& values, bool scalar = false) {
  NodeDef* n = add_node(g, name, "Const");
  (*n->mutable_attr())["dtype"].set_type(tensorflow::DT_INT32);
  auto* t = (*n->mutable_attr())["value"].mutable_tensor();
  t->set_dtype(tensorflow::DT_INT32);
  if (!scalar) set_shape(t->mutable_tensor_shape(), {static_cast<int64_t>(values.size())});
  for (int v : values) t->add_int_val(v);
}

void set_list(NodeDef* n, const char* key, const std::vector<int64_t>& values) {
  auto* list = (*n->mutable_attr())[key].mutable_list();
  for (int64_t v : values) list->add_i(v);
}

void set_text(NodeDef* n, const char* key, const char* text) { (*n->mutable_attr())[key].set_s(text); }

struct Model {
  GraphDef graph;
  std::string inputs;  // INPUT_OPS
  std::string output;  // the one output op
};

Model add_chain(int64_t nodes) {
  Model m{{}, "{x: [64]}", ""};
  add_placeholder(m.graph, "x", {64});
  std::string prev = "x";
  for (int64_t i = 0; 1 + 2 * (i + 1) <= nodes; ++i) {
    const std::string c = "c" + std::to_string(i), a = "add" + std::to_string(i);
    add_float_const(m.graph, c, {64}, static_cast<uint32_t>(i));
    add_node(m.graph, a, "Add", {prev, c});
    prev = a;
  }
  m.output = prev;
  return m;
}

Model alias_chain(int64_t nodes) {
  Model m{{}, "{x: [4, 8]}", "out"};
  add_placeholder(m.graph, "x", {4, 8});
  add_float_const(m.graph, "bias", {4, 8}, 1);
  add_node(m.graph, "a", "Add", {"x", "bias"});
  add_int_const(m.graph, "shape", {4, 8});
  add_int_const(m.graph, "axis", {0}, true);
  std::string prev = "a";
  for (int64_t i = 0; 6 + i < nodes; ++i) {
    const std::string name = "v" + std::to_string(i);
    switch (i % 3) {
      case 0: add_node(m.graph, name, "Identity", {prev}); break;
      case 1: add_node(m.graph, name, "ExpandDims", {prev, "axis"}); break;
      default: add_node(m.graph, name, "Reshape", {prev, "shape"}); break;
    }
    prev = name;
  }
  add_node(m.graph, "out", "Relu", {prev});
  return m;
}

Model wide(int64_t nodes) {
  Model m{{}, "{x: [16]}", ""};
  add_placeholder(m.graph, "x", {16});
  for (int64_t i = 0; 1 + 3 * (i + 1) <= nodes; ++i) {
    const std::string b = "b" + std::to_string(i);
    add_float_const(m.graph, b + "/scale", {16}, static_cast<uint32_t>(i));
    add_node(m.graph, b + "/mul", "Mul", {"x", b + "/scale"});
    add_node(m.graph, b + "/relu", "Relu", {b + "/mul"});
    m.output = b + "/relu";
  }
  return m;
}

Model conv_block(int64_t nodes) {
  Model m{{}, "{x: [1, 8, 8, 4]}", ""};
  add_placeholder(m.graph, "x", {1, 8, 8, 4});
  std::string prev = "x";
  for (int64_t i = 0; 1 + 6 * (i + 1) <= nodes; ++i) {
    const std::string b = "blk" + std::to_string(i);
    add_float_const(m.graph, b + "/filter", {3, 3, 4, 4}, static_cast<uint32_t>(2 * i));
    NodeDef* conv = add_node(m.graph, b + "/conv", "Conv2D", {prev, b + "/filter"});
    set_text(conv, "data_format", "NHWC");
    set_text(conv, "padding", "SAME");
    set_list(conv, "strides", {1, 1, 1, 1});
    set_list(conv, "dilations", {1, 1, 1, 1});
    add_float_const(m.graph, b + "/bias", {4}, static_cast<uint32_t>(2 * i + 1));
    set_text(add_node(m.graph, b + "/bias_add", "BiasAdd", {b + "/conv", b + "/bias"}), "data_format", "NHWC");
    add_node(m.graph, b + "/relu", "Relu", {b + "/bias_add"});
    NodeDef* pool = add_node(m.graph, b + "/pool", "MaxPool", {b + "/relu"});
    set_text(pool, "data_format", "NHWC");
    set_text(pool, "padding", "SAME");
    set_list(pool, "ksize", {1, 3, 3, 1});
    set_list(pool, "strides", {1, 1, 1, 1});
    prev = b + "/pool";
  }
  m.output = prev;
  return m;
}

struct Family {
  const char* name;
  Model (*make)(int64_t);
};

const Family kFamilies[] = {
    {"add_chain", add_chain}, {"alias_chain", alias_chain}, {"wide", wide}, {"conv_block", conv_block}};

struct RealModel {
  const char* name;
  const char* file;    // below the test data folder
  const char* inputs;  // INPUT_OPS
  const char* output;
};

const RealModel kRealModels[] = {
    {"mnist_mlp", "mnist_mlp/mnist.pb", "{Placeholder: [100, 784]}", "softmax_linear/add"},
    {"cifar_conv", "cifar_conv/frozen_model.pb", "{Input: [1, 32, 32, 3]}", "Output"},
    {"tiny_mlp", "tiny_mlp/model.pb", "{x: [1, 5]}", "Identity"},
    {"cnn_im2vec", "cnn_im2vec/graph_im2vec.pb", "{input_layer: [1, 224, 224, 3]}", "output_layer/Softmax"},
    {"fcn_im2im", "fcn_im2im/graph_im2im.pb", "{input_layer: [1, 64, 64, 3]}", "output_layer/Relu"},
};

void write_config(const std::string& dir, const std::string& model, const std::string& inputs,
                  const std::string& output) {
  std::ofstream(dir + "/net.yaml") << "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: " << model
                                   << "\nINPUT_OPS: " << inputs << "\nOUTPUT_OPS: [\"" << output
                                   << "\"]\nOUTPUT_FILE: out.bin\n";
}

// ---------------------------------------------------------------- harness

struct Run {
  bool ok = false;
  bool over_limit = false;
  double seconds = 0;  // user + system CPU
  double peak_mib = 0;
};

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Runs `body` in a child of its own in `dir`, its standard output into
// dir/<log>; the child may use `limit` CPU seconds.
Run in_child(const std::string& dir, const char* log, int limit, const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit cpu{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit) + 5};
    setrlimit(RLIMIT_CPU, &cpu);
    int status = 1;
    if (chdir(dir.c_str()) == 0) {
      const int fd = open(log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0 && dup2(fd, 1) >= 0) {
        try {
          body();
          status = 0;
        } catch (const std::exception& e) {
          std::printf("failed: %s\n", e.what());
        }
      }
    }
    std::fflush(stdout);
    _exit(status);
  }
  Run r;
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return r;
  r.seconds = cpu_seconds(usage);
  r.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.over_limit = WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL);
  return r;
}

void compile_body() {
  using namespace quarlix;
  Mapping para;
  para.set("VERBOSE", false);
  heap::prepare_for_compile();
  Config::config("net.yaml", Value(std::move(para)));
  compiler::run();
}

// The floor: read, parse, walk, serialise, write.
void floor_body(const std::string& model) {
  std::ifstream in(model, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string bytes = text.str();
  GraphDef g;
  if (!g.ParseFromString(bytes)) throw std::runtime_error("not a GraphDef");
  std::size_t walked = 0;
  for (const NodeDef& n : g.node()) {
    walked += n.name().size() + n.op().size();
    for (const std::string& input : n.input()) walked += input.size();
    for (const auto& [key, value] : n.attr()) walked += key.size() + value.ByteSizeLong();
  }
  std::string out;
  if (!g.SerializeToString(&out)) throw std::runtime_error("serialising failed");
  std::ofstream("floor.pb", std::ios::binary) << out;
  std::printf("%zu nodes, %zu bytes walked\n", static_cast<std::size_t>(g.node_size()), walked);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string item; std::getline(ss, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

std::string env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

struct Row {
  std::string family;
  int64_t nodes;
  std::string dir;
  std::string model;  // path the floor reads
};

// The medians of a row that was measured.
struct Measured {
  int64_t nodes = 0;
  double compile_s = 0, floor_s = 0;
};

// Measures one row and prints it; nullopt when the compile failed or hit the
// limit. After `prev` (the family's row before), the row also gives the cost
// of each node added since: what a compile costs per node once the fixed cost
// of a process (its code paged in, its libraries bound, its files made) is
// left aside.
std::optional<Measured> measure(const Row& row, int reps, int limit, const std::optional<Measured>& prev = {}) {
  std::vector<double> compile_s, floor_s;
  double compile_peak = 0, floor_peak = 0;
  for (int i = 0; i < reps; ++i) {
    const Run f = in_child(row.dir, "floor.log", limit, [&] { floor_body(row.model); });
    const Run c = in_child(row.dir, "compile.log", limit, compile_body);
    if (!c.ok || !f.ok) {
      std::string why = "over the limit of " + std::to_string(limit) + " CPU s";
      if (!c.over_limit) {
        std::ifstream log(row.dir + (c.ok ? "/floor.log" : "/compile.log"));
        std::ostringstream text;
        text << log.rdbuf();
        why = "failed: " + text.str().substr(text.str().size() > 300 ? text.str().size() - 300 : 0);
      }
      std::printf("%-12s %8lld  %s\n", row.family.c_str(), static_cast<long long>(row.nodes), why.c_str());
      std::fflush(stdout);
      return std::nullopt;
    }
    compile_s.push_back(c.seconds);
    floor_s.push_back(f.seconds);
    compile_peak = std::max(compile_peak, c.peak_mib);
    floor_peak = std::max(floor_peak, f.peak_mib);
  }
  const double cs = median(compile_s), fs = median(floor_s);
  const double n = static_cast<double>(row.nodes);
  std::printf("%-12s %8lld %9.3f %8.3f %6.2fx %9.2f %8.2f %9.1f %8.1f %6.2fx %3d", row.family.c_str(),
              static_cast<long long>(row.nodes), cs, fs, fs > 0 ? cs / fs : 0.0, cs * 1e6 / n, fs * 1e6 / n,
              compile_peak, floor_peak, floor_peak > 0 ? compile_peak / floor_peak : 0.0, reps);
  if (prev && row.nodes > prev->nodes) {
    const double added = static_cast<double>(row.nodes - prev->nodes);
    std::printf(" %9.2f %8.2f", (cs - prev->compile_s) * 1e6 / added, (fs - prev->floor_s) * 1e6 / added);
  }
  std::printf("\n");
  std::fflush(stdout);
  return Measured{row.nodes, cs, fs};
}

std::string make_dir() {
  char tmpl[] = "/tmp/quarlix_bench_XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (!made) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return made;
}

}  // namespace

int main() {
  const std::vector<std::string> families =
      split(env("QUARLIX_BENCH_FAMILIES", "add_chain,alias_chain,wide,conv_block,real"));
  std::vector<int64_t> sizes;
  for (const std::string& s : split(env("QUARLIX_BENCH_SIZES", "1000,10000,100000,200000")))
    sizes.push_back(std::stoll(s));
  const std::string reps_text = env("QUARLIX_BENCH_REPS", "");
  const int limit = std::stoi(env("QUARLIX_BENCH_LIMIT", "300"));
  const std::string testdata = env("QUARLIX_TESTDATA_DIR", QUARLIX_BENCH_TESTDATA);
  const bool keep = !env("QUARLIX_BENCH_KEEP", "").empty();
  auto reps_for = [&](int64_t nodes) { return !reps_text.empty() ? std::stoi(reps_text) : nodes <= 10000 ? 5 : 3; };

  std::printf("CPU seconds (user + system), medians; peak resident MiB of each child\n");
  std::printf("%-12s %8s %9s %8s %7s %9s %8s %9s %8s %7s %3s %9s %8s\n", "family", "nodes", "compile", "floor", "ratio",
              "c_us/node", "f_us/node", "c_MiB", "f_MiB", "mem", "n", "c_us/add", "f_us/add");
  std::fflush(stdout);
  for (const std::string& name : families) {
    if (name == "real") {
      if (testdata.empty() || !std::filesystem::exists(testdata)) {
        std::printf("real: test data folder absent, skipped\n");
        continue;
      }
      for (const RealModel& r : kRealModels) {
        const std::string model = testdata + "/" + r.file;
        GraphDef g;
        std::ifstream in(model, std::ios::binary);
        if (!g.ParseFromIstream(&in)) continue;
        const std::string dir = make_dir();
        write_config(dir, model, r.inputs, r.output);
        measure({r.name, g.node_size(), dir, model}, reps_for(1000), limit);
        std::filesystem::remove_all(dir);
      }
      continue;
    }
    const Family* family = nullptr;
    for (const Family& f : kFamilies)
      if (name == f.name) family = &f;
    if (!family) {
      std::printf("%s: no such family\n", name.c_str());
      continue;
    }
    std::optional<Measured> prev;
    for (int64_t nodes : sizes) {
      const std::string dir = make_dir();
      // Generated in a child, so the measuring children start from a small
      // parent heap.
      const Run gen = in_child(dir, "gen.log", 600, [&] {
        const Model m = family->make(nodes);
        std::ofstream("model.pb", std::ios::binary) << m.graph.SerializeAsString();
        write_config(".", "model.pb", m.inputs, m.output);
        std::ofstream("nodes") << m.graph.node_size();
      });
      int64_t made = 0;
      std::ifstream(dir + "/nodes") >> made;
      if (gen.ok) prev = measure({name, made, dir, "model.pb"}, reps_for(nodes), limit, prev);
      const bool ok = gen.ok && prev;
      if (keep)
        std::printf("  kept in %s\n", dir.c_str());
      else
        std::filesystem::remove_all(dir);
      if (!ok) break;
    }
  }
  return 0;
}
