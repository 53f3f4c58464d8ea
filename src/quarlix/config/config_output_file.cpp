/*
 * Finds the files a checkpoint setting reads and checks OUTPUT_FILE against every input:
 * checkpoint_inputs feeds prefixes to add_prefix_files, and refuse_output_over_inputs tests for a
 * closed-stream target first, then each input in order, stopping at the first match.
 */
#include "quarlix/config/config_output_file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <exception>
#include <memory>

#include "quarlix/core/errors.h"
#include "quarlix/core/file_read.h"
#include "quarlix/core/file_replace.h"
#include "quarlix/tfcompat/checkpoint.h"

namespace quarlix::config_output {

namespace {

// P.index and the P.data-* files in the folder of the prefix `prefix`.
void add_prefix_files(const std::string& prefix, std::vector<Input>* inputs) {
  const std::size_t slash = prefix.rfind('/');
  // The folder keeps its slash so folder + name rebuilds the path: "ckpt/model" gives "ckpt/" and
  // data head "model.data-".
  const std::string folder = slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
  const std::string data_head = prefix.substr(folder.size()) + ".data-";
  const std::string index = tfcompat::index_filename(prefix);
  inputs->push_back({"the checkpoint file " + index + " of INPUT_CKPT", index});
  // If the folder can't be opened, only the index entry stays; the unique_ptr closes the directory
  // on return.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.empty() ? "." : folder.c_str()), ::closedir);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.compare(0, data_head.size(), data_head) != 0) continue;
    inputs->push_back({"the checkpoint file " + folder + name + " of INPUT_CKPT", folder + name});
  }
}

}  // namespace

std::vector<Input> checkpoint_inputs(const std::string& ckpt) {
  std::vector<Input> inputs;
  struct stat st {};
  // A path that is not an existing directory, including one that does not exist, is taken as a
  // prefix.
  if (::stat(ckpt.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    add_prefix_files(ckpt, &inputs);
    return inputs;
  }
  const std::string state = ckpt.back() == '/' ? ckpt + "checkpoint" : ckpt + "/checkpoint";
  inputs.push_back({"the checkpoint state file " + state + " of INPUT_CKPT", state});
  std::string latest;
  try {
    latest = tfcompat::latest_checkpoint(ckpt);
  } catch (const std::exception&) {
    // A state file that can't be read names no files; reading the
    // checkpoint reports it.
  }
  // An empty name adds nothing beyond the state file.
  if (!latest.empty()) add_prefix_files(latest, &inputs);
  return inputs;
}

void refuse_output_over_inputs(const std::string& output, const std::vector<Input>& inputs) {
  files::refuse_closed_stream(output);
  for (const Input& input : inputs)
    if (files::same_file(output, input.path))
      throw ExitError("[ERROR] config OUTPUT_FILE error, " + output + " is the same file as " + input.what +
                      ", an input of this compile");
}

}  // namespace quarlix::config_output
