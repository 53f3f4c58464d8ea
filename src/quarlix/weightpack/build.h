// The weight-rebuild tool's entry: build::run(settings_file) reads the
// settings, selects and compresses the named weights of the model and
// writes them as a new TensorFlow checkpoint.
#pragma once

#include <string>

namespace quarlix::weightpack::build {

// Binds the settings module and the func module (which opens the
// compression library), once per process. Throws when the library can't be
// loaded; build::run calls it first.
void load();

// The run: settings object, manager, get_op_data, compress_op_data,
// gen_ckpt. Every failure reaches the caller as an exception; nothing is
// caught and the process is never ended here.
void run(const std::string& file_name);

}  // namespace quarlix::weightpack::build
