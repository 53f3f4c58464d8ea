// Whole compiles of generated graph families and of the real models, side by
// side with fair floors. Every run, of the compiler and of a floor, is a
// freshly started process: the compiler is the quarlix program itself
// (`quarlix compile` / `quarlix rebuild`), a floor is this program started
// again with --floor. A floor prepares the heap as the compiler does, reads
// the same binary GraphDef as the compiler reads a model (a file of 32 MiB or
// more mapped, a smaller one read once into memory of its size, given back
// once parsed), parses it on an arena of the same blocks, walks every node
// and attribute, reads every tensor byte once (summed eight bytes at a time,
// as fast as memory is read), serialises the graph again and writes it
// through a buffer, never holding it whole:
//
//   tight  the above
//   copy   the above, and every float tensor's bytes copied once into memory
//          kept to the end (the least a compile that writes the weights
//          again can hold); the second floor of the large-weight families
//   hex    the above, but the serialised bytes written as C hex text
//          ("\n\t", then "0xNN, " ten a line), each byte's text made from
//          its two nibbles
//   table  the same text, each byte's text copied from a table of cells as
//          the compiler writes C source; hex and table are the further
//          floors of the C source families (table the tighter)
//
// Before every measured run a short-lived process touches and gives back
// more memory than any run of the row took: a virtual machine whose host
// takes back the guest's free memory makes the first touch of a page that
// has been free for a while far dearer than the touch of one just given
// back, so without this a run pays for the pages the run before it did not
// use (seen here: touching 330 MiB cost 0.01-0.07 s of system time right
// after the same, 0.56 s after 20 s of rest). Each run so starts from the
// same state, whatever ran before it. The first run of a row is a warm-up,
// not counted.
//
// One table row per family and size: CPU seconds (user + system, medians of
// the runs), peak resident MiB of each (the largest of the runs), the
// ratios, and from a family's second size on the growth of the compile's
// time and memory per doubling of the size. The machine may be shared:
// judge by ratios and medians.
//
// Families sized in nodes:
//   add_chain     Placeholder [64], then Add of the running value and a [64]
//                 float constant, again and again
//   alias_chain   Placeholder, one Add, then Identity / ExpandDims / Reshape
//                 in turn (each an alias of the Add), a Relu at the end
//   wide          Placeholder [16], then independent branches Const, Mul, Relu
//   conv_block    NHWC [1,8,8,4] through Conv2D + BiasAdd + Relu + MaxPool
//                 blocks, each with its own filter and bias
//   cond_shared   conditionals in a chain, all switched by one predicate:
//                 Switch, Relu on one port, Identity on the other, Merge
//   while_body    one while loop whose body is the whole graph: Add of a
//                 [1,4] constant taken into the loop and Relu, in turn
//   matmul_small  [1,16] through MatMuls with [16,16] float weights
//   slice_concat  [4,16] through blocks of Split in two, StridedSlice of the
//                 first half, ConcatV2 of both and Relu
// Control flow families, built as TensorFlow 1 builds while loops (Enter,
// Merge, Switch on a LoopCond, Identity, NextIteration, Exit, in one frame
// per loop; ops that read only invariants under the pivot's control input)
// and tf.cond (a Switch of the predicate on itself, its ports' Identities as
// the branches' pivots, pred_id switching each value taken in, Merge), on
// x [4] and the loops' limit n [1] (see the generators for the details):
//   while_seq       while loops in sequence, 3 to 6 variables each (rotated
//                   or swapped), two ops nothing reads in each body
//   while_seq_cond  while loops in sequence, each body with a conditional on
//                   the counter
//   while_nest_cond one nest of while loops, each body with a conditional on
//                   a value of the body: a loop per 2,000 nodes, so the depth
//                   doubles with the size (6 deep at 12,000 nodes, 50 at
//                   100,000, 200 at 400,000)
//   invariant_chain one loop whose body holds chains of 8 ops that read only
//                   invariants, each chain's first op under the pivot
//   many_vars       one loop of thousands of variables, rotated each pass
//   unread_chain    one loop whose body holds chains of ops nothing reads,
//                   beside and in the branches of conditionals
//   cond_nest       one nest of conditionals: one per 200 nodes (60 deep at
//                   12,000 nodes, 500 at 100,000, 2,000 at 400,000)
//   cond_seq        conditionals in sequence, each with its pivots
//   cond_side       conditionals side by side, each of x, their results summed
//   control_fanout  a chain of ops outside all control flow, each with a
//                   control input from one op
//   while_seq_swap_rotate  while loops in sequence as tf.while_loop writes
//                   `i < 10` and `i + 1` (an int32 counter, its limit a
//                   constant under its Merge, its step one under the
//                   pivot), 3 to 6 variables each, every body swapping two
//                   values and rotating the others, two ops nothing reads
//   many_vars_ops   one loop of such a counter and thousands of variables
//                   rotated each pass, each value through an op on its way
//                   round
//   invariant_long  one loop whose body holds chains of 100 ops that read
//                   only an invariant, each chain's first op under the pivot
//   These run at 12,500, 25,000 and 50,000 nodes unless QUARLIX_BENCH_SIZES
//   (or QUARLIX_BENCH_QUICK) gives sizes; the whole range is e.g.
//   QUARLIX_BENCH_SIZES=12500,25000,50000,100000,200000,400000.
// Control flow families sized by the depth of a nest (the size column is the
// depth, the node count ends the row):
//   while_nest_depth  a nest of while loops with small bodies, a conditional
//                   on a value of the body in each, about 31 nodes a level;
//                   25, 50, 100 and 200 deep
//   cond_nest_depth a nest of conditionals with branches of two ops, 11
//                   nodes a level; 250, 500, 1,000 and 2,000 deep
// Families sized in MB of float weights (the size column is MB):
//   conv_w_<out>  NHWC [1,4,4,256] through Conv2D layers of [3,3,256,256]
//                 filters (2.36 MB each)
//   mm_w_<out>    [1,1024] through MatMul layers of [1024,1024] weights
//                 (4.19 MB each)
//   where <out> is raw, zrk (ZRK: true), compress (COMPRESS: true, 8 bits)
//   or c (OUTPUT_TYPE: c_code, with the hex and table floors as well)
//   rebuild_quant `quarlix rebuild` of the mm_w model's weights in quant mode
// And
//   real          each real model of the test data folder that compiles
//
// Selection (environment):
//   QUARLIX_BENCH_FAMILIES  comma list (default: all)
//   QUARLIX_BENCH_SIZES     node counts (default 10000,100000,200000; for
//                           the control flow families 12500,25000,50000)
//   QUARLIX_BENCH_DEPTHS    depths of the _depth families (default: each
//                           family's own)
//   QUARLIX_BENCH_MB        weight sizes in MB (default 25,50,100)
//   QUARLIX_BENCH_QUICK     when set: sizes 1000,10000 and 8,16 MB, a
//                           family's two smallest depths, one run per row
//                           (a quick look, not a measurement)
//   QUARLIX_BENCH_REPS      runs per row (default 5 below 10,000 nodes, else 3)
//   QUARLIX_BENCH_LIMIT     CPU seconds one run may take (default 300); a
//                           family stops growing once a run hits it
//   QUARLIX_BENCH_QUARLIX   the quarlix program (default: ../../bin/quarlix
//                           beside this program)
//   QUARLIX_TESTDATA_DIR    the real models' folder (default: the build's)
//   QUARLIX_BENCH_KEEP      when set, the generated models and their
//                           configurations are kept (for profiling) and
//                           their folders printed
// `bench_pipeline --make FAMILY SIZE` writes one family's model and
// configuration into the working folder and does nothing else.
// bench/instructions counts the instructions of compiles and floors.
// Generated models go to a new private folder (mkdtemp) under $TMPDIR or
// /tmp, removed after each row.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <linux/limits.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "graphs.h"
#include "quarlix/core/heap.h"
#include "tensorflow/core/framework/graph.pb.h"

