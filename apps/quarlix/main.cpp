// quarlix: the command-line caller of the compiler.
//
//   quarlix compile CONFIG_FILE [--verbose]
//   quarlix rebuild SETTINGS_FILE
//   quarlix --help
//   quarlix --version
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "quarlix/config/config.h"
#include "quarlix/core/cleanup.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/file_replace.h"
#include "quarlix/core/heap.h"
#include "quarlix/core/value.h"
#include "quarlix/driver/compiler.h"
#include "quarlix/weightpack/build.h"

namespace {

const char kUsage[] =
    "usage: quarlix compile CONFIG_FILE [--verbose] | quarlix rebuild SETTINGS_FILE | quarlix --help | "
    "quarlix --version";

const char kHelp[] =
    "quarlix compiles a TensorFlow model for the NPU, as its YAML configuration file says.\n"
    "\n"
    "  quarlix compile CONFIG_FILE [--verbose]\n"
    "      load and check CONFIG_FILE and the model it names, then compile;\n"
    "      --verbose prints the command group listing while compiling\n"
    "  quarlix rebuild SETTINGS_FILE\n"
    "      write a TensorFlow checkpoint holding the model's weights named in\n"
    "      SETTINGS_FILE as they come out of the device's weight compression\n"
    "  quarlix --help     show this text\n"
    "  quarlix --version  show the compiler's version\n"
    "\n"
    "Exit status: 0 on success, 1 when the configuration, the model, the compile or\n"
    "the rebuild fails, 2 on a command-line error.\n";

int usage_error(const std::string& why) {
  std::cerr << "quarlix: " << why << "\n" << kUsage << "\n";
  return 2;
}

// A target that is a standard stream closed at start is refused in one
// line, on the stream the command prints its failures on (`usual`), or on
// the other one when that is the closed stream: the user must see why
// nothing was written.
int refuse_closed_stream_target(const quarlix::files::ClosedStreamTarget& e, int usual) {
  using quarlix::files::closed_at_start;
  const int other = usual == STDOUT_FILENO ? STDERR_FILENO : STDOUT_FILENO;
  const int fd = closed_at_start(usual) && !closed_at_start(other) ? other : usual;
  std::ostream& out = fd == STDOUT_FILENO ? std::cout : std::cerr;
  out << e.what() << "\n";
  out.flush();
  return 1;
}

int compile(const std::string& config_file, bool verbose) {
  quarlix::Mapping para;
  para.set("VERBOSE", verbose);
  quarlix::heap::prepare_for_compile();
  try {
    quarlix::Config::config(config_file, quarlix::Value(std::move(para)));
  } catch (const quarlix::files::ClosedStreamTarget& e) {
    return refuse_closed_stream_target(e, STDOUT_FILENO);
  }
  quarlix::compiler::run();
  std::cout.flush();
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return usage_error("no command given");
  const std::string& command = args[0];
  if (command == "--help" || command == "-h") {
    if (args.size() != 1) return usage_error("--help takes no arguments");
    std::cout << kUsage << "\n\n" << kHelp;
    return 0;
  }
  if (command == "--version") {
    if (args.size() != 1) return usage_error("--version takes no arguments");
    std::cout << "quarlix " << quarlix::Config::VERSION << "\n";
    return 0;
  }
  if (command == "rebuild") {
    std::vector<std::string> files;
    bool options_done = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (!options_done && a == "--") {
        options_done = true;
      } else if (!options_done && a.size() > 1 && a[0] == '-') {
        return usage_error("unknown option: " + a);
      } else {
        files.push_back(a);
      }
    }
    if (files.size() != 1) return usage_error("rebuild takes exactly one SETTINGS_FILE");
    quarlix::heap::prepare_for_compile();
    try {
      quarlix::weightpack::build::run(files[0]);
    } catch (const quarlix::files::ClosedStreamTarget& e) {
      return refuse_closed_stream_target(e, STDERR_FILENO);
    }
    std::cout.flush();
    return 0;
  }
  if (command != "compile") return usage_error("unknown command: " + command);

  bool verbose = false;
  bool options_done = false;
  std::vector<std::string> files;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!options_done && a == "--") {
      options_done = true;
    } else if (!options_done && a == "--verbose") {
      verbose = true;
    } else if (!options_done && a.size() > 1 && a[0] == '-') {
      return usage_error("unknown option: " + a);
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != 1) return usage_error("compile takes exactly one CONFIG_FILE");
  return compile(files[0], verbose);
}

// Standard input, output and error open before anything else is: a closed
// one (`quarlix compile c.yaml >&-`) would otherwise be the number the next
// file gets, and the progress dots and messages would land in that file.
// Each is noted, so that no output is ever written to it (files::
// refuse_closed_stream).
bool open_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    quarlix::files::note_closed_at_start(fd);
    const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd < 0) return false;
    if (null_fd != fd) {
      const bool moved = ::dup2(null_fd, fd) == fd;
      ::close(null_fd);
      if (!moved) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!open_standard_streams()) return 1;
  // A reader that goes away (`quarlix compile c.yaml | head -1`) must not end
  // the compile half way: writes to a closed pipe fail with EPIPE instead, the
  // printing stops and the compile finishes, cleans up and reports through
  // its exit status.
  std::signal(SIGPIPE, SIG_IGN);
  // Likewise a file-size limit (ulimit -f): the write beyond it fails with
  // EFBIG, and the failure is reported and cleaned up like any other.
  std::signal(SIGXFSZ, SIG_IGN);
  // SIGTERM, SIGINT and SIGHUP remove the files this process has made and
  // end it with 128 + the signal's number.
  quarlix::cleanup::handle_stop_signals();
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return run(args);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << quarlix::failure_text(e) << "\n";
    return 1;
  } catch (...) {
    std::cout.flush();
    std::cerr << "quarlix: unknown error\n";
    return 1;
  }
}
