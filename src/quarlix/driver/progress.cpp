#include "quarlix/driver/progress.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace quarlix {

namespace {

struct PrinterState {
  std::mutex lockId;  // guards info only
  SubInfo::Info info;
  std::atomic<bool> isThreadRuning{false};
  std::thread threadId;
  // Lets exit() cut the printer's sleep short; never held while printing.
  std::mutex sleep_mutex;
  std::condition_variable wake;
};

// Never destroyed: the printer thread may outlive everything else.
PrinterState& state() {
  static PrinterState* s = new PrinterState();
  return *s;
}

}  // namespace

void SubInfo::set_and_start_info(int new_state, const std::string& data) {
  PrinterState& s = state();
  if (!s.isThreadRuning.load()) {
    // Running before the thread exists, so its first pass sees the flag set.
    s.isThreadRuning.store(true);
    try {
      s.threadId = std::thread(&SubInfo::print_progress);
    } catch (...) {
      s.isThreadRuning.store(false);
      throw;
    }
  }
  std::lock_guard<std::mutex> lock(s.lockId);
  s.info.state = new_state;
  s.info.data = data;
}

void SubInfo::stop_print_info() {
  PrinterState& s = state();
  {
    std::lock_guard<std::mutex> lock(s.lockId);
    s.info.state = IDLE;
  }
  std::fputs("\n", stdout);
}

void SubInfo::exit() {
  PrinterState& s = state();
  if (!s.isThreadRuning.load()) return;
  {
    std::lock_guard<std::mutex> lock(s.sleep_mutex);
    s.isThreadRuning.store(false);
  }
  s.wake.notify_all();
  if (s.threadId.joinable()) s.threadId.join();
}

void SubInfo::print_progress() {
  PrinterState& s = state();
  try {
    for (;;) {
      bool failed = false;
      {
        std::lock_guard<std::mutex> lock(s.lockId);
        const std::string& d = s.info.data;
        auto put = [&] {
          if (std::fwrite(d.data(), 1, d.size(), stdout) != d.size() || std::fflush(stdout) != 0)
            failed = true;
        };
        if (s.info.state == ONCE) {
          s.info.state = IDLE;
          put();
        } else if (s.info.state == CONTINUE) {
          put();
        }
      }
      if (failed) return;
      if (!s.isThreadRuning.load()) return;
      std::unique_lock<std::mutex> lock(s.sleep_mutex);
      s.wake.wait_for(lock, std::chrono::seconds(1), [&] { return !s.isThreadRuning.load(); });
    }
  } catch (...) {
    // A failure inside a pass ends the printer; the compile goes on.
  }
}

SubInfo::Info SubInfo::info() {
  PrinterState& s = state();
  std::lock_guard<std::mutex> lock(s.lockId);
  return s.info;
}

bool SubInfo::is_thread_running() { return state().isThreadRuning.load(); }

}  // namespace quarlix
