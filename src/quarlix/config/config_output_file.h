// OUTPUT_FILE against the compile's inputs. Writing the output replaces the
// file at OUTPUT_FILE whole, so an OUTPUT_FILE that is one of the files the
// compile reads (the configuration, the model, the graph, a checkpoint file)
// would destroy that input, often the user's only copy. Such a compile is
// refused before anything is read or written, and so is an OUTPUT_FILE that
// is a standard stream closed when the program started, which nothing reads.
// Files are compared as files (device and inode): links and ".." lead to the
// same answer as the plain path.
#pragma once

#include <string>
#include <vector>

namespace quarlix::config_output {

// An input of the compile: what it is, in the words of the message ("PB_FILE
// model.pb"), and its path.
struct Input {
  std::string what;
  std::string path;
};

// The files the checkpoint `ckpt` is read from: for a prefix P, P.index and
// every P.data-* beside it; for a folder, its state file "checkpoint" and the
// files of the prefix it names.
std::vector<Input> checkpoint_inputs(const std::string& ckpt);

// Throws ExitError "[ERROR] config OUTPUT_FILE error, OUT is the same file as
// WHAT, an input of this compile" when `output` names the same existing file
// as one of `inputs`. Before that, an `output` that is a standard stream the
// program found closed when it started (/dev/stdout with standard output
// closed) throws files::ClosedStreamTarget: its line must reach the stream
// that is open, which the caller picks.
void refuse_output_over_inputs(const std::string& output, const std::vector<Input>& inputs);

}  // namespace quarlix::config_output
