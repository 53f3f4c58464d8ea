// quarlix: the command-line caller of the compiler.
#include <iostream>
#include <string>

namespace {
const char* kUsage = "usage: quarlix compile CONFIG_FILE [--verbose] | quarlix --help | quarlix --version";
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::cout << kUsage << "\n";
    return 0;
  }
  std::cerr << kUsage << "\n";
  return 2;
}
