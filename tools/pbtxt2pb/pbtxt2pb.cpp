// pbtxt2pb TYPE INPUT.pbtxt OUTPUT
// Parses a protobuf text-format file as message TYPE (tensorflow.GraphDef or
// tensorflow.MetaGraphDef) and writes it in binary form.
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include "tensorflow/core/framework/graph.pb.h"
#include "tensorflow/core/protobuf/meta_graph.pb.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: pbtxt2pb TYPE INPUT.pbtxt OUTPUT\n";
    return 2;
  }
  const std::string type = argv[1];
  std::unique_ptr<google::protobuf::Message> msg;
  if (type == "tensorflow.GraphDef") {
    msg = std::make_unique<tensorflow::GraphDef>();
  } else if (type == "tensorflow.MetaGraphDef") {
    msg = std::make_unique<tensorflow::MetaGraphDef>();
  } else {
    std::cerr << "pbtxt2pb: unknown message type " << type << "\n";
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::cerr << "pbtxt2pb: can't read " << argv[2] << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  if (!google::protobuf::TextFormat::ParseFromString(text.str(), msg.get())) {
    std::cerr << "pbtxt2pb: " << argv[2] << " is not a valid " << type << "\n";
    return 1;
  }
  // Deterministic: attribute maps are written in key order, so the same text
  // always gives the same bytes (and the same model MD5).
  std::string bytes;
  {
    google::protobuf::io::StringOutputStream raw(&bytes);
    google::protobuf::io::CodedOutputStream coded(&raw);
    coded.SetSerializationDeterministic(true);
    msg->SerializeToCodedStream(&coded);
  }
  if (bytes.size() != msg->ByteSizeLong()) {
    std::cerr << "pbtxt2pb: can't serialize " << argv[2] << "\n";
    return 1;
  }
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::cerr << "pbtxt2pb: can't write " << argv[3] << "\n";
    return 1;
  }
  return 0;
}
