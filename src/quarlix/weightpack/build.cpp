#include "quarlix/weightpack/build.h"

#include <exception>
#include <utility>

#include "compressed_config.h"
#include "quarlix/core/file_read.h"
#include "quarlix/core/file_replace.h"
#include "quarlix/core/nul_name.h"
#include "quarlix/tfcompat/checkpoint.h"
#include "quarlix/weightpack/func.h"

namespace quarlix::weightpack::build {

namespace {

// The graph and the checkpoint named with a NUL: refused before anything is
// read or written, and before the checks below look at a name the system
// would cut short. Settings that can't be read are left to the step that
// needs them.
void refuse_nul_names(const CompressedConfig& config) {
  const auto read = [](const auto& setting) -> std::string {
    try {
      return setting();
    } catch (const std::exception&) {
      return "";
    }
  };
  const std::string graph = read([&config] { return config.graph_file(); });
  if (files::has_nul(graph))
    throw RebuildError("[ERROR] cannot open graph_file " + files::shown_name(graph) +
                       ": the name holds a NUL character");
  const std::string prefix = read([&config] { return config.output_ckpt(); });
  if (files::has_nul(prefix))
    throw RebuildError("[ERROR] output_ckpt error, the file name " + files::shown_name(prefix) +
                       " holds a NUL character");
}

// A checkpoint file written over one of the rebuild's own inputs (the
// settings, the graph) would destroy it, and one that is a standard stream
// closed when the program started would reach nobody (that refusal is
// files::ClosedStreamTarget, printed where it can be seen): refused before
// anything is read. Settings that can't be read are left to the step that
// needs them.
void refuse_output_over_inputs(const CompressedConfig& config) {
  std::string prefix, graph;
  try {
    prefix = config.output_ckpt();
    graph = config.graph_file();
  } catch (const std::exception&) {
    return;
  }
  const std::pair<std::string, std::string> inputs[] = {{"the settings file " + config.file_name(), config.file_name()},
                                                        {"graph_file " + graph, graph}};
  for (const std::string& target : {tfcompat::data_filename(prefix, 0, 1), tfcompat::index_filename(prefix),
                                    tfcompat::checkpoint_state_path(prefix)}) {
    files::refuse_closed_stream(target);
    for (const auto& [what, path] : inputs)
      if (files::same_file(target, path))
        throw RebuildError("[ERROR] output_ckpt error, " + target + " is the same file as " + what +
                           ", an input of this rebuild");
  }
}

}  // namespace

// The settings module (libcompressed_config) and func are linked into this
// module and found through its run path, the weightpack directory first and
// the loader's ordinary search after it: this module can't load when neither
// place has them. Binding func also opens the compression library.
void load() { func::load(); }

void run(const std::string& file_name) {
  load();
  CompressedConfig config(file_name);
  refuse_nul_names(config);
  refuse_output_over_inputs(config);
  CompressManagment manager(config);
  manager.get_op_data();
  manager.compress_op_data();
  manager.gen_ckpt();
}

}  // namespace quarlix::weightpack::build
