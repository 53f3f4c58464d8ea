// Session: one compile. Construction switches the progress dots on, creates
// the pipeline (which opens the command library's session) and takes the
// loaded model; run() compiles into the output file and prints
// "Compile OK."; close() ends the pipeline and the dots. The model is let go
// as soon as nothing reads it: Config::GRAPH_DEF once the ops are shaped
// (see OpsManager::preprocess), a model of the session's own before the
// output is written.
//
// run() handles every failure of the compile itself: it prints the failure's
// text and "Error! Now Exit...", closes the pipeline (removing the temporary
// files) and ends the process with status 1. Failures while constructing or
// closing a session reach the caller.
#pragma once

#include <memory>

#include "quarlix/pipeline/ops_manager.h"
#include "tensorflow/core/framework/graph.pb.h"

namespace quarlix {

namespace session {
// Loads what a Session needs (the pipeline and, through it, the command
// interface). Load the configuration first. Later calls do nothing.
void load();
}  // namespace session

class Session {
 public:
  Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // process_ops, pack_into_parcel, the packager for Config::OUTPUT_TYPE,
  // "Compile OK.". Returns only when the compile succeeded.
  void run();
  // Closes the pipeline, ends the line of dots and stops the printer.
  void close();

  OpsManager& manager() { return *_manager; }

 private:
  [[noreturn]] void fail(const std::string& text);

  std::unique_ptr<OpsManager> _manager;
  std::shared_ptr<tensorflow::GraphDef> _graph_def;
};

}  // namespace quarlix
