#include "quarlix/config/snapshot.h"

#include "quarlix/core/errors.h"

namespace quarlix::snapshot {

bool freeze_pb(const std::string&, const std::string&, const std::string&, const Value&) {
  throw Error(
      "[ERROR] models given as INPUT_GRAPH + INPUT_CKPT can't be loaded yet: graph freezing "
      "is not built; give a frozen model with PB_FILE");
}

}  // namespace quarlix::snapshot