#ifndef QUARLIX_BENCH_TESTDATA
#define QUARLIX_BENCH_TESTDATA ""
#endif

namespace {

using namespace bench;
using tensorflow::GraphDef;
using tensorflow::NodeDef;

enum class Kind { Compile, Rebuild };

// What a family's size counts: nodes, MB of float weights, or the depth of a
// nest (its rows show the depth, and the node count at the end).
enum class Unit { Nodes, MB, Depth };

struct Family {
  const char* name;
  Model (*make)(int64_t);
  Unit unit;
  const char* settings;    // configuration lines beyond the common ones
  const char* floors;      // the further floors, a comma list ("" for none)
  Kind kind = Kind::Compile;
  const char* sizes = nullptr;  // its own default sizes (QUARLIX_BENCH_SIZES, or
                                // QUARLIX_BENCH_DEPTHS for a depth, overrides)
};

// The control flow families' default sizes: smaller than the others', so
// that a default run stays short (the whole range: QUARLIX_BENCH_SIZES).
constexpr const char* kFlowSizes = "12500,25000,50000";
constexpr const char* kLoopDepths = "25,50,100,200";
constexpr const char* kCondDepths = "250,500,1000,2000";

const Family kFamilies[] = {
    {"add_chain", add_chain, Unit::Nodes, "", ""},
    {"alias_chain", alias_chain, Unit::Nodes, "", ""},
    {"wide", wide, Unit::Nodes, "", ""},
    {"conv_block", conv_block, Unit::Nodes, "", ""},
    {"cond_shared", cond_shared, Unit::Nodes, "", ""},
    {"while_body", while_body, Unit::Nodes, "", ""},
    {"matmul_small", matmul_small, Unit::Nodes, "", ""},
    {"slice_concat", slice_concat, Unit::Nodes, "", ""},
    {"while_seq", while_seq, Unit::Nodes, "", "", Kind::Compile, kFlowSizes},
    {"while_seq_cond", while_seq_cond, Unit::Nodes, "", "", Kind::Compile, kFlowSizes},
    {"while_nest_cond", while_nest_cond, Unit::Nodes, "", "", Kind::Compile, kFlowSizes},
    {"invariant_chain", invariant_chain, Unit::Nodes, "", "", Kind::Compile, kFlowSizes},
    {"many_vars", many_vars, Unit::Nodes, "", "", Kind::Compile, kFlowSizes},
    {"unread_chain", unread_chain, Unit::Nodes, "", "", Kind::Compile, kFlowSizes},
    {"cond_nest", cond_nest, Unit::Nodes, "", "", Kind::Compile, kFlowSizes},
    {"cond_seq", cond_seq, Unit::Nodes, "", "", Kind::Compile, kFlowSizes},
    {"cond_side", cond_side, Unit::Nodes, "", "", Kind::Compile, kFlowSizes},
    {"control_fanout", control_fanout, Unit::Nodes, "", "", Kind::Compile, kFlowSizes},
    {"while_seq_swap_rotate", while_seq_swap_rotate, Unit::Nodes, "", "", Kind::Compile, kFlowSizes},
    {"many_vars_ops", many_vars_ops, Unit::Nodes, "", "", Kind::Compile, kFlowSizes},
    {"invariant_long", invariant_long, Unit::Nodes, "", "", Kind::Compile, kFlowSizes},
    {"while_nest_depth", while_nest_depth, Unit::Depth, "", "", Kind::Compile, kLoopDepths},
    {"cond_nest_depth", cond_nest_depth, Unit::Depth, "", "", Kind::Compile, kCondDepths},
    {"conv_w_raw", conv_weights, Unit::MB, "", "copy"},
    {"conv_w_zrk", conv_weights, Unit::MB, "ZRK: true\n", "copy"},
    {"conv_w_compress", conv_weights, Unit::MB, "COMPRESS: true\nCOMPRESS_QUANT_BITS: 8\n", "copy"},
    {"conv_w_c", conv_weights, Unit::MB, "OUTPUT_TYPE: c_code\n", "hex,table"},
    {"mm_w_raw", matmul_weights, Unit::MB, "", "copy"},
    {"mm_w_zrk", matmul_weights, Unit::MB, "ZRK: true\n", "copy"},
    {"mm_w_compress", matmul_weights, Unit::MB, "COMPRESS: true\nCOMPRESS_QUANT_BITS: 8\n", "copy"},
    {"mm_w_c", matmul_weights, Unit::MB, "OUTPUT_TYPE: c_code\n", "hex,table"},
    {"rebuild_quant", matmul_weights, Unit::MB, "", "copy", Kind::Rebuild},
};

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

// The configuration: the common settings, then `settings` (which may set
// COMPRESS itself).
void write_config(const std::string& dir, const std::string& model, const std::string& inputs,
                  const std::string& output, const std::string& settings = "") {
  const bool compress_set = settings.find("COMPRESS:") != std::string::npos;
  std::ofstream(dir + "/net.yaml") << "NPU_UNIT: NPU32\nSECURE: false\n"
                                   << (compress_set ? "" : "COMPRESS: false\n") << "PB_FILE: " << model
                                   << "\nINPUT_OPS: " << inputs << "\nOUTPUT_OPS: [\"" << output
                                   << "\"]\nOUTPUT_FILE: out.bin\n"
                                   << settings;
}

// The rebuild's settings: every weight constant of `g`, quantised.
void write_rebuild_settings(const std::string& dir, const GraphDef& g) {
  std::ofstream out(dir + "/rebuild.yaml");
  out << "graph_file: model.pb\nexpected_ops_name:\n";
  for (const NodeDef& n : g.node())
    if (n.op() == "Const") out << "  " << n.name() << ": " << n.name() << "\n";
  out << "mode: quant\nmode_bits: 6\nnpu_unit: [16, 16]\ncompress_type: LINEAR\nquant_block_size: -1\n"
         "output_data_type: float32\noutput_ckpt: ckpt/weights.ckpt\n";
}

// ---------------------------------------------------------------- floors

// The model's bytes, read as the compiler reads a model: a file of 32 MiB or
// more mapped read-only (its bytes neither copied nor given fresh memory), a
// smaller one read once into memory of its size that is not cleared first.
// Held, as there, only until the graph is parsed.
class ModelFile {
 public:
  explicit ModelFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    constexpr off_t kMapFrom = off_t{32} << 20;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      size_ = static_cast<std::size_t>(st.st_size);
      if (st.st_size >= kMapFrom) {
        void* m = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (m != MAP_FAILED) map_ = m;
      } else {
        read_ = std::make_unique_for_overwrite<char[]>(size_);
        std::size_t got = 0;
        for (ssize_t n = 1; got < size_ && n > 0; got += n > 0 ? static_cast<std::size_t>(n) : 0)
          n = read(fd, read_.get() + got, size_ - got);
        if (got != size_) read_.reset();
      }
    }
    close(fd);
  }
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;
  ~ModelFile() {
    if (map_ != nullptr) munmap(map_, size_);
  }
  const char* data() const { return map_ != nullptr ? static_cast<const char*>(map_) : read_.get(); }
  std::size_t size() const { return data() != nullptr ? size_ : 0; }

 private:
  void* map_ = nullptr;
  std::unique_ptr<char[]> read_;
  std::size_t size_ = 0;
};

