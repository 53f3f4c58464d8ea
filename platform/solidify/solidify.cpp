#include "solidify/solidify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>

#include "quarlix/core/cleanup.h"
#include "quarlix/core/file_read.h"
#include "quarlix/core/file_unchanged.h"
#include "quarlix/tfcompat/checkpoint.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "tensorflow/core/protobuf/meta_graph.pb.h"

namespace solidify {
namespace {

namespace tf = tensorflow;
using quarlix::tfcompat::CheckpointReader;

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The graph file's bytes. A device, a FIFO or a directory is refused before
// it is read, and so is a file of more than 2 GiB, which no format of a graph
// can hold. A file written over while it is read is refused: what was read
// may be parts of two graphs.
std::string read_graph_bytes(const std::string& path) {
  std::string out;
  bool changed = false;
  const quarlix::files::ReadResult read = quarlix::files::read_unchanged_file(path, out, &changed);
  switch (read.status) {
    case quarlix::files::ReadStatus::Ok:
      if (changed) throw FreezeError("[ERROR] can't read graph file " + path + ": it changed while it was read");
      return out;
    case quarlix::files::ReadStatus::CantOpen:
      throw FreezeError("[ERROR] can't open graph file " + path + ": " + read.reason());
    case quarlix::files::ReadStatus::NotRegular:
      throw FreezeError("[ERROR] graph file " + path + " is not a file");
    case quarlix::files::ReadStatus::TooLarge:
      throw FreezeError("[ERROR] graph file " + path + " is " + read.reason());
    case quarlix::files::ReadStatus::ReadFailed:
      break;
  }
  throw FreezeError("[ERROR] can't read graph file " + path + ": " + read.reason());
}

// Every node named and typed: what a GraphDef parsed from the right bytes has.
bool plausible(const tf::GraphDef& g) {
  for (const auto& n : g.node()) {
    if (n.name().empty() || n.op().empty()) return false;
  }
  return true;
}

// Parse errors of a format tried and given up are no news.
class SilentErrors : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int, google::protobuf::io::ColumnNumber, const std::string&) override {}
};

// Reads the graph as TensorFlow users have it: a MetaGraphDef (".meta", as
// the saver writes beside a checkpoint), a binary GraphDef or a text one.
tf::GraphDef load_graph(const std::string& path) {
  const std::string bytes = read_graph_bytes(path);
  SilentErrors silent;
  google::protobuf::TextFormat::Parser quiet;
  quiet.RecordErrorsTo(&silent);
  tf::MetaGraphDef meta;
  if (ends_with(path, ".meta")) {
    if (meta.ParseFromString(bytes)) return meta.graph_def();
    meta.Clear();
    if (quiet.ParseFromString(bytes, &meta)) return meta.graph_def();
  }
  tf::GraphDef graph;
  if (graph.ParseFromString(bytes) && plausible(graph)) return graph;
  meta.Clear();
  if (meta.ParseFromString(bytes) && meta.graph_def().node_size() > 0 &&
      plausible(meta.graph_def())) {
    return meta.graph_def();
  }
  graph.Clear();
  if (quiet.ParseFromString(bytes, &graph)) return graph;
  meta.Clear();
  if (quiet.ParseFromString(bytes, &meta)) return meta.graph_def();
  throw FreezeError("[ERROR] graph file " + path + " is neither a GraphDef nor a MetaGraphDef");
}

// "^name" and "name:port" -> "name"
std::string node_of(const std::string& input) {
  std::string s = input;
  if (!s.empty() && s.front() == '^') s.erase(0, 1);
  auto colon = s.rfind(':');
  if (colon != std::string::npos) s.erase(colon);
  return s;
}

