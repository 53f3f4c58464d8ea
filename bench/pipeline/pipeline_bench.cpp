// Whole compiles of generated graphs of 1,000, 10,000 and 100,000 nodes:
// model inputs, constants, reshapes and identities (plus one transpose per
// input as its output), from the node list to the written container.
//
// One model is compiled per process (the program order, the address map and
// the command library's session are process-wide), so every iteration forks
// a child that loads the configuration and compiles. Reported per size:
// the compile time (process_ops through the written container, measured in
// the child), the child's peak resident memory, and the time per node.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "quarlix/config/config.h"
#include "quarlix/driver/session.h"
#include "quarlix/pack/pack.h"
#include "quarlix/pipeline/ops_manager.h"
#include "tensorflow/core/framework/graph.pb.h"

namespace {

void add_int_const(tensorflow::GraphDef& g, const std::string& name, const std::vector<int>& values) {
  auto* n = g.add_node();
  n->set_name(name);
  n->set_op("Const");
  (*n->mutable_attr())["dtype"].set_type(tensorflow::DT_INT32);
  auto* t = (*n->mutable_attr())["value"].mutable_tensor();
  t->set_dtype(tensorflow::DT_INT32);
  t->mutable_tensor_shape()->add_dim()->set_size(static_cast<int64_t>(values.size()));
  for (int v : values) t->add_int_val(v);
}

void add_op(tensorflow::GraphDef& g, const std::string& name, const std::string& op,
            const std::vector<std::string>& inputs) {
  auto* n = g.add_node();
  n->set_name(name);
  n->set_op(op);
  for (const auto& in : inputs) n->add_input(in);
  (*n->mutable_attr())["T"].set_type(tensorflow::DT_FLOAT);
}

// About `nodes` nodes: one input per 1,000 nodes; under each input, chains
// of 8 blocks (a shape constant, a Reshape, an Identity) hanging off the
// input; one Transpose output per input. Writes model.pb and net.yaml.
void write_model(const std::string& dir, int64_t nodes) {
  tensorflow::GraphDef g;
  const int64_t inputs = std::max<int64_t>(1, nodes / 1000);
  const int64_t per_input = nodes / inputs;
  std::string input_ops, output_ops;
  for (int64_t i = 0; i < inputs; ++i) {
    const std::string x = "x" + std::to_string(i);
    auto* p = g.add_node();
    p->set_name(x);
    p->set_op("Placeholder");
    (*p->mutable_attr())["dtype"].set_type(tensorflow::DT_FLOAT);
    add_int_const(g, x + "/perm", {1, 0});
    add_op(g, x + "/t", "Transpose", {x, x + "/perm"});
    input_ops += (i ? ", " : "") + x + ": [4, 8]";
    output_ops += (i ? ", " : "") + x + "/t";
    int64_t made = 3;
    for (int64_t chain = 0; made + 3 <= per_input; ++chain) {
      std::string prev = x;
      for (int block = 0; block < 8 && made + 3 <= per_input; ++block, made += 3) {
        const std::string b = x + "/c" + std::to_string(chain) + "/b" + std::to_string(block);
        add_int_const(g, b + "/shape", block % 2 ? std::vector<int>{4, 8} : std::vector<int>{32});
        add_op(g, b + "/reshape", "Reshape", {prev, b + "/shape"});
        add_op(g, b + "/identity", "Identity", {b + "/reshape"});
        prev = b + "/identity";
      }
    }
  }
  std::ofstream(dir + "/model.pb", std::ios::binary) << g.SerializeAsString();
  std::ofstream(dir + "/net.yaml") << "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\n"
                                   << "INPUT_OPS: {" << input_ops << "}\nOUTPUT_OPS: [" << output_ops << "]\n"
                                   << "OUTPUT_FILE: " << dir << "/out.bin\n";
}

// In the child: loads the configuration and compiles; writes the compile's
// seconds to `fd`.
[[noreturn]] void child_compile(const std::string& dir, int fd) {
  using namespace quarlix;
  int status = 1;
  try {
    Mapping para;
    para.set("VERBOSE", false);
    Config::config(dir + "/net.yaml", Value(std::move(para)));
    session::load();
    const auto t0 = std::chrono::steady_clock::now();
    OpsManager manager;
    manager.process_ops(Config::GRAPH_DEF->node(), Config::INPUT_OPS, Config::OUTPUT_OPS, Config::INPUT_DATA);
    Parcel parcel = manager.pack_into_parcel();
    std::fflush(stdout);
    const int saved = dup(1);
    std::freopen("/dev/null", "w", stdout);  // the memory report
    PackFactory::get_packager("raw")->package(parcel);
    std::fflush(stdout);
    dup2(saved, 1);
    manager.close();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (write(fd, &seconds, sizeof seconds) == static_cast<ssize_t>(sizeof seconds)) status = 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "compile failed: %s\n", e.what());
  }
  _exit(status);
}

void BM_CompileGraph(benchmark::State& state) {
  const int64_t nodes = state.range(0);
  char tmpl[] = "/tmp/quarlix_bench_XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (made == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string dir = made;
  // Generated in a child of its own, so that the compiling children do not
  // start from a parent heap full of freed model memory (copy-on-write
  // faults would be charged to the compile).
  if (const pid_t gen = fork(); gen == 0) {
    write_model(dir, nodes);
    _exit(0);
  } else {
    int status = 0;
    waitpid(gen, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("generating the model failed");
      return;
    }
  }
  double peak_mib = 0, last_seconds = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      child_compile(dir, fds[1]);
    }
    close(fds[1]);
    double seconds = -1;
    const bool got = read(fds[0], &seconds, sizeof seconds) == static_cast<ssize_t>(sizeof seconds);
    close(fds[0]);
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the compile failed");
      break;
    }
    state.SetIterationTime(seconds);
    last_seconds = seconds;
    peak_mib = std::max(peak_mib, static_cast<double>(usage.ru_maxrss) / 1024.0);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["peak_MiB"] = peak_mib;
  state.counters["us_per_node"] = last_seconds * 1e6 / static_cast<double>(nodes);
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_CompileGraph)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
