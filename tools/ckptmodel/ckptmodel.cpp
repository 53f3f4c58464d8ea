// ckptmodel FROZEN.pb GRAPH.pb PREFIX
//
// Turns a frozen model back into what training leaves behind: every Const of
// more than one element becomes a VariableV2 of the same type and shape in
// GRAPH.pb, and its value goes into the checkpoint at PREFIX (TensorFlow's
// V2 format). Compiling GRAPH.pb with INPUT_CKPT PREFIX then holds the same
// weights as compiling FROZEN.pb, which is what the memory and time of the
// checkpoint road are measured against.
//
// Only values stored as packed bytes (tensor_content) move; a constant given
// as a value list stays a Const.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quarlix/tfcompat/checkpoint.h"
#include "tensorflow/core/framework/graph.pb.h"

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "ckptmodel: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: ckptmodel FROZEN.pb GRAPH.pb PREFIX");
  std::ifstream in(argv[1], std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  tensorflow::GraphDef graph;
  if (!in || !graph.ParseFromString(bytes)) return fail(std::string("can't read the model ") + argv[1]);
  try {
    quarlix::tfcompat::CheckpointWriter ckpt(argv[3]);
    int moved = 0;
    for (tensorflow::NodeDef& node : *graph.mutable_node()) {
      if (node.op() != "Const" || !node.attr().contains("value")) continue;
      const tensorflow::TensorProto& value = node.attr().at("value").tensor();
      if (value.tensor_content().empty()) continue;
      std::vector<int64_t> shape;
      for (const auto& d : value.tensor_shape().dim()) shape.push_back(d.size());
      ckpt.add(node.name(), value.dtype(), shape, value.tensor_content());
      const tensorflow::TensorShapeProto shape_proto = value.tensor_shape();
      const tensorflow::DataType dtype = value.dtype();
      node.set_op("VariableV2");
      node.clear_attr();
      (*node.mutable_attr())["dtype"].set_type(dtype);
      *(*node.mutable_attr())["shape"].mutable_shape() = shape_proto;
      ++moved;
    }
    ckpt.finish();
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    if (!graph.SerializeToOstream(&out) || !out.flush()) return fail(std::string("can't write ") + argv[2]);
    std::printf("%d variables\n", moved);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return 0;
}