// Every byte of `bytes` read once, as fast as the machine reads memory:
// eight bytes at a time into sums the compiler vectorises, the last few
// bytes one by one.
uint64_t sum_bytes(const std::string& bytes) {
  const char* const p = bytes.data();
  const std::size_t n = bytes.size();
  uint64_t sum = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    sum += word;
  }
  for (; i < n; ++i) sum += static_cast<unsigned char>(p[i]);
  return sum;
}

constexpr char kHex[] = "0123456789abcdef";

// Each byte's C text "0xNN, " in a cell of eight characters.
struct HexCells {
  char cell[256][8];
  constexpr HexCells() : cell() {
    for (int b = 0; b < 256; ++b) {
      const char text[8] = {'0', 'x', kHex[b >> 4], kHex[b & 0xF], ',', ' ', ' ', ' '};
      for (int k = 0; k < 8; ++k) cell[b][k] = text[k];
    }
  }
};
constexpr HexCells kCells;

// Where a floor writes the serialised graph: to `fd` as it is, or as a C byte
// array's text ("\n\t", then "0xNN, " for each of ten bytes a line) made
// through a buffer, either from each byte's two nibbles (hex) or by copying
// each byte's text from a table of eight-character cells of which six are
// kept (table, as the compiler writes C source).
class FloorOut : public google::protobuf::io::CopyingOutputStream {
 public:
  FloorOut(int fd, const std::string& kind) : fd_(fd), hex_(kind == "hex"), table_(kind == "table") {
    if (hex_ || table_) text_.resize(kText + 2 + kPerLine * 6 + 2);
  }
  bool Write(const void* buffer, int size) override {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    const auto n = static_cast<std::size_t>(size);
    if (!hex_ && !table_) return put(reinterpret_cast<const char*>(bytes), n);
    // A line, or what of it these bytes hold, at a time.
    for (std::size_t i = 0; i < n;) {
      if (used_ > kText && !flush()) return false;
      char* p = text_.data() + used_;
      if (column_ == 0) {
        *p++ = '\n';
        *p++ = '\t';
      }
      const std::size_t k = std::min(kPerLine - column_, n - i);
      if (table_) {
        for (std::size_t j = 0; j < k; ++j, p += 6) std::memcpy(p, kCells.cell[bytes[i + j]], 8);
      } else {
        for (std::size_t j = 0; j < k; ++j, p += 6) {
          const unsigned char b = bytes[i + j];
          p[0] = '0';
          p[1] = 'x';
          p[2] = kHex[b >> 4];
          p[3] = kHex[b & 0xF];
          p[4] = ',';
          p[5] = ' ';
        }
      }
      i += k;
      column_ = (column_ + k) % kPerLine;
      used_ = static_cast<std::size_t>(p - text_.data());
    }
    return true;
  }
  bool flush() {
    const bool ok = put(text_.data(), used_);
    used_ = 0;
    return ok;
  }

