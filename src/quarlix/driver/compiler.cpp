/*
 * Runs one compile: claims the process's single compile, loads the session modules, then runs and
 * closes a Session.
 */
#include "quarlix/driver/compiler.h"

#include "quarlix/core/compile_once.h"
#include "quarlix/driver/session.h"

namespace quarlix::compiler {

void run() {
  compile_once::claim();
  session::load();
  Session s;
  s.run();
  s.close();
}

}  // namespace quarlix::compiler
