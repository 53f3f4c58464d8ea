// Files this process has made and not finished with (temporary files, files
// written beside their targets), removed when a stop signal (SIGTERM, SIGINT,
// SIGHUP) ends the process: the process then exits with 128 + the signal's
// number and leaves no file of its own behind.
//
// Making a file and listing it, or moving it into place and taking it off
// the list, happen under one Lock: the signal acts before or after the whole
// step, never between the file and the list.
#pragma once

#include <string>

#include "quarlix/core/sanitizers.h"

namespace quarlix::cleanup {

// Holds the list: a stop signal that comes meanwhile acts once it is
// released. Hold it only for short steps (making, moving, removing files).
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

// Lists `path` (hold a Lock from before the file is made until it is listed).
void add(const std::string& path);
// Takes `path` off the list (hold a Lock while the file is moved or removed).
void drop(const std::string& path);

// Makes the stop signals remove the listed files and end the process with
// 128 + the signal's number. A signal that the process was started with
// ignored (nohup) stays ignored. Call it first in main, before any other
// thread starts: it blocks the signals in the calling thread (threads started
// later inherit that) and takes them on a thread of its own.
void handle_stop_signals();

}  // namespace quarlix::cleanup

// Points where a test stops or kills the program on purpose. They exist only
// in the builds the tests run, the sanitizer builds (as the caches' cross-
// checks do): there the environment switches them on; in any other build
// they are empty inline functions, and the program reads no test switch.
#ifdef QUARLIX_OWN_ALLOCATOR
#define QUARLIX_TEST_HOOKS 1
#endif

namespace quarlix::test_points {

#ifdef QUARLIX_TEST_HOOKS
inline constexpr bool kBuiltIn = true;

// Where a test stops the process on purpose. With QUARLIX_TEST_STOP_AT set to
// `name`, the process stops itself (SIGSTOP) here and, once continued, never
// goes on: the test sees the files of this moment and then signals the
// process. Without it, nothing happens.
void stop_here(const char* name);

// The same, but once continued the process goes on from here: the test
// changes files under it while it waits.
void pause_here(const char* name);

// One step of a multi-file commit. With QUARLIX_TEST_KILL_AT_STEP set to n,
// the n-th step of the process kills it (SIGKILL), as a crash or a power cut
// would end it there. Without it, nothing happens.
void commit_step();
#else
inline constexpr bool kBuiltIn = false;

inline void stop_here(const char* /*name*/) {}
inline void pause_here(const char* /*name*/) {}
inline void commit_step() {}
#endif

}  // namespace quarlix::test_points