 private:
  static constexpr std::size_t kText = 1 << 18, kPerLine = 10;

  bool put(const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  int fd_;
  bool hex_, table_;
  std::vector<char> text_;
  std::size_t used_ = 0;
  std::size_t column_ = 0;  // bytes on the current line
};

// The floor of one kind (see the top of the file), run in this process.
int floor_main(const std::string& kind, const std::string& model) {
  quarlix::heap::prepare_for_compile();
  google::protobuf::ArenaOptions options;
  options.start_block_size = 64 << 10;
  options.max_block_size = 64 << 10;
  google::protobuf::Arena arena(options);
  auto* g = google::protobuf::Arena::CreateMessage<GraphDef>(&arena);
  {
    const ModelFile bytes(model);
    if (bytes.data() == nullptr || !g->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      std::printf("not a GraphDef\n");
      return 1;
    }
  }
  std::size_t walked = 0;
  uint64_t sum = 0;
  std::vector<std::unique_ptr<char[]>> kept;  // the copy floor's weights
  for (const NodeDef& n : g->node()) {
    walked += n.name().size() + n.op().size();
    for (const std::string& input : n.input()) walked += input.size();
    for (const auto& [key, value] : n.attr()) {
      walked += key.size() + value.ByteSizeLong();
      if (!value.has_tensor()) continue;
      const std::string& content = value.tensor().tensor_content();
      sum += sum_bytes(content);
      walked += content.size();
      if (kind == "copy" && value.tensor().dtype() == tensorflow::DT_FLOAT) {
        kept.push_back(std::make_unique_for_overwrite<char[]>(content.size()));
        std::memcpy(kept.back().get(), content.data(), content.size());
      }
    }
  }
  // Serialised straight into the file through a buffer, never whole in memory.
  const int fd = open("floor.out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  FloorOut file(fd, kind);
  bool ok;
  {
    google::protobuf::io::CopyingOutputStreamAdaptor out(&file, 1 << 18);
    ok = g->SerializeToZeroCopyStream(&out) && out.Flush();
  }
  ok = file.flush() && ok;
  if (close(fd) != 0 || !ok) return 1;
  std::printf("%d nodes, %zu bytes walked, sum %llu, %zu tensors kept\n", g->node_size(), walked,
              static_cast<unsigned long long>(sum), kept.size());
  return 0;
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

std::string g_self;     // this program
std::string g_quarlix;  // the quarlix program

// Starts `argv` as a new process in `dir`, its output into dir/<log>; the
// process may use `limit` CPU seconds.
Run start(const std::string& dir, const char* log, int limit, const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit cpu{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit) + 5};
    setrlimit(RLIMIT_CPU, &cpu);
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int fd = open(log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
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

// Touches `mib` MiB (in huge pages where the kernel gives them, as the
// compiler's heap does) in a child process that then ends, giving them back.
void touch_and_give_back(double mib) {
  const std::size_t bytes = static_cast<std::size_t>(mib * 1024 * 1024);
  if (bytes == 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) _exit(1);
    madvise(m, bytes, MADV_HUGEPAGE);
    for (std::size_t at = 0; at < bytes; at += 4096) static_cast<volatile char*>(m)[at] = 1;
    _exit(0);
  }
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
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
  int64_t size;  // nodes, MB of weights, or a nest's depth
  std::string dir;
  std::string model;   // path the floors read
  Kind kind = Kind::Compile;
  std::string floors;  // the further floors, a comma list ("" for none)
  std::string note = "";  // printed at the end of the row
};

// The medians of a row that was measured.
struct Measured {
  int64_t size = 0;
  double compile_s = 0, compile_mib = 0;
};

std::string tail_of(const std::string& path) {
  std::ifstream log(path);
  std::ostringstream text;
  text << log.rdbuf();
  const std::string t = text.str();
  return t.substr(t.size() > 300 ? t.size() - 300 : 0);
}

// Measures one row and prints it; nullopt when a run failed or hit the limit.
std::optional<Measured> measure(const Row& row, int reps, int limit, const std::optional<Measured>& prev = {}) {
  struct Series {
    std::vector<double> s;
    double peak = 0;
  } compile, floor;
  const std::vector<std::string> further = split(row.floors);
  std::vector<Series> more(further.size());
  const std::vector<std::string> compile_argv =
      row.kind == Kind::Rebuild ? std::vector<std::string>{g_quarlix, "rebuild", "rebuild.yaml"}
                                : std::vector<std::string>{g_quarlix, "compile", "net.yaml"};
  // The most any run of the row took so far, and a margin: what the process
  // before each run touches (see the top of this file).
  double most_mib = 0;
  auto warm = [&] { touch_and_give_back(most_mib * 1.25 + 64); };
  for (int i = -1; i < reps; ++i) {
    struct Job {
      Series* series;
      std::string log;
      std::vector<std::string> argv;
    };
    std::vector<Job> jobs = {{&floor, "floor.log", {g_self, "--floor", "tight", row.model}},
                             {&compile, "compile.log", compile_argv}};
    for (std::size_t k = 0; k < further.size(); ++k)
      jobs.push_back({&more[k], further[k] + ".log", {g_self, "--floor", further[k], row.model}});
    for (const Job& job : jobs) {
      warm();
      const Run r = start(row.dir, job.log.c_str(), limit, job.argv);
      if (!r.ok) {
        const std::string why = r.over_limit ? "over the limit of " + std::to_string(limit) + " CPU s"
                                             : job.log + ": " + tail_of(row.dir + "/" + job.log);
        std::printf("%-21s %8lld  failed: %s\n", row.family.c_str(), static_cast<long long>(row.size), why.c_str());
        std::fflush(stdout);
        return std::nullopt;
      }
      most_mib = std::max(most_mib, r.peak_mib);
      if (i < 0) continue;  // the warm-up run
      job.series->s.push_back(r.seconds);
      job.series->peak = std::max(job.series->peak, r.peak_mib);
    }
  }
  const double cs = median(compile.s), fs = median(floor.s);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("%-21s %8lld %9.3f %8.3f %6.2fx %8.1f %8.1f %6.2fx", row.family.c_str(),
              static_cast<long long>(row.size), cs, fs, ratio(cs, fs), compile.peak, floor.peak,
              ratio(compile.peak, floor.peak));
  if (prev && row.size > prev->size) {
    // Growth per doubling: the factor that, once per doubling, gives the
    // growth seen between the two sizes.
    const double doublings = std::log2(static_cast<double>(row.size) / static_cast<double>(prev->size));
    std::printf(" %6.2fx %6.2fx", std::pow(ratio(cs, prev->compile_s), 1 / doublings),
                std::pow(ratio(compile.peak, prev->compile_mib), 1 / doublings));
  } else {
    std::printf(" %7s %7s", "-", "-");
  }
  std::printf(" %2d", reps);
  for (std::size_t k = 0; k < further.size(); ++k) {
    const double f = median(more[k].s);
    std::printf("  %s floor %.3f s %.1f MiB: %.2fx %.2fx", further[k].c_str(), f, more[k].peak, ratio(cs, f),
                ratio(compile.peak, more[k].peak));
  }
  std::printf("%s\n", row.note.c_str());
  std::fflush(stdout);
  return Measured{row.size, cs, compile.peak};
}

std::string make_dir() {
  const std::string base = env("TMPDIR", "/tmp") + "/quarlix_bench_XXXXXX";
  std::vector<char> tmpl(base.begin(), base.end());
  tmpl.push_back('\0');
  const char* made = mkdtemp(tmpl.data());
  if (!made) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return made;
}

std::string self_path() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    std::perror("/proc/self/exe");
    std::exit(1);
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

// Writes the family's model of `size` into the working folder: model.pb,
// net.yaml (and rebuild.yaml for a rebuild family), and its node count.
int make_model(const Family& family, int64_t size) {
  const Model m = family.make(size);
  std::ofstream("model.pb", std::ios::binary) << m.graph.SerializeAsString();
  write_config(".", "model.pb", m.inputs, m.output, family.settings);
  if (family.kind == Kind::Rebuild) write_rebuild_settings(".", m.graph);
  std::ofstream("nodes") << m.graph.node_size();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--floor") return floor_main(argv[2], argv[3]);
  // --make FAMILY SIZE: the family's model and configuration into the working
  // folder, as the bench compiles them (for comparing outputs, profiling).
  if (argc == 4 && std::string(argv[1]) == "--make") {
    for (const Family& f : kFamilies)
      if (argv[2] == std::string(f.name)) return make_model(f, std::stoll(argv[3]));
    std::printf("%s: no such family\n", argv[2]);
    return 2;
  }
  g_self = self_path();
  const std::string here = g_self.substr(0, g_self.rfind('/'));
  g_quarlix = env("QUARLIX_BENCH_QUARLIX", here + "/../../bin/quarlix");
  if (access(g_quarlix.c_str(), X_OK) != 0) {
    std::printf("no quarlix program at %s (build the quarlix target, or give QUARLIX_BENCH_QUARLIX)\n",
                g_quarlix.c_str());
    return 1;
  }
  const bool quick = !env("QUARLIX_BENCH_QUICK", "").empty();
  std::string all;
  for (const Family& f : kFamilies) all += std::string(f.name) + ",";
  const std::vector<std::string> families = split(env("QUARLIX_BENCH_FAMILIES", all + "real"));
  std::vector<int64_t> sizes, mbs;
  const bool sizes_given = quick || !env("QUARLIX_BENCH_SIZES", "").empty();
  const std::string depths = env("QUARLIX_BENCH_DEPTHS", "");
  auto sizes_of = [](const std::string& text) {
    std::vector<int64_t> out;
    for (const std::string& s : split(text)) out.push_back(std::stoll(s));
    return out;
  };
  sizes = sizes_of(env("QUARLIX_BENCH_SIZES", quick ? "1000,10000" : "10000,100000,200000"));
  for (const std::string& s : split(env("QUARLIX_BENCH_MB", quick ? "8,16" : "25,50,100")))
    mbs.push_back(std::stoll(s));
  const std::string reps_text = env("QUARLIX_BENCH_REPS", quick ? "1" : "");
  const int limit = std::stoi(env("QUARLIX_BENCH_LIMIT", "300"));
  const std::string testdata = env("QUARLIX_TESTDATA_DIR", QUARLIX_BENCH_TESTDATA);
  const bool keep = !env("QUARLIX_BENCH_KEEP", "").empty();
  auto reps_for = [&](int64_t nodes) { return !reps_text.empty() ? std::stoi(reps_text) : nodes < 10000 ? 5 : 3; };

  std::printf("CPU seconds (user + system), medians; peak resident MiB, largest of the runs; each run a fresh "
              "process\nsize: nodes, MB of weights for the _w_ and rebuild families, the depth for the _depth "
              "families; growth: per doubling of the size\n");
  std::printf("%-21s %8s %9s %8s %7s %8s %8s %7s %7s %7s %2s\n", "family", "size", "compile", "floor", "ratio",
              "c_MiB", "f_MiB", "mem", "t_grow", "m_grow", "n");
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
        measure({r.name, g.node_size(), dir, model, Kind::Compile, ""}, reps_for(1000), limit);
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
    std::vector<int64_t> own = family->sizes && !sizes_given ? sizes_of(family->sizes) : sizes;
    if (family->unit == Unit::MB) own = mbs;
    if (family->unit == Unit::Depth) {
      own = sizes_of(depths.empty() ? family->sizes : depths);
      if (quick && depths.empty()) own.resize(2);
    }
    for (int64_t size : own) {
      const std::string dir = make_dir();
      // Generated in a child, so the measuring processes start from a small
      // parent heap.
      const pid_t pid = fork();
      if (pid == 0) _exit(chdir(dir.c_str()) == 0 ? make_model(*family, size) : 1);
      int status = 1;
      const bool made = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      int64_t nodes = 10000;  // for the repetitions of a weight family
      if (family->unit != Unit::MB) std::ifstream(dir + "/nodes") >> nodes;
      const bool deep = family->unit == Unit::Depth;
      if (made)
        prev = measure({name, deep ? size : family->unit == Unit::MB ? size : nodes, dir, "model.pb", family->kind,
                        family->floors, deep ? "  (" + std::to_string(nodes) + " nodes)" : ""},
                       reps_for(nodes), limit, prev);
      const bool ok = made && prev;
      if (keep)
        std::printf("  kept in %s\n", dir.c_str());
      else
        std::filesystem::remove_all(dir);
      if (!ok) break;
    }
  }
  return 0;
}
