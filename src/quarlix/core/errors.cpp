#include "quarlix/core/errors.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace quarlix {

void exit_with_message(const std::string& text) {
  std::cout << text << '\n';
  std::cout.flush();
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace quarlix
