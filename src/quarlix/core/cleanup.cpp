/*
 * Keeps a process-wide list of paths and, once handle_stop_signals has run, removes them when
 * SIGTERM, SIGINT or SIGHUP arrives. Those signals are blocked and taken by sigwait on a detached
 * thread. That thread locks the list's mutex, unlinks each listed path and exits. add and drop
 * change the list under the same mutex, so a signal waits until a step that holds a Lock is over.
 */
#include "quarlix/core/cleanup.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace quarlix::cleanup {

namespace {

struct Registry {
  // Recursive, so add and drop can be called by a thread that already holds a Lock.
  std::recursive_mutex mutex;
  std::vector<std::string> paths;
};

// Never destroyed: the signal thread may act while the process exits.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

[[noreturn]] void take_signals(sigset_t set) {
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  Registry& r = registry();
  r.mutex.lock();  // never released: the process ends here
  // The _exit below runs no atexit handlers or destructors; its status is 128 plus the signal, 143
  // for SIGTERM (15).
  for (const std::string& path : r.paths) ::unlink(path.c_str());
  ::_exit(128 + sig);
}

}  // namespace

Lock::Lock() { registry().mutex.lock(); }
Lock::~Lock() { registry().mutex.unlock(); }

void add(const std::string& path) {
  Lock lock;
  registry().paths.push_back(path);
}

void drop(const std::string& path) {
  Lock lock;
  auto& paths = registry().paths;
  auto it = std::find(paths.begin(), paths.end(), path);
  if (it != paths.end()) paths.erase(it);
}

void handle_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  // Builds the registry here, so the signal thread only ever finds it made.
  registry();
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  try {
    std::thread(take_signals, set).detach();
  } catch (...) {
    // No thread to take them: the signals keep their ordinary effect.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

}  // namespace quarlix::cleanup

#ifdef QUARLIX_TEST_HOOKS
namespace quarlix::test_points {

namespace {

bool stop_wanted(const char* name) {
  static const char* const wanted = std::getenv("QUARLIX_TEST_STOP_AT");
  return wanted != nullptr && std::strcmp(wanted, name) == 0;
}

}  // namespace

void stop_here(const char* name) {
  if (!stop_wanted(name)) return;
  ::raise(SIGSTOP);
  for (;;) ::pause();
}

void pause_here(const char* name) {
  if (stop_wanted(name)) ::raise(SIGSTOP);
}

void commit_step() {
  // Read once; when the variable is unset, zero or not a number, no step kills the process.
  static const long kill_at = [] {
    const char* v = std::getenv("QUARLIX_TEST_KILL_AT_STEP");
    return v == nullptr ? 0L : std::strtol(v, nullptr, 10);
  }();
  static long steps = 0;
  if (kill_at > 0 && ++steps == kill_at) ::raise(SIGKILL);
}

}  // namespace quarlix::test_points
#endif
