// SubInfo: the progress printer. While a compile runs, a background thread
// writes a text (a "." in a compile) to stdout about once a second, so the
// console shows that the compile is alive.
//
// Process-wide state only; SubInfo is never instantiated. The state lives on
// the heap and is never destroyed, so the process can end (std::exit) while
// the printer thread still runs.
#pragma once

#include <string>

namespace quarlix {

class SubInfo {
 public:
  SubInfo() = delete;

  // State codes of info.state.
  static constexpr int IDLE = 0;      // print nothing
  static constexpr int ONCE = 1;      // print info.data at the next pass, then IDLE
  static constexpr int CONTINUE = 2;  // print info.data at every pass

  struct Info {
    int state = IDLE;
    std::string data;
  };

  // Starts the printer thread unless one runs, then stores `state` and `data`
  // together under the printer's lock. A thread that cannot be started
  // fails the call and leaves info as it was.
  static void set_and_start_info(int state, const std::string& data);
  // Sets the state to IDLE (under the lock), then writes a line break.
  static void stop_print_info();
  // Tells a running printer thread to end and waits for it: the printer
  // makes one more pass first. Does nothing when no thread runs.
  static void exit();
  // The printer thread's loop: a pass (print by state, under the lock), then
  // the running flag, then a one-second sleep. A failed write ends it.
  static void print_progress();

  // What the printer holds now (read under the lock).
  static Info info();
  // The running flag (isThreadRuning).
  static bool is_thread_running();
};

}  // namespace quarlix
