// The compile entry: compiles the configured model into the configured
// output file. Load the configuration (Config::config) first.
#pragma once

namespace quarlix::compiler {

// Loads the session's modules (the command library among them), creates a
// Session, runs it and closes it. A failure of the compile itself ends the
// process with status 1 after "Error! Now Exit..."; a failure while loading,
// while creating the session or while closing it reaches the caller.
//
// One compile per process: the compile's process-wide state (program order,
// addresses, counters, the command library's session) is never reset, so a
// second call in the same process would write a wrong program. It throws
// quarlix::Error ("[ERROR] one compile per process: ...") before doing
// anything, and so does Config::config once a compile has started. Run each
// compile in a process of its own.
void run();

}  // namespace quarlix::compiler
