#include "quarlix/driver/compiler.h"

#include "quarlix/driver/session.h"

namespace quarlix::compiler {

void run() {
  session::load();
  Session s;
  s.run();
  s.close();
}

}  // namespace quarlix::compiler
