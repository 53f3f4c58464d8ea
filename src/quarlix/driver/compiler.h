// The compile entry: compiles the configured model into the configured
// output file. Load the configuration (Config::config) first.
#pragma once

namespace quarlix::compiler {

// Loads the session's modules (the command library among them), creates a
// Session, runs it and closes it. A failure of the compile itself ends the
// process with status 1 after "Error! Now Exit..."; a failure while loading,
// while creating the session or while closing it reaches the caller.
void run();

}  // namespace quarlix::compiler
