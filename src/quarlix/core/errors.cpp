#include "quarlix/core/errors.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>

namespace quarlix {

std::string failure_text(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "[ERROR] out of memory";
  return e.what();
}

void exit_with_message(const std::string& text) {
  std::cout << text << '\n';
  std::cout.flush();
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace quarlix