std::vector<std::string> split_names(const std::string& joined) {
  std::vector<std::string> names;
  size_t start = 0;
  for (;;) {
    size_t comma = joined.find(',', start);
    names.push_back(joined.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

bool is_variable(const tf::NodeDef& n) {
  return n.op() == "VariableV2" || n.op() == "Variable" || n.op() == "VarHandleOp";
}

const tf::AttrValue* find_attr(const tf::NodeDef& n, const std::string& key) {
  auto it = n.attr().find(key);
  return it == n.attr().end() ? nullptr : &it->second;
}

// Element types whose tensors of more than one element TensorFlow stores as
// packed bytes (tensor_content) when it makes a constant from an array.
bool packs_content(tf::DataType t) {
  switch (t) {
    case tf::DT_FLOAT:
    case tf::DT_DOUBLE:
    case tf::DT_INT32:
    case tf::DT_UINT8:
    case tf::DT_INT16:
    case tf::DT_INT8:
    case tf::DT_INT64:
    case tf::DT_QINT8:
    case tf::DT_QUINT8:
    case tf::DT_QINT16:
    case tf::DT_QUINT16:
    case tf::DT_QINT32:
    case tf::DT_UINT32:
    case tf::DT_UINT64:
      return true;
    default:
      return false;
  }
}

template <typename T>
T element(const std::string& bytes, size_t i) {
  T v;
  std::memcpy(&v, bytes.data() + i * sizeof(T), sizeof(T));
  return v;
}

// The constant TensorFlow makes from a variable's value: packed bytes for
// numeric tensors of more than one element, the typed value list otherwise.
tf::TensorProto make_tensor(const CheckpointReader& ckpt, const std::string& key,
                            tf::DataType dtype, const std::vector<int64_t>& shape) {
  tf::TensorProto t;
  t.set_dtype(dtype);
  auto* shape_proto = t.mutable_tensor_shape();
  for (int64_t d : shape) shape_proto->add_dim()->set_size(d);
  if (dtype == tf::DT_STRING) {
    for (auto& s : ckpt.read_strings(key)) t.add_string_val(std::move(s));
    return t;
  }
  std::string bytes = ckpt.read(key);
  const size_t n = static_cast<size_t>(quarlix::tfcompat::num_elements(shape));
  if (packs_content(dtype) && n > 1) {
    t.set_tensor_content(std::move(bytes));  // the bytes as read, not a copy
    return t;
  }
  for (size_t i = 0; i < n; ++i) {
    switch (dtype) {
      case tf::DT_FLOAT: t.add_float_val(element<float>(bytes, i)); break;
      case tf::DT_DOUBLE: t.add_double_val(element<double>(bytes, i)); break;
      case tf::DT_INT32:
      case tf::DT_QINT32: t.add_int_val(element<int32_t>(bytes, i)); break;
      case tf::DT_INT16:
      case tf::DT_QINT16: t.add_int_val(element<int16_t>(bytes, i)); break;
      case tf::DT_INT8:
      case tf::DT_QINT8: t.add_int_val(element<int8_t>(bytes, i)); break;
      case tf::DT_UINT8:
      case tf::DT_QUINT8: t.add_int_val(element<uint8_t>(bytes, i)); break;
      case tf::DT_UINT16:
      case tf::DT_QUINT16: t.add_int_val(element<uint16_t>(bytes, i)); break;
      case tf::DT_INT64: t.add_int64_val(element<int64_t>(bytes, i)); break;
      case tf::DT_UINT32: t.add_uint32_val(element<uint32_t>(bytes, i)); break;
      case tf::DT_UINT64: t.add_uint64_val(element<uint64_t>(bytes, i)); break;
      case tf::DT_BOOL: t.add_bool_val(element<uint8_t>(bytes, i) != 0); break;
      case tf::DT_HALF:
      case tf::DT_BFLOAT16: t.add_half_val(element<uint16_t>(bytes, i)); break;
      case tf::DT_COMPLEX64:
        t.add_scomplex_val(element<float>(bytes, 2 * i));
        t.add_scomplex_val(element<float>(bytes, 2 * i + 1));
        break;
      case tf::DT_COMPLEX128:
        t.add_dcomplex_val(element<double>(bytes, 2 * i));
        t.add_dcomplex_val(element<double>(bytes, 2 * i + 1));
        break;
      default:
        throw FreezeError("[ERROR] variable " + in_quotes(key) + " has element type " +
                          quarlix::tfcompat::dtype_name(dtype) + ", which can't be made a constant");
    }
  }
  return t;
}

class Freezer {
 public:
  Freezer(tf::GraphDef graph, std::string graph_file)
      : graph_(std::move(graph)), graph_file_(std::move(graph_file)) {
    for (int i = 0; i < graph_.node_size(); ++i) {
      auto& n = *graph_.mutable_node(i);
      // A frozen graph carries no device placement, and no shapes recorded
      // by the exporter: TensorFlow drops both when it loads a graph to freeze.
      n.clear_device();
      n.mutable_attr()->erase("_output_shapes");
      if (!by_name_.emplace(n.name(), i).second) {
        throw FreezeError("[ERROR] graph file " + graph_file_ + " has two nodes named " +
                          in_quotes(n.name()));
      }
    }
  }

  // Marks what the outputs need, following data and control inputs.
  void keep_needed(const std::vector<std::string>& outputs) {
    std::deque<int> todo;
    for (const auto& name : outputs) {
      auto it = by_name_.find(name);
      if (name.empty() || it == by_name_.end()) {
        throw FreezeError("[ERROR] output node " + in_quotes(name) + " is not in the graph " +
                          graph_file_);
      }
      if (kept_.insert(it->second).second) todo.push_back(it->second);
    }
    while (!todo.empty()) {
      const auto& n = graph_.node(todo.front());
      todo.pop_front();
      for (const auto& input : n.input()) {
        auto it = by_name_.find(node_of(input));
        if (it == by_name_.end()) {
          throw FreezeError("[ERROR] node " + in_quotes(n.name()) + " has input " +
                            in_quotes(input) + ", which is not in the graph " + graph_file_);
        }
        if (kept_.insert(it->second).second) todo.push_back(it->second);
      }
    }
  }

  // The frozen graph: the kept nodes in their original order, variables as
  // constants with the checkpoint's values.
  tf::GraphDef convert(const CheckpointReader& ckpt) {
    // Variables first, so every failure comes before anything is written.
    for (int i : kept_) {
      const auto& n = graph_.node(i);
      if (is_variable(n)) consts_.emplace(n.name(), make_const(n, ckpt));
    }
    tf::GraphDef out;
    // The function library is no field of our schema; it travels as an
    // unknown field, which is all the output keeps besides the nodes.
    out.GetReflection()->MutableUnknownFields(&out)->MergeFrom(
        graph_.GetReflection()->GetUnknownFields(graph_));
    for (int i = 0; i < graph_.node_size(); ++i) {
      if (kept_.count(i) == 0) continue;
      const auto& n = graph_.node(i);
      if (is_variable(n)) {
        // Each variable is kept once: its constant moves, values and all.
        *out.add_node() = std::move(consts_.at(n.name()));
        continue;
      }
      const std::string resource_var = n.input_size() > 0 ? resource_of(n.input(0)) : "";
      if (n.op() == "ReadVariableOp" && !resource_var.empty()) {
        auto* id = out.add_node();
        id->set_name(n.name());
        id->set_op("Identity");
        id->add_input(n.input(0));
        (*id->mutable_attr())["T"] = attr_or_fail(n, "dtype");
        if (const auto* cls = find_attr(n, "_class")) (*id->mutable_attr())["_class"] = *cls;
        continue;
      }
      if (n.op() == "Identity" && !resource_var.empty() && is_resource_identity(n)) {
        auto* id = out.add_node();
        *id = n;
        (*id->mutable_attr())["T"] = attr_or_fail(graph_.node(by_name_.at(resource_var)), "dtype");
        continue;
      }
      for (const auto& input : n.input()) {
        if (input.empty() || input.front() == '^') continue;
        const std::string var = resource_of(input);
        if (!var.empty()) {
          throw FreezeError("[ERROR] node " + in_quotes(n.name()) + " (" + n.op() +
                            ") uses resource variable " + in_quotes(var) +
                            " in a way that can't be frozen");
        }
      }
      *out.add_node() = n;
    }
    return out;
  }

 private:
  const tf::AttrValue& attr_or_fail(const tf::NodeDef& n, const std::string& key) const {
    const auto* a = find_attr(n, key);
    if (a == nullptr) {
      throw FreezeError("[ERROR] node " + in_quotes(n.name()) + " has no attribute " +
                        in_quotes(key));
    }
    return *a;
  }

  bool is_resource_identity(const tf::NodeDef& n) const {
    const auto* t = find_attr(n, "T");
    return t != nullptr && t->type() == tf::DT_RESOURCE;
  }

  // The resource variable (VarHandleOp) an input reads, directly or through
  // resource-typed Identity nodes; "" for anything else.
  std::string resource_of(const std::string& input) const {
    if (input.empty() || input.front() == '^') return "";
    std::string name = node_of(input);
    for (int depth = 0; depth < graph_.node_size(); ++depth) {
      auto it = by_name_.find(name);
      if (it == by_name_.end()) return "";
      const auto& n = graph_.node(it->second);
      if (n.op() == "VarHandleOp") return n.name();
      if (n.op() != "Identity" || !is_resource_identity(n) || n.input_size() == 0) return "";
      name = node_of(n.input(0));
    }
    return "";
  }

  tf::NodeDef make_const(const tf::NodeDef& var, const CheckpointReader& ckpt) const {
    const auto* dtype_attr = find_attr(var, "dtype");
    if (dtype_attr == nullptr) {
      throw FreezeError("[ERROR] variable " + in_quotes(var.name()) + " has no dtype attribute");
    }
    // A reference type in the graph stands for its base type.
    const auto dtype = static_cast<tf::DataType>(dtype_attr->type() >= 100 ? dtype_attr->type() - 100
                                                                           : dtype_attr->type());
    std::string key = var.name();
    if (!ckpt.contains(key) && var.op() == "VarHandleOp") {
      const auto* shared = find_attr(var, "shared_name");
      if (shared != nullptr && !shared->s().empty() && ckpt.contains(shared->s())) key = shared->s();
    }
    if (!ckpt.contains(key)) {
      throw FreezeError("[ERROR] variable " + in_quotes(var.name()) +
                        " is not in the checkpoint " + ckpt.prefix());
    }
    const auto& entry = ckpt.entry(key);
    if (entry.dtype() != dtype) {
      throw FreezeError("[ERROR] variable " + in_quotes(var.name()) + " is " +
                        quarlix::tfcompat::dtype_name(dtype) + " in the graph but " +
                        quarlix::tfcompat::dtype_name(entry.dtype()) + " in the checkpoint " + ckpt.prefix());
    }
    const std::vector<int64_t> shape = ckpt.shape(key);
    if (const auto* s = find_attr(var, "shape"); s != nullptr && s->has_shape() &&
                                                 !s->shape().unknown_rank()) {
      bool same = s->shape().dim_size() == static_cast<int>(shape.size());
      for (int d = 0; same && d < s->shape().dim_size(); ++d) {
        const int64_t want = s->shape().dim(d).size();
        same = want < 0 || want == shape[static_cast<size_t>(d)];
      }
      if (!same) {
        throw FreezeError("[ERROR] variable " + in_quotes(var.name()) +
                          " has another shape in the checkpoint " + ckpt.prefix());
      }
    }
    tf::NodeDef c;
    c.set_name(var.name());
    c.set_op("Const");
    (*c.mutable_attr())["dtype"].set_type(dtype);
    *(*c.mutable_attr())["value"].mutable_tensor() = make_tensor(ckpt, key, dtype, shape);
    return c;
  }

  tf::GraphDef graph_;
  std::string graph_file_;
  std::map<std::string, int> by_name_;
  std::set<int> kept_;
  std::map<std::string, tf::NodeDef> consts_;
};

// A checkpoint argument names a prefix, or a directory whose state file names
// the latest checkpoint in it.
std::string checkpoint_prefix(const std::string& checkpoint) {
  struct stat sb {};
  if (::stat(checkpoint.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) {
    std::string latest = quarlix::tfcompat::latest_checkpoint(checkpoint);
    if (latest.empty()) {
      throw FreezeError("[ERROR] directory " + checkpoint + " names no checkpoint");
    }
    return latest;
  }
  return checkpoint;
}

// Writes `graph` to `fd` in its deterministic form (attributes in key
// order, so the same input always gives the same bytes), straight from the
// message through a buffer: the serialised model is never held whole.
// Returns 0 or the errno of the failed write.
int write_graph(int fd, const tf::GraphDef& graph) {
  constexpr int kBuffer = 1 << 20;
  google::protobuf::io::FileOutputStream stream(fd, kBuffer);
  {
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    graph.SerializeWithCachedSizes(&coded);
  }
  stream.Flush();  // a failed write leaves its errno
  return stream.GetErrno();
}

// Creates `path` new (never an existing file, never through a symbolic link),
// owner-only, and writes the frozen model `graph` of `graph_file` into it; a
// failed write removes the file again.
void write_new_file(const std::string& path, const tf::GraphDef& graph, const std::string& graph_file) {
  // Sizes computed once, here; a model beyond what a GraphDef can hold is
  // refused before the file is made.
  if (graph.ByteSizeLong() > static_cast<size_t>(INT_MAX)) {
    throw FreezeError("[ERROR] the frozen model of " + graph_file + " can't be serialized");
  }
  int fd = -1;
  {
    // Listed for removal should a stop signal end the process.
    quarlix::cleanup::Lock lock;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) quarlix::cleanup::add(path);
  }
  if (fd < 0) {
    throw FreezeError("[ERROR] can't create frozen model " + path + ": " + std::strerror(errno));
  }
  int err = write_graph(fd, graph);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    quarlix::cleanup::Lock lock;
    ::unlink(path.c_str());
    quarlix::cleanup::drop(path);
    throw FreezeError("[ERROR] can't write frozen model " + path + ": " + std::strerror(err));
  }
}

}  // namespace

void freeze(const std::string& graph_file, const std::string& checkpoint,
            const std::string& output_file, const std::string& output_names) {
  Freezer freezer(load_graph(graph_file), graph_file);
  freezer.keep_needed(split_names(output_names));
  CheckpointReader ckpt(checkpoint_prefix(checkpoint));
  const tf::GraphDef frozen = freezer.convert(ckpt);
  write_new_file(output_file, frozen, graph_file);
}

#define SOLIDIFY_FREEZER(ns)                                                              \
  namespace ns {                                                                          \
  void start(const std::string& graph_file, const std::string& checkpoint,                \
             const std::string& output_file, const std::string& output_names) {           \
    freeze(graph_file, checkpoint, output_file, output_names);                            \
  }                                                                                       \
  }

SOLIDIFY_FREEZER(freeze_graph_0_12_0)
SOLIDIFY_FREEZER(freeze_graph_1_0_0)
SOLIDIFY_FREEZER(freeze_graph_1_1_0)
SOLIDIFY_FREEZER(freeze_graph_1_2_0)
SOLIDIFY_FREEZER(freeze_graph_1_3_0)

#undef SOLIDIFY_FREEZER

}  // namespace solidify
