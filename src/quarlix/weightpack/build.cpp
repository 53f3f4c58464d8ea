#include "quarlix/weightpack/build.h"

#include "compressed_config.h"
#include "quarlix/weightpack/func.h"

namespace quarlix::weightpack::build {

// The settings module (libcompressed_config) and func are linked into this
// module and found through its run path, the weightpack directory first and
// the loader's ordinary search after it: this module can't load when neither
// place has them. Binding func also opens the compression library.
void load() { func::load(); }

void run(const std::string& file_name) {
  load();
  CompressedConfig config(file_name);
  CompressManagment manager(config);
  manager.get_op_data();
  manager.compress_op_data();
  manager.gen_ckpt();
}

}  // namespace quarlix::weightpack::build
